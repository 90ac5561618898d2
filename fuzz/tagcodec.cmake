kq_add_fuzzer(tagcodec SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzTagCodec.cpp LIBS kq::filetag)

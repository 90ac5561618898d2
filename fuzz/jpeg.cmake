kq_add_fuzzer(jpeg SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzJPEG.cpp ${CMAKE_CURRENT_LIST_DIR}/ImageFuzzOptions.cpp
              LIBS kq::image_all)

kq_add_fuzzer(bmp SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzBMP.cpp ${CMAKE_CURRENT_LIST_DIR}/ImageFuzzOptions.cpp LIBS kq::image_all)

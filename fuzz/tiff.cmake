kq_add_fuzzer(tiff SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzTIFF.cpp ${CMAKE_CURRENT_LIST_DIR}/ImageFuzzOptions.cpp LIBS kq::image_all PkgConfig::LibTiff)

kq_add_fuzzer(png SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzPNG.cpp ${CMAKE_CURRENT_LIST_DIR}/ImageFuzzOptions.cpp LIBS kq::image PkgConfig::Zlib)

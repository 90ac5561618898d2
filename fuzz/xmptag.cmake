kq_add_fuzzer(xmptag SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzXmpTagRead.cpp LIBS kq::kqpdf)

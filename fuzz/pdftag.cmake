kq_add_fuzzer(pdftag SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzPdfTagText.cpp LIBS kq::kqpdf)

# kqtagreport's part reader, merge, counts and page.
kq_add_fuzzer(reportparts SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzReportParts.cpp LIBS kq::auditpage)

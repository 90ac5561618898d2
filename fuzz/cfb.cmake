kq_add_fuzzer(cfb SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzCompoundFile.cpp LIBS kq::cfb)
kq_add_fuzzer(propset SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzPropertySet.cpp LIBS kq::cfb)

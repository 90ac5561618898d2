# Write paths: a tag written into a fuzzed file of each kind, checked for old-or-new-and-only-the-tag.
kq_add_fuzzer(write_ooxml SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzWriteOOXML.cpp LIBS kq::filetag PkgConfig::LibZip)
kq_add_fuzzer(write_ole SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzWriteCompoundFile.cpp LIBS kq::filetag kq::cfb)
kq_add_fuzzer(write_pdf SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzWritePdf.cpp LIBS kq::kqpdftag PkgConfig::LibQpdf)
# The same checks over the real files of the test data, in every test run.
if(KQ_BUILD_TESTS)
  foreach(kind ooxml ole pdf)
    add_test(NAME write_invariants.${kind} COMMAND replay_write_${kind} ${PROJECT_SOURCE_DIR}/tests/data/${kind})
  endforeach()
endif()
foreach(prefix fuzz replay)
  if(TARGET ${prefix}_write_pdf)
    target_compile_definitions(${prefix}_write_pdf PRIVATE POINTERHOLDER_TRANSITION=4)
  endif()
endforeach()
# qpdf's JSON header does not compile as C++20 with clang 14 and libstdc++ 12.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/FuzzWritePdf.cpp PROPERTIES COMPILE_OPTIONS "-std=c++17")
endif()

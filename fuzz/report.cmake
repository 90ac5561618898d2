# One end-to-end target per kind of container the row reader handles.
foreach(kind ooxml:docx ole:doc jpeg:jpg pdf:pdf)
  string(REPLACE ":" ";" pair ${kind})
  list(GET pair 0 name)
  list(GET pair 1 extension)
  kq_add_fuzzer(report_${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/FuzzReport.cpp LIBS kq::report kq::kqpdftag)
  foreach(prefix fuzz replay)
    if(TARGET ${prefix}_report_${name})
      target_compile_definitions(${prefix}_report_${name} PRIVATE KQ_FUZZ_EXTENSION="${extension}")
    endif()
  endforeach()
  # The hostile files, under the target's cost check; compound files have none yet.
  if(KQ_BUILD_TESTS AND NOT name STREQUAL "ole")
    add_test(NAME fuzz_hostile.report_${name} COMMAND replay_report_${name}
             ${PROJECT_SOURCE_DIR}/tests/data/hostile/report_${name})
  endif()
endforeach()

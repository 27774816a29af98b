# Script: writes OUT, the ctest file of PROGRAM's GoogleTest suites (one test "Suite.*" each, run in
# WORKDIR). COSTS: SUITE=N pairs, comma-separated, ctest's cost of those suites.
execute_process(COMMAND ${PROGRAM} --gtest_list_tests OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()

string(REPLACE "," ";" costs "${COSTS}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(found 0)
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot, perhaps with a comment ("  # TypeParam = ..."); its
  # cases follow indented. Other lines (gtest_main's greeting) have neither form.
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  math(EXPR found "${found} + 1")
  string(APPEND script "add_test([==[${suite}.*]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==]"
                       " --gtest_also_run_disabled_tests)\n"
                       "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
                       " TIMEOUT 900)\n")
  foreach(pair IN LISTS costs)
    if(pair MATCHES "^(.*)=([0-9.]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
      string(APPEND script "set_tests_properties([==[${suite}.*]==] PROPERTIES COST ${CMAKE_MATCH_2})\n")
    endif()
  endforeach()
endforeach()
if(found EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${PROGRAM} lists no test suites:\n${listing}")
endif()
file(WRITE ${OUT} "${script}")

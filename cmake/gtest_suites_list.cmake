# Script: writes OUT, the ctest file of PROGRAM's GoogleTest suites, run in WORKDIR. COSTS: SUITE=N
# pairs, comma-separated, ctest's cost of those suites. A suite with a cost is a test of its own
# ("Suite.*"); the others take a few milliseconds each, less than a test program's start, and run
# together, up to GROUP suites a test, named by its filter ("A.*:B.*:C.*": -R with a suite's name
# still finds it), in the order the program lists them.
execute_process(COMMAND ${PROGRAM} --gtest_list_tests OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()
if(NOT GROUP)
  set(GROUP 8)
endif()

string(REPLACE "," ";" costs "${COSTS}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(found 0)
set(short "")

# A test that runs the suites of `filter` (Suite.* entries joined by colons).
macro(add_suites_test filter)
  string(APPEND script "add_test([==[${filter}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==]"
                       " --gtest_also_run_disabled_tests)\n"
                       "set_tests_properties([==[${filter}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
                       " TIMEOUT 900)\n")
endmacro()

foreach(line IN LISTS lines)
  # A suite's line is its name and a dot, perhaps with a comment ("  # TypeParam = ..."); its
  # cases follow indented. Other lines (gtest_main's greeting) have neither form.
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  math(EXPR found "${found} + 1")
  set(cost "")
  foreach(pair IN LISTS costs)
    if(pair MATCHES "^(.*)=([0-9.]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
      set(cost "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(cost STREQUAL "")
    list(APPEND short "${suite}.*")
    list(LENGTH short n)
    if(n EQUAL GROUP)
      list(JOIN short ":" filter)
      add_suites_test("${filter}")
      set(short "")
    endif()
    continue()
  endif()
  add_suites_test("${suite}.*")
  string(APPEND script "set_tests_properties([==[${suite}.*]==] PROPERTIES COST ${cost})\n")
endforeach()
if(short)
  list(JOIN short ":" filter)
  add_suites_test("${filter}")
endif()
if(found EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${PROGRAM} lists no test suites:\n${listing}")
endif()
file(WRITE ${OUT} "${script}")

# A ctest test per GoogleTest suite (short ones a few to a test): its cases run in one process.
#
# A process per case costs, on a machine whose page faults and process starts are dear (a nested
# virtual machine: some 12 us a page fault, 3 ms a start, starts one at a time across cores), more
# than most cases do: the program's start, the first machine's pages and Unicorn's set-up are paid
# again for every case. A suite shares them; its cases still report one by one in its output, and a
# failed suite names its failed cases.
#
# varnel_discover_suites(TARGET [COSTS SUITE=N...]) lists the program's suites after each build
# (TARGET_suites.cmake, read by ctest). COSTS gives ctest the order of the longest suites for a
# tree that has run no tests yet; later runs order by the times ctest keeps. The suites without a
# cost, of some milliseconds each, share a process too: a few of them a test.
function(varnel_discover_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "COSTS")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  string(REPLACE ";" "," costs "${arg_COSTS}")
  add_custom_command(TARGET ${target} POST_BUILD BYPRODUCTS ${list_file}
    COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${target}> -D OUT=${list_file}
            -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D COSTS=${costs}
            -P ${CMAKE_SOURCE_DIR}/cmake/gtest_suites_list.cmake
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${list_file}\")\n  include(\"${list_file}\")\nelse()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

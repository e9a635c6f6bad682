# Run by ctest when it starts (included from the file that
# api_add_test_suites writes): registers one test per GoogleTest suite of one
# test program. A suite runs as one process, so the cases of a suite that
# shares one started service and database (SetUpTestSuite, harness::ApiSuite)
# really share it; suites still run side by side. The list of suites is read
# from the program and kept until the program is rebuilt.
#
# Expects: _exe (the program), _label (its folder), _list (the cache file),
# _dir (the working directory of its runs).
if(NOT EXISTS "${_exe}")
  add_test("${_label}_NOT_BUILT" "${_exe}")
  return()
endif()

if(NOT EXISTS "${_list}" OR "${_exe}" IS_NEWER_THAN "${_list}")
  execute_process(COMMAND "${_exe}" --gtest_list_tests
                  WORKING_DIRECTORY "${_dir}"
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc TIMEOUT 120)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_exe} --gtest_list_tests failed (${_rc}):\n${_out}\n${_err}")
  endif()
  string(REPLACE ";" "\\;" _out "${_out}")
  string(REPLACE "\n" ";" _lines "${_out}")
  set(_suites "")
  foreach(_line IN LISTS _lines)
    # Suite lines start in the first column ("Suite." or "Prefix/Suite.  #
    # TypeParam = ..."); the cases below them are indented.
    if(_line MATCHES "^([^ #][^ ]*)\\.")
      list(APPEND _suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(WRITE "${_list}" "${_suites}")
endif()

file(READ "${_list}" _suites)
foreach(_suite IN LISTS _suites)
  set(_name "${_label}/${_suite}")
  add_test("${_name}" "${_exe}" "--gtest_filter=${_suite}.*")
  set_tests_properties("${_name}" PROPERTIES LABELS "${_label}" TIMEOUT 600 WORKING_DIRECTORY "${_dir}")
endforeach()

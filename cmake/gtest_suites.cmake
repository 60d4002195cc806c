# Run by ctest (from the include file ondix_test writes): lists the cases of one GoogleTest
# program and writes a ctest file with one test per suite, which runs that suite's cases in one
# process. A sanitized test program takes a few tenths of a processor second to start and to
# check its leaks at exit; once per suite instead of once per case, that is minutes less of a
# two-core run.
#
# Expects EXE, TARGET, OUT, WORKDIR, LABELS, CASE_TIMEOUT, PROCESSORS and ENV (a list).
function(ondix_gtest_suites)
  execute_process(COMMAND "${EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKDIR}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${result}):\n${listing}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite)
  foreach(line IN LISTS lines)
    # "Suite." or "Prefix/Suite.  # TypeParam = …" starts a suite; its cases are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite} 0)
    elseif(suite AND line MATCHES "^  [^ ]")
      math(EXPR cases_${suite} "${cases_${suite}} + 1")
    endif()
  endforeach()
  # Names as ctest shows them: the program's target, then the suite (two programs may have a
  # suite of the same name). A fresh build has no timings yet: a suite's cases are its cost, so
  # that the larger suites start first and none is left to run alone at the end.
  set(text "")
  foreach(s IN LISTS suites)
    math(EXPR timeout "${CASE_TIMEOUT} * ${cases_${s}}")
    string(APPEND text
      "add_test([==[${TARGET}.${s}]==] [==[${EXE}]==] [==[--gtest_filter=${s}.*]==])\n"
      "set_tests_properties([==[${TARGET}.${s}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
      " LABELS [==[${LABELS}]==] TIMEOUT ${timeout} COST ${cases_${s}} PROCESSORS ${PROCESSORS}"
      " ENVIRONMENT [==[${ENV}]==])\n")
  endforeach()
  file(WRITE "${OUT}" "${text}")
endfunction()

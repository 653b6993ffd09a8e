# Whether a compiler holds message keys to the list (base/result.h): the
# listed keys of checked_key_cases.cpp compile and link, and each unlisted
# one is refused with the check's own name in the compiler's message (a
# refusal for any other reason, a missing header say, fails this test).
#   cmake -DCXX=compiler -DFLAGS="a;b" -DINCLUDE=dir -DSOURCE=file -DWORK=dir
#         [-DSKIP="CASE;..."] -P checked_key_test.cmake

cmake_minimum_required(VERSION 3.25)

set(compiles COMPILES)
set(refused UNLISTED_LITERAL UNLISTED_WITH_VALUES UNLISTED_CONSTANT UNLISTED_MEMBER_DEFAULT)

file(MAKE_DIRECTORY ${WORK})
set(wrong "")
foreach(case IN LISTS compiles refused)
  if(case IN_LIST SKIP)
    continue()
  endif()
  set(command ${CXX} -std=c++2b ${FLAGS} -I${INCLUDE} -DCASE_${case} ${SOURCE})
  if(case IN_LIST compiles)
    execute_process(COMMAND ${command} -o ${WORK}/${case} RESULT_VARIABLE status
      OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
      string(APPEND wrong "${case} should compile and link:\n${out}\n")
    endif()
  else()
    execute_process(COMMAND ${command} -fsyntax-only RESULT_VARIABLE status
      OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(status EQUAL 0)
      string(APPEND wrong "${case} compiled; an unlisted key must not\n")
    elseif(NOT out MATCHES "message_key_missing_from_message_keys_def")
      string(APPEND wrong "${case} was refused, but not by the key check:\n${out}\n")
    endif()
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "${CXX}:\n${wrong}")
endif()

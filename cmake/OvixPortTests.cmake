# Tests that use port 11111 (the simulator on its default port): each runs
# through tests/netns-run.sh, in a network namespace of its own where the
# build runs as root and can make one, so they run side by side; otherwise
# they take turns on the port.
#   ovix_port_test(NAME COMMAND ARG... [PROPERTIES prop value ...])
execute_process(COMMAND id -u OUTPUT_VARIABLE _ovix_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(OVIX_NETNS OFF)
if(_ovix_uid STREQUAL "0")
  execute_process(COMMAND unshare -n true RESULT_VARIABLE _ovix_unshare OUTPUT_QUIET ERROR_QUIET)
  if(_ovix_unshare EQUAL 0)
    set(OVIX_NETNS ON)
  endif()
endif()
set(OVIX_NETNS_RUN ${PROJECT_SOURCE_DIR}/tests/netns-run.sh)

function(ovix_port_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "COMMAND;PROPERTIES")
  add_test(NAME ${name} COMMAND sh ${OVIX_NETNS_RUN} ${arg_COMMAND})
  if(arg_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
  endif()
  if(NOT OVIX_NETNS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK port11111)
  endif()
endfunction()

# Runs the real executable and checks exit codes and where the usage goes.
# -DEXE=path [-DEMULATOR=wine-runner]
set(cmd ${EXE})
if(EMULATOR)
  set(cmd ${EMULATOR} ${EXE})
endif()

function(expect args code want_usage)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=IRVO_CONTROL_URL ${cmd} ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL code)
    message(FATAL_ERROR "irvo-desktop ${args}: exit ${rc}, want ${code}\nstderr: ${err}")
  endif()
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "irvo-desktop ${args}: unexpected standard output: ${out}")
  endif()
  if(want_usage)
    string(FIND "${err}" "Calvestra Corporation" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "irvo-desktop ${args}: usage text not at the start of standard error: ${err}")
    endif()
    string(FIND "${err}" "\r" cr)
    if(NOT cr EQUAL -1)
      message(FATAL_ERROR "irvo-desktop ${args}: usage lines must end in a bare line feed")
    endif()
  endif()
endfunction()

expect("" 2 TRUE)
expect("help" 0 TRUE)
expect("-h" 0 TRUE)
expect("--help" 0 TRUE)
expect("Run" 2 TRUE)
expect("bogus" 2 TRUE)

# A lockdown value other than on or off is a usage error of its own, told
# before the service starts; the usage text never mentions the option.
foreach(args "daemon;--lockdown;maybe" "run;-lockdown")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=IRVO_CONTROL_URL ${cmd} ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "^irvo-desktop: -lockdown takes on or off, not \"[a-z]*\"\r?\n$")
    message(FATAL_ERROR "irvo-desktop ${args}: exit ${rc}, stdout '${out}', stderr '${err}'")
  endif()
endforeach()
execute_process(COMMAND ${cmd} help RESULT_VARIABLE rc ERROR_VARIABLE err)
string(FIND "${err}" "lockdown" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the usage text mentions lockdown: ${err}")
endif()

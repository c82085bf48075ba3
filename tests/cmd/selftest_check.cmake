# Runs "irvo-desktop selftest" and passes only when the program exits with 0
# AND its standard output is exactly the success line: a crash or a non-zero
# exit after the line was printed fails, as does any other report.
# -DEXE=path [-DEMULATOR=wine-runner]
set(cmd ${EXE})
if(EMULATOR)
  set(cmd ${EMULATOR} ${EXE})
endif()
set(want "userspace irvo-wireguard carried irvo-tunnel-ok and blocked a dial after Down\n")
execute_process(COMMAND ${cmd} selftest RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "irvo-desktop selftest: exit ${rc}, want 0\nstdout: ${out}\nstderr: ${err}")
endif()
if(NOT out STREQUAL want)
  message(FATAL_ERROR "irvo-desktop selftest: standard output is\n${out}\nwant\n${want}stderr: ${err}")
endif()
message(STATUS "${out}")

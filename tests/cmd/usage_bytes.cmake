# The usage text written to a file (not a console) keeps its UTF-8 bytes:
# the first line must read "Calvestra Corporation® IRVO Desktop" with the
# sign as the two bytes C2 AE.
# -DEXE=path [-DEMULATOR=wine-runner]
set(cmd ${EXE})
if(EMULATOR)
  set(cmd ${EMULATOR} ${EXE})
endif()
string(RANDOM LENGTH 12 id)
set(file ${CMAKE_CURRENT_BINARY_DIR}/usage-${id}.txt)
execute_process(COMMAND ${cmd} help RESULT_VARIABLE rc ERROR_FILE ${file} OUTPUT_QUIET)
file(READ ${file} bytes HEX)
file(REMOVE ${file})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "irvo-desktop help: exit ${rc}")
endif()
# "Calvestra Corporation" C2 AE " IRVO Desktop" LF
set(want "43616c76657374726120436f72706f726174696f6ec2ae204952564f204465736b746f700a")
string(LENGTH "${want}" n)
string(SUBSTRING "${bytes}" 0 ${n} first)
if(NOT first STREQUAL want)
  message(FATAL_ERROR "first usage line in a file is not byte-exact UTF-8: ${first}")
endif()

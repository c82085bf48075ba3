# Fails when a program carries a window system: the tray's seam, its
# state display, the tests' stand-in, or the Win32 calls that only a
# window system makes. The product built for POSIX must carry none.
#   cmake -DBINARY=path -DNM=nm -P no_window_system_check.cmake
if(NOT BINARY OR NOT EXISTS "${BINARY}")
  message(FATAL_ERROR "no program to look at: '${BINARY}'")
endif()
execute_process(COMMAND ${NM} -C "${BINARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "nm could not read ${BINARY}")
endif()
string(REGEX MATCHALL "[^\n]*(tray::UI|tray::StateView|tray::Display|traytest::|Headless)[^\n]*" found "${symbols}")
file(STRINGS "${BINARY}" texts REGEX "(Shell_NotifyIconW|TrackPopupMenu|CreatePopupMenu|DispatchMessageW)")
if(found OR texts)
  list(LENGTH found n)
  list(SUBLIST found 0 5 some)
  message(FATAL_ERROR "${BINARY} carries a window system (${n} symbols): ${some} ${texts}")
endif()
message(STATUS "${BINARY}: no window system")

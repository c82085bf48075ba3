# Third-party libraries, the same set for both targets.
#
# Header-only libraries that Debian installs under /usr/include (nlohmann,
# boost, fmt) reach the cross compiler through a folder of symlinks passed
# with -isystem, so the Windows build never sees the rest of /usr/include.

add_library(irvo_thirdparty_headers INTERFACE)
if(WIN32)
  set(_shim ${CMAKE_BINARY_DIR}/sysinclude)
  file(MAKE_DIRECTORY ${_shim})
  foreach(_dir nlohmann boost fmt)
    if(EXISTS /usr/include/${_dir} AND NOT EXISTS ${_shim}/${_dir})
      file(CREATE_LINK /usr/include/${_dir} ${_shim}/${_dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(irvo_thirdparty_headers SYSTEM INTERFACE ${_shim})
  target_compile_definitions(irvo_thirdparty_headers INTERFACE
    _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

  add_library(irvo_gcrypt INTERFACE)
  target_link_libraries(irvo_gcrypt INTERFACE gcrypt gpg-error ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(irvo_gcrypt INTERFACE)
  target_link_libraries(irvo_gcrypt INTERFACE PkgConfig::GCRYPT)
endif()

find_package(Threads REQUIRED)

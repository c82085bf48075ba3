#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/wintext.h"
#include "console.h"
#include "main.h"

// Arguments arrive as UTF-16 and are handed on as UTF-8. Output is written
// in binary mode so every line ends in a bare line feed, as on other systems;
// a stream that is a console gets its text as UTF-16 instead, so that the
// console shows it whatever its code page.
int wmain(int argc, wchar_t** argv) {
  // Every DLL loaded from now on, by us or by a library for us, comes from
  // the system folder or the program's own, never from the current folder
  // or PATH, which users can write ("SetDefaultDllDirectories").
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const cmd::ConsoleOutput console(std::cout, std::cerr);
  if (!cmd::initLibraries(std::cerr)) return 1;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(base::narrow(argv[i]));
  return cmd::dispatch(args, std::cout, std::cerr);
}

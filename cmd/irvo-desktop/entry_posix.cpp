#include <iostream>
#include <string>
#include <vector>

#include "main.h"

int main(int argc, char** argv) {
  if (!cmd::initLibraries(std::cerr)) return 1;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cmd::dispatch(args, std::cout, std::cerr);
}

// The libraries are set up once, as the program's own main does.
#include <gtest/gtest.h>

#include <iostream>

#include "main.h"

int main(int argc, char** argv) {
  if (!cmd::initLibraries(std::cerr)) return 2;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

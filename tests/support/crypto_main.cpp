// Test main for modules that use the cryptographic library: it is set up
// once for the whole process before any test runs, as main() of the
// programs does.
#include <gtest/gtest.h>

#include <cstdio>

#include "crypto/init.h"

int main(int argc, char** argv) {
  if (!crypto::init()) {
    std::fprintf(stderr, "libgcrypt initialisation failed\n");
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

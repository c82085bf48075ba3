// The token comes from libgcrypt, which main() sets up once per process.
#include <gtest/gtest.h>

#include <cstdio>

#include "wireguard/init.h"

int main(int argc, char** argv) {
  if (!wireguard::initCrypto()) {
    std::fprintf(stderr, "libgcrypt initialisation failed\n");
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The HTTP library is set up once for the whole process, as main() does.
#include <gtest/gtest.h>

#include <cstdio>

#include "httpclient/client.h"

int main(int argc, char** argv) {
  if (auto ok = httpclient::globalInit(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().text.c_str());
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

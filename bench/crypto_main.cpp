// The benchmarks' main for those that use the crypto module: the library
// is set up once before any benchmark runs, as main() of the programs does.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "crypto/init.h"

int main(int argc, char** argv) {
  if (!crypto::init()) {
    std::fprintf(stderr, "libgcrypt initialisation failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

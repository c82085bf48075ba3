#!/usr/bin/env bash
# Configures and builds one flavour of the project into its own folder.
#   scripts/build.sh native    -> build/          (GCC, the default)
#   scripts/build.sh asan      -> build-asan/     (AddressSanitizer + UBSan)
#   scripts/build.sh windows   -> build-windows/  (MinGW-w64 cross build, tests under Wine)
#   scripts/build.sh fuzz      -> build-fuzz/     (clang + libFuzzer targets)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-native}"
jobs="${IRVO_JOBS:-2}"

case "$flavour" in
  native)  dir=build;         args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    dir=build-asan;    args=(-DCMAKE_BUILD_TYPE=Debug -DIRVO_SANITIZE=ON) ;;
  windows) dir=build-windows; args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake) ;;
  fuzz)    dir=build-fuzz;    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DIRVO_FUZZ=ON
                                    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19) ;;
  *) echo "usage: scripts/build.sh native|asan|windows|fuzz" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"

#!/usr/bin/env bash
# Builds the release Windows program and what a user downloads, into dist/:
#   irvo-desktop-setup.exe                      the installer (NSIS)
#   irvo-desktop-VERSION-windows-amd64.zip      the program alone, for use without installing
#   irvo-desktop.exe.debug                      its debug information, for crash analysis
#   SHA256SUMS                                  checksums of the three
# Needs what scripts/setup.sh installs (MinGW-w64, NSIS, Python 3).
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in makensis x86_64-w64-mingw32-g++-posix python3; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done

scripts/build.sh windows
cmake --build build-windows --target irvo-desktop irvo-desktop-setup
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
[ -n "$version" ] || { echo "package: no project version in build-windows" >&2; exit 1; }

exe=build-windows/cmd/irvo-desktop/irvo-desktop.exe
setup=build-windows/irvo-desktop-setup.exe
zipname="irvo-desktop-$version-windows-amd64.zip"

rm -rf dist
mkdir -p dist
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/irvo-desktop-$version"
cp "$exe" "$stage/irvo-desktop-$version/irvo-desktop.exe"
sed 's/$/\r/' installer/zip-readme.txt >"$stage/irvo-desktop-$version/README.txt"
# Fixed times and order, so the same build gives the same archive.
touch -d "@${SOURCE_DATE_EPOCH:-315532800}" "$stage/irvo-desktop-$version" "$stage/irvo-desktop-$version"/*
(cd "$stage" && python3 - "$OLDPWD/dist/$zipname" "irvo-desktop-$version" <<'PY'
import os, sys, zipfile
out, top = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for name in sorted(os.listdir(top)):
        path = os.path.join(top, name)
        info = zipfile.ZipInfo.from_file(path, arcname=top + "/" + name)
        info.external_attr = 0o644 << 16
        with open(path, "rb") as f:
            z.writestr(info, f.read(), zipfile.ZIP_DEFLATED, 9)
PY
)
cp "$setup" dist/irvo-desktop-setup.exe
cp "$exe.debug" dist/irvo-desktop.exe.debug
(cd dist && sha256sum irvo-desktop-setup.exe "$zipname" irvo-desktop.exe.debug >SHA256SUMS)
echo "dist/ for IRVO Desktop $version:"
(cd dist && ls -l && cat SHA256SUMS)

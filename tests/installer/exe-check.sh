#!/usr/bin/env bash
# Reads back what the release build put into irvo-desktop.exe: the manifest,
# the version resource, the icon, no debug information (it lives in the
# split-off .debug file), and a size within its limit.
#   exe-check.sh EXE VERSION MAX_BYTES
set -euo pipefail
exe=$1
version=$2
max=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
pe() { python3 "$here/peresources.py" "$exe" "$1"; }

manifest=$(pe manifest) || fail "no manifest"
for want in 'level="asInvoker"' 'uiAccess="false"' \
    '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' \
    '>PerMonitorV2</dpiAwareness>' '>true/pm</dpiAware>' '>true</longPathAware>' \
    "version=\"$version.0\""; do
  grep -qF -- "$want" <<<"$manifest" || fail "the manifest lacks $want"
done
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parseString(sys.stdin.read())' <<<"$manifest" \
  || fail "the manifest is not well-formed XML"

info=$(pe version) || fail "no version resource"
for want in "CompanyName=Calvestra Corporation" "ProductName=IRVO Desktop" "FileVersion=$version" \
    "ProductVersion=$version" "OriginalFilename=irvo-desktop.exe" "FILEVERSION=$version.0" "PRODUCTVERSION=$version.0"; do
  grep -qxF -- "$want" <<<"$info" || fail "the version resource lacks $want; it holds:
$info"
done

sizes=$(pe icons | sort -n | tr '\n' ' ')
for want in 16 32 48 256; do
  grep -qw "$want" <<<"$sizes" || fail "the icon has no ${want}-pixel image (has $sizes)"
done

sections=$(pe sections)
if grep -q '^\.debug' <<<"$sections"; then fail "debug sections left in the release program: $(tr '\n' ' ' <<<"$sections")"; fi
grep -qx '.gnu_debuglink' <<<"$sections" || fail "the program does not name its debug file"
[ -s "$exe.debug" ] || fail "no split-off debug file $exe.debug"
debug_sections=$(python3 "$here/peresources.py" "$exe.debug" sections)
grep -qx '.debug_info' <<<"$debug_sections" || fail "the debug file holds no debug information"

size=$(stat -c %s "$exe")
[ "$size" -le "$max" ] || fail "irvo-desktop.exe is $size bytes, more than the limit of $max"
echo "irvo-desktop.exe: $size bytes (limit $max), sections: $(tr '\n' ' ' <<<"$sections")"

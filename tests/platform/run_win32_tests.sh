#!/usr/bin/env bash
# Cross-builds the platform layer for Windows and runs its tests under wine64.
# Usage: run_win32_tests.sh CMAKE SOURCE_DIR BUILD_DIR
set -euo pipefail
cmake=$1 source=$2 build=$3

"$cmake" -S "$source" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
"$cmake" --build "$build" --target platform_test platform_stub

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

# One fresh prefix for the run; its first start takes a while. Wine keeps its
# server socket under TMPDIR, so that gets a folder of its own too, removed
# with the prefix.
export WINEPREFIX; WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/korvalis-wine.XXXXXX")
export TMPDIR; TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/korvalis-winetmp.XXXXXX")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() { "$wineserver" -k 2>/dev/null || true; rm -rf "$WINEPREFIX" "$TMPDIR"; }
trap cleanup EXIT

"$wine" "$build/tests/platform/platform_test.exe"

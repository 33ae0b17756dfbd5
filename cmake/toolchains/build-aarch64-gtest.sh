#!/usr/bin/env bash
# Builds GoogleTest and GoogleMock for AArch64 from Debian's sources (package googletest, which
# libgtest-dev pulls in) with the cross toolchain, and installs them into the folder given
# (default: build/aarch64-deps). Does nothing when that folder already holds them.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
prefix="${1:-$root/build/aarch64-deps}"
if [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  exit 0
fi
src=/usr/src/googletest
[ -f "$src/CMakeLists.txt" ] || { echo "googletest sources missing: apt-get install googletest" >&2; exit 1; }
work="$prefix.build"
cmake -S "$src" -B "$work" -DCMAKE_TOOLCHAIN_FILE="$here/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON >/dev/null
cmake --build "$work" -j 8 >/dev/null
cmake --install "$work" >/dev/null

#!/usr/bin/env bash
# Runs the whole JavaScript suite of a build, unchanged, under the other Node-API runtimes pinned
# in versions.json for the build's architecture: Node.js 22 and Bun for an x86-64 build, the
# AArch64 Node.js 22 under qemu-user for the aarch64 preset's build. They are installed from npm
# into <build>/runtimes (a cache: nothing is installed globally, and a second run installs nothing).
#
#   tests/runtimes/run-suite.sh <build folder> [runtime...]     (default: every runtime pinned
#                                                               for the build's architecture)
#
# The build must be configured and built (the default or the aarch64 preset's, for instance).
# Writes a one-line summary to <build>/runtimes/summary.txt; exits non-zero when a test fails that
# is not listed in known-differences.json.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run-suite.sh <build folder> [runtime...]}" && pwd)"
shift
cache="$build/runtimes"
mkdir -p "$cache"
exec node "$here/run-suite.js" "$build" "$cache" "$@"

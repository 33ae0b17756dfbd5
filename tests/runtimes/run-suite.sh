#!/usr/bin/env bash
# Runs the whole JavaScript suite of a build, unchanged, under the other Node-API runtimes:
# Node.js 22 and Bun at the versions pinned in versions.json, installed from npm into
# <build>/runtimes (a cache: nothing is installed globally, and a second run installs nothing).
#
#   tests/runtimes/run-suite.sh <build folder> [runtime...]     (default: every pinned runtime)
#
# The build must be configured and built (the default preset's, for instance). Writes a one-line
# summary to <build>/runtimes/summary.txt; exits non-zero when a test fails that is not listed in
# known-differences.json.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run-suite.sh <build folder> [runtime...]}" && pwd)"
shift
cache="$build/runtimes"
mkdir -p "$cache"

specs=$(node -e '
  const v = require(process.argv[1]);
  console.log(Object.values(v).map((r) => `${r.package}@${r.version}`).join(" "));' "$here/versions.json")
if ! node -e '
  const v = require(process.argv[1]);
  const fs = require("node:fs");
  const path = require("node:path");
  for (const r of Object.values(v)) {
    const p = path.join(process.argv[2], "node_modules", r.package, "package.json");
    if (!fs.existsSync(p) || JSON.parse(fs.readFileSync(p, "utf8")).version !== r.version) process.exit(1);
  }' "$here/versions.json" "$cache"; then
  echo "installing into $cache: $specs"
  # shellcheck disable=SC2086
  npm install --prefix "$cache" --no-save --no-audit --no-fund --no-package-lock --ignore-scripts $specs
fi

exec node "$here/run-suite.js" "$build" "$cache" "$@"

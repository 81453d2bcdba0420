#!/usr/bin/env bash
# Runs every test: the host build (ASan + UBSan), the fuzz targets for a bounded time, and the
# i686 build whose Windows tests run as i686 programs under 32-bit Wine (the 32-bit lane on
# machines that run no 32-bit code) in one session with Xvfb, a persistent wineserver and
# virtual serial cables. Runs setup first.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
"$ROOT/scripts/setup.sh"

jobs=$(nproc)
status=0
# A test program whose tests passed but some skipped (a missing facility of the machine) ends
# with the code CTest shows as "Skipped", which still counts as passed there; in CI (CI set, as
# .ci/run sets it) every test must run, so a skip fails the run.
skipped=""
run_ctest() {
  local log rc
  log=$(mktemp "${TMPDIR:-/tmp}/zivo-ctest.XXXXXX")
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  skipped+=$(sed -n 's/^.*Test *#[0-9]*: *\([^ ]*\) .*\*\*\*Skipped.*$/ \1/p' "$log" | tr -d '\n')
  rm -f "$log"
  return "$rc"
}

echo "== native build and tests"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
run_ctest ctest --preset native || status=1

echo "== fuzz targets"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
run_ctest ctest --preset fuzz || status=1

echo "== i686 build: the deliverables (PE32) and the Windows tests, run under 32-bit Wine"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
mkdir -p "$ROOT/build/artifacts"
t0=$SECONDS
run_ctest "$ROOT/scripts/wine-session.sh" ctest --preset win32 || status=1
echo "== i686 tests took $((SECONDS - t0)) s (mode: $("$ROOT/scripts/lane32.sh" mode))"

if [ -n "$skipped" ]; then
  echo "== skipped:$skipped"
  if [ -n "${CI:-}" ] && [ "$CI" != false ] && [ "$CI" != 0 ]; then
    echo "== in CI every test must run: the skips above fail the run" >&2
    status=1
  fi
fi
exit $status

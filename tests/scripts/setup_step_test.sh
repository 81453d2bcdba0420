#!/usr/bin/env bash
# The setup steps (scripts/step.sh): a step's output goes to build/setup.log and the step prints
# one line; a step that fails, also part-way through a function, prints the log's end and stops
# its script with the step's exit code.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
# A tree of its own, so that the log the steps write is this test's.
mkdir -p "$T/scripts"
cp "$HERE/../../scripts/step.sh" "$T/scripts/"
failures=0
check() {  # check DESCRIPTION COMMAND...
  if ! "${@:2}"; then
    echo "FAILED: $1" >&2
    failures=$((failures + 1))
  fi
}

cat >"$T/ok.sh" <<'SH'
set -euo pipefail
source scripts/step.sh
noisy() { seq 1 500; echo "a warning" >&2; }
zivo_step "noisy thing" noisy
echo "after the step"
SH
out=$(cd "$T" && bash ok.sh 2>&1)
check "a step prints one line: $out" [ "$(printf '%s\n' "$out" | grep -vc '^after the step$')" = 1 ]
check "the line says what, how long and where the log is: $out" \
  grep -qE '^setup: noisy thing: done in [0-9]+ s \(log: build/setup\.log\)$' <<<"$out"
check "the script goes on" grep -qx 'after the step' <<<"$out"
check "the output is in the log" grep -qx 500 "$T/build/setup.log"
check "so is the error output" grep -qx 'a warning' "$T/build/setup.log"

cat >"$T/bad.sh" <<'SH'
set -euo pipefail
source scripts/step.sh
zivo_step "an earlier step" echo "earlier output"
broken() {
  seq 1 100
  echo "the real error" >&2
  sh -c 'exit 7'
  echo "past the failure"
}
zivo_step "broken thing" broken
echo "the script went on"
SH
set +e
out=$(cd "$T" && bash bad.sh 2>&1)
rc=$?
set -e
check "the script ends with the step's exit code (got $rc)" [ "$rc" = 7 ]
check "the failure is named: $out" grep -qE '^setup: broken thing: FAILED after [0-9]+ s \(exit 7\); the end of its log, build/setup\.log:$' <<<"$out"
check "the log's end is shown" grep -qx '  | the real error' <<<"$out"
check "only its end" eval '! grep -qx "  | 50" <<<"$out"'
check "only the failing step's part" eval '! grep -q "earlier output" <<<"$out"'
check "the function stopped at the failure" eval '! grep -q "past the failure" "$T/build/setup.log"'
check "the script stopped" eval '! grep -q "the script went on" <<<"$out"'

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "setup steps: all checks passed"

# Sourced by the setup scripts: a step whose output (package manager, downloads, builds) goes to
# build/setup.log instead of the terminal. It prints one line: what it did, how long it took and
# where the log is; a step that fails prints the log's last lines and ends the script with its
# exit code.
ZIVO_SETUP_LOG="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/setup.log"

# zivo_step "what it does" COMMAND [ARGS...]: COMMAND may be a function of the calling script; it
# runs in a subshell with -e set, so the first command in it that fails ends the step (a plain
# `COMMAND || rc=$?` would run a function to its end with -e ignored).
zivo_step() {
  local what=$1 t0=$SECONDS rc=0 errexit=0 log=$ZIVO_SETUP_LOG
  shift
  [[ $- == *e* ]] && errexit=1
  mkdir -p "$(dirname "$log")"
  touch "$log"
  local from; from=$(($(wc -c <"$log") + 1))  # where this step's part of the log starts
  printf '\n=== %s  %s\n' "$(date -u '+%F %T')" "$what" >>"$log"
  set +e
  (set -e; "$@") >>"$log" 2>&1 </dev/null
  rc=$?
  [ "$errexit" = 0 ] || set -e
  local shown=${log#"$PWD"/}
  if [ "$rc" -ne 0 ]; then
    {
      echo "setup: $what: FAILED after $((SECONDS - t0)) s (exit $rc); the end of its log, $shown:"
      tail -c "+$from" "$log" | tail -n 30 | sed 's/^/  | /'
    } >&2
    exit "$rc"
  fi
  echo "setup: $what: done in $((SECONDS - t0)) s (log: $shown)"
}

# zivo_apt_install PACKAGE...: the package lists brought up to date, then the packages installed.
zivo_apt_install() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "$@"
}

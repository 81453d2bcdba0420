#!/usr/bin/env bash
# own-session.sh NAME CMD...: runs CMD in a Wine session of its own (prefix
# build/wineprefix32-NAME, its own Xvfb display, wineserver and desktop process)
# instead of the test run's shared one. For tests whose outcome depends on no
# other program taking the activation: a window another test shows takes the focus
# from their windows.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
name=$1
shift
export WINEPREFIX="$(cd "$HERE/.." && pwd)/build/wineprefix32-$name"
export ZIVO_WINE_LOG="$WINEPREFIX.log"
unset ZIVO_SESSION
exec "$HERE/wine-session.sh" "$@"

#!/bin/sh
# Runs a program of the Windows build under wine: wine-run.sh PREFIX [PROGRAM [ARGUMENT...]]
#
# PREFIX is the build's own wine prefix. It is made on first use, once, under a lock, so that
# parallel tests never race to create it; with no PROGRAM, the prefix is only made. No display
# is needed or used; wine's own diagnostics are off unless WINEDEBUG is set. The program's exit
# status is passed on.
set -eu
prefix=$1
shift

unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$prefix"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer dialogs, and no debugger attached to a crashing program.
export WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe="

if [ ! -f "$prefix/.qv-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" sh -c '
    [ -f "$WINEPREFIX/.qv-ready" ] && exit 0
    if ! wineboot --init >"$WINEPREFIX.log" 2>&1 || ! wineserver --wait; then
      echo "wine-run.sh: could not make the wine prefix $WINEPREFIX; see $WINEPREFIX.log" >&2
      exit 1
    fi
    touch "$WINEPREFIX/.qv-ready"'
fi
[ $# -eq 0 ] && exit 0
exec wine "$@"

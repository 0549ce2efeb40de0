#!/bin/sh
# Runs a Windows console program under wine: headless, quiet, in a wine prefix
# of our own (created on first use, which takes several seconds). Used as the
# emulator of the cross-built tests and by the Windows end-to-end tests.
WINEPREFIX="${QUORRIDGE_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quorridge/wine}"
export WINEPREFIX
export WINEDEBUG=-all
# No desktop: wine must not try to open windows or dialogs.
unset DISPLAY WAYLAND_DISPLAY
wine="${WINE:-/usr/lib/wine/wine64}"
# The first start creates the prefix; tests start many programs at once, so one
# of them makes it while the others wait.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot --init > /dev/null 2>&1
  ) 9> "$WINEPREFIX.lock"
fi
exec "$wine" "$@"

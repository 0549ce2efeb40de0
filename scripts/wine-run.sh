#!/bin/sh
# Runs a Windows console program under wine: headless, quiet, in a wine prefix
# of our own (created on first use, which takes several seconds). Used as the
# emulator of the cross-built tests and by the Windows end-to-end tests.
WINEPREFIX="${QUORRIDGE_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quorridge/wine}"
export WINEDEBUG=-all
# Never the Mono or Gecko installers' questions when a prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
# No desktop: wine must not try to open windows or dialogs.
unset DISPLAY WAYLAND_DISPLAY
# A program that makes a console of its own (QUORRIDGE_WINE_CONSOLE=1, the
# console tests) needs a window system behind it: wine's console without one
# gives handles whose buffers refuse every call. It runs on the virtual display
# of the test run (QUORRIDGE_WINE_DISPLAY, see scripts/virtual-display.sh), in
# a prefix of its own, because a wine session takes its window system from the
# first program that starts it and the other programs run without a display.
if [ "${QUORRIDGE_WINE_CONSOLE:-}" = 1 ] && [ -n "${QUORRIDGE_WINE_DISPLAY:-}" ]; then
  export DISPLAY="$QUORRIDGE_WINE_DISPLAY"
  WINEPREFIX="$WINEPREFIX-console"
fi
export WINEPREFIX
wine="${WINE:-/usr/lib/wine/wine64}"
# The first start creates the prefix; tests start many programs at once, so one
# of them makes it while the others wait. A program that crashes ends without
# the crash dialog, which would wait for a click on a display.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot --init > /dev/null 2>&1
      "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f > /dev/null 2>&1
    fi
  ) 9> "$WINEPREFIX.lock"
fi
exec "$wine" "$@"

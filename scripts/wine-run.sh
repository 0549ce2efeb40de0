#!/bin/sh
# Runs a Windows console program under wine: headless, quiet, in a wine prefix
# of our own (created on first use, which takes several seconds). Used as the
# emulator of the cross-built tests and by the Windows end-to-end tests.
WINEPREFIX="${QUORRIDGE_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quorridge/wine}"
export WINEPREFIX
export WINEDEBUG=-all
# No desktop: wine must not try to open windows or dialogs.
unset DISPLAY WAYLAND_DISPLAY
exec "${WINE:-/usr/lib/wine/wine64}" "$@"

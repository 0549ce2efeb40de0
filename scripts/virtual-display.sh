#!/bin/sh
# Runs a command with a virtual X display (Xvfb) of its own, named to it in
# QUORRIDGE_WINE_DISPLAY, and closes the display afterwards; the command's
# exit status is kept. `make test-windows` runs its tests this way, so that the
# console tests have a window system behind wine's console (scripts/wine-run.sh
# gives the display to them only). Without Xvfb the command runs without a
# display, and those tests skip saying why.
if ! command -v Xvfb > /dev/null; then
  echo "virtual-display: no Xvfb (Debian's xvfb); the console tests will skip" >&2
  exec "$@"
fi
dir="$(mktemp -d)"
# -displayfd: Xvfb takes a free display number and writes it once it is ready.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3> "$dir/display" > "$dir/log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 130' INT TERM
while [ ! -s "$dir/display" ] && kill -0 $xvfb 2>/dev/null; do sleep 0.1; done
if [ -s "$dir/display" ]; then
  QUORRIDGE_WINE_DISPLAY=":$(head -n 1 "$dir/display")"
  export QUORRIDGE_WINE_DISPLAY
else
  echo "virtual-display: Xvfb did not start ($(tail -n 1 "$dir/log")); the console tests will skip" >&2
fi
"$@"
status=$?
exit $status

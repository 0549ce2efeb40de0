#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, only those missing.
# Idempotent: a no-op when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make
  libfmt-dev libsimdjson-dev libfast-float-dev libtbb-dev libutf8proc-dev libqrencode-dev libjpeg62-turbo-dev
  libgtest-dev libgmock-dev
  python3-pexpect python3-numpy python3-pip
  libedit-dev
  # serve's HTTP server; its tests drive the page in headless Chromium and read raw events with curl.
  libcpp-httplib-dev chromium chromium-driver python3-selenium curl
  # evolve --mpi, and its tests with several ranks.
  libopenmpi-dev openmpi-bin
)
case "${1:-}" in
  --bench) packages+=(libbenchmark-dev python3-torch libopenblas0-pthread time) ;;
  # libFuzzer's clang: 16 is the oldest that compiles libstdc++'s std::expected.
  --fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
  # The Windows program: the MinGW-w64 cross compiler, wine to run its tests
  # (with a virtual display for the console tests), and what
  # scripts/windows-deps.sh needs to fetch and unpack Debian sources.
  --windows) packages+=(g++-mingw-w64-x86-64-posix wine64 xvfb dpkg-dev curl xz-utils bzip2) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# serve's tests talk to it through the official Python client of its API (from
# PyPI), kept in a cache folder outside the clone that the tests put on their
# import path; Debian's interpreter runs the tests.
python_deps="${XDG_CACHE_HOME:-$HOME/.cache}/quorridge/python"
if ! PYTHONPATH="$python_deps" /usr/bin/python3 -c 'import openai' 2>/dev/null; then
  echo "bootstrap: installing the API's Python client into $python_deps"
  /usr/bin/python3 -m pip install --quiet --disable-pip-version-check --target "$python_deps" openai
fi

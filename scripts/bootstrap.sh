#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, only those missing.
# Idempotent: a no-op when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make
  libfmt-dev libsimdjson-dev libfast-float-dev libtbb-dev libutf8proc-dev libqrencode-dev libjpeg62-turbo-dev
  libgtest-dev libgmock-dev
  python3-pexpect python3-numpy
  libedit-dev
  # evolve --mpi, and its tests with several ranks.
  libopenmpi-dev openmpi-bin
)
case "${1:-}" in
  --bench) packages+=(libbenchmark-dev python3-torch libopenblas0-pthread time) ;;
  # libFuzzer's clang: 16 is the oldest that compiles libstdc++'s std::expected.
  --fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
  # The Windows program: the MinGW-w64 cross compiler, wine to run its tests,
  # and what scripts/windows-deps.sh needs to fetch and unpack Debian sources.
  --windows) packages+=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev curl xz-utils bzip2) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

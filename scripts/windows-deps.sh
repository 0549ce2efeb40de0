#!/usr/bin/env bash
# Builds the libraries of the Windows program for MinGW-w64 from Debian's own
# sources: fmt, simdjson, utf8proc, libqrencode, libjpeg-turbo and cpp-httplib from their
# Debian source packages (the versions installed for the Linux build), and
# GoogleTest from the sources Debian ships in /usr/src/googletest. Nothing is
# fetched from anywhere but the Debian archive, and nothing prebuilt is used.
#
# The result is a prefix in a cache folder outside the clone, keyed by the
# package versions, the compiler and this script; a second run is a no-op.
# Prints the prefix as its only line on standard output (progress goes to
# standard error).
#
# Source indexes are read through a private apt configuration in the cache
# folder, so the machine's own apt sources and state are left alone.
set -euo pipefail

script_dir="$(cd "$(dirname "$0")" && pwd)"
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/quorridge/mingw-deps"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
cc=x86_64-w64-mingw32-gcc-posix
cxx=x86_64-w64-mingw32-g++-posix

# Debian binary package -> its source package and version. musl is not linked:
# its log, exp and pow sources (the same algorithms as the GNU C library's) are
# compiled so that the Windows program computes these functions bit for bit as
# the Linux one does; the MinGW runtime's own versions differ in the last bit.
binary_packages=(libfmt-dev libsimdjson-dev libutf8proc-dev libqrencode-dev libjpeg62-turbo-dev libgtest-dev
                 libcpp-httplib-dev)
sources=()
for b in "${binary_packages[@]}"; do
  line="$(dpkg-query -W -f='${source:Package}=${source:Version}' "$b" 2>/dev/null || true)"
  if [ -z "$line" ]; then
    echo "windows-deps: $b is not installed (run scripts/bootstrap.sh --windows)" >&2
    exit 1
  fi
  sources+=("$line")
done
compiler="$($cxx -dumpfullversion 2>/dev/null || true)"
if [ -z "$compiler" ]; then
  echo "windows-deps: $cxx is missing (run scripts/bootstrap.sh --windows)" >&2
  exit 1
fi
musl_version="$(apt-cache policy musl 2>/dev/null | awk '/Candidate:/ {print $2; exit}')"
sources+=("musl=${musl_version:-1.2.3-1}")
# sinf and cosf come from the GNU C library's own source package, of the version
# the Linux program runs on; only a few of its files are unpacked and built.
glibc_source="$(dpkg-query -W -f='${source:Package}=${source:Version}' libc6)"
key="$( (printf '%s\n' "${sources[@]}" "$glibc_source" "$compiler"; cat "$0" "$script_dir/../cmake/mingw-w64.cmake") | sha256sum | cut -c1-16)"
prefix="$cache_root/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work="$cache_root/work-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
log() { echo "windows-deps: $*" >&2; }

# ---- sources from the Debian archive ----
. /etc/os-release
codename="${VERSION_CODENAME:-bookworm}"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $codename main"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $codename-updates main"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $codename-security main"
} > "$work/apt/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
          -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")
# The upstream tarball of a Debian source package, checked against the
# archive's signed index, unpacked without Debian's patches (used when the
# Debian part of the package cannot be fetched).
fetch_orig_only() {
  local package="$1" name="${1%%=*}" version="${1#*=}"
  local record dir file sum
  record="$(apt-cache "${apt_opts[@]}" showsrc "$name" | awk -v v="$version" '
    /^Package:/ {keep=0} /^Version:/ {keep=($2==v)} keep {print}')"
  dir="$(printf '%s\n' "$record" | awk '/^Directory:/ {print $2; exit}')"
  read -r sum file < <(printf '%s\n' "$record" | awk '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0}
    on && $3 ~ /\.orig\.tar\./ {print $1, $3; exit}')
  if [ -z "$dir" ] || [ -z "${file:-}" ]; then log "cannot fetch the source of $package"; exit 1; fi
  log "fetching only the upstream tarball $file of $package"
  curl -fsS --retry 2 -o "$work/src/$file" "http://deb.debian.org/debian/$dir/$file" >&2 \
    || { log "cannot fetch $file"; exit 1; }
  echo "$sum  $work/src/$file" | sha256sum -c --quiet - >&2 || { log "$file does not match the archive's checksum"; exit 1; }
  mkdir -p "$work/src/$name-${version%%-*}"
  tar -xf "$work/src/$file" -C "$work/src/$name-${version%%-*}" --strip-components=1
}

# `apt-get source` of package=version into a folder, with any further options;
# a mirror sometimes answers a file with a passing error, so it is tried twice.
apt_source() {  # folder package=version [apt-get options...]
  local dir="$1" package="$2"
  shift 2
  mkdir -p "$dir"
  for attempt in 1 2; do
    (cd "$dir" && apt-get "${apt_opts[@]}" -qq source "$@" "$package" >&2) && return 0
    sleep 3
  done
  return 1
}

log "reading the Debian source indexes ($codename)"
apt-get "${apt_opts[@]}" -qq update >&2
for s in "${sources[@]}"; do
  case "$s" in googletest=*) continue ;; esac   # built from /usr/src/googletest
  log "fetching source $s"
  # Failing that, the upstream tarball of the same source package alone.
  apt_source "$work/src" "$s" || fetch_orig_only "$s"
done
# The GNU C library's sources are large; only its tarballs are fetched here, and
# the files its sine and cosine need are unpacked from them further down.
log "fetching source $glibc_source (tarballs only)"
apt_source "$work/src/glibc" "$glibc_source" --download-only || { log "cannot fetch the source of $glibc_source"; exit 1; }
srcdir() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1; }

toolchain="$script_dir/../cmake/mingw-w64.cmake"
cmake_lib() {  # name source-dir [cmake options...]
  local name="$1" src="$2"
  shift 2
  log "building $name"
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" > "$work/build-$name.log" 2>&1 \
    && cmake --build "$work/build-$name" -j "$jobs" >> "$work/build-$name.log" 2>&1 \
    && cmake --install "$work/build-$name" >> "$work/build-$name.log" 2>&1 \
    || { log "building $name failed; see $work/build-$name.log"; tail -n 30 "$work/build-$name.log" >&2; exit 1; }
}

cmake_lib fmt "$(srcdir fmtlib)" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
cmake_lib simdjson "$(srcdir simdjson)" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
cmake_lib qrencode "$(srcdir qrencode)" -DWITH_TOOLS=NO -DWITHOUT_PNG=ON -DWITH_TESTS=NO
cmake_lib jpeg "$(srcdir libjpeg-turbo)" -DCMAKE_INSTALL_LIBDIR="$prefix/lib" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
cmake_lib googletest /usr/src/googletest -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF

# utf8proc is one C file; its own build files vary between releases, so it is
# compiled directly, as a static library with a pkg-config description.
log "building utf8proc"
u="$(srcdir utf8proc)"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$work/build-utf8proc"
$cc -O2 -DUTF8PROC_STATIC -c "$u/utf8proc.c" -o "$work/build-utf8proc/utf8proc.o"
x86_64-w64-mingw32-ar rcs "$prefix/lib/libutf8proc.a" "$work/build-utf8proc/utf8proc.o"
cp "$u/utf8proc.h" "$prefix/include/"
cat > "$prefix/lib/pkgconfig/libutf8proc.pc" <<PC
prefix=$prefix
Name: libutf8proc
Description: UTF-8 processing (static, MinGW-w64)
Version: ${sources[2]#*=}
Libs: -L\${prefix}/lib -lutf8proc
Cflags: -I\${prefix}/include -DUTF8PROC_STATIC
PC

# log, logf, exp, powf, sinf and cosf as the GNU C library computes them: its x86-64 build
# picks a variant compiled for FMA and AVX2 when the processor has both, and a
# plain one otherwise; the same choice is made here at the first call. The
# object goes on every link line ahead of the runtime's library.
log "building the math functions"
m="$(srcdir musl)/src/math"
mb="$work/build-math"
mkdir -p "$mb"
cat > "$mb/libm.h" <<'H'
/* The helpers of the C library's internal math header that the log, exp and
   pow sources use, so that they compile on their own. */
#pragma once
#include <math.h>
#include <stdint.h>
#include <string.h>
#define hidden
#define WANT_ROUNDING 1
#define TOINT_INTRINSICS 0
#define predict_false(x) __builtin_expect(x, 0)
#define predict_true(x) __builtin_expect(x, 1)
static inline uint32_t asuint(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }
static inline uint64_t asuint64(double f) { uint64_t u; memcpy(&u, &f, 8); return u; }
static inline float asfloat(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }
static inline double asdouble(uint64_t u) { double f; memcpy(&f, &u, 8); return f; }
static inline double eval_as_double(double x) { return x; }
static inline float eval_as_float(float x) { return x; }
static inline float fp_barrierf(float x) { volatile float y = x; return y; }
static inline double fp_barrier(double x) { volatile double y = x; return y; }
static inline void fp_force_eval(double x) { volatile double y = x; (void)y; }
static inline void fp_force_evalf(float x) { volatile float y = x; (void)y; }
static inline int issignalingf_inline(float x) { return 2 * (asuint(x) ^ 0x00400000) > 2u * 0x7fc00000; }
static inline double __math_divzero(uint32_t sign) { return fp_barrier(sign ? -1.0 : 1.0) / 0.0; }
static inline float __math_divzerof(uint32_t sign) { return fp_barrierf(sign ? -1.0f : 1.0f) / 0.0f; }
static inline double __math_invalid(double x) { return (x - x) / (x - x); }
static inline float __math_invalidf(float x) { return (x - x) / (x - x); }
static inline double __math_xflow(uint32_t sign, double y) { return fp_barrier(sign ? -y : y) * y; }
static inline double __math_oflow(uint32_t sign) { return __math_xflow(sign, 0x1p769); }
static inline double __math_uflow(uint32_t sign) { return __math_xflow(sign, 0x1p-767); }
static inline float __math_xflowf(uint32_t sign, float y) { return fp_barrierf(sign ? -y : y) * y; }
static inline float __math_oflowf(uint32_t sign) { return __math_xflowf(sign, 0x1p97f); }
static inline float __math_uflowf(uint32_t sign) { return __math_xflowf(sign, 0x1p-95f); }
H
# The sources are copied beside the shim so that their quoted includes find it.
for h in logf_data log_data powf_data exp2f_data exp_data; do
  sed 's/#include <features.h>/#include "libm.h"/' "$m/$h.h" > "$mb/$h.h"
done
for c in logf_data log_data powf_data exp2f_data exp_data logf log powf exp; do cp "$m/$c.c" "$mb/$c.c"; done
math_objects=()
for d in logf_data log_data powf_data exp2f_data exp_data; do
  $cc -O2 -ffp-contract=off -fno-builtin -I"$mb" -c "$mb/$d.c" -o "$mb/$d.o"
  math_objects+=("$mb/$d.o")
done
for f in logf log powf exp; do
  $cc -O2 -ffp-contract=off -fno-builtin -I"$mb" -D$f=q_${f}_plain -c "$mb/$f.c" -o "$mb/${f}_plain.o"
  $cc -O2 -mfma -mavx2 -fno-builtin -I"$mb" -D$f=q_${f}_fma -c "$mb/$f.c" -o "$mb/${f}_fma.o"
  math_objects+=("$mb/${f}_plain.o" "$mb/${f}_fma.o")
done

# sinf and cosf: the GNU C library's own sources of its x86-64 build (the
# generic single-precision files with the x86 polynomial and its table), from
# the tarball of its Debian source package. Debian's patches are checked to
# leave the sine and cosine files alone, so the upstream text is what the Linux
# program runs (the shared header's one patch reorders another function's
# table). The library's build defines a few names for all its sources; they are
# given here.
gs="$work/src/glibc/src"
mkdir -p "$gs"
flt=sysdeps/ieee754/flt-32
x86=sysdeps/x86/fpu
glibc_files=("$flt/s_sinf.c" "$flt/s_cosf.c" "$flt/s_sincosf.h" "$flt/math_config.h"
             "$x86/s_sincosf_data.c" "$x86/sincosf_poly.h" "$x86/math-barriers.h")
orig="$(find "$work/src/glibc" -maxdepth 1 -name 'glibc_*.orig.tar.*' | head -n1)"
debian="$(find "$work/src/glibc" -maxdepth 1 -name 'glibc_*.debian.tar.*' | head -n1)"
top="${orig##*/glibc_}"
top="glibc-${top%%.orig.tar.*}"
tar -xf "$orig" -C "$gs" --strip-components=1 "${glibc_files[@]/#/$top/}"
tar -xOf "$debian" --wildcards 'debian/patches/*' > "$gs/debian-patches.txt"
for f in "${glibc_files[@]##*/}"; do
  [ "$f" = math_config.h ] && continue
  if grep -qE "^\+\+\+ \S*/${f//./\\.}(\s|$)" "$gs/debian-patches.txt"; then
    log "Debian's glibc patches change $f; this script must apply them"
    exit 1
  fi
done
gb="$work/build-sincosf"
mkdir -p "$gb"
cp "${glibc_files[@]/#/$gs/}" "$gb/"
cat > "$gb/prelude.h" <<'H'
#define attribute_hidden
#define __glibc_likely(c) __builtin_expect((c), 1)
#define __glibc_unlikely(c) __builtin_expect((c), 0)
H
echo '#define libm_alias_float(from, to)' > "$gb/libm-alias-float.h"
echo '#define HIGH_ORDER_BIT_IS_SET_FOR_SNAN 0' > "$gb/nan-high-order-bit.h"
: > "$gb/math_private.h"
echo 'float __math_invalidf(float x) { return (x - x) / (x - x); }' > "$gb/invalidf.c"
gcflags=(-O2 -frounding-math -fno-builtin -include "$gb/prelude.h" -I"$gb" -I"$gs")
$cc "${gcflags[@]}" -c "$gb/s_sincosf_data.c" -o "$gb/sincosf_data.o"
$cc -O2 -c "$gb/invalidf.c" -o "$gb/invalidf.o"
math_objects+=("$gb/sincosf_data.o" "$gb/invalidf.o")
for f in sinf cosf; do
  F="$(echo "$f" | tr a-z A-Z)"
  $cc "${gcflags[@]}" -D$F=q_${f}_plain -c "$gb/s_$f.c" -o "$gb/${f}_plain.o"
  $cc "${gcflags[@]}" -mfma -mavx2 -D$F=q_${f}_fma -c "$gb/s_$f.c" -o "$gb/${f}_fma.o"
  math_objects+=("$gb/${f}_plain.o" "$gb/${f}_fma.o")
done

cat > "$mb/dispatch.c" <<'C'
float q_logf_plain(float), q_logf_fma(float);
double q_log_plain(double), q_log_fma(double);
float q_powf_plain(float, float), q_powf_fma(float, float);
double q_exp_plain(double), q_exp_fma(double);
float q_sinf_plain(float), q_sinf_fma(float);
float q_cosf_plain(float), q_cosf_fma(float);
static int use_fma(void) {
  static int v = -1;
  if (v < 0) {
    __builtin_cpu_init();
    v = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  }
  return v;
}
float logf(float x) { return use_fma() ? q_logf_fma(x) : q_logf_plain(x); }
double log(double x) { return use_fma() ? q_log_fma(x) : q_log_plain(x); }
float powf(float x, float y) { return use_fma() ? q_powf_fma(x, y) : q_powf_plain(x, y); }
double exp(double x) { return use_fma() ? q_exp_fma(x) : q_exp_plain(x); }
float sinf(float x) { return use_fma() ? q_sinf_fma(x) : q_sinf_plain(x); }
float cosf(float x) { return use_fma() ? q_cosf_fma(x) : q_cosf_plain(x); }
C
$cc -O2 -fno-builtin -c "$mb/dispatch.c" -o "$mb/dispatch.o"
x86_64-w64-mingw32-ld -r -o "$prefix/lib/quorridge-math.o" "$mb/dispatch.o" "${math_objects[@]}"

# cpp-httplib is used as its upstream single header (Debian's Linux package
# splits it into a shared library); on Windows it needs only the socket library.
log "installing cpp-httplib's header"
h="$(srcdir cpp-httplib)"
cp "$h/httplib.h" "$prefix/include/"
httplib_version="${h##*/cpp-httplib-}"
cat > "$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
Name: cpp-httplib
Description: HTTP server and client, header only
Version: ${httplib_version%%+*}
Libs: -lws2_32
Cflags: -I\${prefix}/include
PC

printf '%s\n' "${sources[@]}" "$glibc_source" "$compiler" > "$prefix/.complete"
rm -rf "$work"
log "done: $prefix"
echo "$prefix"

# Cross-building the Windows program on Debian with MinGW-w64 (posix threads).
# The libraries come from the prefix that scripts/windows-deps.sh fills; pass it
# as QUORRIDGE_MINGW_PREFIX (the Makefile's `make windows` does).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(QUORRIDGE_MINGW_PREFIX "" CACHE PATH "Prefix of the libraries built for MinGW-w64")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORRIDGE_MINGW_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUORRIDGE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(QUORRIDGE_MINGW_PREFIX)
  # pkg-config sees only the Windows libraries, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} "${QUORRIDGE_MINGW_PREFIX}/lib/pkgconfig:${QUORRIDGE_MINGW_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# The programs stand alone: no MinGW runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Cross-compiling for 64-bit Windows on Debian with mingw-w64. The posix thread model is the
# one whose libstdc++ has std::thread, std::mutex and std::condition_variable.
#
# NORVANE_CROSS_PREFIX: the libraries Windows lacks, as scripts/cross-build-libs made them
# (include/, lib/, lib/pkgconfig/). The libraries' own builds use this file as well.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORVANE_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORVANE_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORVANE_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NORVANE_TRIPLET}-windres)
# CMake does not derive the binutils' prefix from the "-posix" compiler names.
set(CMAKE_AR ${NORVANE_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${NORVANE_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${NORVANE_TRIPLET}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${NORVANE_TRIPLET}-strip CACHE FILEPATH "")

if(NOT NORVANE_CROSS_PREFIX AND DEFINED ENV{NORVANE_CROSS_PREFIX})
  set(NORVANE_CROSS_PREFIX "$ENV{NORVANE_CROSS_PREFIX}")
endif()
if(NOT NORVANE_CROSS_PREFIX)
  message(FATAL_ERROR "NORVANE_CROSS_PREFIX: the prefix of scripts/cross-build-libs is needed")
endif()
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORVANE_CROSS_PREFIX)
# A build directory's cache keeps what it found under the prefix it was configured with: a
# new prefix needs a new cache (make windows removes it).
if(DEFINED CACHE{NORVANE_CROSS_PREFIX_USED}
   AND NOT "$CACHE{NORVANE_CROSS_PREFIX_USED}" STREQUAL "${NORVANE_CROSS_PREFIX}")
  message(FATAL_ERROR "configured with the libraries of $CACHE{NORVANE_CROSS_PREFIX_USED}, "
    "now given ${NORVANE_CROSS_PREFIX}: remove CMakeCache.txt first")
endif()
set(NORVANE_CROSS_PREFIX_USED "${NORVANE_CROSS_PREFIX}" CACHE INTERNAL "")

# Headers and libraries come from the prefix and the mingw-w64 system root only, never from
# the build machine's /usr; programs (pkg-config, perl) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${NORVANE_CROSS_PREFIX}" /usr/${NORVANE_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: static archives only (the system root also has zlib's import
# library, which would make zlib1.dll a dependency), and the compiler's runtime linked in.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/windows-static.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(OPENSSL_USE_STATIC_LIBS ON)

# pkg-config sees only the prefix and the system root, and lists the libraries a static
# archive needs (Libs.private).
set(ENV{PKG_CONFIG_LIBDIR} "${NORVANE_CROSS_PREFIX}/lib/pkgconfig:/usr/${NORVANE_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# Cross-building for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread model, which
# std::thread and std::mutex need). The static libraries built by scripts/build-windows-deps
# are found through LARKWAY_WINDOWS_DEPS (a cache variable or the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MINGW_TRIPLE}-gcc-ar-posix)
set(CMAKE_RANLIB ${MINGW_TRIPLE}-gcc-ranlib-posix)

if(NOT LARKWAY_WINDOWS_DEPS AND DEFINED ENV{LARKWAY_WINDOWS_DEPS})
  set(LARKWAY_WINDOWS_DEPS "$ENV{LARKWAY_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again; they need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LARKWAY_WINDOWS_DEPS)

# Headers and libraries come from MinGW's own tree and the dependency prefix, never from this
# Linux system's /usr; programs (pkg-config, the compilers) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${LARKWAY_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(LARKWAY_WINDOWS_DEPS)
  # pkg-config reads only the prefix's .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} "${LARKWAY_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Toolchain for configuring the macOS build on Linux, for scripts/check-macos only: CMake runs
# the APPLE branches and writes the bundle's Info.plist, the build graph and the compile
# commands. Nothing is compiled or linked (there is no macOS SDK or linker here); the
# libraries found are the host's, which is enough for a configuration.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # macOS 11
set(CMAKE_SYSTEM_PROCESSOR x86_64)
find_program(LARKWAY_CLANG clang REQUIRED)
find_program(LARKWAY_CLANGXX clang++ REQUIRED)
set(CMAKE_C_COMPILER ${LARKWAY_CLANG})
set(CMAKE_CXX_COMPILER ${LARKWAY_CLANGXX})
set(CMAKE_OBJCXX_COMPILER ${LARKWAY_CLANGXX})
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_COMPILER_TARGET x86_64-apple-macos11)
endforeach()
# The compiler checks may compile but never link.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_INSTALL_NAME_TOOL /bin/true)
# The host's libraries and pkg-config files stand in for the Mac's.
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)

# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the posix thread model, so that
# std::thread and std::mutex exist) and runs what it builds, tests included, under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BIOMETRICS_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BIOMETRICS_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BIOMETRICS_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BIOMETRICS_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BIOMETRICS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs use the toolchain's runtime DLLs (libstdc++, libgcc, winpthread) from where Debian
# installs them; under Wine, WINEPATH names those folders (scripts/wine-test.sh).
find_program(BIOMETRICS_WINE NAMES wine wine64)
if(BIOMETRICS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BIOMETRICS_WINE})
endif()

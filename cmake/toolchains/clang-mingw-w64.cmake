# A second compiler for the Windows build: Debian's clang targeting x86_64-w64-mingw32, on the
# headers and libraries of Debian's mingw-w64 (the posix thread model, as the gcc build). It builds
# what the gcc build builds, so that each compiler catches what the other lets through; nothing it
# builds is run. clang 14 finds neither that gcc's C++ library (its folder, 12-posix, is no version
# to clang) nor only the target's headers: both are named here, and the build machine's
# /usr/include never reaches the compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BIOMETRICS_MINGW_PREFIX x86_64-w64-mingw32)
set(BIOMETRICS_MINGW_ROOT /usr/${BIOMETRICS_MINGW_PREFIX})
file(GLOB BIOMETRICS_MINGW_GCC LIST_DIRECTORIES true /usr/lib/gcc/${BIOMETRICS_MINGW_PREFIX}/*-posix)
list(GET BIOMETRICS_MINGW_GCC -1 BIOMETRICS_MINGW_GCC)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${BIOMETRICS_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${BIOMETRICS_MINGW_PREFIX})
set(CMAKE_RC_COMPILER ${BIOMETRICS_MINGW_PREFIX}-windres)
set(CMAKE_AR /usr/bin/${BIOMETRICS_MINGW_PREFIX}-ar)
set(CMAKE_RANLIB /usr/bin/${BIOMETRICS_MINGW_PREFIX}-ranlib)

execute_process(COMMAND clang++ -print-resource-dir OUTPUT_VARIABLE BIOMETRICS_CLANG_RESOURCES
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(BIOMETRICS_CXX_INCLUDES
    "-nostdinc -isystem ${BIOMETRICS_MINGW_GCC}/include/c++"
    "-isystem ${BIOMETRICS_MINGW_GCC}/include/c++/${BIOMETRICS_MINGW_PREFIX}"
    "-isystem ${BIOMETRICS_MINGW_GCC}/include/c++/backward"
    "-isystem ${BIOMETRICS_CLANG_RESOURCES}/include -isystem ${BIOMETRICS_MINGW_ROOT}/include")
list(JOIN BIOMETRICS_CXX_INCLUDES " " BIOMETRICS_CXX_INCLUDES)
# gcc's libstdc++ for mingw-w64 keeps its thread-local data (std::call_once's) in emulated TLS.
set(CMAKE_CXX_FLAGS_INIT "${BIOMETRICS_CXX_INCLUDES} -femulated-tls")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-fuse-ld=/usr/bin/${BIOMETRICS_MINGW_PREFIX}-ld -L${BIOMETRICS_MINGW_GCC} -lpthread -Wno-unused-command-line-argument")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

set(CMAKE_FIND_ROOT_PATH ${BIOMETRICS_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

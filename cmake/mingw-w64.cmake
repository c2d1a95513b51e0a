# The part the two mingw-w64 toolchain files share; each names its processor and the compilers' prefix first.
# Debian's compilers with the POSIX thread model (g++-mingw-w64-*-posix) build our modules; the interpreter
# to build against is given apart: its include directory and import library as Python_INCLUDE_DIR and
# Python_LIBRARY (see tools/check-windows).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TARVIK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVIK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVIK_MINGW_TRIPLET}-windres)

# Libraries and headers from the cross root only; programs (the build's own tools) from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TARVIK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

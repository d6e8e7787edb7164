# Cross build for 32-bit Windows with mingw-w64.
# Needs the Debian packages g++-mingw-w64-i686 and binutils-mingw-w64-i686;
# the tests run under Wine (packages wine and wine32).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# A 32-bit Windows caller guarantees only 4-byte stack alignment, while SSE2
# spills want 16: realign on entry wherever a function needs it. (This compiler
# does so by default; the DLL must not depend on that default.)
set(CMAKE_C_FLAGS_INIT "-mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-mstackrealign")

# CTest runs the cross-compiled test programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

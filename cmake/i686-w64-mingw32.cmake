# Toolchain: MinGW-w64 for 32-bit x86 Windows. On a Linux host, Debian's
# cross compiler with the -posix thread model (GoogleTest needs std::mutex),
# and programs run under Wine. On a Windows host (MSYS2's mingw32, or a
# MinGW-w64 folder on the PATH), the compiler's own tools, found by their
# triple or plain names, beside the compiler first; programs run natively.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KORVANE_TRIPLE i686-w64-mingw32)

if(CMAKE_HOST_WIN32)
    # A Windows MinGW-w64's thread model is POSIX (winpthreads) already.
    find_program(KORVANE_HOST_CXX NAMES ${KORVANE_TRIPLE}-g++ g++ REQUIRED)
    get_filename_component(KORVANE_TOOL_DIR ${KORVANE_HOST_CXX} DIRECTORY)
    function(korvane_find_mingw_tool variable name)
        find_program(${variable} NAMES ${KORVANE_TRIPLE}-${name} ${name} HINTS ${KORVANE_TOOL_DIR} REQUIRED)
    endfunction()
    korvane_find_mingw_tool(KORVANE_HOST_CC gcc)
    korvane_find_mingw_tool(KORVANE_HOST_WINDRES windres)
    korvane_find_mingw_tool(KORVANE_HOST_AR ar)
    korvane_find_mingw_tool(KORVANE_HOST_RANLIB ranlib)
    korvane_find_mingw_tool(KORVANE_DLLTOOL dlltool)
    korvane_find_mingw_tool(KORVANE_OBJDUMP objdump)
    korvane_find_mingw_tool(KORVANE_NM nm)
    set(CMAKE_C_COMPILER   ${KORVANE_HOST_CC})
    set(CMAKE_CXX_COMPILER ${KORVANE_HOST_CXX})
    set(CMAKE_RC_COMPILER  ${KORVANE_HOST_WINDRES})
    set(CMAKE_AR           ${KORVANE_HOST_AR} CACHE FILEPATH "")
    set(CMAKE_RANLIB       ${KORVANE_HOST_RANLIB} CACHE FILEPATH "")
    # Programs run as they are; the tests' scripts (bash, from Git for
    # Windows or MSYS2) take the runner in place of Wine, and that bash's
    # env runs a program unchanged.
    find_program(KORVANE_WINE env REQUIRED)
    return()
endif()

set(CMAKE_C_COMPILER   ${KORVANE_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVANE_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${KORVANE_TRIPLE}-windres)
set(CMAKE_AR           ${KORVANE_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       ${KORVANE_TRIPLE}-ranlib CACHE FILEPATH "")
set(KORVANE_DLLTOOL    ${KORVANE_TRIPLE}-dlltool)
set(KORVANE_OBJDUMP    ${KORVANE_TRIPLE}-objdump)
set(KORVANE_NM         ${KORVANE_TRIPLE}-nm)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

find_program(KORVANE_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_WINE})

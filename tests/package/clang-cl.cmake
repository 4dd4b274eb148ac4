# An MSVC-style toolchain on this machine: clang-cl in MSVC mode for 32-bit
# x86 Windows, linked by lld-link. There is no Microsoft C run-time or SDK
# here, so CMake's compiler checks stop at a static library.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
find_program(KORVANE_CLANG_CL NAMES clang-cl clang-cl-14 REQUIRED)
find_program(KORVANE_LLD_LINK lld-link REQUIRED)
find_program(KORVANE_LLVM_LIB NAMES llvm-lib llvm-lib-14 llvm-ar REQUIRED)
set(CMAKE_CXX_COMPILER ${KORVANE_CLANG_CL})
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER ${KORVANE_LLD_LINK})
set(CMAKE_AR ${KORVANE_LLVM_LIB})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# and none of the SDK's import libraries that CMake links by default
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "")

# Cross builds for aarch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), against an arm64 interpreter that runs under
# emulation (.ci/debian-python VERSION --arch arm64):
#
#   PYTHON -m pip wheel . -C cmake.args=--toolchain=$PWD/.ci/cross/aarch64-linux-gnu.cmake
#
# The interpreter's own headers come from the arm64 tree, the C library's
# and the compiler's from the cross toolchain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Programs (ninja, the interpreter's wrapper) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# FindPython asks the target's interpreter nothing when cross-compiling
# unless it is told how to start it (the module would lose the
# interpreter's suffix: field_test.so instead of
# field_test.cpython-314-aarch64-linux-gnu.so). The arm64 interpreter's
# wrapper starts it under emulation by itself: no launcher.
set(Python_CROSSCOMPILING_EMULATOR "")

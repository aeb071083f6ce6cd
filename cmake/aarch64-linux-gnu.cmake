# 64-bit Arm Linux, cross-built with Debian's g++-aarch64-linux-gnu:
# cmake --preset static-aarch64. Its programs run here under
# qemu-aarch64-static, called directly, with no binfmt registration.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The hardening flags of Debian's arm64 packages, not of this machine's.
set(REAPIT_DEB_HOST_ARCH arm64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

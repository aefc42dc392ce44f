# Cross-building for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu, the programs run
# under qemu-user. The libraries of the target (NIfTI, zlib, libpng, ISA-L, GoogleTest) come
# from MZ_TARGET_ROOT, a folder that scripts/cross-aarch64 fills from Debian's arm64 packages
# without installing them: their -dev packages cannot stand beside the amd64 ones.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(MZ_TARGET_ROOT "" CACHE PATH "The folder holding the target's libraries under usr/")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MZ_TARGET_ROOT)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${MZ_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
# Headers and CMake packages that hold no machine code (nlohmann-json) may come from the
# build machine; every library is the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The linker follows the target libraries' own dependencies inside the folder.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${MZ_TARGET_ROOT}/usr/lib/aarch64-linux-gnu -Wl,-rpath-link,${MZ_TARGET_ROOT}/lib/aarch64-linux-gnu")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

# Tests and test discovery run the target's programs through qemu, with the target's C
# library and the folder's libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-aarch64;-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=${MZ_TARGET_ROOT}/usr/lib/aarch64-linux-gnu:${MZ_TARGET_ROOT}/lib/aarch64-linux-gnu)

# Cross build for the ARM64 boards with Debian's cross toolchain (crossbuild-essential-arm64) and the arm64
# libraries installed through multiarch (scripts/deps-arm64.sh). Test programs run under qemu-aarch64-static,
# which also serves gtest's test discovery at build time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip)

# Libraries and CMake package files come from the multiarch folders only (never the build machine's own);
# programs (pkg-config, qemu, the test's helpers) from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})

# yaml-cpp's -dev package cannot be installed for two architectures at once; deps-arm64.sh unpacks the arm64 one here.
set(yaml-cpp_DIR /opt/quorvex-arm64/usr/lib/aarch64-linux-gnu/cmake/yaml-cpp)

# Shared by the toolchain files: Debian's cross compiler for TW_TRIPLET, the libraries of that
# dpkg architecture beside this machine's (multiarch, from `scripts/install-deps ARCH`), and
# qemu-user to run what is built (the tests, and the agent in end-to-end tests).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${TW_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TW_TRIPLET})
set(PKG_CONFIG_EXECUTABLE ${TW_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config of the target")
# -L /: the loader and libc of the target's own packages (libc6:ARCH). The cross toolchain's
# copy under /usr/TRIPLET is another build of glibc, and mixing it with libc6:ARCH hangs the
# first thread start.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${TW_QEMU}-static -L /)

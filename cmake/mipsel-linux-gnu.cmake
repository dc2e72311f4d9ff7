# 32-bit little-endian MIPS with Debian's cross toolchain; tests run under qemu-mipsel, which traps
# unaligned loads as the hardware does.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

# The C library is the cross toolchain's; the other libraries come from the sysroot that
# scripts/glibc_sysroot.sh unpacks from Debian's mipsel packages. Nothing of the host's is taken.
if(NOT ZU_GLIBC_SYSROOT)
    if(DEFINED ENV{ZU_GLIBC_SYSROOT})
        set(ZU_GLIBC_SYSROOT $ENV{ZU_GLIBC_SYSROOT})
    elseif(DEFINED ENV{ZU_CACHE_DIR})
        set(ZU_GLIBC_SYSROOT $ENV{ZU_CACHE_DIR}/glibc-mipsel-sysroot)
    else()
        set(ZU_GLIBC_SYSROOT /var/cache/zu-firmware-tools/glibc-mipsel-sysroot)
    endif()
endif()
set(ZU_GLIBC_SYSROOT ${ZU_GLIBC_SYSROOT} CACHE PATH "mipsel libraries made by scripts/glibc_sysroot.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZU_GLIBC_SYSROOT)
if(NOT EXISTS ${ZU_GLIBC_SYSROOT}/stamp)
    message(FATAL_ERROR "No mipsel library sysroot at ${ZU_GLIBC_SYSROOT}: run scripts/glibc_sysroot.sh")
endif()
set(zu_glibc_lib ${ZU_GLIBC_SYSROOT}/usr/lib/mipsel-linux-gnu)
# Its headers come before the host's /usr/include, which the cross compiler also searches.
set(CMAKE_C_FLAGS_INIT "-isystem ${ZU_GLIBC_SYSROOT}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ZU_GLIBC_SYSROOT}/usr/include")
# The programs find them through their run path; the test sandbox binds the folder.
set(zu_glibc_link "-L${zu_glibc_lib} -Wl,-rpath-link,${zu_glibc_lib} -Wl,-rpath,${zu_glibc_lib}")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${zu_glibc_link})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${zu_glibc_link})

set(CMAKE_FIND_ROOT_PATH ${ZU_GLIBC_SYSROOT} /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} ${zu_glibc_lib}/pkgconfig:${ZU_GLIBC_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ZU_GLIBC_SYSROOT})

set(ZU_QEMU_SYSROOT /usr/mipsel-linux-gnu CACHE PATH "Sysroot given to qemu-mipsel with -L")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${ZU_QEMU_SYSROOT})

# Cross-building for 64-bit Windows with mingw-w64's POSIX-threads compilers, against the static
# libraries that scripts/windows-deps builds into KQ_WINDOWS_PREFIX (or $KQ_WINDOWS_PREFIX).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(kq_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kq_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kq_host}-g++-posix)
set(CMAKE_RC_COMPILER ${kq_host}-windres)
set(CMAKE_AR ${kq_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${kq_host}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${kq_host}-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${kq_host}-objdump CACHE FILEPATH "")

# Checks that compile a test project see the same prefix.
if(NOT KQ_WINDOWS_PREFIX AND DEFINED ENV{KQ_WINDOWS_PREFIX})
  set(KQ_WINDOWS_PREFIX $ENV{KQ_WINDOWS_PREFIX})
endif()
set(ENV{KQ_WINDOWS_PREFIX} ${KQ_WINDOWS_PREFIX})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KQ_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${kq_host} ${KQ_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the prefix, and static libraries need their own dependencies too.
set(ENV{PKG_CONFIG_LIBDIR} ${KQ_WINDOWS_PREFIX}/lib/pkgconfig:${KQ_WINDOWS_PREFIX}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# No DLL of the compiler's runtime needs to travel with the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine64)

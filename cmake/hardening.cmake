# The agent parses what any web page sends it, so it is built with the
# hardening a Debian package gets (dpkg-buildflags with hardening=+all):
# stack protector and stack clash protection, control-flow protection, format
# string checks, checked libc calls, a position-independent executable and a
# relocation table made read-only before main runs (relro and now). The
# sanitizer and fuzz builds keep only their own instrumentation: ASan and TSan
# replace the libc calls that _FORTIFY_SOURCE checks, and their reports are
# the ones wanted there.
#
# Sets ZV_HARDENED (ON or OFF) and ZV_FORTIFY_LEVEL (0, 2 or 3; checked calls
# need optimisation, so a Debug build gets 0 and everything else).

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

if(ZV_SANITIZE OR ZV_SANITIZE_THREAD OR ZV_FUZZ)
  set(ZV_HARDENED OFF)
  set(ZV_FORTIFY_LEVEL 0)
  return()
endif()
set(ZV_HARDENED ON)

# Level 3 also checks buffers whose size is only known at run time; it needs
# __builtin_dynamic_object_size (g++ 12, clang 9) and glibc 2.34. glibc falls
# back to level 2 quietly where it is missing, so ask the headers what they
# settled on.
set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
#include <cstring>
#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
#error fortify level 3 is not available
#endif
int main() { return 0; }
]] ZV_HAVE_FORTIFY_3)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
if(ZV_HAVE_FORTIFY_3)
  set(ZV_FORTIFY 3)
else()
  set(ZV_FORTIFY 2)
endif()
# Without optimisation glibc ignores _FORTIFY_SOURCE and warns in every file.
set(ZV_FORTIFY_LEVEL $<IF:$<CONFIG:Debug>,0,${ZV_FORTIFY}>)
# A compiler that defines _FORTIFY_SOURCE itself (Ubuntu's) would see it
# redefined.
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${ZV_FORTIFY}>)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "ZV_HAVE${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    add_compile_options(${flag})
  endif()
endforeach()

# Position-independent executables, so that address space layout
# randomisation moves the program too, not only its libraries.
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# Our static libraries only ever go into executables: PIE code, as the
# programs themselves, rather than the -fPIC CMake gives them, which would
# assume every function may be replaced from outside and keep the compiler
# from inlining across them.
add_compile_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,STATIC_LIBRARY>:-fPIE>)

check_linker_flag(CXX "LINKER:-z,relro,-z,now" ZV_HAVE_RELRO_NOW)
if(NOT ZV_HAVE_RELRO_NOW)
  message(FATAL_ERROR "The linker does not take -z relro -z now")
endif()
add_link_options(LINKER:-z,relro,-z,now)

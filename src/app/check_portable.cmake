# Test: the executable starts on any Linux desktop with glibc 2.35 or later.
# It needs no shared library beyond the C library (with its maths library
# and the dynamic loader), nettle 3 and GMP 6, which every desktop has
# because GnuTLS, and so apt, needs them (nettle's libhogweed, GLib's GIO
# and GTK are loaded when used); and no glibc symbol newer than 2.35. Run with -DEXECUTABLE=... -P, and
# -DNEWEST_GLIBC=<version> for another limit.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND readelf -d ${EXECUTABLE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
set(allowed libc.so.6 libm.so.6 ld-linux-x86-64.so.2 ld-linux-aarch64.so.1
            libnettle.so.8 libgmp.so.10)
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" library "${entry}")
  if(NOT library IN_LIST allowed)
    message(FATAL_ERROR "the executable needs ${library}; it may need only ${allowed}")
  endif()
endforeach()

# objdump -T names each imported symbol's version before it, in parentheses
# ("(GLIBC_2.34) pthread_create") or, in older binutils, without them.
execute_process(COMMAND objdump -T ${EXECUTABLE} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${EXECUTABLE}")
endif()
if(NOT DEFINED NEWEST_GLIBC)
  set(NEWEST_GLIBC 2.35)
endif()
string(REGEX MATCHALL "[( ]GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?\\)?[ \t]+[^ \t\n]+" versioned "${symbols}")
if(NOT versioned)
  message(FATAL_ERROR "objdump shows no versioned C library symbol in ${EXECUTABLE}")
endif()
set(too_new)
foreach(entry IN LISTS versioned)
  string(REGEX MATCH "GLIBC_([0-9]+\\.[0-9]+(\\.[0-9]+)?)\\)?[ \t]+([^ \t\n]+)" _ "${entry}")
  if(CMAKE_MATCH_1 VERSION_GREATER NEWEST_GLIBC)
    list(APPEND too_new "${CMAKE_MATCH_3} (glibc ${CMAKE_MATCH_1})")
  endif()
endforeach()
if(too_new)
  list(JOIN too_new ", " too_new)
  message(FATAL_ERROR "the executable needs a C library newer than glibc ${NEWEST_GLIBC}: ${too_new}")
endif()

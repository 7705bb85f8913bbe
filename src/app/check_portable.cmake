# Test: the executable starts on any Linux desktop with glibc 2.35 or later.
# It needs no shared library beyond the C library, the maths library and
# the dynamic loader (libsecret, GLib and GTK are loaded when used), and no
# glibc symbol newer than 2.35. Run with -DEXECUTABLE=... -P.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND readelf -d ${EXECUTABLE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
set(allowed libc.so.6 libm.so.6 ld-linux-x86-64.so.2 ld-linux-aarch64.so.1)
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" library "${entry}")
  if(NOT library IN_LIST allowed)
    message(FATAL_ERROR "the executable needs ${library}; it may need only ${allowed}")
  endif()
endforeach()

execute_process(COMMAND objdump -T ${EXECUTABLE} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?[ \t]+[^\n]*" versioned "${symbols}")
foreach(entry IN LISTS versioned)
  string(REGEX MATCH "^GLIBC_([0-9]+\\.[0-9]+(\\.[0-9]+)?)" version "${entry}")
  if(CMAKE_MATCH_1 VERSION_GREATER 2.35)
    message(FATAL_ERROR "the executable needs glibc ${CMAKE_MATCH_1}: ${entry}")
  endif()
endforeach()

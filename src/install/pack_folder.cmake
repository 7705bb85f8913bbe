# Packs an application folder as a gzipped tarball that unpacks to that one
# folder, the same bytes for the same files wherever and whenever it runs:
# members sorted by name, owned by root, with modes that do not depend on
# the packer's umask, and, when SOURCE_DATE_EPOCH is set (a release sets it
# to its commit's time), that time on every member; gzip records no name or
# time. GNU tar keeps a hard link, so a program and its link are packed
# once. Run with -DFOLDER=<folder> -DTARBALL=<file to write> -P.
cmake_minimum_required(VERSION 3.25)
cmake_path(GET FOLDER PARENT_PATH parent)
cmake_path(GET FOLDER FILENAME name)
set(times)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(times --mtime=@$ENV{SOURCE_DATE_EPOCH})
endif()
execute_process(
  COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
          --mode=u+rw,go-w,a+rX ${times} --file=- ${name}
  COMMAND gzip -9 --no-name
  WORKING_DIRECTORY ${parent}
  OUTPUT_FILE ${TARBALL}.new
  RESULTS_VARIABLE statuses)
if(NOT statuses STREQUAL "0;0")
  file(REMOVE ${TARBALL}.new)
  message(FATAL_ERROR "packing ${FOLDER} failed: ${statuses}")
endif()
file(RENAME ${TARBALL}.new ${TARBALL})

# Test: the packaging target's tarball unpacks to one application folder
# whose program runs, holds the program once, carries the third-party
# notices and the SPDX document, and has a valid desktop entry that starts
# the program from its folder. Run with -DBUILD_DIR=... -DTARBALL=...
# -DVERSION=... -DCOMPONENTS=<notices/components.json> -DSTRIPPED=ON|OFF -P.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target vireko_package
                RESULT_VARIABLE built OUTPUT_QUIET)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the packaging target failed")
endif()

set(unpacked ${BUILD_DIR}/tarball-check)

file(REMOVE_RECURSE ${unpacked})
file(MAKE_DIRECTORY ${unpacked})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${TARBALL} WORKING_DIRECTORY ${unpacked}
                RESULT_VARIABLE unpacked_ok)
if(NOT unpacked_ok EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${TARBALL}")
endif()

file(GLOB entries RELATIVE ${unpacked} ${unpacked}/*)
if(NOT entries STREQUAL "VirekoSecureStorage")
  message(FATAL_ERROR "the tarball should hold one folder, holds: ${entries}")
endif()
set(folder ${unpacked}/VirekoSecureStorage)
file(GLOB files RELATIVE ${folder} ${folder}/*)
list(SORT files)
set(spdx VirekoSecureStorage-${VERSION}.spdx.json)
if(NOT files STREQUAL "THIRD-PARTY-NOTICES;VirekoNativeHost;VirekoSecureStorage;${spdx};app.vireko.secure_storage.desktop;app.vireko.secure_storage.svg")
  message(FATAL_ERROR "unexpected folder content: ${files}")
endif()

# The notices name every component of the list with its version, and hold
# the full licence texts: each component's own permissive one, and the GNU
# ones once. The SPDX document describes the program and relates it to each
# component as the list says it reaches the program.
file(READ ${folder}/THIRD-PARTY-NOTICES notices)
file(READ ${folder}/${spdx} document)
file(READ ${COMPONENTS} list)
string(JSON count LENGTH "${list}" components)
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(JSON id GET "${list}" components ${index} id)
  string(JSON name GET "${list}" components ${index} name)
  string(JSON use GET "${list}" components ${index} use)
  string(FIND "${notices}" "\n${name} " found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the notices do not name ${name}")
  endif()
  string(JSON package_count LENGTH "${document}" packages)
  math(EXPR package_last "${package_count} - 1")
  set(version "")
  foreach(package_index RANGE ${package_last})
    string(JSON spdx_id GET "${document}" packages ${package_index} SPDXID)
    if(spdx_id STREQUAL "SPDXRef-Package-${id}")
      string(JSON version GET "${document}" packages ${package_index} versionInfo)
    endif()
  endforeach()
  if(NOT version MATCHES "^[0-9]")
    message(FATAL_ERROR "the SPDX document gives ${id} no version: '${version}'")
  endif()
  string(FIND "${notices}" "\n${name} ${version}\n" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the notices do not give ${name} the version ${version}")
  endif()
  set(relationship DYNAMIC_LINK)
  if(use STREQUAL "contained")
    set(relationship CONTAINS)
  endif()
  string(REGEX MATCH "\"relationshipType\": \"${relationship}\", \"relatedSpdxElement\": \"SPDXRef-Package-${id}\""
         related "${document}")
  if(NOT related)
    message(FATAL_ERROR "the SPDX document does not say the program ${relationship} ${id}")
  endif()
endforeach()
foreach(text "GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007"
             "GNU GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007"
             "The above copyright notice and this permission notice shall be"
             "3) Neither the name of the ORGANIZATION nor the names of its contributors"
             "GCC RUNTIME LIBRARY EXCEPTION")
  string(FIND "${notices}" "${text}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the notices lack the licence text beginning \"${text}\"")
  endif()
endforeach()
string(JSON spdx_version GET "${document}" spdxVersion)
if(NOT spdx_version STREQUAL "SPDX-2.3")
  message(FATAL_ERROR "the SPDX document is ${spdx_version}")
endif()

# One program, packed once: the host resource is a hard link to it.
execute_process(COMMAND stat -c %i ${folder}/VirekoSecureStorage ${folder}/VirekoNativeHost
                OUTPUT_VARIABLE inodes)
string(REPLACE "\n" ";" inodes "${inodes}")
list(GET inodes 0 first)
list(GET inodes 1 second)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "VirekoNativeHost is a second copy, not a link to VirekoSecureStorage")
endif()
file(SIZE ${TARBALL} packed)
if(STRIPPED AND packed GREATER 2097152)
  message(FATAL_ERROR "the tarball is ${packed} bytes, more than 2 MB")
endif()

execute_process(COMMAND desktop-file-validate ${folder}/app.vireko.secure_storage.desktop
                RESULT_VARIABLE valid OUTPUT_VARIABLE problems ERROR_VARIABLE problems)
if(NOT valid EQUAL 0 OR NOT problems STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate: ${problems}")
endif()

file(READ ${folder}/app.vireko.secure_storage.desktop entry)
foreach(line "[Desktop Entry]" "Name=Vireko Secure Storage" "Icon=app.vireko.secure_storage"
             "Type=Application" "Terminal=false")
  string(FIND "${entry}" "${line}\n" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the desktop entry lacks \"${line}\"")
  endif()
endforeach()

foreach(program VirekoSecureStorage VirekoNativeHost)
  execute_process(COMMAND ${folder}/${program} --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT version STREQUAL
     "VirekoSecureStorage ${VERSION}\nThird-party notices: ${folder}/THIRD-PARTY-NOTICES\n")
    message(FATAL_ERROR "${program} --version gave ${status}: ${version}")
  endif()
endforeach()

# The entry's command as a launcher runs it, from another working directory
# and with the entry's own path for %k: the folder's program starts in its
# window mode, which without a display says how to install and exits 1.
file(STRINGS ${folder}/app.vireko.secure_storage.desktop exec REGEX "^Exec=")
string(REGEX REPLACE "^Exec=" "" exec "${exec}")
string(REPLACE "\\\\" "\\" exec "${exec}")
string(REPLACE "%k" "'${folder}/app.vireko.secure_storage.desktop'" exec "${exec}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY sh -c "${exec}"
  WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE status ERROR_VARIABLE hint)
if(NOT status EQUAL 1 OR NOT hint MATCHES "run: ./VirekoSecureStorage --install <extension ID>")
  message(FATAL_ERROR "the entry's command did not start the folder's program: ${status} ${hint}")
endif()
file(REMOVE_RECURSE ${unpacked})

# Test: the packaging target's tarball unpacks to one application folder
# whose program runs. Run with -DBUILD_DIR=... -DTARBALL=... -P.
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
if(NOT files STREQUAL "VirekoNativeHost;VirekoSecureStorage;app.vireko.secure_storage.desktop")
  message(FATAL_ERROR "unexpected folder content: ${files}")
endif()

file(READ ${folder}/app.vireko.secure_storage.desktop entry)
foreach(line "[Desktop Entry]" "Name=Vireko Secure Storage" "Exec=VirekoSecureStorage"
             "Type=Application" "Terminal=false")
  string(FIND "${entry}" "${line}\n" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the desktop entry lacks \"${line}\"")
  endif()
endforeach()

foreach(program VirekoSecureStorage VirekoNativeHost)
  execute_process(COMMAND ${folder}/${program} --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT version STREQUAL "VirekoSecureStorage ${VERSION}\n")
    message(FATAL_ERROR "${program} --version gave ${status}: ${version}")
  endif()
endforeach()
file(REMOVE_RECURSE ${unpacked})

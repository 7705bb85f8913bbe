# The third-party code of the program, declared against notices/components.json:
# the one list of what the program contains, links and loads, with each
# component's copyright and licence. The build writes the release's notices
# and its SPDX document from that list (notices/generate.cmake), so a library
# that the program gets without an entry there stops the build: here at
# configuration for a declared dependency, and after linking for a shared
# library the program needs.

set(VIREKO_COMPONENTS_FILE ${CMAKE_CURRENT_LIST_DIR}/components.json)
file(READ ${VIREKO_COMPONENTS_FILE} VIREKO_COMPONENTS_JSON)

# vireko_component_field(<out> <id> <field>): the field of the component
# <id>, or a configuration error naming the list when it has no such
# component.
function(vireko_component_field out id field)
  string(JSON count LENGTH "${VIREKO_COMPONENTS_JSON}" components)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON candidate GET "${VIREKO_COMPONENTS_JSON}" components ${index} id)
    if(candidate STREQUAL id)
      string(JSON value ERROR_VARIABLE missing GET "${VIREKO_COMPONENTS_JSON}" components ${index} ${field})
      if(missing)
        set(value "")
      endif()
      set(${out} "${value}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "the program would use ${id}, which ${VIREKO_COMPONENTS_FILE} does not list: "
                      "add its entry (name, version, copyright, licence and its text) first")
endfunction()

# vireko_component(<id> MODULES <pkg-config modules...> [ARCHIVES <libraries...>]):
# the target vireko::<id> for a component of the list. A component the list
# says is contained in the program links the static archives given, in that
# order (none for a header-only one); one the list says is linked from the
# system links its shared libraries. How it reaches the program must be what
# the list says, as the notices and the SPDX document say it.
function(vireko_component id)
  cmake_parse_arguments(arg "" "" "MODULES;ARCHIVES" ${ARGN})
  vireko_component_field(use ${id} use)
  pkg_check_modules(_${id} REQUIRED ${arg_MODULES})
  add_library(vireko_component_${id} INTERFACE)
  target_include_directories(vireko_component_${id} SYSTEM INTERFACE ${_${id}_INCLUDE_DIRS})
  if(use STREQUAL "contained")
    set(archives)
    foreach(library IN LISTS arg_ARCHIVES)
      find_library(VIREKO_${library}_ARCHIVE NAMES lib${library}.a REQUIRED)
      list(APPEND archives ${VIREKO_${library}_ARCHIVE})
    endforeach()
    target_link_libraries(vireko_component_${id} INTERFACE ${archives})
  elseif(use STREQUAL "linked")
    if(arg_ARCHIVES)
      message(FATAL_ERROR "${id} is linked from the system (${VIREKO_COMPONENTS_FILE}), not from archives")
    endif()
    target_link_directories(vireko_component_${id} INTERFACE ${_${id}_LIBRARY_DIRS})
    target_link_libraries(vireko_component_${id} INTERFACE ${_${id}_LIBRARIES})
  else()
    message(FATAL_ERROR "${id} is \"${use}\" in ${VIREKO_COMPONENTS_FILE}; only a contained or linked "
                        "component is built against")
  endif()
  add_library(vireko::${id} ALIAS vireko_component_${id})
endfunction()

# vireko_component_versions(<file>): writes each component's version, as
# this build sees it, into <file> (a JSON object from id to version). A
# version is the one built against: from pkg-config, from the version macros
# of a header (where the library's pkg-config file lags behind its
# release), from the compiler, or from the C library.
function(vireko_component_versions file)
  string(JSON count LENGTH "${VIREKO_COMPONENTS_JSON}" components)
  math(EXPR last "${count} - 1")
  set(versions "{}")
  find_program(dpkg_query dpkg-query NO_CACHE)
  foreach(index RANGE ${last})
    string(JSON id GET "${VIREKO_COMPONENTS_JSON}" components ${index} id)
    string(JSON source MEMBER "${VIREKO_COMPONENTS_JSON}" components ${index} version 0)
    string(JSON argument GET "${VIREKO_COMPONENTS_JSON}" components ${index} version ${source})
    set(version "")
    if(source STREQUAL "pkg-config")
      pkg_check_modules(_version_${id} QUIET ${argument})
      set(version ${_version_${id}_VERSION})
    elseif(source STREQUAL "header")
      find_file(VIREKO_${id}_VERSION_HEADER ${argument}
                HINTS ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES} NO_CACHE)
      string(JSON macros GET "${VIREKO_COMPONENTS_JSON}" components ${index} version macros)
      string(JSON macro_count LENGTH "${macros}")
      math(EXPR macro_last "${macro_count} - 1")
      set(parts)
      foreach(macro_index RANGE ${macro_last})
        string(JSON macro GET "${macros}" ${macro_index})
        file(STRINGS "${VIREKO_${id}_VERSION_HEADER}" line REGEX "^#define[ \t]+${macro}[ \t]+[0-9]+")
        string(REGEX REPLACE "^#define[ \t]+${macro}[ \t]+([0-9]+).*" "\\1" part "${line}")
        list(APPEND parts ${part})
      endforeach()
      list(LENGTH parts found)
      if(found EQUAL macro_count)
        list(JOIN parts "." version)
      endif()
    elseif(source STREQUAL "compiler" AND CMAKE_CXX_COMPILER_ID STREQUAL argument)
      set(version ${CMAKE_CXX_COMPILER_VERSION})
    elseif(source STREQUAL "glibc")
      execute_process(COMMAND getconf GNU_LIBC_VERSION OUTPUT_VARIABLE version
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      string(REGEX REPLACE "^glibc " "" version "${version}")
    endif()
    if(NOT version MATCHES "^[0-9][0-9A-Za-z.+~-]*$")
      set(version "NOASSERTION")
    endif()
    string(JSON versions SET "${versions}" ${id} "{\"version\": \"${version}\"}")
    # The Debian package built against, for the document's package URLs.
    string(JSON package ERROR_VARIABLE none GET "${VIREKO_COMPONENTS_JSON}" components ${index} debian)
    if(NOT none AND dpkg_query)
      execute_process(COMMAND ${dpkg_query} -W -f=\${Version} ${package}
                      OUTPUT_VARIABLE package_version ERROR_QUIET RESULT_VARIABLE status)
      if(status EQUAL 0 AND package_version MATCHES "^[0-9][0-9A-Za-z.+~:-]*$")
        string(JSON versions SET "${versions}" ${id} debian "\"${package_version}\"")
      endif()
    endif()
  endforeach()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE architecture
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT architecture)
    set(architecture ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  string(JSON versions SET "${versions}" architecture "\"${architecture}\"")
  set(distro)
  foreach(field ID VERSION_ID)
    file(STRINGS /etc/os-release value REGEX "^${field}=")
    string(REGEX REPLACE "^${field}=\"?([^\"]*)\"?$" "\\1" value "${value}")
    list(APPEND distro ${value})
  endforeach()
  list(JOIN distro "-" distro)
  string(JSON versions SET "${versions}" distro "\"${distro}\"")
  file(CONFIGURE OUTPUT ${file} CONTENT "${versions}\n")
endfunction()

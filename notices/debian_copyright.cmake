# Writes the Debian package's copyright file (machine-readable, DEP-5) from
# the same list as the release's notices, with the versions a release's
# SPDX document records. Run with -P:
#
#   -DCOMPONENTS=<components.json> -DTEXTS=<folder> -DSPDX=<the release's SPDX document>
#   -DPROGRAM=<the program's path in the package, without the leading />
#   -DNOTICES=<the notices' path in the package> -DOUTPUT=<file to write>
#
# The program's paragraph names its own copyright and that of each
# component it contains; components linked or loaded from the system come
# with their own packages and are named in the header. Texts that Debian
# keeps in /usr/share/common-licenses are referred to there.
cmake_minimum_required(VERSION 3.25)

file(READ ${COMPONENTS} list)
file(READ ${SPDX} document)
string(JSON project GET "${list}" project)
string(JSON count LENGTH "${list}" components)
math(EXPR last "${count} - 1")

# debian_license(<out> <SPDX expression>): the expression in DEP-5's names.
function(debian_license out expression)
  foreach(pair "MIT=Expat" "BSD-3-Clause=BSD-3-clause" "GPL-2.0-or-later=GPL-2+"
               "GPL-3.0-or-later=GPL-3+" "LGPL-2.1-or-later=LGPL-2.1+" "LGPL-3.0-or-later=LGPL-3+"
               " WITH GCC-exception-3.1= with GCC-exception-3.1 exception" " AND = and " " OR = or ")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(REGEX REPLACE "(^|[ (])${from}($|[ )])" "\\1${to}\\2" expression "${expression}")
    string(REPLACE "${from}" "${to}" expression "${expression}")
  endforeach()
  set(${out} "${expression}" PARENT_SCOPE)
endfunction()

# paragraph_text(<out> <text>): <text> as a DEP-5 field's continuation
# lines: each line indented by one space, an empty line written " .".
function(paragraph_text out text)
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  string(REGEX REPLACE "\n \n" "\n .\n" text "${text}")
  string(REGEX REPLACE "\n \n" "\n .\n" text "${text}")
  string(REGEX REPLACE "\n \n" "\n .\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(spdx_version out id)
  string(JSON package_count LENGTH "${document}" packages)
  math(EXPR package_last "${package_count} - 1")
  foreach(index RANGE ${package_last})
    string(JSON spdx_id GET "${document}" packages ${index} SPDXID)
    if(spdx_id STREQUAL "SPDXRef-Package-${id}")
      string(JSON version GET "${document}" packages ${index} versionInfo)
      set(${out} "${version}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${SPDX} does not list ${id}, which ${COMPONENTS} does")
endfunction()

string(JSON project_name GET "${project}" name)
string(JSON homepage GET "${project}" homepage)
string(JSON project_copyright GET "${project}" copyright)
string(JSON project_license GET "${project}" license)
string(JSON project_license_text GET "${project}" license_text)
string(REGEX REPLACE "^Copyright \\(C\\) " "" project_copyright "${project_copyright}")

set(contained_copyright "${project_copyright}")
set(contained_licenses "${project_license}")
set(contained_names)
set(system_names)
set(licence_texts)
foreach(index RANGE ${last})
  string(JSON id GET "${list}" components ${index} id)
  string(JSON name GET "${list}" components ${index} name)
  string(JSON use GET "${list}" components ${index} use)
  string(JSON copyright GET "${list}" components ${index} copyright)
  string(JSON license GET "${list}" components ${index} license)
  string(JSON texts GET "${list}" components ${index} texts)
  spdx_version(version ${id})
  if(use STREQUAL "contained")
    list(APPEND contained_names "${name} ${version}")
    string(REGEX REPLACE "(^|\n)Copyright \\(C\\) " "\\1" copyright "${copyright}")
    string(REGEX REPLACE "\n[^\n]*: Copyright \\(C\\) " "\n" copyright "${copyright}")
    string(APPEND contained_copyright "\n${copyright}")
    string(REPLACE " AND " ";" parts "${license}")
    list(APPEND contained_licenses ${parts})
    string(JSON text_count LENGTH "${texts}")
    math(EXPR text_last "${text_count} - 1")
    foreach(text_index RANGE ${text_last})
      string(JSON text GET "${texts}" ${text_index})
      list(APPEND licence_texts ${text})
    endforeach()
  else()
    list(APPEND system_names "${name} ${version}")
  endif()
endforeach()
list(REMOVE_DUPLICATES licence_texts)
list(REMOVE_DUPLICATES contained_licenses)
list(JOIN contained_licenses " AND " contained_license)
list(JOIN contained_names ",\n " contained_names)
list(JOIN system_names ",\n " system_names)
debian_license(contained_license "${contained_license}")
paragraph_text(contained_copyright "${contained_copyright}")

set(copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${project_name}
Source: ${homepage}
Comment: The program ${PROGRAM} contains
 ${contained_names}.
 It uses, from the system's own packages,
 ${system_names}.
 /${NOTICES} holds every component's notice and licence text.

Files: *
Copyright: ${project_copyright}
License: ${project_license}

Files: ${PROGRAM}
Copyright:${contained_copyright}
License: ${contained_license}
")
paragraph_text(project_text "${project_license_text}")
string(APPEND copyright "\nLicense: ${project_license}\n${project_text}\n")
foreach(text IN LISTS licence_texts)
  # The GNU licences are the common licences of every Debian system.
  if(text MATCHES "^(L?GPL)-([0-9.]+)\\.0$|^(LGPL)-(2\\.1)$")
    string(REGEX REPLACE "\\.0$" "" common "${text}")
    debian_license(name "${text}-or-later")
    string(APPEND copyright "\nLicense: ${name}\n On Debian systems, the complete text of the "
                            "license is in\n /usr/share/common-licenses/${common}.\n")
  else()
    file(READ ${TEXTS}/${text}.txt body)
    paragraph_text(body "${body}")
    debian_license(name "${text}")
    string(APPEND copyright "\nLicense: ${name}\n${body}\n")
  endif()
endforeach()
file(WRITE ${OUTPUT}.new "${copyright}")
file(RENAME ${OUTPUT}.new ${OUTPUT})

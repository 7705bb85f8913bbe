# Writes the release's third-party notices and its SPDX 2.3 document from
# the list (components.json), the versions the build saw
# (vireko_component_versions) and the licence texts (texts/). Run with -P:
#
#   -DCOMPONENTS=<components.json> -DVERSIONS=<versions.json> -DTEXTS=<folder>
#   -DPROGRAM=<the program> -DPROGRAM_VERSION=<version> -DSOURCE_INFO=<text>
#   -DNOTICES=<notices file to write> -DSPDX=<SPDX document to write>
#   [-DCHECK_LIBRARIES=OFF]
#
# Every shared library the program needs must be one that a component of
# the list names: a library without its notice fails here (unless
# CHECK_LIBRARIES is OFF, for a sanitized build's program, which needs the
# sanitizers' runtimes too and is never released). The document's
# creation time is SOURCE_DATE_EPOCH when it is set, so that a release of
# one commit always gives the same bytes.
cmake_minimum_required(VERSION 3.25)

file(READ ${COMPONENTS} list)
file(READ ${VERSIONS} versions)
string(JSON project GET "${list}" project)
string(JSON count LENGTH "${list}" components)
math(EXPR last "${count} - 1")

# json_string(<out> <text>): <text> as a JSON string literal.
function(json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# The shared libraries the program needs, each named by a linked component.
execute_process(COMMAND readelf -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
set(named)
foreach(index RANGE ${last})
  string(JSON use GET "${list}" components ${index} use)
  string(JSON libraries ERROR_VARIABLE none GET "${list}" components ${index} libraries)
  if(use STREQUAL "linked" AND NOT none)
    string(JSON library_count LENGTH "${libraries}")
    math(EXPR library_last "${library_count} - 1")
    foreach(library_index RANGE ${library_last})
      string(JSON library GET "${libraries}" ${library_index})
      list(APPEND named ${library})
    endforeach()
  endif()
endforeach()
if(CHECK_LIBRARIES STREQUAL "OFF")
  set(needed)
endif()
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" library "${entry}")
  if(NOT library IN_LIST named)
    message(FATAL_ERROR "the program needs ${library}, which no linked component of ${COMPONENTS} "
                        "names: add it with its copyright and licence")
  endif()
endforeach()

# Licence texts: the permissive ones carry their component's copyright
# lines and go with each component; the long ones (the GNU licences and the
# GCC exception) are the same for every component and follow once at the
# end.
string(JSON appendix GET "${list}" appendix)
string(JSON appendix_count LENGTH "${appendix}")
math(EXPR appendix_last "${appendix_count} - 1")
set(appendix_texts)
foreach(index RANGE ${appendix_last})
  string(JSON text GET "${appendix}" ${index})
  list(APPEND appendix_texts ${text})
endforeach()
function(read_text out name)
  if(NOT EXISTS ${TEXTS}/${name}.txt)
    message(FATAL_ERROR "${COMPONENTS} names the licence text ${name}, which ${TEXTS} lacks")
  endif()
  file(READ ${TEXTS}/${name}.txt text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(rule "================================================================================")
string(JSON project_name GET "${project}" name)
set(notices "Third-party notices for ${project_name} ${PROGRAM_VERSION}\n\n")
string(APPEND notices
  "The program VirekoSecureStorage contains, links or loads the components\n"
  "below. Each is listed with the version the program was built against, its\n"
  "copyright holders and its licence. Components linked or loaded from the\n"
  "system are those of your distribution, which you may update or replace.\n"
  "The GNU licences' texts follow the list.\n")

string(JSON spdx_project_license GET "${project}" license)
# Packages and relationships are JSON texts joined by commas, not CMake
# lists: a copyright text may hold a semicolon.
set(packages "")
set(relationships "")
set(used_appendix)
set(how_contained "Contained in the program (linked in)")
set(how_linked "Linked from the system as a shared library")
set(how_loaded "Loaded from the system at run time, when used")
foreach(index RANGE ${last})
  string(JSON id GET "${list}" components ${index} id)
  string(JSON name GET "${list}" components ${index} name)
  string(JSON homepage GET "${list}" components ${index} homepage)
  string(JSON copyright GET "${list}" components ${index} copyright)
  string(JSON license GET "${list}" components ${index} license)
  string(JSON use GET "${list}" components ${index} use)
  string(JSON purpose GET "${list}" components ${index} purpose)
  string(JSON texts GET "${list}" components ${index} texts)
  string(JSON version GET "${versions}" ${id} version)
  string(JSON debian ERROR_VARIABLE none GET "${versions}" ${id} debian)

  string(APPEND notices "\n${rule}\n${name} ${version}\n${rule}\n${how_${use}}: ${purpose}.\n"
                        "Home page: ${homepage}\n\n${copyright}\n\nLicence: ${license}\n")
  string(JSON text_count LENGTH "${texts}")
  math(EXPR text_last "${text_count} - 1")
  foreach(text_index RANGE ${text_last})
    string(JSON text_name GET "${texts}" ${text_index})
    read_text(text ${text_name})
    if(text_name IN_LIST appendix_texts)
      string(APPEND notices "The text of ${text_name} is under \"${text_name}\" at the end.\n")
      list(APPEND used_appendix ${text_name})
    else()
      string(APPEND notices "\n${text}")
    endif()
  endforeach()

  json_string(q_name "${name}")
  json_string(q_copyright "${copyright}")
  json_string(q_purpose "${purpose}")
  set(package "{\"SPDXID\": \"SPDXRef-Package-${id}\", \"name\": ${q_name}, \"versionInfo\": \"${version}\",
    \"downloadLocation\": \"NOASSERTION\", \"homepage\": \"${homepage}\", \"filesAnalyzed\": false,
    \"licenseConcluded\": \"${license}\", \"licenseDeclared\": \"${license}\",
    \"copyrightText\": ${q_copyright}, \"comment\": ${q_purpose}, \"primaryPackagePurpose\": \"LIBRARY\"}")
  if(NOT none)
    string(JSON package_name GET "${list}" components ${index} debian)
    string(JSON arch GET "${versions}" architecture)
    string(JSON distro GET "${versions}" distro)
    string(REPLACE ":" "%3A" purl_version "${debian}")
    string(REPLACE "+" "%2B" purl_version "${purl_version}")
    string(JSON package SET "${package}" externalRefs
           "[{\"referenceCategory\": \"PACKAGE-MANAGER\", \"referenceType\": \"purl\",
              \"referenceLocator\": \"pkg:deb/debian/${package_name}@${purl_version}?arch=${arch}&distro=${distro}\"}]")
  endif()
  string(APPEND packages ",\n${package}")
  if(use STREQUAL "contained")
    set(relationship CONTAINS)
  else()
    set(relationship DYNAMIC_LINK)
  endif()
  string(APPEND relationships ",\n{\"spdxElementId\": \"SPDXRef-Package-VirekoSecureStorage\",
    \"relationshipType\": \"${relationship}\", \"relatedSpdxElement\": \"SPDXRef-Package-${id}\"}")
endforeach()

list(REMOVE_DUPLICATES used_appendix)
foreach(text_name IN LISTS appendix_texts)
  if(text_name IN_LIST used_appendix)
    read_text(text ${text_name})
    string(APPEND notices "\n${rule}\n${text_name}\n${rule}\n${text}")
  endif()
endforeach()

# The document: the program, described, and each component with how it
# reaches the program.
string(TIMESTAMP created "%Y-%m-%dT%H:%M:%SZ" UTC)
string(JSON project_copyright GET "${project}" copyright)
string(JSON project_supplier GET "${project}" supplier)
string(JSON project_homepage GET "${project}" homepage)
string(JSON project_license_name GET "${project}" license_name)
string(JSON project_license_text GET "${project}" license_text)
json_string(q_copyright "${project_copyright}")
json_string(q_source "${SOURCE_INFO}")
json_string(q_license_name "${project_license_name}")
json_string(q_license_text "${project_license_text}")
string(SHA256 namespace_id "${PROGRAM_VERSION}\n${SOURCE_INFO}")
set(document "{
  \"spdxVersion\": \"SPDX-2.3\", \"dataLicense\": \"CC0-1.0\", \"SPDXID\": \"SPDXRef-DOCUMENT\",
  \"name\": \"VirekoSecureStorage-${PROGRAM_VERSION}\",
  \"documentNamespace\": \"${project_homepage}/spdx/VirekoSecureStorage-${PROGRAM_VERSION}-${namespace_id}\",
  \"creationInfo\": {\"created\": \"${created}\", \"creators\": [\"Tool: VirekoSecureStorage build\", \"${project_supplier}\"]},
  \"documentDescribes\": [\"SPDXRef-Package-VirekoSecureStorage\"],
  \"packages\": [
    {\"SPDXID\": \"SPDXRef-Package-VirekoSecureStorage\", \"name\": \"VirekoSecureStorage\",
     \"versionInfo\": \"${PROGRAM_VERSION}\", \"supplier\": \"${project_supplier}\",
     \"downloadLocation\": \"NOASSERTION\", \"homepage\": \"${project_homepage}\", \"filesAnalyzed\": false,
     \"licenseConcluded\": \"${spdx_project_license}\", \"licenseDeclared\": \"${spdx_project_license}\",
     \"copyrightText\": ${q_copyright}, \"sourceInfo\": ${q_source}, \"primaryPackagePurpose\": \"APPLICATION\"}
${packages}],
  \"relationships\": [
    {\"spdxElementId\": \"SPDXRef-DOCUMENT\", \"relationshipType\": \"DESCRIBES\",
     \"relatedSpdxElement\": \"SPDXRef-Package-VirekoSecureStorage\"}
${relationships}],
  \"hasExtractedLicensingInfos\": [
    {\"licenseId\": \"${spdx_project_license}\", \"name\": ${q_license_name}, \"extractedText\": ${q_license_text}}]
}")
# Parsed once, so that a malformed document fails here rather than in a
# reader's tool.
string(JSON document_check ERROR_VARIABLE malformed TYPE "${document}")
if(malformed)
  message(FATAL_ERROR "the SPDX document is not valid JSON: ${malformed}")
endif()

foreach(output NOTICES SPDX)
  if(output STREQUAL "NOTICES")
    set(content "${notices}")
  else()
    set(content "${document}\n")
  endif()
  file(WRITE ${${output}}.new "${content}")
  file(RENAME ${${output}}.new ${${output}})
endforeach()

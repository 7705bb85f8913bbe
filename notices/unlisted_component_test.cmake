# Test: a dependency that the build declares without its entry in the list
# stops the configuration. Run with -P.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/components.cmake)
vireko_component(unlisted-library MODULES unlisted-library)

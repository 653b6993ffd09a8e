# quenmoor_library(NAME DIR folder [ROOT path] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#
# One static library per folder. The library exports only its own headers:
# its public include directory is ${CMAKE_BINARY_DIR}/include/<folder>,
# which holds a single link <folder> -> the folder's sources (ROOT, by
# default src/<folder>). So "connection/connection_record.h" resolves only for targets
# that link quenmoor_connection, directly or through a PUBLIC dependency,
# and every include names its folder. DEPS are public (their headers appear
# in ours), PRIVATE_DEPS are used by our sources alone.
function(quenmoor_library name)
  cmake_parse_arguments(L "" "DIR;ROOT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT L_ROOT)
    set(L_ROOT ${PROJECT_SOURCE_DIR}/src/${L_DIR})
  endif()
  set(include_root ${CMAKE_BINARY_DIR}/include/${L_DIR})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${L_ROOT} ${include_root}/${L_DIR} SYMBOLIC)
  add_library(${name} STATIC ${L_SOURCES})
  set_property(GLOBAL APPEND PROPERTY QUENMOOR_LIBRARIES ${name})
  target_include_directories(${name} PUBLIC ${include_root})
  target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS} quenmoor_warnings)
  # Which library a folder belongs to, for scripts/check_layers.py.
  file(WRITE ${CMAKE_BINARY_DIR}/include/${L_DIR}.library "${name}\n")
endfunction()

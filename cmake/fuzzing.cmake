# The fuzz build (build-fuzz/, clang-16): every library is instrumented for
# libFuzzer's coverage and checked by AddressSanitizer and
# UndefinedBehaviorSanitizer; only the harnesses link libFuzzer's main.
if(QUENMOOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUENMOOR_FUZZ needs clang (CXX=clang++-16); the normal builds stay on g++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # GCC 12's library offers std::expected only when the compiler announces
  # C++20's final concepts (conditionally trivial special members), which
  # clang 16 implements without saying so in __cpp_concepts.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options(-Wno-builtin-macro-redefined -D__cpp_concepts=202002L)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

# The harnesses link a small part of each library (a parser, a record
# reader), yet building every library again with clang is most of the fuzz
# build's time. fuzz/unlinked_sources.txt names the sources no harness's
# link takes; the fuzz build leaves them out, and the test command builds
# the whole libraries (QUENMOOR_FUZZ_WHOLE) when a harness then fails to
# link. scripts/fuzz_sources.py writes the list from a link trace.
option(QUENMOOR_FUZZ_WHOLE "Fuzz build: compile every source of the libraries the harnesses link" OFF)
set(quenmoor_fuzz_unlinked "")
if(QUENMOOR_FUZZ AND NOT QUENMOOR_FUZZ_WHOLE)
  file(STRINGS ${PROJECT_SOURCE_DIR}/fuzz/unlinked_sources.txt quenmoor_fuzz_unlinked REGEX "^[^#]")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/unlinked_sources.txt)
endif()

# quenmoor_fuzz_narrow(): drops from every library the sources the list
# names (once all are added, since some folders add sources after the
# library's own list); a library left with none keeps one empty unit, so
# that what links it still finds a library.
function(quenmoor_fuzz_narrow)
  if(NOT quenmoor_fuzz_unlinked)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY QUENMOOR_LIBRARIES)
  foreach(library IN LISTS libraries)
    get_target_property(sources ${library} SOURCES)
    get_target_property(folder ${library} SOURCE_DIR)
    set(kept "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} OUTPUT_VARIABLE path)
      file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
      if(NOT path IN_LIST quenmoor_fuzz_unlinked)
        list(APPEND kept ${source})
      endif()
    endforeach()
    if(NOT kept)
      set(kept ${CMAKE_BINARY_DIR}/fuzz_empty/${library}.cpp)
      file(WRITE ${kept} "// Nothing of this library is linked by a fuzz harness.\n")
    endif()
    set_property(TARGET ${library} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()

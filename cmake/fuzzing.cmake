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

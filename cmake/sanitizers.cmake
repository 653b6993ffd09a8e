if(QUENMOOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' per-check data gives a large test binary millions of
  # relative relocations; as a position-dependent executable the linker
  # resolves them, which halves the start-up of every test process.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()

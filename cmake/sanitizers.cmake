if(QUENMOOR_SANITIZE)
  # Without the dynamic type check: the window and tray modules keep their
  # symbols hidden, so a type they create has type information of its own
  # and the check reports a false mismatch where the executable's code
  # (a shared_ptr's control block) meets it, ending the window at random.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' per-check data gives a large test binary millions of
  # relative relocations; as a position-dependent executable the linker
  # resolves them, which halves the start-up of every test process.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()

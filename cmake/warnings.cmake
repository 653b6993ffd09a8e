# Warnings apply to our own targets only: they link quenmoor_warnings.
add_library(quenmoor_warnings INTERFACE)
target_compile_options(quenmoor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op> -Wmissing-declarations -Wsuggest-override -Wvla -Wnon-virtual-dtor)
if(QUENMOOR_WERROR)
  target_compile_options(quenmoor_warnings INTERFACE -Werror)
endif()

# Warnings apply to our own targets only: they link quenmoor_warnings.
add_library(quenmoor_warnings INTERFACE)
target_compile_options(quenmoor_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wimplicit-fallthrough
  $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op> -Wmissing-declarations -Wsuggest-override -Wvla -Wnon-virtual-dtor)
if(QUENMOOR_WERROR)
  target_compile_options(quenmoor_warnings INTERFACE -Werror)
endif()
# A unity build includes several sources into one unit, so GCC takes each
# source's own anonymous-namespace types for a header's and warns about
# every coroutine frame holding one; the warning is for headers only.
if(CMAKE_UNITY_BUILD)
  target_compile_options(quenmoor_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()

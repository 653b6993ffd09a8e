# Links with LLVM's lld where it is installed. A sanitizer test binary is
# some 300 MB: lld links one in about 3 s where the default linker takes
# 11 s, and a build links some thirty of them.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUENMOOR_HAVE_LLD)
if(QUENMOOR_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

#include "platform/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace qm::platform {

void limit_allocator_arenas() {
  // The variable is read by glibc itself at its first allocation; a value
  // the user chose wins over ours.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
}

}  // namespace qm::platform

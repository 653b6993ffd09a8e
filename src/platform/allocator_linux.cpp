#include "platform/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace qm::platform {

void tune_allocator() {
  // glibc reads these variables itself at its first allocation.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kAllocatorArenas);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMapThreshold));
  }
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) {
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThreshold));
  }
}

}  // namespace qm::platform

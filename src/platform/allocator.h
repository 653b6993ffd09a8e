#pragma once

// The C library's allocator, tuned once at start.
//
// Left to itself, glibc keeps memory the client has freed: a contended
// thread gets an arena of its own (up to eight per core, and the client keeps
// about a hundred pool threads), and after the first large buffer is freed
// it raises its mmap threshold to that buffer's size and its trim threshold
// to twice that, so later multi-megabyte buffers (a connections answer, an
// export) come from the heaps and their pages stay with the process when
// freed. After 35 minutes of the soak, 30 of the 40 MB the heaps held were free.
// Fixed thresholds turn that adjustment off: large buffers are mapped and
// given back when freed, and a heap's free top is returned beyond 1 MiB.

#include <cstddef>

namespace qm::platform {

inline constexpr int kAllocatorArenas = 4;
inline constexpr std::size_t kAllocatorMapThreshold = 256 * 1024;
inline constexpr std::size_t kAllocatorTrimThreshold = 1024 * 1024;

// Caps the allocator's arenas at kAllocatorArenas and fixes its mmap and
// trim thresholds; a value the user set in the environment
// (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_) wins.
// Call before any thread exists.
void tune_allocator();

}  // namespace qm::platform

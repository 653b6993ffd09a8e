#pragma once

// The C library's allocator, tuned once at start.
//
// glibc gives a thread that meets contention an arena of its own, up to
// eight per core. The client keeps about a hundred pool threads (one per
// delay probe allowed at once among them) that each wake now and then: over
// hours every one of them ends up in an arena, each holding freed memory it
// never hands back, and resident memory creeps up for no work at all. A few
// arenas are plenty for a program whose threads mostly wait on sockets.

namespace qm::platform {

inline constexpr int kAllocatorArenas = 4;

// Caps the allocator's arenas at kAllocatorArenas unless the user set
// MALLOC_ARENA_MAX. Call before any thread exists.
void limit_allocator_arenas();

}  // namespace qm::platform

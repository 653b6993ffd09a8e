#pragma once

// The files this process maps for reading only and has never written to
// (the code and constant data of its libraries, data files such as locale
// tables and font caches), and a way to stop holding their pages.
//
// Every page of such a mapping is the file's own: when the process lets go
// of it, touching it again only maps it back from the page cache (or reads
// it from the disk if the system dropped it meanwhile), with the same bytes.
// A client that loaded a large library for a window it no longer shows need
// not keep that library's pages counted against it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

struct FileMapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;  // one past the last byte
  std::string path;

  bool operator==(const FileMapping&) const = default;
};

// The read-only mappings of files in the text of a /proc/<pid>/smaps file
// whose pages are all still the file's (no "Anonymous" pages: nothing the
// process changed, such as the relocations a loader wrote before sealing a
// library's data read-only), in its order. Writable and anonymous mappings,
// the kernel's ([heap], [vdso]...), mappings of deleted files and malformed
// entries are left out.
std::vector<FileMapping> clean_file_mappings(std::string_view smaps);

// This process's, from /proc/self/smaps (none when it cannot be read).
std::vector<FileMapping> own_clean_file_mappings();

// Lets go of the resident pages of `mappings` (MADV_DONTNEED); they stay
// mapped and come back from the file when touched. Only for what
// clean_file_mappings answered just before: a library unloaded and another
// loaded at its place in between would lose the relocations its loader
// wrote, so call it where nothing loads or unloads libraries meanwhile.
// Answers how many mappings the system refused.
std::size_t drop_resident_pages(const std::vector<FileMapping>& mappings);

}  // namespace qm::platform

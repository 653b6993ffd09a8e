#pragma once

// The names the client's threads carry in the system's tools (top -H,
// /proc/<pid>/task/<tid>/comm, a debugger): each thread the client starts
// is named for what it does, so a look at a running client tells them
// apart and shows which one is busy.
//
// Linux keeps at most kMaxThreadName bytes of a name; a longer one is cut
// there. A thread starts with the name of the thread that started it,
// which is how the threads of a pool or a library made inside a
// ThreadNameScope get that scope's name.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::platform {

inline constexpr std::size_t kMaxThreadName = 15;

// Names the calling thread. A failure changes nothing: the name is for
// people reading the tools only.
void name_this_thread(std::string_view name);
std::string this_thread_name();

// Names the calling thread while it lives and gives it its own name back
// at the end; the threads it starts meanwhile keep the scope's name.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(std::string_view name) : previous_(this_thread_name()) { name_this_thread(name); }
  ~ThreadNameScope() { name_this_thread(previous_); }
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  std::string previous_;
};

}  // namespace qm::platform

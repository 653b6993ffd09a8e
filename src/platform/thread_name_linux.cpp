#include "platform/thread_name.h"

#include <pthread.h>

namespace qm::platform {

void name_this_thread(std::string_view name) {
  // The kernel refuses a name of 16 bytes or more instead of cutting it.
  std::string cut(name.substr(0, kMaxThreadName));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string this_thread_name() {
  char name[kMaxThreadName + 1] = "";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace qm::platform

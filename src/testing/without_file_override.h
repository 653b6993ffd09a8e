#pragma once

// Takes from the calling thread, for one scope, the two capabilities that
// let root read and write past a file's mode (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH), so a test run as root meets EACCES at a file with
// mode 000 as a user would. Capabilities belong to a thread: the others keep
// theirs, and the scope's end gives them back (they stay permitted). Where
// the thread has them not (a user's run), nothing changes. Test-only.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qm::test {

class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    held_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    if (!held_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    held_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;
  ~WithoutFileOverride() {
    if (held_) (void)::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool held_ = false;
};

}  // namespace qm::test

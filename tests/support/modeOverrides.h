#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// Makes the calling thread meet file and folder modes as their owner, or as
// "other" when another user owns them, as a service user would: root keeps
// its uid but gives up the rights to pass over modes. For a test's forked
// child (rights are per thread; a child of one thread loses them whole).
// Unlike taking another uid, this keeps the test's temporary folder (under
// a /tmp that may be root's alone) within reach. True when done; a
// process without those rights has nothing to give up.
inline bool dropModeOverrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

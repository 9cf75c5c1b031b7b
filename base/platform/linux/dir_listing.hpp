#pragma once
// Directory records as getdents64 returns them, and the decimal names /proc
// gives its entries (processes, descriptors): read in place, without
// allocation, so that a child between fork and exec, or the host's watcher,
// may use them.
#include <cstdint>

namespace vorn::base::platform {

struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// The number a name spells ("0", or digits without a leading zero, at most
// INT32_MAX), or -1 for any other name.
inline int32_t decimal_name(const char* name) {
  if (name[0] < '0' || name[0] > '9' || (name[0] == '0' && name[1] != 0)) return -1;
  int64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return -1;
  }
  return static_cast<int32_t>(v);
}

}  // namespace vorn::base::platform

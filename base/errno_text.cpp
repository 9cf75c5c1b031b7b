#include "base/errno_text.hpp"

#include <cstring>

namespace vorn::base {

std::string errno_text(int error_number) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  return ::strerror_r(error_number, buf, sizeof buf);
}

std::string errno_text(const char* what, int error_number) {
  return std::string(what) + ": " + errno_text(error_number);
}

std::string os_error_text(int error_number) {
  return errno_text(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace vorn::base

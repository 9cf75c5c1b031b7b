#pragma once
// The system's text for an error number, alone, with the step that failed in
// front ("pidfd_open: No such process"), or with the number after it.
#include <string>

namespace vorn::base {

std::string errno_text(int error_number);
std::string errno_text(const char* what, int error_number);
// The text followed by its number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace vorn::base

#pragma once
// Who runs the interpreter and what the system's default search paths are.
// Every call reads the system afresh; nothing is cached.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolv-core/error.hpp"

namespace tolv {

uint32_t get_current_uid();
uint32_t get_effective_uid();
uint32_t get_effective_gid();

// NoCurrentUser when the user database has no entry for the real user id.
Result<std::string> get_current_username();
// The current user's groups seeded with the real group id, in the system's
// order; an empty list when the system cannot give it.
Result<std::vector<uint32_t>> get_current_user_group_ids();
Result<std::vector<std::string>> get_current_user_group_names();

std::optional<std::string> get_current_user_home_dir();
std::optional<std::string> get_current_user_shell();
std::optional<std::string> get_user_home_dir(const std::string& user_name);

// The system's standard utility path (for `command -p`), with a fixed
// fallback when the system does not give a usable one.
std::vector<std::string> get_default_standard_path();
// The interpreter's own PATH when the environment gives none.
std::vector<std::string> default_path_value();

// Splits at every ':' keeping empty pieces ("" gives one empty piece).
std::vector<std::string> split_path_list(std::string_view text);
std::string join_path_list(const std::vector<std::string>& dirs);

}  // namespace tolv

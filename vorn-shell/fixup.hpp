#pragma once
// Command fix-ups for one-line commands: a trailing `head`/`tail` stage
// that only limits the output, and a trailing "2>&1" on a simple command,
// are removed (the session already merges and streams both outputs).
#include <string>
#include <string_view>
#include <vector>

namespace vorn::shell {

struct FixupResult {
  std::string command;
  std::vector<std::string> stripped;  // the removed pieces, in the order found
};

FixupResult apply_fixups(std::string_view text);

}  // namespace vorn::shell

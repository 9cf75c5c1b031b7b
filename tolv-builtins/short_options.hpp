#pragma once
// Option words in the form bash's own builtins take them: "-rs", "-d X" or
// "-dX", "--" ends the options, and so does the first word that is not an
// option ("-" alone included).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::builtins {

struct ShortOption {
  char letter;
  std::string value;  // empty for a flag
};

struct ShortOptionParse {
  std::vector<ShortOption> options;
  std::vector<std::string> operands;
  // "-z: invalid option" or "-d: option requires an argument".
  std::optional<std::string> error;
};

// `spec` lists the letters, each followed by ':' when it takes a value;
// `words` starts after the command name.
ShortOptionParse parse_short_options(const std::vector<std::string>& words, std::string_view spec);

}  // namespace tolv::builtins

#pragma once
// Words in the form bash's own builtins take them: options as "-rs", "-d X"
// or "-dX", where "--" ends the options, and so does the first word that is
// not an option ("-" alone included); decimal numbers; and the
// "name: message" lines they write on standard error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolv-builtins/framework.hpp"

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

// `spec` lists the letters, each followed by ':' when it takes a value (read
// by the one argument parser, args.hpp, under its shell word rules);
// `words` starts after the command name. With `numbers_are_operands`, a
// word such as "-3" is the first operand (fc, history).
ShortOptionParse parse_short_options(const std::vector<std::string>& words, std::string_view spec,
                                     bool numbers_are_operands = false);

// The options and operands of a parse under Command::shell_words, or its error
// in the form above.
ShortOptionParse shell_options_from(ParseOutcome&& parsed);

// An optional sign and up to 18 decimal digits, nothing else.
std::optional<int64_t> parse_decimal_word(std::string_view text);

// Writes "<name>: <text>" and a newline on standard error and ends with `status`.
ExecutionResult builtin_message(ExecutionContext& ctx, const std::string& text, uint8_t status);

}  // namespace tolv::builtins

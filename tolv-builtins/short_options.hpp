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

// The options and operands of a parse under Command::shell_words, or its error
// in the form above.
ShortOptionParse shell_options_from(ParseOutcome&& parsed);
// An error of a parse under Command::shell_words in that form.
std::string shell_error_text(const UsageError& e);

// The options of a record's definition (R::add_arguments), read by the one
// argument parser (args.hpp) under its shell word rules: the record is the
// one source of its options. `words` starts after the command name. With
// `NumbersAreOperands`, a word such as "-3" is the first operand (fc, history).
template <class R, bool NumbersAreOperands = false>
ShortOptionParse parse_record_options(const std::vector<std::string>& words) {
  static const Command* made = [] {
    Command cmd;
    R::add_arguments(cmd);
    cmd.help_flag = false;
    cmd.shell_words = true;
    cmd.numbers_are_operands = NumbersAreOperands;
    return new Command(std::move(cmd));  // never destroyed: threads may outlive static teardown
  }();
  std::vector<std::string> texts;
  texts.reserve(words.size() + 1);
  texts.emplace_back();
  texts.insert(texts.end(), words.begin(), words.end());
  return shell_options_from(parse_prepared(*made, texts));
}

// An optional sign and up to 18 decimal digits, nothing else.
std::optional<int64_t> parse_decimal_word(std::string_view text);

// Writes "<name>: <text>" and a newline on standard error and ends with `status`.
ExecutionResult builtin_message(ExecutionContext& ctx, const std::string& text, uint8_t status);

}  // namespace tolv::builtins

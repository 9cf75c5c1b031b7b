#pragma once
// The declarative argument parser every builtin shares: a command definition
// built from an argument record, parsed against the builtin's words, with
// usage errors and help rendered as text.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::builtins {

// Checks one value; returns the reason when the value is refused.
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

struct Arg {
  std::string id;
  std::optional<char32_t> short_name;
  std::vector<char32_t> hidden_short_aliases;
  std::optional<std::string> long_name;
  std::vector<std::string> value_names;
  std::string help;
  bool takes_value = false;  // false: a flag
  bool positional = false;
  bool multiple = false;         // a list: any number of values
  bool optional_value = false;   // an option whose value may be left out
  bool declared_num_args = false;  // the record declared a value count (usage lines read it)
  bool required = false;
  bool hidden = false;
  bool allow_hyphen_values = false;
  bool allow_negative_numbers = false;
  bool trailing = false;  // once the first value is taken, every later word is a value
  // Under whole_word_options: takes every hyphen word that is no option, without
  // its "-" (kill's "-TERM" and "-9").
  bool takes_option_words = false;
  // The letter may also be given with "+" (under Command::plus_words):
  // "-x" sets a flag, "+x" clears it (Matches::cleared); an option's value
  // tells its sign in GivenOption::plus.
  bool plus_form = false;
  // Under shell_words: the value is a next word only, and only one that is
  // not empty and begins with neither "-" nor "+" (set -o name); else it is
  // left out. Letters after it in its word go on as letters.
  bool value_in_next_word = false;
  // Under shell_words: takes every "+N" and "-N" word, sign kept (the
  // directory stack's positions).
  bool numbered = false;
  std::optional<std::string> default_value;
  ValueCheck check;

  // Builders for the kinds records use.
  static Arg flag(std::string id, char32_t letter, std::string help);
  static Arg option(std::string id, char32_t letter, std::string value_name, std::string help);
  static Arg positional_one(std::string id, std::string value_name, std::string help);
  static Arg positional_list(std::string id, std::string value_name, std::string help);
  Arg& with_check(ValueCheck c) {
    check = std::move(c);
    return *this;
  }
  Arg& with_default(std::string d) {
    default_value = std::move(d);
    return *this;
  }
  Arg& hyphen_values() {
    allow_hyphen_values = true;
    return *this;
  }
  Arg& negative_numbers() {
    allow_negative_numbers = true;
    return *this;
  }
  Arg& make_trailing() {
    trailing = true;
    return *this;
  }
  Arg& make_required() {
    required = true;
    return *this;
  }
  Arg& value_optional() {
    optional_value = true;
    declared_num_args = true;
    return *this;
  }
  Arg& with_plus_form() {
    plus_form = true;
    return *this;
  }
  Arg& long_only(std::string name) {
    long_name = std::move(name);
    return *this;
  }
};

struct Command {
  std::string name = "tolv-builtins";
  std::optional<std::string> display_name;
  std::string about;
  std::string long_about;
  std::optional<std::string> override_usage;
  std::vector<Arg> args;
  bool help_flag = true;
  // The rules bash's builtins read their words by, instead of the long-option
  // conventions: letters are bytes and group freely, a value letter takes the
  // rest of its word or else the next word whatever it holds (an optional
  // value only a next word without a leading "-"), no "=" is stripped, values
  // are not checked, every operand goes to Matches::operands(), and parsing
  // stops at the first bad option keeping the options before it. Options end
  // at "--" or at the first operand (a lone "-" is one); no automatic help.
  bool shell_words = false;
  // With shell_words: a word "-<digit>..." is the first operand (fc, history).
  bool numbers_are_operands = false;
  // With shell_words: an option is a whole word ("-l"; "-lL" is no grouping);
  // another hyphen word goes to the argument that takes option words.
  bool whole_word_options = false;
  // Words that begin with "+" are option words too, giving the plus form of
  // their letters (Arg::plus_form) and the "+N" positions (Arg::numbered).
  // A lone "+" is an option word of no letters, or under whole_word_options
  // an unknown option.
  bool plus_words = false;
  // With shell_words: an empty word among the options is passed over (popd).
  bool skip_empty_words = false;

  Command& arg(Arg a) {
    args.push_back(std::move(a));
    return *this;
  }
  const std::string& shown_name() const { return display_name ? *display_name : name; }
};

enum class UsageErrorKind {
  UnknownArgument,
  InvalidValue,
  MissingValue,
  MissingRequiredArgument,
  TooManyValues,
  ArgumentConflict,
  DisplayHelp,
};

struct UsageError {
  UsageErrorKind kind;
  std::string text;  // rendered, plain, ending with a newline (empty under shell_words)
  std::string word = {};  // the option as written: "-z", "-d" (shell_words)
  bool is_help() const { return kind == UsageErrorKind::DisplayHelp; }
};

// One option as given, in the order of the words.
struct GivenOption {
  std::string id;
  char32_t letter = 0;  // 0 for a word taken by takes_option_words or a numbered one
  bool plus = false;     // given as "+x"
  std::optional<std::string> value;  // none for a flag or an optional value left out
};

class Matches {
 public:
  bool flag(const std::string& id) const;
  // Whether the plus form ("+x") of the flag was given.
  bool cleared(const std::string& id) const { return cleared_.count(id) > 0; }
  std::optional<std::string> one(const std::string& id) const;
  std::vector<std::string> many(const std::string& id) const;
  bool present(const std::string& id) const { return values_.count(id) > 0; }
  // Whether the value came from the words (not from a default).
  bool given(const std::string& id) const { return given_.count(id) > 0; }
  // Under shell_words: the options in the order given, and every operand.
  const std::vector<GivenOption>& in_order() const { return order_; }
  const std::vector<std::string>& operands() const { return operands_; }
  // Whether a "--" ended the options.
  bool dashes_ended() const { return dashes_ended_; }

 private:
  friend class Parser;
  std::vector<GivenOption> order_;
  std::vector<std::string> operands_;
  std::map<std::string, std::vector<std::string>> values_;
  std::map<std::string, int> given_;
  std::map<std::string, bool> flags_;
  std::map<std::string, bool> cleared_;
  bool dashes_ended_ = false;
};

// Parses texts[1..] (texts[0] is the program name) against the command.
// Under shell_words an error comes with the matches taken before it.
struct ParseOutcome {
  std::optional<Matches> matches;
  std::optional<UsageError> error;
};
ParseOutcome parse_command(Command cmd, const std::vector<std::string>& texts);
// The same in two steps, for definitions parsed against many times: the
// definition made ready once (the automatic help option added), then parsed.
Command prepare_command(Command cmd);
ParseOutcome parse_prepared(const Command& prepared, const std::vector<std::string>& texts);

// The rendered layout of an error against a definition.
UsageError make_usage_error(const Command& cmd, UsageErrorKind kind, const std::string& message);

// Full help (the form printed for -h), with ANSI styles when `styled`.
std::string render_help(const Command& cmd, bool styled);
// The synopsis after "Usage: ".
std::string render_usage(const Command& cmd);
std::string strip_ansi(std::string_view text);
// Terminal width from the host's descriptors 1, 2, 0, then COLUMNS, then 100.
int help_width();

// Value checks that report as the numeric parsers do.
ValueCheck signed_range(int64_t lo, int64_t hi);
ValueCheck unsigned_word();
std::optional<std::string> parse_signed(std::string_view text, int64_t lo, int64_t hi, int64_t* out);
std::optional<std::string> parse_unsigned(std::string_view text, uint64_t* out);

}  // namespace tolv::builtins

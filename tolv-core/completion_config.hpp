#pragma once
// Programmable completion specifications and the interpreter's table of
// them. Kept apart from the generation code so the interpreter's header
// stays light.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolv {

// The named candidate sources, in their fixed order.
enum class CompletionAction : uint8_t {
  Alias,
  ArrayVar,
  Binding,
  Builtin,
  Command,
  Directory,
  Disabled,
  Enabled,
  Export,
  File,
  Function,
  Group,
  HelpTopic,
  HostName,
  Job,
  Keyword,
  Running,
  Service,
  SetOpt,
  ShOpt,
  Signal,
  Stopped,
  User,
  Variable,
};
inline constexpr size_t kCompletionActionCount = 24;

// "alias", "arrayvar", ...
std::string_view completion_action_name(CompletionAction action);
std::optional<CompletionAction> parse_completion_action(std::string_view name);
// How a specification listing writes the action back: "-a", or "-A arrayvar".
std::string completion_action_option(CompletionAction action);

enum class CompletionOption : uint8_t { BashDefault, Default, DirNames, FileNames, NoQuote, NoSort, NoSpace, PlusDirs };
inline constexpr size_t kCompletionOptionCount = 8;

std::string_view completion_option_name(CompletionOption option);
std::optional<CompletionOption> parse_completion_option(std::string_view name);

struct CompletionOptionFlags {
  bool bashdefault = false;
  bool default_ = false;
  bool dirnames = false;
  bool filenames = false;
  bool noquote = false;
  bool nosort = false;
  bool nospace = false;
  bool plusdirs = false;

  bool& flag(CompletionOption option);
  bool flag(CompletionOption option) const;
  bool operator==(const CompletionOptionFlags&) const = default;
};

struct CompletionSpec {
  std::vector<CompletionAction> actions;  // in the order given; repeats run again
  std::optional<std::string> glob_pattern;    // -G
  std::optional<std::string> word_list;       // -W
  std::optional<std::string> function_name;   // -F
  std::optional<std::string> command;         // -C
  std::optional<std::string> filter_pattern;  // -X, without a negating '!'
  std::optional<std::string> prefix;          // -P
  std::optional<std::string> suffix;          // -S
  CompletionOptionFlags options;
  // True: candidates matching the filter are dropped; false: only they stay.
  bool filter_pattern_excludes = false;

  bool operator==(const CompletionSpec&) const = default;
};

// The names that address the three special specifications.
inline constexpr std::string_view kDefaultSpecName = "_DefaultCmD_";
inline constexpr std::string_view kEmptyLineSpecName = "_EmptycmD_";
inline constexpr std::string_view kInitialWordSpecName = "_InitialWorD_";

struct CompletionConfig {
  std::optional<CompletionSpec> default_;
  std::optional<CompletionSpec> empty_line;
  std::optional<CompletionSpec> initial_word;
  // The options of the generation in progress (or of the last one): set when
  // a generation starts and read back before its options apply, so compopt
  // in a completion function changes the running generation.
  std::optional<CompletionOptionFlags> current_completion_options;
  std::unordered_map<std::string, CompletionSpec> commands;
  // Whether any setting was ever made (removals since included): before the
  // first, removing a name that has none is no failure.
  bool ever_set = false;

  CompletionSpec& get_or_add_mut(std::string_view name);
  const CompletionSpec* get(std::string_view name) const;
  void set(std::string_view name, CompletionSpec spec);
  bool remove(std::string_view name);
  void clear();

 private:
  std::optional<CompletionSpec>* special(std::string_view name);
};

}  // namespace tolv

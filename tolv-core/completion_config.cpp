/*
 * Translates completion actions and options between enum values and their text, and stores
 * specifications by name. Both name tables are indexed by enum value, so lookup by value is an
 * array access and parsing is a linear search whose index is cast back. In the table of
 * specifications, get, set, remove and get_or_add_mut first ask special() whether the name is one
 * of three reserved ones, held in optional fields; any other name is a key in the commands map.
 */
#include "tolv-core/completion_config.hpp"

#include <array>

namespace tolv {

namespace {

// Must stay in the order of CompletionAction: "file" is at index 9, the value of
// CompletionAction::File. A swapped pair would still compile but exchange two actions.
constexpr std::array<std::string_view, kCompletionActionCount> kActionNames = {
    "alias",   "arrayvar", "binding",  "builtin", "command", "directory", "disabled", "enabled",
    "export",  "file",     "function", "group",   "helptopic", "hostname", "job",    "keyword",
    "running", "service",  "setopt",   "shopt",   "signal",  "stopped",   "user",     "variable"};

constexpr std::array<std::string_view, kCompletionOptionCount> kOptionNames = {
    "bashdefault", "default", "dirnames", "filenames", "noquote", "nosort", "nospace", "plusdirs"};

}  // namespace

std::string_view completion_action_name(CompletionAction action) {
  return kActionNames[static_cast<size_t>(action)];
}

// The match is exact and case-sensitive; an unknown name gives nullopt.
std::optional<CompletionAction> parse_completion_action(std::string_view name) {
  for (size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == name) return static_cast<CompletionAction>(i);
  }
  return std::nullopt;
}

std::string completion_action_option(CompletionAction action) {
  switch (action) {
    case CompletionAction::Alias: return "-a";
    case CompletionAction::Builtin: return "-b";
    case CompletionAction::Command: return "-c";
    case CompletionAction::Directory: return "-d";
    case CompletionAction::Export: return "-e";
    case CompletionAction::File: return "-f";
    case CompletionAction::Group: return "-g";
    case CompletionAction::Job: return "-j";
    case CompletionAction::Keyword: return "-k";
    case CompletionAction::Service: return "-s";
    case CompletionAction::User: return "-u";
    case CompletionAction::Variable: return "-v";
    // Actions without a short letter are written through the name table, so a new enumerator needs
    // a name there even if it gets no case here.
    default: return "-A " + std::string(completion_action_name(action));
  }
}

std::string_view completion_option_name(CompletionOption option) {
  return kOptionNames[static_cast<size_t>(option)];
}

std::optional<CompletionOption> parse_completion_option(std::string_view name) {
  for (size_t i = 0; i < kOptionNames.size(); ++i) {
    if (kOptionNames[i] == name) return static_cast<CompletionOption>(i);
  }
  return std::nullopt;
}

bool& CompletionOptionFlags::flag(CompletionOption option) {
  switch (option) {
    case CompletionOption::BashDefault: return bashdefault;
    case CompletionOption::Default: return default_;
    case CompletionOption::DirNames: return dirnames;
    case CompletionOption::FileNames: return filenames;
    case CompletionOption::NoQuote: return noquote;
    case CompletionOption::NoSort: return nosort;
    case CompletionOption::NoSpace: return nospace;
    // Leaves the switch for the return below, so the function ends in a return on every path.
    case CompletionOption::PlusDirs: break;
  }
  return plusdirs;
}

bool CompletionOptionFlags::flag(CompletionOption option) const {
  // Casting const away lets both overloads share one switch; the other overload only picks a
  // member and writes nothing, and the result is returned by value.
  return const_cast<CompletionOptionFlags*>(this)->flag(option);
}

// Null means an ordinary name. A reserved name yields its slot even when that slot is empty, so
// callers must test the optional as well.
std::optional<CompletionSpec>* CompletionConfig::special(std::string_view name) {
  if (name == kDefaultSpecName) return &default_;
  if (name == kEmptyLineSpecName) return &empty_line;
  if (name == kInitialWordSpecName) return &initial_word;
  return nullptr;
}

// Creates an empty specification if the name has none. The reference lasts until that entry is
// removed or the table cleared.
CompletionSpec& CompletionConfig::get_or_add_mut(std::string_view name) {
  if (auto* s = special(name)) {
    if (!*s) s->emplace();
    return **s;
  }
  return commands[std::string(name)];
}

const CompletionSpec* CompletionConfig::get(std::string_view name) const {
  // A reserved name with an empty slot ends here as null, without a search of commands.
  if (auto* s = const_cast<CompletionConfig*>(this)->special(name)) return *s ? &**s : nullptr;
  auto it = commands.find(std::string(name));
  return it == commands.end() ? nullptr : &it->second;
}

void CompletionConfig::set(std::string_view name, CompletionSpec spec) {
  ever_set = true;
  if (auto* s = special(name)) {
    *s = std::move(spec);
    return;
  }
  commands[std::string(name)] = std::move(spec);
}

bool CompletionConfig::remove(std::string_view name) {
  if (auto* s = special(name)) {
    // Read before the reset, which would otherwise make the answer always false.
    bool had = s->has_value();
    s->reset();
    return had;
  }
  return commands.erase(std::string(name)) > 0;
}

// Leaves ever_set and current_completion_options as they are: clearing does not undo that a
// setting was once made.
void CompletionConfig::clear() {
  commands.clear();
  default_.reset();
  empty_line.reset();
  initial_word.reset();
}

}  // namespace tolv

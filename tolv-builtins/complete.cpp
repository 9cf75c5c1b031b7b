// complete, compgen and compopt.
#include "tolv-builtins/complete.hpp"

#include <array>

#include "tolv-builtins/io_records.hpp"
#include "tolv-builtins/record_fields.hpp"
#include "tolv-builtins/short_options.hpp"
#include "tolv-core/completion.hpp"
#include "tolv-core/quoting.hpp"

namespace tolv::builtins {

namespace {

// The options complete and compgen share, for either record.
template <class R>
auto common_fields() {
  using namespace fields;
  // R must have a member of each name used here, or the template fails to compile. The letters
  // have to stay in step with take_common: the nine value options are handled in its switch, and
  // the twelve flags are looked up in kActionLetters.
  return std::make_tuple(
      option("options", U'o', "OPTIONS", &R::options, "Options governing the behavior of completions"),
      option("actions", U'A', "ACTIONS", &R::actions, "Actions to apply to generate completions"),
      option("glob_pattern", U'G', "GLOB", &R::glob_pattern, "File glob pattern to be expanded to generate completions"),
      option("word_list", U'W', "WORD_LIST", &R::word_list, "List of words that will be considered as completions"),
      option("function_name", U'F', "FUNC_NAME", &R::function_name, "Name of a shell function to invoke to generate completions"),
      option("command", U'C', "COMMAND", &R::command, "Command to execute to generate completions"),
      option("filter_pattern", U'X', "PATTERN", &R::filter_pattern, "Pattern used as filter for completions"),
      option("prefix", U'P', "PREFIX", &R::prefix, "Prefix pattern used as filter for completions"),
      option("suffix", U'S', "SUFFIX", &R::suffix, "Suffix pattern used as filter for completions"),
      flag("action_alias", U'a', &R::action_alias, "Complete with valid aliases"),
      flag("action_builtin", U'b', &R::action_builtin, "Complete with names of shell builtins"),
      flag("action_command", U'c', &R::action_command, "Complete with names of executable commands"),
      flag("action_directory", U'd', &R::action_directory, "Complete with directory names"),
      flag("action_exported", U'e', &R::action_exported, "Complete with names of exported shell variables"),
      flag("action_file", U'f', &R::action_file, "Complete with filenames"),
      flag("action_group", U'g', &R::action_group, "Complete with valid user groups"),
      flag("action_job", U'j', &R::action_job, "Complete with job specs"),
      flag("action_keyword", U'k', &R::action_keyword, "Complete with keywords"),
      flag("action_service", U's', &R::action_service, "Complete with names of system services"),
      flag("action_user", U'u', &R::action_user, "Complete with valid usernames"),
      flag("action_variable", U'v', &R::action_variable, "Complete with names of shell variables"));
}

// The usage texts already start with the command's own name, so usage_error prints them as they
// are, without a prefix.
const char* const kCompleteUsage =
    "complete: usage: complete [-abcdefgjksuv] [-pr] [-DEI] [-o option] [-A action] [-G globpat] [-W wordlist] "
    "[-F function] [-C command] [-X filterpat] [-P prefix] [-S suffix] [name ...]";
const char* const kCompgenUsage =
    "compgen: usage: compgen [-abcdefgjksuv] [-o option] [-A action] [-G globpat] [-W wordlist] [-F function] "
    "[-C command] [-X filterpat] [-P prefix] [-S suffix] [word]";
const char* const kCompoptUsage = "compopt: usage: compopt [-o|+o option] [-DEI] [name ...]";

// Prints two lines on standard error, the message prefixed with the command name and then the
// usage text, so callers pass the message without that prefix. A failed write is ignored, and the
// command still ends with status 2.
ExecutionResult usage_error(ExecutionContext& ctx, const std::string& message, const char* usage) {
  OpenFile err = ctx.stderr_();
  (void)err.write_all(ctx.command_name + ": " + message + "\n" + usage + "\n");
  return ExecutionResult::with_status(2);
}

// The shared options, gathered while the words are read.
struct CommonArgs {
  std::vector<CompletionAction> a_actions;  // -A, in order
  // Indexed by position in kActionLetters, so the array size, that string and kLetterActions must
  // change together, along with the two loops that count to 12.
  bool letters[12] = {};                    // -a -b -c -d -e -f -g -j -k -s -u -v
  CompletionOptionFlags options;
  // An unset value means the option was not given, which differs from one given with empty text:
  // -W "" still produces a word list.
  std::optional<std::string> glob_pattern, word_list, function_name, command, filter_pattern, prefix, suffix;

  CompletionSpec to_spec(bool extglob) const;
};

constexpr char kActionLetters[] = "abcdefgjksuv";
// Entry i is the action for letter i of kActionLetters. A reordering on one side alone would
// silently bind letters to the wrong actions.
constexpr CompletionAction kLetterActions[] = {
    CompletionAction::Alias,   CompletionAction::Builtin, CompletionAction::Command, CompletionAction::Directory,
    CompletionAction::Export,  CompletionAction::File,    CompletionAction::Group,   CompletionAction::Job,
    CompletionAction::Keyword, CompletionAction::Service, CompletionAction::User,    CompletionAction::Variable};

// Turns the gathered options into a spec. The -A actions come first in the order given, then the
// letters in table order: "-f -A user -a" yields User, Alias, File. Repeated actions are kept
// here, and format_completion_spec merges them when listing. Nothing in the arguments is changed,
// so it can be called at any point after parsing.
CompletionSpec CommonArgs::to_spec(bool extglob) const {
  CompletionSpec spec;
  spec.actions = a_actions;
  for (size_t i = 0; i < 12; ++i) {
    if (letters[i]) spec.actions.push_back(kLetterActions[i]);
  }
  spec.glob_pattern = glob_pattern;
  spec.word_list = word_list;
  spec.function_name = function_name;
  spec.command = command;
  spec.prefix = prefix;
  spec.suffix = suffix;
  spec.options = options;
  if (filter_pattern) {
    const std::string& x = *filter_pattern;
    // A leading '!' is stripped and recorded as excludes = false: "!*.o" is stored as "*.o" with
    // false, while "*.o" is stored whole with true. With extglob on, "!(" opens a pattern of its
    // own, so "!(a|b)" stays whole with true; with extglob off it becomes "(a|b)" with false. A
    // lone "!" leaves an empty pattern with false.
    if (x.empty() || x[0] != '!' || (extglob && x.size() > 1 && x[1] == '(')) {
      spec.filter_pattern = x;
      spec.filter_pattern_excludes = true;
    } else {
      spec.filter_pattern = x.substr(1);
      spec.filter_pattern_excludes = false;
    }
  }
  return spec;
}

// A function name must be one word the shell can call back.
bool acceptable_function_name(std::string_view name) {
  // Refuses an empty name and one holding blanks, quotes, a backquote or shell operator
  // characters. It is looser than a variable name check: "my-func" passes, while "a b" and "f()"
  // do not.
  return !name.empty() && name.find_first_of(" \t\n|&;()<>'\"`") == std::string_view::npos;
}

// Applies one shared option; an error text for a value outside its list.
std::optional<std::string> take_common(CommonArgs& args, const ShortOption& o) {
  // Repeated options add up for -o and -A, whereas for the text options the last value replaces
  // earlier ones. An unknown -o or -A name returns the error text and leaves args as it was, and
  // the caller adds the command name and usage.
  switch (o.letter) {
    case 'o': {
      auto opt = parse_completion_option(o.value);
      if (!opt) return o.value + ": invalid option name";
      // Options can only be switched on here. Switching one off is left to compopt and its +o
      // form.
      args.options.flag(*opt) = true;
      return std::nullopt;
    }
    case 'A': {
      auto a = parse_completion_action(o.value);
      if (!a) return o.value + ": invalid action name";
      args.a_actions.push_back(*a);
      return std::nullopt;
    }
    case 'G': args.glob_pattern = o.value; return std::nullopt;
    case 'W': args.word_list = o.value; return std::nullopt;
    case 'F': args.function_name = o.value; return std::nullopt;
    case 'C': args.command = o.value; return std::nullopt;
    case 'X': args.filter_pattern = o.value; return std::nullopt;
    case 'P': args.prefix = o.value; return std::nullopt;
    case 'S': args.suffix = o.value; return std::nullopt;
    default: break;
  }
  // Letters outside the switch are looked up as action flags. One that matches nothing is passed
  // over without an error, which is why complete_builtin picks out -p, -r, -D, -E and -I before
  // calling this.
  for (size_t i = 0; i < 12; ++i) {
    if (o.letter == kActionLetters[i]) args.letters[i] = true;
  }
  return std::nullopt;
}

// Flushing after each line makes an output error surface at the line that caused it, so a long
// listing stops there instead of running on.
Status write_line(ExecutionContext& ctx, const std::string& line) {
  OpenFile out = ctx.stdout_();
  if (auto st = out.write_all(line + "\n"); !st.ok()) return st;
  return out.flush();
}

std::string quoted_value(const std::string& text) { return quote_always(text, QuoteStyle::SingleQuote); }

}  // namespace

namespace {

// Joins the flags that only complete has, the shared options, and the operands into one tuple. The
// shared part is instantiated for CompleteCommand, so its member pointers refer to that record.
struct CompleteFields {
  static constexpr const char* about = "Configure programmable command completion";
  static auto fields() {
    using R = CompleteCommand;
    return std::tuple_cat(
        std::make_tuple(
            fields::flag("print", U'p', &R::print, "Display registered completion settings"),
            fields::flag("remove", U'r', &R::remove, "Remove the completion settings associated with the given command"),
            fields::flag("use_as_default", U'D', &R::use_as_default,
                         "Apply these settings to the default completion scenario"),
            fields::flag("use_for_empty_line", U'E', &R::use_for_empty_line,
                         "Apply these settings to completion of empty lines"),
            fields::flag("use_for_initial_word", U'I', &R::use_for_initial_word,
                         "Apply these settings to completion of the initial word of the input line")),
        common_fields<R>(), std::make_tuple(fields::operands("names", "NAMES", &R::names, "")));
  }
};

// Has the shared options alone, plus a single optional word in place of complete's list of names.
struct CompGenFields {
  static constexpr const char* about = "Generate command completions";
  static auto fields() {
    using R = CompGenCommand;
    return std::tuple_cat(common_fields<R>(), std::make_tuple(fields::operand("word", "WORD", &R::word, "")));
  }
};

struct CompOptFields {
  static constexpr const char* about = "Set programmable command completion options";
  static constexpr bool plus_words = true;  // "+o name" turns an option off
  static auto fields() {
    using namespace fields;
    using R = CompOptCommand;
    return std::make_tuple(
        // The + forms of -D, -E and -I pick the same settings.
        flag("update_default", U'D', &R::update_default, "Update the default completion settings").with_plus(),
        flag("update_empty", U'E', &R::update_empty, "Update the completion settings for empty lines").with_plus(),
        flag("update_initial_word", U'I', &R::update_initial_word,
             "Update the completion settings for the initial word of the input line")
            .with_plus(),
        option("enabled_options", U'o', "OPT", &R::enabled_options,
               "Enable the specified option for selected completion scenarios")
            .with_plus(),
        operands("names", "NAMES", &R::names, "If specified, scopes updates to completions of the named commands"));
  }
};

}  // namespace

// Ties each command record to its field table. The builtins below name only the record types when
// they parse words or answer a help request.
TOLV_TABLE_MAPPING(CompleteCommand, CompleteFields)
TOLV_TABLE_MAPPING(CompGenCommand, CompGenFields)
TOLV_TABLE_MAPPING(CompOptCommand, CompOptFields)

std::string format_completion_spec(const CompletionSpec& spec, std::optional<std::string> label,
                                   std::optional<std::string> name) {
  // As bash lists it: the -o flags, each action once (the letter forms,
  // then the -A ones), the texts, and the label or name last.
  std::string line = "complete";
  for (size_t i = 0; i < kCompletionOptionCount; ++i) {
    auto o = static_cast<CompletionOption>(i);
    if (spec.options.flag(o)) line += " -o " + std::string(completion_option_name(o));
  }
  // One slot per action drops duplicates and discards the order in which the actions were given,
  // so the listing follows the enum order within each pass.
  std::array<bool, kCompletionActionCount> has{};
  for (CompletionAction a : spec.actions) has[static_cast<size_t>(a)] = true;
  // Two passes over the same slots: the first writes options whose text is two characters long,
  // such as "-f", and the second writes the longer "-A name" forms. Each action matches exactly
  // one pass, so none is written twice.
  for (bool letters : {true, false}) {
    for (size_t i = 0; i < kCompletionActionCount; ++i) {
      if (!has[i]) continue;
      std::string option = completion_action_option(static_cast<CompletionAction>(i));
      if ((option.size() == 2) == letters) line += " " + option;
    }
  }
  if (spec.glob_pattern) line += " -G " + quoted_value(*spec.glob_pattern);
  if (spec.word_list) line += " -W " + quoted_value(*spec.word_list);
  if (spec.prefix) line += " -P " + quoted_value(*spec.prefix);
  if (spec.suffix) line += " -S " + quoted_value(*spec.suffix);
  if (spec.filter_pattern) {
    // A negated filter is stored without its '!'; written back with it.
    line += " -X " + quoted_value((spec.filter_pattern_excludes ? "" : "!") + *spec.filter_pattern);
  }
  if (spec.command) line += " -C " + quoted_value(*spec.command);
  if (spec.function_name) line += " -F " + *spec.function_name;
  if (label) line += " " + *label;
  // A name that begins with '-' is written plainly too, as bash does (read
  // back, it is taken for options).
  if (name) line += " " + quote_for_reuse(*name, QuoteOptions{false, QuoteStyle::SingleQuote});
  return line;
}

// Parses the words, then takes one of three routes: a special setting chosen by -D, -E or -I, a
// run without names that clears or lists, or a loop over the names. In each route -p is tested
// before -r, so giving both prints and removes nothing. Option errors return before the
// configuration is touched.
Result<ExecutionResult> complete_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<CompleteCommand>(ctx, words)) return *help;
  // The first word is the command name, which the help check sees but the option parser must not.
  // The argument list must therefore hold at least that name, as erasing from an empty vector is
  // undefined.
  words.erase(words.begin());
  auto parsed = parse_record_options<CompleteCommand>(words);
  if (parsed.error) return usage_error(ctx, *parsed.error, kCompleteUsage);
  CommonArgs common;
  bool print = false, remove = false;
  std::optional<std::string> label;
  std::optional<std::string> special;
  auto select_special = [&](char letter) {
    // -D wins over -E, and -E over -I, whatever order they came in.
    static constexpr std::string_view order = "DEI";
    if (label && order.find((*label)[1]) < order.find(letter)) return;
    label = std::string("-") + letter;
    special = std::string(letter == 'D' ? kDefaultSpecName : letter == 'E' ? kEmptyLineSpecName : kInitialWordSpecName);
  };
  for (const auto& o : parsed.options) {
    if (o.letter == 'p') {
      print = true;
    } else if (o.letter == 'r') {
      remove = true;
    } else if (o.letter == 'D' || o.letter == 'E' || o.letter == 'I') {
      select_special(o.letter);
    } else if (auto e = take_common(common, o)) {
      return usage_error(ctx, *e, kCompleteUsage);
    }
  }
  // Checked once all options are read, so only the last -F counts. It comes before every route, so
  // a bad name fails with status 2 even alongside -p or -r.
  if (common.function_name && !acceptable_function_name(*common.function_name)) {
    return builtin_message(ctx, "`" + *common.function_name + "': not a valid identifier", 2);
  }
  CompletionConfig& config = ctx.shell.completion_config;
  auto print_spec = [&](const CompletionSpec& spec, std::optional<std::string> lbl,
                        std::optional<std::string> name) -> Status {
    return write_line(ctx, format_completion_spec(spec, std::move(lbl), std::move(name)));
  };

  // A special setting is handled alone, and any names that follow are ignored.
  if (special) {
    if (print) {
      const CompletionSpec* spec = config.get(*special);
      if (!spec) return builtin_message(ctx, *special + ": no completion specification", 1);
      if (auto st = print_spec(*spec, label, std::nullopt); !st.ok()) return fail(st.error());
    } else if (remove) {
      // Removing a setting that does not exist is an error only once ever_set is true; before that
      // it succeeds quietly.
      if (!config.remove(*special) && config.ever_set)
        return builtin_message(ctx, *special + ": no completion specification", 1);
    } else {
      config.set(*special, common.to_spec(ctx.shell.options.extglob));
    }
    return ExecutionResult::success();
  }
  const auto& names = parsed.operands;
  if (names.empty()) {
    // -r without names drops the whole configuration. With -p as well, the listing below runs
    // instead.
    if (remove && !print) {
      config.clear();
      return ExecutionResult::success();
    }
    // The listing holds the -D, -E and -I settings too, under their own names.
    struct Entry {
      // Entries borrow their keys and specs from the configuration, so it must not change until
      // the listing is done.
      std::string_view key;
      const CompletionSpec* spec;
      const char* label;
    };
    std::vector<Entry> entries;
    for (const auto& e : config.commands) entries.push_back({e.first, &e.second, nullptr});
    if (config.default_) entries.push_back({kDefaultSpecName, &*config.default_, "-D"});
    if (config.empty_line) entries.push_back({kEmptyLineSpecName, &*config.empty_line, "-E"});
    if (config.initial_word) entries.push_back({kInitialWordSpecName, &*config.initial_word, "-I"});
    // Sorting by key places the three special settings among the command names instead of at
    // either end. The comparison is by plain character order, independent of the locale.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (const Entry& e : entries) {
      // A special entry is printed with its option letter, such as "-D", and an ordinary one with
      // its command name, so exactly one of the two is passed.
      Status st = e.label ? print_spec(*e.spec, std::string(e.label), std::nullopt)
                          : print_spec(*e.spec, std::nullopt, std::string(e.key));
      if (!st.ok()) return fail(st.error());
    }
    return ExecutionResult::success();
  }
  bool failed = false;
  // Built once and const, so every name on the line receives the same settings.
  const CompletionSpec built = common.to_spec(ctx.shell.options.extglob);
  // A name without settings is reported and the loop goes on, so the remaining names are still
  // handled. The failure shows only in the final status of 1.
  for (const auto& name : names) {
    if (print) {
      if (const CompletionSpec* spec = config.get(name)) {
        if (auto st = print_spec(*spec, std::nullopt, name); !st.ok()) return fail(st.error());
      } else {
        (void)builtin_message(ctx, name + ": no completion specification", 1);
        failed = true;
      }
    } else if (remove) {
      // Before any setting was made, a name without one is no failure.
      if (!config.remove(name) && config.ever_set) {
        (void)builtin_message(ctx, name + ": no completion specification", 1);
        failed = true;
      }
    } else {
      config.set(name, built);
    }
  }
  return ExecutionResult::with_status(failed ? 1 : 0);
}

// Builds a temporary spec from the options, runs it against the given word and prints one
// candidate per line. The spec is never stored, so the registered settings are not altered by the
// parsing here.
Result<ExecutionResult> compgen_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<CompGenCommand>(ctx, words)) return *help;
  words.erase(words.begin());
  auto parsed = parse_record_options<CompGenCommand>(words);
  if (parsed.error) return usage_error(ctx, *parsed.error, kCompgenUsage);
  CommonArgs common;
  for (const auto& o : parsed.options) {
    if (auto e = take_common(common, o)) return usage_error(ctx, *e, kCompgenUsage);
  }
  // Nothing asked for is nothing to fail at.
  if (parsed.options.empty()) return ExecutionResult::success();
  CompletionSpec spec = common.to_spec(ctx.shell.options.extglob);
  // Set after to_spec, so it holds whether or not -o nosort was given.
  spec.options.nosort = true;
  // Like the shell's own completion of a lone word: the function and the
  // command see "compgen" as the command, the word, and an empty previous
  // word; the line itself is empty.
  const std::string word = parsed.operands.empty() ? std::string() : parsed.operands[0];
  CompletionContext context;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == '\\') {
      if (i + 1 < word.size()) context.token_to_complete += word[++i];
    } else if (c != '\'' && c != '"') {
      context.token_to_complete += c;
    }
  }
  context.command_name = "compgen";
  context.preceding_token = "";
  context.token_index = -1;
  context.cursor_index = 0;
  context.via_builtin = true;
  auto answer = get_completions(spec, ctx.shell, context, ctx.params);
  if (!answer.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(answer).error()));
  // A restart request or an empty answer ends with status 1 and no message, so a script can test
  // whether anything matched.
  if (answer->restart || answer->candidates.empty()) return ExecutionResult::with_status(1);
  OpenFile out = ctx.stdout_();
  for (const auto& c : answer->candidates) {
    if (auto st = out.write_all(c + "\n"); !st.ok()) return fail(wrap_builtin_error(ctx.command_name, st.error()));
  }
  // Output errors that appear only when the text is pushed out still reach the caller as a
  // failure.
  if (auto st = out.flush(); !st.ok()) return fail(wrap_builtin_error(ctx.command_name, st.error()));
  return ExecutionResult::success();
}

// Collects all changes first and applies them only after the whole line has parsed, so a bad
// option leaves every setting untouched. The changes then go to the setting picked by a letter, to
// the named commands, or to the completion in progress. Unlike the other two builtins, it hands
// the words to the parser with the command name still in front.
Result<ExecutionResult> compopt_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<CompOptCommand>(ctx, words)) return *help;
  // Options as "-o name", "+o name", "-D", "-E", "-I" (grouped letters too),
  // until "--" or the first other word; each name is checked in turn.
  auto parsed = parse_prepared(shell_builtin_command<CompOptCommand>(), words);
  std::vector<std::pair<CompletionOption, bool>> updates;
  bool d = false, e = false, i_flag = false;
  // The matches are walked before parsed.error is examined, so an invalid option name is reported
  // in preference to a parse error elsewhere on the line. This needs matches to be present even
  // when parsing failed.
  for (const auto& o : parsed.matches->in_order()) {
    if (o.letter != U'o') {
      (o.letter == U'D' ? d : o.letter == U'E' ? e : i_flag) = true;
      continue;
    }
    auto opt = parse_completion_option(*o.value);
    if (!opt) return usage_error(ctx, *o.value + ": invalid option name", kCompoptUsage);
    // The second member is the wanted state: true for -o, false for +o.
    updates.emplace_back(*opt, !o.plus);
  }
  if (parsed.error) return usage_error(ctx, shell_error_text(*parsed.error), kCompoptUsage);
  const std::vector<std::string>& names_given = parsed.matches->operands();
  std::vector<std::string> names(names_given.begin(), names_given.end());
  // Disabling wins over enabling the same option.
  auto apply = [&](CompletionOptionFlags& flags) {
    // Two passes make the result independent of the order typed: "+o nosort -o nosort" first sets
    // the flag and then clears it, leaving it off. Options not mentioned keep their value.
    for (auto [opt, on] : updates) {
      if (on) flags.flag(opt) = true;
    }
    for (auto [opt, on] : updates) {
      if (!on) flags.flag(opt) = false;
    }
  };
  CompletionConfig& config = ctx.shell.completion_config;
  // -D, -E or -I (or their + forms) picks that setting alone, whatever names follow.
  if (d || e || i_flag) names.assign(1, std::string(d ? kDefaultSpecName : e ? kEmptyLineSpecName : kInitialWordSpecName));
  if (!names.empty()) {
    bool failed = false;
    for (const auto& n : names) {
      // Looking the name up first means get_or_add_mut is reached only for a setting that exists,
      // so compopt changes settings without creating any. A missing name gives status 1 but does
      // not hold up the others.
      if (!config.get(n)) {
        (void)builtin_message(ctx, n + ": no completion specification", 1);
        failed = true;
        continue;
      }
      apply(config.get_or_add_mut(n).options);
    }
    return ExecutionResult::with_status(failed ? 1 : 0);
  }
  // Without names, compopt changes the completion in progress, and there is
  // none outside a completion function.
  if (ctx.shell.completion_function_depth == 0 || !config.current_completion_options) {
    return builtin_message(ctx, "not currently executing completion function", 1);
  }
  // With no -o or +o on the line this changes nothing and still succeeds.
  apply(*config.current_completion_options);
  return ExecutionResult::success();
}

}  // namespace tolv::builtins

/*
 * Reads a command line in two independent ways. One runs the full parser and reports only the
 * shape: simple, piped, compound or not usable. The other splits the first command into words
 * without the parser, steps over assignments, wrappers such as `sudo` and their options, and names
 * the program and its subcommand in lower case. What it knows about options sits in constant
 * tables, one kind for wrappers and one for programs, so supporting another tool mostly means
 * adding a table and its lookup. Where the words leave the program in doubt, it gives no answer
 * rather than a guess.
 */
#include "vorn-shell/minimizer/command.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/ascii.hpp"
#include "base/case_map.hpp"
#include "base/utf8.hpp"
#include "tolv-parser/parser.hpp"

namespace vorn::shell::minimizer {

namespace utf8 = base::utf8;
namespace ast = tolv::parser;

// The default-made shape is the answer for blank text, a failed parse and a command without a
// usable first word. The checks run from the outside in, so `a | b && c` is Compound, not Piped:
// the chain is seen before the stages are counted.
CommandShape classify_command(std::string_view command) {
  CommandShape parse_error;
  if (utf8::trim_white_space(command).empty()) return parse_error;
  auto parsed = ast::parse_program(command);
  if (!parsed) return parse_error;
  const ast::Program& program = *parsed;
  // Items of all lists are gathered first, so that several commands are noticed however the parser
  // grouped them. The pointers lead into `parsed`, which must outlive them.
  std::vector<const ast::ListItem*> items;
  for (const auto& list : program.complete_commands) {
    if (!list) continue;
    for (const auto& item : list->items) items.push_back(&item);
  }
  if (items.empty()) return parse_error;
  if (items.size() > 1) return {CommandShape::Kind::Compound, {}};
  const ast::ListItem& item = *items[0];
  // One command still counts as Compound when it is sent to the background or continued by an
  // and-or operator.
  if (item.separator == ast::ListSeparator::Async || !item.and_or.rest.empty()) {
    return {CommandShape::Kind::Compound, {}};
  }
  const auto& commands = item.and_or.first.commands;
  if (commands.size() >= 2) return {CommandShape::Kind::Piped, {}};
  if (commands.empty() || !commands[0]) return parse_error;
  const auto* simple = commands[0]->as<ast::SimpleCommand>();
  // Commands of other kinds than a simple one, such as loops or groups, count as Compound even
  // when they stand alone.
  if (!simple) return {CommandShape::Kind::Compound, {}};
  if (simple->words.empty()) return parse_error;
  const std::string& word = simple->words[0].text;
  if (utf8::trim_white_space(word).empty()) return parse_error;
  return {CommandShape::Kind::Simple, word};
}

// Splits only the first command and expands nothing. `git -C "my dir" log | cat` gives `git`,
// `-C`, `my dir` and `log`: quotes go, the blank inside them stays, and the bar ends the work.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  size_t i = 0;
  auto end_word = [&] {
    // Empty words are not stored, so a run of blanks separates just once. The clear puts the
    // moved-from string back into a known state.
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  while (i < line.size()) {
    char c = line[i];
    // Blanks and operators lose their meaning until the same quote character returns. An unclosed
    // quote runs to the end of the line, and its text still becomes a word.
    if (quote) {
      if (c == quote) quote = 0;
      else word.push_back(c);
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      ++i;
      continue;
    }
    if (c == '\\') {
      ++i;
      if (i < line.size()) {
        // The escaped character is taken whole, since stepping one byte would split a multi-byte
        // one. A backslash at the very end adds nothing.
        size_t len = utf8::char_at(line.substr(i)).len;
        word.append(line.substr(i, len));
        i += len;
      }
      continue;
    }
    // Reached only outside quotes and escapes, so `"a;b"` stays one word.
    if (c == '&' || c == ';' || c == '|') break;
    auto d = utf8::decode_at(line, i);
    if (utf8::is_white_space(d.cp)) {
      end_word();
      i += d.len;
      continue;
    }
    word.append(line.substr(i, d.len));
    i += d.len;
  }
  end_word();
  return words;
}

namespace {

bool name_is_one_of(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool starts_with_one_of(std::string_view w, std::initializer_list<std::string_view> list) {
  for (std::string_view p : list) {
    if (w.starts_with(p)) return true;
  }
  return false;
}

// Options a program accepts before its subcommand: `values` take a value, attached or as the next
// word, and `flags` stand alone. The lists only refer to arrays that live as long as the object
// they initialize, so keep instances as static tables and do not assign new lists to them.
struct GlobalOptions {
  std::initializer_list<std::string_view> values;
  std::initializer_list<std::string_view> flags;
  // Words such as `+nightly` before the subcommand are skipped.
  bool plus_toolchain = false;
};

// Expects the name in lower case and without its path. Null means no table, and the caller then
// takes the first word without a dash.
const GlobalOptions* global_options(std::string_view program) {
  static const GlobalOptions git{{"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--exec-path", "--html-path"},
                                 {"--bare", "--no-pager", "--paginate", "--no-optional-locks", "--literal-pathspecs",
                                  "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs",
                                  "--no-replace-objects"}};
  static const GlobalOptions cargo{
      {"-C", "--manifest-path", "--target-dir", "--config", "-Z", "--color", "--jobs", "-j"},
      {"--locked", "--offline", "--frozen", "--workspace", "--all", "--verbose", "-v", "--quiet", "-q"},
      true};
  static const GlobalOptions docker{
      {"--config", "--context", "-c", "--host", "-H", "--log-level", "--tlscacert", "--tlscert", "--tlskey"},
      {"--debug", "-D", "--tls", "--tlsverify"}};
  static const GlobalOptions gh{{"--repo", "-R", "--hostname", "--jq", "--template"},
                                {"--paginate", "--slurp", "--verbose"}};
  static const GlobalOptions gt{{"--repo", "--cwd", "--config", "--debug-context"},
                                {"--no-interactive", "--interactive", "--version", "--help"}};
  static const GlobalOptions npm{{"--prefix", "-C", "--workspace", "-w", "--userconfig", "--cache", "--registry"},
                                 {"--global", "-g", "--workspaces", "--include-workspace-root", "--offline",
                                  "--prefer-offline"}};
  static const GlobalOptions pnpm{{"--dir", "-C", "--filter", "-F", "--workspace", "--config", "--store-dir"},
                                  {"--global", "-g", "--workspace-root", "-w", "--offline", "--recursive", "-r"}};
  static const GlobalOptions yarn{{"--cwd", "--cache-folder", "--global-folder", "--modules-folder", "--mutex"},
                                  {"--offline", "--silent", "--verbose"}};
  static const GlobalOptions bun{{"--cwd", "-C", "--config", "--registry", "--cache-dir"},
                                 {"--bun", "--silent", "--verbose", "--watch", "--hot", "--no-clear-screen"}};
  static const GlobalOptions pip{
      {"--python", "--cache-dir", "--proxy", "--timeout", "--trusted-host", "--cert", "--client-cert"},
      {"--isolated", "--require-virtualenv", "--no-cache-dir", "--disable-pip-version-check"}};
  static const GlobalOptions bundle{{"--gemfile", "--path", "--jobs", "--retry"}, {"--verbose", "--quiet", "--no-color"}};
  // Not the same as null: with this empty table the word after `--` is taken as it stands, even if
  // it begins with a dash.
  static const GlobalOptions none{{}, {}};
  if (program == "git" || program == "yadm") return &git;
  if (program == "cargo") return &cargo;
  if (program == "docker") return &docker;
  if (program == "gh") return &gh;
  if (program == "gt") return &gt;
  if (program == "npm") return &npm;
  if (program == "pnpm") return &pnpm;
  if (program == "yarn") return &yarn;
  if (program == "bun") return &bun;
  if (program == "pip" || program == "pip3") return &pip;
  if (program == "bundle") return &bundle;
  if (program == "jest" || program == "vitest") return &none;
  return nullptr;
}

std::string lowered_word(std::string_view s) { return vorn::base::to_lower_full(s); }

// Walks from `i` to the first word that is neither an option nor an option's value. For git, `-C
// dir --no-pager log` moves by two, then by one, and returns `log`.
std::optional<std::string> skip_global_options(const std::vector<std::string>& words, size_t i,
                                               const GlobalOptions& opts) {
  while (i < words.size()) {
    std::string_view w = words[i];
    if (w == "--") {
      if (i + 1 < words.size()) return lowered_word(words[i + 1]);
      return std::nullopt;
    }
    if (opts.plus_toolchain && w.starts_with("+")) {
      ++i;
      continue;
    }
    if (name_is_one_of(w, opts.flags)) {
      ++i;
      continue;
    }
    bool matched = false;
    for (std::string_view opt : opts.values) {
      if (w == opt) {
        // Steps over the option and its value. If the value is missing, `i` passes the end and the
        // loop finishes without a subcommand.
        i += 2;
        matched = true;
        break;
      }
      // A long option needs `=` right after its name, so that a longer option with the same
      // beginning does not match. A short one has its value attached directly, as in `-j8`.
      bool inline_value = opt.starts_with("--") ? (w.size() > opt.size() && w.starts_with(opt) && w[opt.size()] == '=')
                                                : (w.size() > opt.size() && w.starts_with(opt));
      if (inline_value) {
        i += 1;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // An option in neither list is taken to have no separate value, so only this word is skipped.
    if (w.starts_with("-")) {
      ++i;
      continue;
    }
    return lowered_word(w);
  }
  return std::nullopt;
}

// How to step over a wrapper's own options. `alone` and `alone_prefixes` cover one word,
// `with_value` covers two, and a word from `give_up` ends the whole search without an answer. The
// lists are tried in that order, before `dash_gives_up`, so an option must be listed to escape the
// latter.
struct WrapperRule {
  std::initializer_list<std::string_view> alone;
  std::initializer_list<std::string_view> alone_prefixes;
  std::initializer_list<std::string_view> with_value;
  std::initializer_list<std::string_view> give_up;
  bool dash_gives_up = false;   // any other "-" word gives up
  bool assignments = false;     // env: NAME=value words are options
};

const WrapperRule* wrapper_rule(std::string_view w) {
  // `-S` packs a whole command line into one word, which this search does not take apart.
  static const WrapperRule env{{"-", "-i", "--ignore-environment"}, {"--unset=", "--chdir="},
                               {"-u", "-C", "--unset", "--chdir"}, {"-S", "--split-string"}, false, true};
  static const WrapperRule sudo{{"-E", "-H", "-n", "-S", "-k", "-K", "-b"},
                                {"--user=", "--group=", "--host=", "--prompt=", "--close-from=", "--command-timeout="},
                                {"-u", "-g", "-h", "-p", "-C", "-T", "--user", "--host", "--group", "--prompt",
                                 "--close-from", "--command-timeout"},
                                {},
                                true};
  static const WrapperRule exec{{"-c", "-l"}, {}, {"-a"}, {}, true};
  static const WrapperRule time{{"-p", "-v", "--verbose", "--portability"}, {"--format=", "--output="},
                                {"-f", "-o", "--format", "--output"}, {}, true};
  // `-v` and `-V` ask about a command instead of running it, so there is no program to name.
  static const WrapperRule command{{"-p"}, {}, {}, {"-v", "-V"}, true};
  // No options are known here: apart from `--`, the next word ends the wrapper.
  static const WrapperRule plain{{}, {}, {}, {}, false};
  if (w == "env") return &env;
  if (w == "sudo") return &sudo;
  if (w == "exec") return &exec;
  if (w == "time") return &time;
  if (w == "command") return &command;
  if (w == "noglob" || w == "builtin") return &plain;
  return nullptr;
}

}  // namespace

// True for `FOO=1` and `_a1=`, false for `=x`, `1A=x` and `a-b=c`: a valid name must stand before
// the first `=`, while the value may be empty.
bool is_env_assignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  using base::is_alpha_or_underscore;
  if (!is_alpha_or_underscore(word[0])) return false;
  for (size_t i = 1; i < eq; ++i) {
    if (!is_alpha_or_underscore(word[i]) && !(word[i] >= '0' && word[i] <= '9')) return false;
  }
  return true;
}

// Each round of the outer loop drops assignments and one wrapper, so they may be nested. `FOO=1
// sudo -u root env A=2 /usr/bin/Git -C x Status` passes `sudo` with its user, then `env` with its
// assignment, and gives `git` and `status`.
std::optional<ProgramAndSubcommand> find_program_and_subcommand(const std::vector<std::string>& words) {
  size_t i = 0;
  for (;;) {
    while (i < words.size() && is_env_assignment(words[i])) ++i;
    if (i >= words.size()) return std::nullopt;
    const WrapperRule* rule = wrapper_rule(words[i]);
    if (!rule) break;
    size_t wrapper_at = i++;
    bool ended = false;
    while (i < words.size() && !ended) {
      std::string_view w = words[i];
      // Ends only this wrapper's options; the next round still accepts assignments and further
      // wrappers.
      if (w == "--") {
        ++i;
        break;
      }
      if (name_is_one_of(w, rule->alone) || starts_with_one_of(w, rule->alone_prefixes) ||
          (rule->assignments && is_env_assignment(w))) {
        ++i;
        continue;
      }
      if (name_is_one_of(w, rule->with_value)) {
        if (i + 1 >= words.size()) return std::nullopt;
        i += 2;
        continue;
      }
      if (name_is_one_of(w, rule->give_up)) return std::nullopt;
      // An unlisted option may take a value, so the word after it cannot be trusted to be the
      // program.
      if (rule->dash_gives_up && w.starts_with("-")) return std::nullopt;
      ended = true;  // this word is the program (or more assignments and wrappers)
    }
    if (i >= words.size()) {
      // A wrapper with nothing after it is itself the program: `env` alone
      // lists the environment.
      if (i == wrapper_at + 1) {
        i = wrapper_at;
        break;
      }
      // Options but no command, as in `env -i`: no program is named.
      return std::nullopt;
    }
  }
  std::string_view word = words[i];
  size_t slash = word.rfind('/');
  std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  // A word that ends in a slash leaves no name.
  if (name.empty()) return std::nullopt;
  ProgramAndSubcommand out{lowered_word(name), std::nullopt};
  // The name is already in lower case here, so `Git` finds the same table as `git`.
  if (const GlobalOptions* opts = global_options(out.program)) {
    out.subcommand = skip_global_options(words, i + 1, *opts);
  } else {
    for (size_t j = i + 1; j < words.size(); ++j) {
      if (!words[j].starts_with("-")) {
        out.subcommand = lowered_word(words[j]);
        break;
      }
    }
  }
  return out;
}

std::optional<ProgramAndSubcommand> identify_command(std::string_view command) {
  return find_program_and_subcommand(split_words(command));
}

}  // namespace vorn::shell::minimizer

// builtin, command, type and hash: how a command name resolves.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tolv-builtins/shell_control.hpp"
#include "tolv-core/command_search.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/quoting.hpp"
#include "tolv-core/sys/unix/users.hpp"
#include "tolv-parser/parser.hpp"
#include "tolv-parser/printer.hpp"

namespace tolv::builtins {

namespace {

// Resolves a command name to an alias, keyword, function, builtin or file, then describes it, runs
// it or remembers where it lives. find_command gathers findings in that order of precedence;
// command -v and -V use the first, while type prints whatever its flags let through. The builtin
// command skips this search and goes straight to the registration table, and command passes its
// operands on to dispatch_command. File lookups share shell.program_location_cache, which hash
// lists and edits, and it is synced with the path before being consulted or filled. Output is
// collected in one string and written out before an error message, so that the two appear in
// order.
enum class Kind : uint8_t { Alias, Keyword, Function, Builtin, File };

struct Finding {
  Kind kind;
  std::string text;  // alias value, or file path
  // Set when the path came from the cache, which makes describe write "is hashed (path)" instead
  // of "is path".
  bool hashed = false;
};

// The defaults ask for the single finding that wins, of whatever kind; command -v and -V rely on
// that.
struct LookupFlags {
  bool all = false;          // every finding, not just the first
  bool no_functions = false;
  bool path_only = false;    // files only (type -P)
};

bool is_executable_regular(const std::string& path) {
  struct stat st;
  // A directory must be ruled out separately, because X_OK on a directory means it can be searched
  // and would pass.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> split_path(const std::string& text) {
  std::vector<std::string> dirs;
  size_t start = 0;
  // The "<=" lets a trailing colon yield a last empty entry: "/bin:" has size 5, so after "/bin"
  // start is 5 and "" is pushed. Empty text likewise gives one empty entry.
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    dirs.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

std::vector<std::string> files_in_dirs(const Interpreter& shell, const std::vector<std::string>& dirs,
                                       const std::string& name, bool all) {
  std::vector<std::string> out;
  for (const auto& dir : dirs) {
    std::string candidate = join_path(dir.empty() ? "." : dir, name);
    // An empty entry means the current directory; the bare name is tested there and reported as
    // "./name".
    if (dir.empty()) candidate = name;
    // The test is made against the shell's own working directory, but the path returned keeps the
    // form of its entry, so a relative entry gives a relative result.
    if (!is_executable_regular(absolute_path(shell.working_dir, candidate))) continue;
    out.push_back(dir.empty() ? "./" + name : candidate);
    if (!all) break;
  }
  return out;
}

std::vector<Finding> find_command(Interpreter& shell, const std::string& name, const LookupFlags& flags) {
  std::vector<Finding> out;
  // Checked after each kind, this stops at the first finding; with all set it stays false and the
  // list grows in order of precedence.
  auto done = [&] { return !out.empty() && !flags.all; };
  if (!flags.path_only) {
    // An alias that would not be expanded is not what the name runs.
    if (auto a = shell.aliases.find(name); shell.options.expand_aliases && a != shell.aliases.end())
      out.push_back({Kind::Alias, a->second});
    if (done()) return out;
    if (parser::is_reserved_word(name, shell.options.sh_mode)) out.push_back({Kind::Keyword, {}});
    if (done()) return out;
    if (!flags.no_functions && shell.functions.count(name)) out.push_back({Kind::Function, {}});
    if (done()) return out;
    // A disabled builtin is passed over, so the search goes on to a file of the same name.
    if (auto b = shell.builtins.find(name); b != shell.builtins.end() && !b->second.disabled)
      out.push_back({Kind::Builtin, {}});
    if (done()) return out;
  }
  // A name with a slash is already a path: neither the cache nor the path directories are tried,
  // and it is reported as typed.
  if (name.find('/') != std::string::npos) {
    if (is_executable_regular(absolute_path(shell.working_dir, name))) out.push_back({Kind::File, name});
    return out;
  }
  // The cache holds one location for a name, so a search for all of them goes through the
  // directories instead.
  if (!flags.all) {
    sync_program_cache_with_path(shell);
    if (auto cached = shell.program_location_cache.use(name)) {
      out.push_back({Kind::File, *cached, true});
      return out;
    }
  }
  const auto dirs = split_path(path_text(shell));
  const size_t before = out.size();
  for (auto& p : files_in_dirs(shell, dirs, name, flags.all)) out.push_back({Kind::File, std::move(p)});
  // With no program of that name, a file that is one but for its mode is
  // what the name would run (and fail on); -a lists programs only.
  if (out.size() == before && !flags.all) {
    if (auto file = unexecutable_file_in_dirs(dirs, name, shell.working_dir)) out.push_back({Kind::File, std::move(*file)});
  }
  return out;
}

std::string function_text(const Interpreter& shell, const std::string& name) {
  auto it = shell.functions.find(name);
  if (it == shell.functions.end() || !it->second.definition) return {};
  std::string text = parser::print_function(*it->second.definition);
  // describe puts this text last, so it must end in a newline or the next name's output would join
  // its final line.
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

bool is_special(const Interpreter& shell, const std::string& name) {
  auto b = shell.builtins.find(name);
  // Special builtins are told apart only in posix mode; otherwise they are described like the
  // rest.
  return shell.options.posix && b != shell.builtins.end() && b->second.special;
}

// The sentence `type` and `command -V` write for one finding.
std::string describe(const Interpreter& shell, const std::string& name, const Finding& f) {
  // Each sentence carries its own newline, which lets callers simply append one to the next.
  switch (f.kind) {
    case Kind::Alias: return name + " is aliased to `" + f.text + "'\n";
    case Kind::Keyword: return name + " is a shell keyword\n";
    case Kind::Function: return name + " is a function\n" + function_text(shell, name);
    case Kind::Builtin:
      return name + (is_special(shell, name) ? " is a special shell builtin\n" : " is a shell builtin\n");
    case Kind::File: return f.hashed ? name + " is hashed (" + f.text + ")\n" : name + " is " + f.text + "\n";
  }
  return {};
}

// These are the bare words that type -t prints.
const char* kind_word(Kind k) {
  switch (k) {
    case Kind::Alias: return "alias";
    case Kind::Keyword: return "keyword";
    case Kind::Function: return "function";
    case Kind::Builtin: return "builtin";
    case Kind::File: return "file";
  }
  return "";
}

std::vector<std::string> standard_path_dirs() { return get_default_standard_path(); }

}  // namespace

Result<ExecutionResult> builtin_builtin(ExecutionContext& ctx, ArgumentList args) {
  if (args.size() < 2) return ExecutionResult::success();
  // The words are moved out, so args must not be read after this; the name is taken from rest,
  // whose first word is the builtin's own name.
  ArgumentList rest(std::make_move_iterator(args.begin() + 1), std::make_move_iterator(args.end()));
  std::string name = rest.front().to_text();
  if (name == "--") {
    rest.erase(rest.begin());
    if (rest.empty()) return ExecutionResult::success();
    name = rest.front().to_text();
  } else if (name == "--help") {
    // builtin parses no options of its own: "--help" names no builtin.
    return fail(Error::with_text(ErrorKind::BuiltinNotFound, name));
  } else if (name.size() > 1 && name[0] == '-') {
    // Only the first letter is reported: "-xyz" gives "-x: invalid option". A lone "-" does not
    // come here and is looked up as a name.
    write_builtin_message(ctx, name.substr(0, 2) + ": invalid option");
    OpenFile err = ctx.stderr_();
    (void)err.write_all("builtin: usage: builtin [shell-builtin [arg ...]]\n");
    return ExecutionResult{{}, ExitCode::invalid_usage()};
  }
  auto it = ctx.shell.builtins.find(name);
  if (it == ctx.shell.builtins.end() || it->second.disabled) {
    write_builtin_message(ctx, name + ": not a shell builtin");
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  // The registration is copied, so the call does not depend on the table entry while the builtin
  // runs.
  BuiltinRegistration reg = it->second;
  // The inner context carries the name of the builtin being run, so messages that use command_name
  // show it rather than "builtin".
  ExecutionContext inner{ctx.shell, ctx.params, name};
  return invoke_builtin(reg, inner, std::move(rest));
}

Result<ExecutionResult> command_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  // Options end at the first operand: `command ls -l` passes -l to ls.
  auto opts = scan_record_options<CommandCommand>(ctx, words, "command [-pVv] command [arg ...]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  if (opts->operands.empty()) return ExecutionResult::success();
  Interpreter& shell = ctx.shell;
  bool use_default_path = opts->has('p');

  if (opts->has('v') || opts->has('V')) {
    bool verbose = opts->has('V');
    std::string text;
    bool any_found = false;
    for (const auto& name : opts->operands) {
      std::vector<Finding> found;
      // With -p the usual lookup still runs first, because an alias, keyword, function or builtin
      // wins over a file. Only a file, or no finding, is replaced by a search of the standard
      // directories.
      if (use_default_path && name.find('/') == std::string::npos) {
        found = find_command(shell, name, LookupFlags{});
        if (found.empty() || found.front().kind == Kind::File) {
          found.clear();
          for (auto& p : files_in_dirs(shell, standard_path_dirs(), name, false)) found.push_back({Kind::File, p});
        }
      } else {
        found = find_command(shell, name, LookupFlags{});
      }
      if (found.empty()) {
        if (verbose) {
          // What came before the message is written before it.
          auto st = output_and_status(ctx, text, 0);
          if (!st.ok()) return st;
          text.clear();
          write_builtin_message(ctx, name + ": not found");
        }
        continue;
      }
      any_found = true;
      const Finding& f = found.front();
      if (verbose) {
        text += describe(shell, name, f);
        continue;
      }
      switch (f.kind) {
        // An alias is written as the command that would define it, with its value quoted, whereas
        // a function or builtin shows just its name.
        case Kind::Alias: text += "alias " + name + "=" + single_quote_text(f.text) + "\n"; break;
        case Kind::Keyword:
        case Kind::Function:
        case Kind::Builtin: text += name + "\n"; break;
        case Kind::File: text += f.text + "\n"; break;
      }
    }
    // One name found is enough for status 0, unlike type, where a single missing name gives 1.
    return output_and_status(ctx, text, any_found ? 0 : 1);
  }

  // Run the command with functions left out of the lookup.
  ArgumentList rest;
  for (auto& w : opts->operands) rest.emplace_back(w);
  if (use_default_path) {
    const std::string& name = opts->operands.front();
    auto b = shell.builtins.find(name);
    bool builtin = b != shell.builtins.end() && !b->second.disabled;
    // An enabled builtin wins over -p, and a name with a slash needs no search, so both go to
    // dispatch_command unchanged.
    if (!builtin && name.find('/') == std::string::npos) {
      auto found = files_in_dirs(shell, standard_path_dirs(), name, false);
      if (found.empty()) {
        write_builtin_message(ctx, name + ": command not found");
        // 127 is the shell's usual status for a command that was not found.
        return ExecutionResult::with_status(127);
      }
      // The program found is remembered for its name, as any lookup's is.
      sync_program_cache_with_path(shell);
      // The final 1 is the hit count, since the program is about to run; hash stores 0 for a name
      // it has only looked up.
      shell.program_location_cache.set(name, found.front(), 1);
      // The found path replaces the name, so that dispatch does not search the ordinary path for
      // it again.
      rest.front() = ArgumentWord(found.front());
    }
  }
  return dispatch_command(shell, ctx.params, std::move(rest), false);
}

Result<ExecutionResult> type_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<TypeCommand>(ctx, words, "type [-afptP] name [name ...]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  LookupFlags flags;
  flags.all = opts->has('a');
  flags.no_functions = opts->has('f');
  flags.path_only = opts->has('P');
  bool type_only = opts->has('t');
  // Both letters limit the output to paths, but only -P limits the search. With -p an alias still
  // comes first and hides the file; with -P the file is found regardless.
  bool path_only = opts->has('p') || opts->has('P');
  Interpreter& shell = ctx.shell;
  std::string text;
  bool failed = false;
  for (const auto& name : opts->operands) {
    auto found = find_command(shell, name, flags);
    bool any = false;
    for (const auto& f : found) {
      if (path_only) {
        if (f.kind != Kind::File) {
          // Something else wins over the file: -p shows nothing for it, yet the name was found.
          any = true;
          continue;
        }
        text += f.text + "\n";
        any = true;
        continue;
      }
      any = true;
      text += type_only ? std::string(kind_word(f.kind)) + "\n" : describe(shell, name, f);
    }
    // Under -t, -p and -P a missing name prints nothing and shows only in the status.
    if (!any) {
      failed = true;
      if (!type_only && !path_only) {
        auto st = output_and_status(ctx, text, 0);
        if (!st.ok()) return st;
        text.clear();
        write_builtin_message(ctx, name + ": not found");
      }
    }
  }
  return output_and_status(ctx, text, failed ? 1 : 0);
}

Result<ExecutionResult> hash_builtin(ExecutionContext& ctx, ArgumentList args) {
  auto words = argument_texts(args);
  if (auto h = answer_help_request(ctx, words)) return *h;
  auto opts = scan_record_options<HashCommand>(ctx, words, "hash [-lr] [-p pathname] [-dt] [name ...]");
  if (!opts) return ExecutionResult{{}, ExitCode::invalid_usage()};
  Interpreter& shell = ctx.shell;
  // The sync comes before any option is handled, so listing, removing and adding all work on a
  // cache that matches the current path.
  sync_program_cache_with_path(shell);
  auto& cache = shell.program_location_cache;
  bool failed = false;
  std::string text;
  // The reset comes before the names are handled, so "hash -r ls" empties the table and then looks
  // up ls afresh.
  if (opts->has('r')) cache.reset();
  const auto& names = opts->operands;

  if (names.empty()) {
    if (opts->has('r')) return ExecutionResult::success();
    // Both letters need a name; when both are given without one, the message is about -d.
    for (char letter : {'d', 't'}) {
      if (!opts->has(letter)) continue;
      write_builtin_message(ctx, std::string("-") + letter + ": option requires an argument");
      return ExecutionResult{{}, ExitCode::general_error()};
    }
    if (cache.empty()) return output_and_status(ctx, opts->has('l') ? "" : "hash: hash table empty\n", 0);
    if (opts->has('l')) {
      for (const auto& e : cache.listing()) text += "builtin hash -p " + e.path + " " + e.name + "\n";
    } else {
      text = "hits\tcommand\n";
      for (const auto& e : cache.listing()) {
        std::string hits = std::to_string(e.hits);
        // Counts are padded to four columns, so 7 becomes three spaces and "7"; longer counts are
        // left whole.
        if (hits.size() < 4) hits.insert(0, 4 - hits.size(), ' ');
        text += hits + "\t" + e.path + "\n";
      }
    }
    return output_and_status(ctx, text, 0);
  }

  if (opts->has('d')) {
    // Before anything was ever hashed there is nothing to complain about.
    if (!cache.ever_held()) return ExecutionResult::success();
    // A missing name does not stop the loop: the others are still removed, and the status is 1 at
    // the end.
    for (const auto& n : names) {
      if (!cache.remove(n)) {
        write_builtin_message(ctx, n + ": not found");
        failed = true;
      }
    }
    return ExecutionResult::with_status(failed ? 1 : 0);
  }
  if (opts->has('t')) {
    for (const auto& n : names) {
      auto p = cache.use(n);
      if (!p) {
        // Paths gathered so far are written before the message, which keeps the output in the
        // order of the names.
        auto st = output_and_status(ctx, text, 0);
        if (!st.ok()) return st;
        text.clear();
        write_builtin_message(ctx, n + ": not found");
        failed = true;
        continue;
      }
      if (opts->has('l')) {
        text += "builtin hash -p " + *p + " " + n + "\n";
      } else if (names.size() > 1) {
        // The name is shown only when several were asked for; a single one prints just its path.
        text += n + "\t" + *p + "\n";
      } else {
        text += *p + "\n";
      }
    }
    return output_and_status(ctx, text, failed ? 1 : 0);
  }
  // This is reached only without -d and -t, which therefore take precedence over -p. The one path
  // is stored for every name given.
  if (auto p = opts->value('p')) {
    for (const auto& n : names) cache.set(n, *p);
    return ExecutionResult::success();
  }
  for (const auto& n : names) {
    // Names with a slash, enabled builtins and functions are not run through a path search, so
    // they are skipped without an error.
    if (n.find('/') != std::string::npos) continue;
    if (auto b = shell.builtins.find(n); b != shell.builtins.end() && !b->second.disabled) continue;
    if (shell.functions.count(n)) continue;
    // The old entry is dropped before the search, so a program that has gone does not leave its
    // former location behind.
    cache.remove(n);
    auto found = find_executables_in_path(shell, n);
    if (!found) {
      write_builtin_message(ctx, n + ": not found");
      failed = true;
    } else if (cache.get(n)) {
      // After the removal above, an entry can be here only if the search stored it; it is
      // rewritten with a count of 0. If there is none, nothing is added and the name still counts
      // as found.
      cache.set(n, *found, 0);  // hashed, not yet used
    }
  }
  return ExecutionResult::with_status(failed ? 1 : 0);
}

}  // namespace tolv::builtins

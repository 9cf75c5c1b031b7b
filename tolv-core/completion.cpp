// Completion generation and its candidate sources.
#include "tolv-core/completion.hpp"

#include <dirent.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/path.hpp"
#include "base/utf8.hpp"
#include "tolv-core/command_search.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/expansion.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/patterns.hpp"
#include "tolv-core/quoting.hpp"
#include "tolv-core/scoped_state.hpp"
#include "tolv-core/signals.hpp"
#include "tolv-core/trace_texts.hpp"

namespace tolv {

namespace {

using vorn::base::utf8::decode_lossy;

// substr stops at the end of a shorter text, so "ls" does not begin with "lsof", and an empty word
// accepts every text.
bool begins_with(std::string_view text, std::string_view word) { return text.substr(0, word.size()) == word; }

// Sorts only its own matches before appending them, so what earlier sources put into `out` keeps
// its place.
template <class Names>
void append_matching_sorted(std::vector<std::string>& out, const Names& names, std::string_view word) {
  std::vector<std::string> found;
  for (const auto& n : names) {
    if (begins_with(n, word)) found.emplace_back(n);
  }
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
}

// Reserved words in the order the shell's own keyword listing uses.
constexpr std::string_view kKeywordOrder[] = {"if",    "then", "else",     "elif", "fi", "case", "esac", "for",
                                              "select", "while", "until",  "do",   "done", "in",  "function",
                                              "time",  "{",    "}",        "!",    "[[",  "]]",   "coproc"};

// Walks the fixed order above and uses the shell's set only to decide which words count in the
// current mode.
void append_keywords(std::vector<std::string>& out, const Interpreter& shell, std::string_view word) {
  const auto& words = reserved_words(shell.options.sh_mode);
  for (std::string_view k : kKeywordOrder) {
    if (words.count(k) && begins_with(k, word)) out.emplace_back(k);
  }
}

// `disabled` has three states: no value takes every builtin, true only the disabled ones, false
// only the enabled ones. The table itself is ordered by name length, with "cd" ahead of "alias",
// so the names are collected and sorted by their bytes instead.
void append_builtins(std::vector<std::string>& out, const Interpreter& shell, std::string_view word,
                     std::optional<bool> disabled) {
  std::vector<std::string> names;
  for (const auto& [name, reg] : shell.builtins) {
    if (disabled && reg.disabled != *disabled) continue;
    names.emplace_back(name);
  }
  append_matching_sorted(out, names, word);
}

void append_functions(std::vector<std::string>& out, const Interpreter& shell, std::string_view word) {
  std::vector<std::string> names;
  for (const auto& [name, f] : shell.functions) names.push_back(name);
  append_matching_sorted(out, names, word);
}

// Narrows what append_variables offers; a variable without a value is left out under each kind.
enum class VariableKind : uint8_t { Any, Array, Exported };

void append_variables(std::vector<std::string>& out, const Interpreter& shell, std::string_view word,
                      VariableKind kind) {
  std::vector<std::string> names;
  for (const auto& [name, var] : shell.env.visible_variables(ScopeFilter::AnyScope)) {
    // Declared but never given a value: not a variable yet.
    if (var->value.is_unset()) continue;
    // Both indexed and associative arrays count as arrays here.
    if (kind == VariableKind::Array && !var->value.is_indexed() && !var->value.is_assoc()) continue;
    if (kind == VariableKind::Exported && !var->exported) continue;
    names.push_back(name);
  }
  append_matching_sorted(out, names, word);
}

// Offers the first word of each job's command text, in the order of the job list; without a
// `state`, jobs in any state count.
void append_jobs(std::vector<std::string>& out, const Interpreter& shell, std::string_view word,
                 std::optional<JobState> state) {
  for (const Job& job : shell.jobs.jobs()) {
    if (state && job.state != *state) continue;
    std::string_view text = job.command_text;
    size_t start = text.find_first_not_of(" \t\n\f\r");
    std::string first;
    if (start != std::string_view::npos) {
      size_t end = text.find_first_of(" \t\n\f\r", start);
      // For "  sleep 100" the word starts at 2 and the next blank is at 7, which gives "sleep".
      // Without a following blank the count stays npos and the rest of the text is taken.
      first = std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
    }
    if (begins_with(first, word)) out.push_back(std::move(first));
  }
}

// Candidates come in listing order: EXIT, the signals by number, then the other trap names.
// Numbers for which signal_name has no text are passed over.
void append_signals(std::vector<std::string>& out, std::string_view word) {
  auto add = [&](std::string_view name) {
    if (begins_with(name, word)) out.emplace_back(name);
  };
  add("EXIT");
  for (int n = 1; n <= kLastSignal; ++n) {
    if (const char* name = signal_name(n)) add(name);
  }
  add("DEBUG");
  add("ERR");
  add("RETURN");
}

// The user, group and service databases are walked with the system's
// enumeration calls, whose cursor is process-wide: one walk at a time.
std::mutex& database_walk_mutex() {
  // One mutex serves all three databases, so a walk over groups also waits for a walk over users.
  // Being a local static, it is created on first use, safely even with several threads.
  static std::mutex m;
  return m;
}

void append_users(std::vector<std::string>& out, std::string_view word) {
  // Taken before the cursor is rewound and released only after the database is closed, so no other
  // walk made here can move the cursor in between.
  std::lock_guard lock(database_walk_mutex());
  ::setpwent();
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // The strings of `pw` lie in `buf` and are overwritten by the next call, so each name is decoded
  // into its own string first. A nonzero result ends the walk, whether the database is exhausted
  // or a record does not fit the buffer.
  while (::getpwent_r(&pw, buf.data(), buf.size(), &found) == 0 && found) {
    std::string name = decode_lossy(found->pw_name);
    if (begins_with(name, word)) out.push_back(std::move(name));
  }
  ::endpwent();
}

void append_groups(std::vector<std::string>& out, std::string_view word) {
  std::lock_guard lock(database_walk_mutex());
  ::setgrent();
  // A group record carries the names of its members, so its text can be much longer than that of a
  // user.
  std::vector<char> buf(65536);
  struct group gr;
  struct group* found = nullptr;
  while (::getgrent_r(&gr, buf.data(), buf.size(), &found) == 0 && found) {
    std::string name = decode_lossy(found->gr_name);
    if (begins_with(name, word)) out.push_back(std::move(name));
  }
  ::endgrent();
}

void append_services(std::vector<std::string>& out, std::string_view word) {
  std::lock_guard lock(database_walk_mutex());
  ::setservent(0);
  std::vector<char> buf(16384);
  struct servent se;
  struct servent* found = nullptr;
  // A service listed under two protocols has two entries, and its name is then offered for each.
  // Aliases of a service are not looked at.
  while (::getservent_r(&se, buf.data(), buf.size(), &found) == 0 && found) {
    std::string name = decode_lossy(found->s_name);
    if (begins_with(name, word)) out.push_back(std::move(name));
  }
  ::endservent();
}

void append_hostname(std::vector<std::string>& out, std::string_view word) {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return;
  // A name too long for the buffer may come back cut off without a terminator, so the last byte is
  // set before the text is read.
  buf[sizeof buf - 1] = '\0';
  std::string name = decode_lossy(buf);
  if (begins_with(name, word)) out.push_back(std::move(name));
}

// Works for tables whose rows have a `name`, and keeps the order of the table.
template <class Table>
void append_option_names(std::vector<std::string>& out, const Table& table, std::string_view word) {
  for (const auto& o : table) {
    if (begins_with(o.name, word)) out.emplace_back(o.name);
  }
}

// Adds one action's candidates at the end of `out`, so several actions give consecutive blocks in
// the order they are run. Nothing is removed here when two sources offer the same name.
Status run_action(CompletionAction action, Interpreter& shell, std::string_view word, std::vector<std::string>& out) {
  switch (action) {
    case CompletionAction::Alias: {
      for (const auto& [name, value] : shell.aliases) {
        if (begins_with(name, word)) out.push_back(name);
      }
      break;
    }
    case CompletionAction::ArrayVar: append_variables(out, shell, word, VariableKind::Array); break;
    case CompletionAction::Binding:
      for (std::string_view f : readline_function_names()) {
        if (begins_with(f, word)) out.emplace_back(f);
      }
      break;
    case CompletionAction::Builtin:
    // Help topics are the builtin names, so both actions share the list, disabled builtins
    // included.
    case CompletionAction::HelpTopic: append_builtins(out, shell, word, std::nullopt); break;
    case CompletionAction::Command: {
      // As command lookup sees names: aliases, reserved words, functions,
      // builtins, then programs along PATH.
      for (const auto& [name, value] : shell.aliases) {
        if (begins_with(name, word)) out.push_back(name);
      }
      // The blocks are added one after the other, so a name that is both a function and a program
      // on PATH is offered twice.
      append_keywords(out, shell, word);
      append_functions(out, shell, word);
      append_builtins(out, shell, word, std::nullopt);
      auto commands = complete_command_names(shell, word);
      out.insert(out.end(), commands.begin(), commands.end());
      break;
    }
    case CompletionAction::Directory:
    case CompletionAction::File: {
      // Both cases use the same search; the last argument restricts it to directories.
      auto names = complete_filenames(shell, word, action == CompletionAction::Directory);
      out.insert(out.end(), names.begin(), names.end());
      break;
    }
    case CompletionAction::Disabled: append_builtins(out, shell, word, true); break;
    case CompletionAction::Enabled: append_builtins(out, shell, word, false); break;
    case CompletionAction::Export: append_variables(out, shell, word, VariableKind::Exported); break;
    case CompletionAction::Function: append_functions(out, shell, word); break;
    case CompletionAction::Group: append_groups(out, word); break;
    case CompletionAction::HostName: append_hostname(out, word); break;
    case CompletionAction::Job: append_jobs(out, shell, word, std::nullopt); break;
    case CompletionAction::Keyword: append_keywords(out, shell, word); break;
    case CompletionAction::Running: append_jobs(out, shell, word, JobState::Running); break;
    case CompletionAction::Service: append_services(out, word); break;
    case CompletionAction::SetOpt: append_option_names(out, set_o_options(), word); break;
    case CompletionAction::ShOpt: append_option_names(out, shopt_options(), word); break;
    case CompletionAction::Signal: append_signals(out, word); break;
    case CompletionAction::Stopped: append_jobs(out, shell, word, JobState::Stopped); break;
    case CompletionAction::User: append_users(out, word); break;
    case CompletionAction::Variable: append_variables(out, shell, word, VariableKind::Any); break;
  }
  return {};
}

// Updates the variable in whatever scope holds it, or adds a global one.
Status assign(Interpreter& shell, std::string_view name, AssignedValue value, bool exported) {
  auto st = shell.env.update_or_add(name, value, UpdateAdjustment::Standard, ScopeFilter::AnyScope, ScopeType::Global);
  if (!st.ok()) return st;
  if (exported) {
    // Marked only after the assignment, when the variable is sure to be there. Passing false
    // leaves an existing export mark alone.
    if (auto* v = shell.env.get_mut(name)) v->exported = true;
  }
  return {};
}

// These become $1, $2 and $3 of a completion function or command: the command name (empty when
// unknown), the word being completed, and the word before it. The third is left off when there is
// no preceding word.
std::vector<std::string> completion_arguments(const CompletionContext& context) {
  std::vector<std::string> args{context.command_name.value_or(""), context.token_to_complete};
  if (context.preceding_token) args.push_back(*context.preceding_token);
  return args;
}

// Runs the completion function; nothing for a restart request.
Result<std::optional<std::vector<std::string>>> run_completion_function(const std::string& name, Interpreter& shell,
                                                                        ExecutionParameters& params,
                                                                        const CompletionContext& context) {
  // Names and `values` below are paired by position, so a new variable needs an entry in both at
  // the same place and a larger bound in the loop that assigns them.
  static constexpr std::string_view kVars[] = {"COMP_LINE", "COMP_POINT", "COMP_KEY",
                                               "COMP_TYPE", "COMP_WORDS", "COMP_CWORD"};
  // The same text serves COMP_KEY and COMP_TYPE; only a request through the builtin changes it.
  const std::string key = context.via_builtin ? "0" : "9";
  std::vector<ArrayElement> words;
  for (const auto& t : context.tokens) words.push_back(ArrayElement{std::nullopt, t});
  const AssignedValue values[] = {
      AssignedValue::make_scalar(context.input_line),
      AssignedValue::make_scalar(std::to_string(context.cursor_index)),
      AssignedValue::make_scalar(key),
      AssignedValue::make_scalar(key),
      AssignedValue::make_array(std::move(words)),
      AssignedValue::make_scalar(std::to_string(context.token_index)),
  };
  // The variables live only while the function runs, whatever happens.
  ScopeGuard unset_vars([&shell] {
    // The guard is set up before the first assignment, so a failure halfway through the loop also
    // removes the variables already set.
    for (std::string_view v : kVars) (void)shell.env.unset(v);
  });
  for (size_t i = 0; i < 6; ++i) {
    if (auto st = assign(shell, kVars[i], values[i], false); !st.ok()) return fail(st.error());
  }
  uint8_t status = 1;
  {
    // Raised only around the call: the inner block ends, and the guard lowers the count again,
    // before COMPREPLY is read.
    ++shell.completion_function_depth;
    ScopeGuard lower([&shell] {
      // The test keeps the count from dropping below zero should it have been reset during the
      // call.
      if (shell.completion_function_depth > 0) --shell.completion_function_depth;
    });
    auto r = invoke_function(shell, name, completion_arguments(context), params);
    // A function that cannot be called (one that does not exist included)
    // offers nothing, whatever COMPREPLY holds.
    if (!r.ok()) return std::optional<std::vector<std::string>>(std::vector<std::string>{});
    status = *r;
  }
  // Status 124 asks for completion to start over. The empty optional carries that request to
  // get_completions, and COMPREPLY is left as it is.
  if (status == 124) return std::optional<std::vector<std::string>>();
  // Removing the variable hands back its last value, so one step reads the reply and keeps it from
  // leaking into the next completion.
  auto removed = shell.env.unset("COMPREPLY");
  if (!removed.ok()) return fail(std::move(removed).error());
  std::vector<std::string> out;
  if (*removed) {
    const ShellValue& v = (*removed)->value;
    // A plain string is one candidate, even with blanks in it, and an indexed array gives one per
    // element. Other kinds of value offer nothing.
    if (v.is_string()) {
      out.push_back(*v.to_text_static());
    } else if (v.is_indexed()) {
      for (const auto& [i, text] : std::get<IndexedArray>(v.storage())) out.push_back(text);
    }
  }
  // A filled optional with an empty list means no candidates, which the caller must not confuse
  // with the empty optional of a restart.
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<std::vector<std::string>> run_completion_command(const std::string& command, const Interpreter& shell,
                                                        const ExecutionParameters& params,
                                                        const CompletionContext& context) {
  // The command runs in a copy of the shell, so the COMP_ variables need no cleanup, unlike those
  // of a completion function. Programs started by the command see them because they are exported.
  auto copy = shell.clone();
  const std::string key = context.via_builtin ? "0" : "9";
  const std::pair<std::string_view, std::string> vars[] = {{"COMP_LINE", context.input_line},
                                                           {"COMP_POINT", std::to_string(context.cursor_index)},
                                                           {"COMP_KEY", key},
                                                           {"COMP_TYPE", key}};
  for (const auto& [name, value] : vars) {
    if (auto st = assign(*copy, name, AssignedValue::make_scalar(value), true); !st.ok()) return fail(st.error());
  }
  // The command text goes in unquoted, so it may hold arguments or shell syntax of its own; the
  // completion arguments follow it.
  std::string line = command;
  for (const auto& a : completion_arguments(context)) {
    line += ' ';
    // The line is parsed again as shell code. Quoting keeps a word such as "a b" one argument and
    // stops a "$" typed by the user from being expanded.
    line += quote_for_reuse(a, QuoteOptions{false, QuoteStyle::SingleQuote});
  }
  auto output = run_in_subshell_with_output(*copy, params, line);
  if (!output.ok()) return fail(std::move(output).error());
  // valid_up_to gives the length of the valid start of the text. One bad byte anywhere refuses the
  // whole output rather than offering the lines before it.
  if (vorn::base::utf8::valid_up_to(output->bytes) != output->bytes.size()) {
    return fail(Error::io(std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  std::vector<std::string> lines;
  std::string_view text = output->bytes;
  // Each line is one candidate, and a last line without a newline counts too. A carriage return is
  // dropped only in front of a newline: "a\r\nb\r" gives "a" and "b" with its carriage return
  // still attached.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Empty lines offer nothing.
    if (!l.empty()) lines.emplace_back(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The one place where completion patterns get their settings, used for file names, glob patterns
// and filters alike. The extglob and nocaseglob options apply to all three, and in a locale
// without multibyte characters the pattern matches byte by byte.
Pattern completion_pattern(std::string text, const Interpreter& shell) {
  Pattern p = Pattern::from_text(std::move(text));
  p.enable_extended_globbing = shell.options.extglob;
  p.multiline = true;
  p.case_insensitive = shell.options.nocaseglob;
  p.bytes = !text_is_multibyte(shell);
  return p;
}

// Drops unescaped quotes and the backslash of every escape.
std::string remove_quoting(std::string_view word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == '\\') {
      if (i + 1 < word.size()) out += word[++i];
    } else if (c != '"' && c != '\'') {
      out += c;
    }
  }
  return out;
}

bool is_directory_at(const Interpreter& shell, const std::string& path) {
  struct stat st{};
  // stat follows links, so a link to a directory counts as one. The path is joined to the shell's
  // directory because the process may be in another.
  return ::stat(vorn::base::join_path(shell.working_dir, path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const std::vector<std::string_view>& readline_function_names() {
  // Built once from literals, so the views stay valid for the life of the process. The order is
  // not strictly alphabetical (tolv-accept-hint stands before call-last-kbd-macro), so a binary
  // search over it would miss names.
  static const std::vector<std::string_view> names = {
      "abort", "accept-line", "alias-expand-line", "arrow-key-prefix", "backward-byte", "backward-char",
      "backward-delete-char", "backward-kill-line", "backward-kill-word", "backward-word", "bash-vi-complete",
      "beginning-of-history", "beginning-of-line", "bracketed-paste-begin", "tolv-accept-hint",
      "tolv-accept-hint-word", "call-last-kbd-macro", "capitalize-word", "character-search",
      "character-search-backward", "clear-display", "clear-screen", "complete", "complete-command",
      "complete-filename", "complete-hostname", "complete-into-braces", "complete-username", "complete-variable",
      "copy-backward-word", "copy-forward-word", "copy-region-as-kill", "dabbrev-expand", "delete-char",
      "delete-char-or-list", "delete-horizontal-space", "digit-argument", "display-shell-version",
      "do-lowercase-version", "downcase-word", "dump-functions", "dump-macros", "dump-variables",
      "dynamic-complete-history", "edit-and-execute-command", "emacs-editing-mode", "end-kbd-macro",
      "end-of-history", "end-of-line", "exchange-point-and-mark", "execute-named-command", "export-completions",
      "fetch-history", "forward-backward-delete-char", "forward-byte", "forward-char", "forward-search-history",
      "forward-word", "glob-complete-word", "glob-expand-word", "glob-list-expansions",
      "history-and-alias-expand-line", "history-expand-line", "history-search-backward", "history-search-forward",
      "history-substring-search-backward", "history-substring-search-forward", "insert-comment",
      "insert-completions", "insert-last-argument", "kill-line", "kill-region", "kill-whole-line", "kill-word",
      "magic-space", "menu-complete", "menu-complete-backward", "next-history", "next-screen-line",
      "non-incremental-forward-search-history", "non-incremental-forward-search-history-again",
      "non-incremental-reverse-search-history", "non-incremental-reverse-search-history-again",
      "old-menu-complete", "operate-and-get-next", "overwrite-mode", "possible-command-completions",
      "possible-completions", "possible-filename-completions", "possible-hostname-completions",
      "possible-username-completions", "possible-variable-completions", "previous-history",
      "previous-screen-line", "print-last-kbd-macro", "quoted-insert", "re-read-init-file", "redraw-current-line",
      "reverse-search-history", "revert-line", "self-insert", "set-mark", "shell-backward-kill-word",
      "shell-backward-word", "shell-expand-line", "shell-forward-word", "shell-kill-word", "shell-transpose-words",
      "skip-csi-sequence", "spell-correct-word", "start-kbd-macro", "tab-insert", "tilde-expand", "transpose-chars",
      "transpose-words", "tty-status", "undo", "universal-argument", "unix-filename-rubout", "unix-line-discard",
      "unix-word-rubout", "upcase-word", "vi-append-eol", "vi-append-mode", "vi-arg-digit", "vi-bWord",
      "vi-back-to-indent", "vi-backward-bigword", "vi-backward-word", "vi-bword", "vi-change-case",
      "vi-change-char", "vi-change-to", "vi-char-search", "vi-column", "vi-complete", "vi-delete", "vi-delete-to",
      "vi-eWord", "vi-edit-and-execute-command", "vi-editing-mode", "vi-end-bigword", "vi-end-word",
      "vi-eof-maybe", "vi-eword", "vi-fWord", "vi-fetch-history", "vi-first-print", "vi-forward-bigword",
      "vi-forward-word", "vi-fword", "vi-goto-mark", "vi-insert-beg", "vi-insertion-mode", "vi-match",
      "vi-movement-mode", "vi-next-word", "vi-overstrike", "vi-overstrike-delete", "vi-prev-word", "vi-put",
      "vi-redo", "vi-replace", "vi-rubout", "vi-search", "vi-search-again", "vi-set-mark", "vi-subst",
      "vi-tilde-expand", "vi-undo", "vi-unix-word-rubout", "vi-yank-arg", "vi-yank-pop", "vi-yank-to", "yank",
      "yank-last-arg", "yank-nth-arg", "yank-pop"};
  return names;
}

// Puts the word being completed in place of each unescaped "&" of a filter. With the word "ab",
// the pattern &*.\& becomes ab*.\& because the second "&" is escaped; its backslash stays for the
// pattern matcher.
std::string substitute_ampersand(std::string_view pattern, std::string_view word) {
  std::vector<size_t> offsets;
  bool escaped = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '&' && !escaped) offsets.push_back(i);
    // A backslash that is itself escaped does not escape what follows, so in \\& the "&" is still
    // replaced.
    escaped = !escaped && c == '\\';
  }
  if (offsets.empty()) return std::string(pattern);
  std::string out(pattern);
  // Replacing from the back keeps the earlier offsets right when the word is not one character
  // long: "&-&" with "ab" goes through "&-ab" to "ab-ab". An "&" inside the word is not replaced
  // again, since the offsets were taken beforehand.
  for (auto it = offsets.rbegin(); it != offsets.rend(); ++it) out.replace(*it, 1, word);
  return out;
}

// Reads the PATH directories in order and offers the executables whose names start with the word.
// The location cache is neither asked nor filled.
std::vector<std::string> complete_command_names(const Interpreter& shell, std::string_view word) {
  ExecutableSearch search = ExecutableSearch::create(shell, word, shell.options.nocaseglob);
  // The prefix was already lowered by ExecutableSearch::create, so only the file name needs
  // folding. With nocaseglob, the word "GC" becomes "gc" and finds a file "Gcc", which is offered
  // under its real spelling.
  auto fold = [&](std::string name) {
    if (search.case_insensitive) {
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return name;
  };
  std::vector<std::string> out;
  while (!search.dirs_to_visit.empty()) {
    std::string dir = std::move(search.dirs_to_visit.front());
    search.dirs_to_visit.pop_front();
    // An empty entry, which candidate_paths_in_dirs reads as the current directory, offers no
    // names here.
    if (dir.empty()) continue;
    std::string abs_dir = vorn::base::join_path(shell.working_dir, dir);
    DIR* d = ::opendir(abs_dir.c_str());
    if (!d) continue;
    // Belongs to one pass of the outer loop, so each directory is closed before the next is
    // opened.
    ScopeGuard close_dir([d] { ::closedir(d); });
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const bool valid = vorn::base::utf8::valid_up_to(name) == name.size();
      // Testing the name first saves the system calls below for most files. A name that is not
      // valid UTF-8 skips this test and is offered in decoded form whatever the word is.
      if (valid && !begins_with(fold(std::string(name)), search.prefix)) continue;
      std::string path = abs_dir + "/" + std::string(name);
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      // lstat shows a link as a link, and it passes here; the access check after it follows the
      // link, so one whose target is missing is dropped.
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
      if (!is_executable_file(path)) continue;
      out.push_back(decode_lossy(name));
    }
  }
  // In directory order and with repeats: a program present in two PATH directories appears twice.
  return out;
}

// Turns the word into a glob and lists what matches. For "~/do" with the home directory /home/u,
// the word expands to /home/u/do, the glob /home/u/do* may find /home/u/docs, and the answer is
// "~/docs".
std::vector<std::string> complete_filenames(const Interpreter& shell, std::string_view word, bool directories_only) {
  // Expansion runs on a copy, so nothing it does reaches the shell; hidden
  // names are offered whatever dotglob says.
  auto copy = shell.clone();
  copy->options.dotglob = true;
  // Keeps "." and ".." out of the matches that dotglob would otherwise let in; they are put back
  // below for the words that ask for them.
  copy->options.globskipdots = true;
  ExecutionParameters params = copy->default_execution_parameters();
  const WordExpansionOptions opts{true, false, false, false};
  const std::string unquoted = remove_quoting(word);
  std::string expanded;
  if (auto e = WordExpander::expand_to_str(*copy, params, opts, unquoted); e.ok()) {
    expanded = std::move(*e);
  } else {
    // A half-typed word may not expand at all; it is then matched as it was typed, quoting
    // included.
    expanded = std::string(word);
  }
  // A tilde prefix stays in the candidates as it was typed.
  std::string tilde_prefix, tilde_expansion;
  if (!unquoted.empty() && unquoted[0] == '~') {
    // Everything up to the first slash, or the whole word when it has none: "~/src/ma" gives "~".
    tilde_prefix = unquoted.substr(0, unquoted.find('/'));
    // A prefix that expands to itself, as for an unknown user, leaves tilde_expansion empty, and
    // the rewriting at the end is skipped.
    if (auto e = WordExpander::expand_to_str(*copy, params, opts, tilde_prefix); e.ok() && *e != tilde_prefix) {
      tilde_expansion = std::move(*e);
    }
  }
  // The word's own glob characters match only themselves.
  std::string glob;
  // An expanded word a*b becomes the glob a\*b*, which finds only names that really contain the
  // star. The extglob characters are special only while that option is on, so they are escaped
  // only then.
  for (char c : expanded) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' ||
        (copy->options.extglob && (c == '(' || c == ')' || c == '|' || c == '!' || c == '+' || c == '@'))) {
      glob += '\\';
    }
    glob += c;
  }
  // The one active wildcard; it also matches nothing, so a name typed in full is still found.
  glob += '*';
  std::vector<std::string> out;
  // A failed match is not an error for the caller; it just leaves the list without file names.
  if (auto found = expand_pathname_pattern(*copy, completion_pattern(glob, *copy)); found.ok()) {
    for (auto& p : *found) {
      if (directories_only && !is_directory_at(shell, p)) continue;
      out.push_back(std::move(p));
    }
  }
  // The glob never yields these two names, so they are added by hand when the word is exactly one
  // of them. Both are directories and thus fit a directories-only request as well.
  if (expanded == ".") {
    out.emplace_back(".");
    out.emplace_back("..");
  } else if (expanded == "..") {
    out.emplace_back("..");
  }
  // unique drops only neighbouring repeats, so the list has to be sorted first.
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (!tilde_expansion.empty()) {
    for (auto& p : out) {
      // Done last, since the matches and the directory test need the real paths.
      if (begins_with(p, tilde_expansion)) p = tilde_prefix + p.substr(tilde_expansion.size());
    }
  }
  return out;
}

// Tells only whether the whole candidate matches; the caller decides if a match keeps or drops it.
// The filter "&*" with the word "ma" becomes "ma*" and matches "make".
Result<bool> filter_pattern_matches(std::string_view filter, std::string_view candidate, std::string_view word,
                                    const Interpreter& shell) {
  return completion_pattern(substitute_ampersand(filter, word), shell).exactly_matches(candidate);
}

Result<CompletionAnswer> get_completions(const CompletionSpec& spec, Interpreter& shell,
                                         const CompletionContext& context) {
  // For callers without parameters of their own; these defaults live until the completion function
  // or command has finished.
  ExecutionParameters params = shell.default_execution_parameters();
  return get_completions(spec, shell, context, params);
}

// Gathers candidates from the actions, glob, word list, function and command in that order, then
// filters them, adds prefix and suffix, adds directory or file names, and sorts. Actions and the
// word list offer only what starts with the word; results of the glob, the function and the
// command are taken as they come. An error from any of these sources ends the request without a
// partial answer.
Result<CompletionAnswer> get_completions(const CompletionSpec& spec, Interpreter& shell,
                                         const CompletionContext& context, ExecutionParameters& params) {
  const std::string& word = context.token_to_complete;
  // Stored before any source runs and read back after the filter, so a change made to the options
  // while a completion function runs takes effect on this answer.
  shell.completion_config.current_completion_options = spec.options;
  std::vector<std::string> list;
  for (CompletionAction a : spec.actions) {
    if (auto st = run_action(a, shell, word, list); !st.ok()) return fail(st.error());
  }
  if (spec.glob_pattern) {
    Pattern p = completion_pattern(*spec.glob_pattern, shell);
    auto found = expand_pathname_pattern(shell, p);
    if (!found.ok()) return fail(std::move(found).error());
    // Without glob syntax the pattern names one path, offered when it exists.
    const bool literal = !p.has_glob_syntax();
    for (auto& f : *found) {
      if (literal && ::access(vorn::base::join_path(shell.working_dir, f).c_str(), F_OK) != 0) continue;
      list.push_back(std::move(f));
    }
  }
  if (spec.word_list) {
    // The list splits at IFS characters wherever they are unquoted, the
    // text written in the list itself included.
    WordExpander ex(shell, params);
    // The list is made of words, not file names, so an entry such as *.c stays as written.
    ex.disable_pathname_expansion = true;
    // Braces come first: {a,b}c is expanded and split as two separate texts, "ac" and "bc".
    for (const auto& alternative : expand_braces(ex, *spec.word_list)) {
      auto e = ex.basic_expand(alternative);
      if (!e.ok()) return fail(std::move(e).error());
      for (auto& f : e->fields) {
        for (auto& p : f.pieces) p.script_text = false;
      }
      for (auto& f : split_fields_by_ifs(ex, std::move(e->fields))) {
        std::string text = f.text();
        // With the list "start stop status" and the word "sta", "start" and "status" remain.
        if (begins_with(text, word)) list.push_back(std::move(text));
      }
    }
  }
  if (spec.function_name) {
    auto r = run_completion_function(*spec.function_name, shell, params, context);
    if (!r.ok()) return fail(std::move(r).error());
    // A restart throws away whatever the earlier sources gathered; the caller gets only the flag.
    if (!*r) {
      CompletionAnswer restart;
      restart.restart = true;
      return restart;
    }
    list.insert(list.end(), (*r)->begin(), (*r)->end());
  }
  if (spec.command) {
    auto lines = run_completion_command(*spec.command, shell, params, context);
    if (!lines.ok()) return fail(std::move(lines).error());
    list.insert(list.end(), lines->begin(), lines->end());
  }
  // Sees the candidates of every source above, but not the directory and file names added later.
  // An empty filter is ignored, as it would match nothing but an empty candidate.
  if (spec.filter_pattern && !spec.filter_pattern->empty()) {
    std::vector<std::string> kept;
    for (auto& c : list) {
      auto m = filter_pattern_matches(*spec.filter_pattern, c, word, shell);
      if (!m.ok()) return fail(std::move(m).error());
      // Keeps matches when the filter selects and non-matches when it excludes.
      if (*m != spec.filter_pattern_excludes) kept.push_back(std::move(c));
    }
    list = std::move(kept);
  }
  if (spec.prefix || spec.suffix) {
    // After the filter, so patterns are written for the bare names: with the prefix "--" and the
    // suffix "=", "color" is filtered as "color" and offered as "--color=".
    for (auto& c : list) c = spec.prefix.value_or("") + c + spec.suffix.value_or("");
  }
  const CompletionOptionFlags effective = shell.completion_config.current_completion_options.value_or(spec.options);
  CompletionAnswer answer;
  answer.processing.treat_as_filenames = effective.filenames;
  answer.processing.no_autoquote = effective.noquote;
  answer.processing.no_trailing_space = effective.nospace;
  if (effective.plusdirs || effective.dirnames) {
    // Added after the filter, prefix and suffix, so these directory names reach the user
    // unchanged.
    auto dirs = complete_filenames(shell, word, true);
    list.insert(list.end(), dirs.begin(), dirs.end());
  }
  // The fallback to file names, used only when nothing at all was found, the directories just
  // added included.
  if (list.empty() && effective.default_) {
    auto files = complete_filenames(shell, word, effective.dirnames);
    list.insert(list.end(), files.begin(), files.end());
    if (shell.options.mark_directories) answer.processing.treat_as_filenames = true;
  }
  // Comes last so that the added directory and file names are sorted in with the rest; with nosort
  // the blocks stay in the order they were gathered. Equal candidates from different sources are
  // all kept.
  if (!spec.options.nosort) std::stable_sort(list.begin(), list.end());
  answer.candidates = std::move(list);
  return answer;
}

}  // namespace tolv

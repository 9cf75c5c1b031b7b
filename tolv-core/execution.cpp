// Programs, lists, and-or lists, pipelines and background jobs; the parse
// cache; running texts and files.
#include "tolv-core/execution.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/child.hpp"
#include "base/fd_reserve.hpp"
#include "base/lru.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/environment_import.hpp"
#include "tolv-core/external.hpp"
#include "tolv-core/history.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/processes.hpp"
#include "tolv-core/redirections.hpp"
#include "tolv-core/scoped_state.hpp"
#include "tolv-core/signals.hpp"
#include "tolv-parser/parser.hpp"
#include "tolv-parser/printer.hpp"

namespace tolv {

using parser::ParseError;
using parser::ParseSettings;
using parser::Program;
using ParseOutcome = vorn::base::Result<Program, ParseError>;

// --- caches of parsed texts -----------------------------------------------------

namespace {

// Larger texts (a big sourced file, an eval of a long value) are neither
// kept nor read whole ahead of running: each would hold its copy and every
// command's tree for as long as it stays in the cache.
constexpr size_t kMaxCachedTextBytes = size_t{256} << 10;
// What is made of a text takes up to a few hundred times its room (a
// command tree for each word of "a;a;a;..."): the cache holds at most this
// much text in all, and starts over when the next text would pass it.
constexpr size_t kMaxCachedTotalBytes = size_t{2} << 20;

// The 64 most recently used texts with what was made of them, shared by
// every interpreter of the process.
template <class V>
class TextCache {
 public:
  std::optional<V> get(std::string_view text, const ParseSettings& settings) {
    std::lock_guard lock(mu_);
    V* v = lru_.get(vorn::base::TextKeyRef{text, settings.bits()});
    return v ? std::optional<V>(*v) : std::nullopt;
  }
  void put(std::string_view text, const ParseSettings& settings, V value) {
    if (text.size() > kMaxCachedTextBytes) return;
    std::lock_guard lock(mu_);
    if (bytes_ + text.size() > kMaxCachedTotalBytes) {
      lru_.clear();
      bytes_ = 0;
    }
    // Counted as put: texts the cache drops for newer ones only make it start over sooner.
    bytes_ += text.size();
    lru_.put(vorn::base::TextKey{std::string(text), settings.bits()}, std::move(value));
  }

 private:
  std::mutex mu_;
  size_t bytes_ = 0;
  vorn::base::LruCache<vorn::base::TextKey, V> lru_{64};
};

template <class V>
TextCache<V>& text_cache() {
  static auto* cache = new TextCache<V>();  // never destroyed: threads may outlive static teardown
  return *cache;
}

}  // namespace

ParseOutcome parse_program_cached(std::string_view text, const ParseSettings& settings) {
  auto& cache = text_cache<Program>();
  if (auto hit = cache.get(text, settings)) return std::move(*hit);
  ParseOutcome parsed = parser::parse_program(text, settings);
  if (parsed.ok()) cache.put(text, settings, *parsed);
  return parsed;
}

ParseSettings parse_settings_for(const Interpreter& shell, bool charset) {
  ParseSettings s;
  s.extglob = shell.options.extglob;
  s.posix = shell.options.posix;
  s.sh_emulation = shell.options.sh_mode;
  s.expand_tilde = true;
  s.substitution_body = shell.reading_substitution_body;
  if (charset)
    s.charset = text_is_multibyte(shell) ? ParseSettings::Charset::Utf8 : ParseSettings::Charset::SingleByte;
  return s;
}

bool text_needs_charset(std::string_view text) {
  return text.find("$'") != std::string_view::npos &&
         (text.find("\\u") != std::string_view::npos || text.find("\\U") != std::string_view::npos);
}

// --- reporting ---------------------------------------------------------------

void report_error(Interpreter& shell, const ExecutionParameters& params, const Error& e) {
  if (e.reported()) return;
  OpenFile err = params.stderr_(shell.open_files);
  (void)err.write_all("error: " + e.message() + "\n");
}

Error reported_here(Interpreter& shell, const ExecutionParameters& params, Error e) {
  if ((e.fatal() || e.abandons_command()) && e.kind() != ErrorKind::Interrupted) {
    report_error(shell, params, e);
    e.set_reported();
  }
  return e;
}

// An unset variable, a checked or bad substitution, or a failed assignment
// ends a command string with 127 (in POSIX mode a failed assignment
// statement is one of them too); under errexit the status is 1.
bool ends_command_string_with_127(const Interpreter& shell, const Error& e) {
  return e.fatal() && shell.command_string_top_level && !shell.options.errexit && !e.ends_command_string_with_1() &&
         (e.kind() == ErrorKind::ExpandingUnsetVariable || e.kind() == ErrorKind::CheckedExpansionError ||
          e.kind() == ErrorKind::BadSubstitution || e.kind() == ErrorKind::ReadonlyVariable ||
          e.kind() == ErrorKind::AssigningListToArrayMember);
}

// In POSIX mode a bad substitution, or an arithmetic error met while
// expanding a word, ends the shell as an unset variable does (a command
// string with 127, except for a failed subscript or integer assignment,
// which end it with status 1 as in any mode).
static bool ends_posix_shell(const Interpreter& shell, const Error& e) {
  return shell.options.posix &&
         (e.kind() == ErrorKind::BadSubstitution || e.kind() == ErrorKind::WordParseError ||
          (e.kind() == ErrorKind::EvalError && e.abandons_command()));
}

ExecutionResult result_for_error(Interpreter& shell, const ExecutionParameters& params, const Error& e) {
  report_error(shell, params, e);
  ExecutionResult r;
  r.exit_code = exit_status_for_error(e);
  if (shell.options.interactive) return r;
  if (e.fatal() || ends_posix_shell(shell, e)) {
    r.next_control_flow.tag = ControlFlowTag::ExitShell;
    shell.ended_by_fatal_error = true;
    if (ends_command_string_with_127(shell, e) || (ends_posix_shell(shell, e) && shell.command_string_top_level &&
                                                   !shell.options.errexit && !e.abandons_top_command()))
      r.exit_code = ExitCode::from_status(127);
  } else if ((e.abandons_top_command() && shell.command_string_top_level) ||
             (e.abandons_command() && shell.subshell_environment) ||
             (e.abandons_command() && e.ends_under_errexit() && shell.options.errexit && !params.errexit_suppressed)) {
    // Nothing is left to go on with: a command string, or a subshell,
    // ends here with status 1.
    r.next_control_flow.tag = ControlFlowTag::ExitShell;
    r.exit_code = ExitCode::general_error();
    if (e.abandons_with_status_2() && shell.subshell_environment && !shell.substitution_shell &&
        !shell.command_string_top_level)
      r.exit_code = ExitCode::invalid_usage();
  }
  return r;
}

namespace {

bool unwinds_past_nested_text(const Interpreter& shell, const Error& e) {
  if (e.fatal() || shell.options.interactive) return false;
  return e.abandons_top_command() || (e.abandons_command() && shell.subshell_environment);
}

}  // namespace

void store_status(Interpreter& shell, const ExecutionResult& r) { shell.set_last_exit_status(r.exit_code.status()); }

bool act_on_failure(Interpreter& shell, ExecutionParameters& params, ExecutionResult& result) {
  if (result.exit_code.status() == 0 || params.errexit_suppressed ||
      result.next_control_flow.tag != ControlFlowTag::Normal)
    return false;
  if (shell.traps.count(kTrapErr) && !shell.err_trap_set_by_call) {
    ExecutionResult tr = run_trap_handler(shell, params, kTrapErr);
    // `return` in the handler returns from the function the command failed in.
    if (tr.next_control_flow.tag == ControlFlowTag::ExitShell ||
        tr.next_control_flow.tag == ControlFlowTag::ReturnFromFunctionOrScript) {
      result = tr;
      return true;
    }
  }
  if (shell.options.errexit) {
    result.next_control_flow.tag = ControlFlowTag::ExitShell;
    // (Leaving a function, the function's locals are gone by the time the trap runs.)
    if (shell.function_count == 0 && exit_trap_runs_in_place(shell)) {
      ExecutionParameters& where = exit_trap_params(shell, params);
      result.exit_code = ExitCode::from_status(run_exit_trap(shell, where, result.exit_code.status()));
    }
  }
  return false;
}

// --- running texts -------------------------------------------------------------

ExecutionResult run_parsed_program(Interpreter& shell, const ParseOutcome& parsed, std::string_view source_name,
                                   ExecutionParameters& params) {
  if (!parsed.ok()) {
    const ParseError& pe = parsed.error();
    Error e = Error::with_text(ErrorKind::ParseError, std::string(source_name), pe.to_string());
    ExecutionResult r = result_for_error(shell, params, e);
    store_status(shell, r);
    return r;
  }
  auto r = execute_program(*parsed, shell, params);
  if (r.ok()) return *r;
  ExecutionResult out = result_for_error(shell, params, r.error());
  store_status(shell, out);
  return out;
}

namespace {

bool aliases_in_effect(const Interpreter& shell) { return shell.options.expand_aliases && !shell.aliases.empty(); }

// A text read to its end with no aliases in effect: its complete commands
// and the syntax error that stopped the reading, if any.
struct ReadText {
  std::vector<parser::ProgramReader::Item> commands;
  std::optional<ParseError> error;
};

// Texts are read whole once and kept (eval in a loop, trap handlers);
// running them still goes one command at a time.
std::shared_ptr<const ReadText> read_text_cached(std::string_view text, const ParseSettings& settings) {
  auto& cache = text_cache<std::shared_ptr<const ReadText>>();
  if (auto hit = cache.get(text, settings)) return std::move(*hit);
  auto read = std::make_shared<ReadText>();
  parser::ProgramReader reader(text);
  for (;;) {
    auto item = reader.next(settings);
    if (!item.ok()) {
      read->error = item.error();
      break;
    }
    if (!*item) break;
    read->commands.push_back(std::move(**item));
  }
  cache.put(text, settings, read);
  return read;
}

}  // namespace

std::optional<parser::AliasLookup> alias_lookup_for(const Interpreter& shell) {
  if (!aliases_in_effect(shell)) return std::nullopt;
  return parser::AliasLookup([&shell](std::string_view name) -> const std::string* {
    auto it = shell.aliases.find(std::string(name));
    return it == shell.aliases.end() ? nullptr : &it->second;
  });
}

const parser::Command* command_run_in_place(const parser::CompoundList& list, bool redirections_allowed) {
  if (list.items.empty()) return nullptr;
  const auto& item = list.items.back();
  if (item.separator == parser::ListSeparator::Async) return nullptr;
  const auto& and_or = item.and_or;
  const parser::Pipeline& last = and_or.rest.empty() ? and_or.first : and_or.rest.back().second;
  if (last.commands.size() != 1 || last.negated || last.timing != parser::PipelineTiming::None) return nullptr;
  const auto* simple = last.commands.front()->as<parser::SimpleCommand>();
  if (!simple || (!redirections_allowed && !simple->redirections.empty())) return nullptr;
  return last.commands.front().get();
}

namespace {

// Adds a command a script read, [start, end) of its text, to the history
// as bash records it: each comment line before it is an entry of its own,
// and the lines of a command on several lines are joined into one, with
// "; " where the line ended a command and a blank after a word or operator
// that goes on (`then`, `do`, `{`, `|`, ...).
void remember_command(Interpreter& shell, const std::string& text, size_t start, size_t end) {
  end = std::min(end, text.size());
  start = std::min(start, end);
  std::string_view rest(text.data() + start, end - start);
  auto add = [&shell](std::string line) {
    HistoryItem item;
    item.command_line = std::move(line);
    item.timestamp = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    item.dirty = true;
    if (!shell.history) shell.history = std::make_shared<History>();
    (void)writable_history(shell.history).add(std::move(item));
  };
  auto goes_on = [](std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    for (std::string_view word : {"then", "do", "else", "in", "{", "(", "|", "&&", "||", ";", "&"}) {
      if (line.size() >= word.size() && line.substr(line.size() - word.size()) == word) {
        const size_t before = line.size() - word.size();
        const bool alone = std::isalpha(static_cast<unsigned char>(word[0])) == 0 || before == 0 ||
                           line[before - 1] == ' ' || line[before - 1] == '\t' || line[before - 1] == ';';
        if (alone) return true;
      }
    }
    return false;
  };
  std::string joined;
  bool in_command = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    const size_t first = line.find_first_not_of(" \t");
    if (!in_command) {
      if (first == std::string_view::npos) continue;
      if (line[first] == '#') {
        add(std::string(line));
        continue;
      }
      joined = std::string(line);
      in_command = true;
      continue;
    }
    if (first == std::string_view::npos) continue;
    joined += goes_on(joined) ? " " : "; ";
    joined += line;
  }
  while (!joined.empty() && (joined.back() == ' ' || joined.back() == '\t')) joined.pop_back();
  if (!joined.empty()) add(std::move(joined));
}

// Whether nothing but blanks and comments follows `at`.
bool only_blanks_after(std::string_view s, size_t at) {
  while (at < s.size()) {
    const char c = s[at];
    if (c == '#') {
      while (at < s.size() && s[at] != '\n') ++at;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      ++at;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// The most words and operators a line of the text may hold. A complete
// command is read and turned into its tree whole before it runs, and a tree
// takes a few hundred bytes a word: an eval'd or sourced line (most often a
// generated one) is held to the capture limit by that measure.
constexpr size_t kTreeBytesPerWord = 256;

bool line_too_large_to_read(const Interpreter& shell, std::string_view text) {
  const size_t most = shell.capture_limit / kTreeBytesPerWord;
  if (text.size() <= most) return false;
  size_t words = 0;
  for (char c : text) {
    if (c == '\n') {
      words = 0;
    } else if ((c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|') && ++words > most) {
      return true;
    }
  }
  return false;
}

// Writes the lines of `text` from the one after those already written up
// to the end of the line holding `end` (the last byte before it), with a
// newline after a last line that has none.
void echo_input_lines(Interpreter& shell, const ExecutionParameters& params, std::string_view text, size_t& echoed_to,
                      size_t end) {
  auto line_after = [&](size_t at) {
    at = std::min(at, text.size());
    if (at == 0 || text[at - 1] == '\n') return at;
    size_t nl = text.find('\n', at);
    return nl == std::string_view::npos ? text.size() : nl + 1;
  };
  const size_t from = line_after(echoed_to);
  const size_t to = std::max(from, line_after(end));
  echoed_to = to;
  if (to == from) return;
  std::string lines(text.substr(from, to - from));
  if (lines.back() != '\n') lines += '\n';
  OpenFile err = params.stderr_(shell.open_files);
  (void)err.write_all(lines);
}

}  // namespace

Result<ExecutionResult> run_text_checked(Interpreter& shell, std::string_view text, std::string_view source_name,
                                         ExecutionParameters& params, TextKind kind) {
  if (kind == TextKind::Nested && line_too_large_to_read(shell, text)) return fail(ErrorKind::TooMuchData);
  // Texts run inside one another (`eval "eval …"`, a file that sources a
  // copy of itself) each keep their text and its parse while the inner ones
  // run: past the first, together they may hold a 256th of the capture limit.
  if (kind == TextKind::Nested && shell.nested_text_bytes > 0 &&
      shell.nested_text_bytes + text.size() > std::max<size_t>(shell.capture_limit / 256, size_t{64} << 10))
    return fail(ErrorKind::TooMuchData);
  auto nested_guard = set_for_scope(shell.nested_text_bytes,
                                    shell.nested_text_bytes + (kind == TextKind::Nested ? std::max<size_t>(text.size(), 1) : 0));
  auto unwind_guard = set_for_scope(shell.exit_unwinds_to,
                                    kind != TextKind::Script && !shell.exit_unwinds_to ? &params : shell.exit_unwinds_to);
  uint8_t last_in_place = std::exchange(shell.text_runs_last_in_place, 0);
  if (kind == TextKind::Script && shell.command_string_top_level) last_in_place = 1;
  const bool charset = text_needs_charset(text);
  const ParseSettings settings_at_start = parse_settings_for(shell, charset);
  std::shared_ptr<const ReadText> read;
  if (!aliases_in_effect(shell) && text.size() <= kMaxCachedTextBytes) read = read_text_cached(text, settings_at_start);
  std::optional<parser::ProgramReader> live;
  if (!read) live.emplace(text);
  bool ran_a_command = false;
  auto syntax_error = [&](const ParseError& pe) {
    // eval counts its lines on from its command's, as LINENO does.
    ParseError shown = pe;
    if (kind == TextKind::Nested && !shell.call_stack.empty()) shown.line += shell.call_stack.back().line_offset;
    Error e = Error::with_text(ErrorKind::ParseError, std::string(source_name), shown.to_string());
    ExecutionResult r = result_for_error(shell, params, e);
    // A malformed [[ ]] ends a script with the status it had, as in bash;
    // so does text ending inside a quote or [[ ]], unless that status is 0.
    if (kind == TextKind::Script && ((pe.conditional && !pe.at_eof) || (pe.at_eof && shell.last_exit_status != 0))) {
      r.exit_code = ExitCode::from_status(shell.last_exit_status);
    }
    if (pe.status != 0) r.exit_code = ExitCode::from_status(pe.status);
    // One inside $( ) ends the shell, eval and source included: a command
    // string with 127, a script file with 1 (with 2 from its own text).
    if (pe.in_substitution && !shell.options.interactive && (shell.command_string_top_level || kind != TextKind::Script)) {
      r.next_control_flow.tag = ControlFlowTag::ExitShell;
      r.exit_code = ExitCode::from_status(shell.command_string_top_level ? 127 : 1);
    }
    // POSIX makes a syntax error in eval or a sourced file end the shell,
    // as bash does when the error comes before any of its commands ran.
    if (kind == TextKind::Nested && shell.options.posix && !shell.options.interactive && !ran_a_command)
      r.next_control_flow.tag = ControlFlowTag::ExitShell;
    store_status(shell, r);
    return r;
  };
  // A cancelled run is no error of the script: it ends without a message.
  auto outcome_of = [&](const Error& e) {
    if (e.kind() != ErrorKind::Interrupted) return result_for_error(shell, params, e);
    ExecutionResult r;
    r.exit_code = exit_status_for_error(e);
    return r;
  };
  ExecutionResult result;
  size_t next_cached = 0;
  size_t item_start = 0;  // where the text of the command read next starts
  // Under `set -v` the lines read are written to standard error as they
  // are read: those of scripts, eval, sourced files and traps, not those of
  // substitutions. `echoed_to` is where the lines written (or read before
  // the option was on) end.
  const bool echoes_input =
      kind == TextKind::Script ? !shell.script_lines_echoed_by_reader : kind == TextKind::Nested || !shell.substitution_shell;
  size_t echoed_to = 0;
  std::shared_ptr<const std::string> last_source;
  for (;;) {
    if (params.cancelled()) {
      result = outcome_of(Error(ErrorKind::Interrupted));
      store_status(shell, result);
      return result;
    }
    std::optional<parser::ProgramReader::Item> item;
    if (!live) {
      // A command that turned on aliases or changed a parser switch
      // (extglob) changes how the rest of the text reads.
      if (next_cached > 0 && (aliases_in_effect(shell) || !(parse_settings_for(shell, charset) == settings_at_start))) {
        const auto& last = read->commands[next_cached - 1];
        live.emplace(last.source, last.end);
      } else if (next_cached < read->commands.size()) {
        item = read->commands[next_cached++];
      } else if (read->error) {
        return syntax_error(*read->error);
      } else {
        break;
      }
    }
    if (live) {
      auto lookup = alias_lookup_for(shell);
      auto next = live->next(parse_settings_for(shell, charset), lookup ? &*lookup : nullptr);
      if (!next.ok()) return syntax_error(next.error());
      if (!*next) break;
      item = std::move(**next);
    }
    if (!item->command) {
      // A syntax error that fails only its own command (and its line).
      std::optional<ParseError> shown = item->error;
      if (shown && kind == TextKind::Nested && !shell.call_stack.empty())
        shown->line += shell.call_stack.back().line_offset;
      report_error(shell, params, Error::with_text(ErrorKind::ParseError, std::string(source_name),
                                                   shown ? shown->to_string() : std::string()));
      result = ExecutionResult{{}, ExitCode::general_error()};
      store_status(shell, result);
      continue;
    }
    if (!item->cut_off_heredocs.empty()) {
      // Lines count as $LINENO does (eval and functions go on from theirs).
      const uint32_t offset = shell.call_stack.empty() ? 0 : shell.call_stack.back().line_offset;
      auto err = params.stderr_(shell.open_files);
      for (const auto& h : item->cut_off_heredocs) {
        if (h.bodies_after_line)
          (void)err.write_all("warning: command substitution: " + std::to_string(h.bodies_after_line) +
                              (h.bodies_after_line == 1 ? " here-document" : " here-documents") +
                              " read from the lines after line " + std::to_string(h.line + offset) + "\n");
        else
          (void)err.write_all("warning: here-document at line " + std::to_string(h.line + offset) +
                              " delimited by end-of-file (wanted `" + h.delimiter + "')\n");
      }
    }
    if (item->source) {
      if (shell.options.verbose && echoes_input) [[unlikely]]
        echo_input_lines(shell, params, *item->source, echoed_to, item->end);
      else
        echoed_to = item->end;
    }
    auto source_guard = set_for_scope(shell.running_source, item->source);
    ran_a_command = true;
    if (last_in_place && item->source && only_blanks_after(*item->source, item->end))
      shell.runs_in_place = command_run_in_place(*item->command, last_in_place == 2);
    // A script's own commands are counted (the prompt's \#; a command
    // string's are not), and kept in the history while it is on.
    if (kind == TextKind::Script) {
      if (!shell.command_string_top_level) ++shell.commands_read;
      if (shell.options.history) shell.history_read_while_on = true;
      // (An interactive shell's lines reach the history from its reader.)
      if (shell.options.history && !shell.options.interactive)
        remember_command(shell, *item->source, item_start, item->end);
    }
    item_start = item->end;
    drop_ended_jobs_quietly(shell);
    auto r = execute_compound_list(*item->command, shell, params);
    if (!r.ok() && kind == TextKind::Nested && unwinds_past_nested_text(shell, r.error())) {
      Error e = std::move(r).error();
      report_error(shell, params, e);
      return fail(std::move(e.set_reported().set_abandons_with_status_2(false)));
    }
    last_source = item->source;
    result = r.ok() ? *r : outcome_of(r.error());
    if (!r.ok() && r.error().abandons_with_status_2() && kind == TextKind::Script && !shell.command_string_top_level &&
        result.next_control_flow.tag == ControlFlowTag::Normal)
      result.exit_code = ExitCode::invalid_usage();
    store_status(shell, result);
    if (result.next_control_flow.tag != ControlFlowTag::Normal) break;
  }
  // The comments and blank lines after the last command are read too.
  if (shell.options.verbose && echoes_input && last_source && result.next_control_flow.tag == ControlFlowTag::Normal)
    echo_input_lines(shell, params, *last_source, echoed_to, last_source->size());
  return result;
}

}  // namespace

ExecutionResult run_text(Interpreter& shell, std::string_view text, std::string_view source_name,
                         ExecutionParameters& params, TextKind kind) {
  if (kind == TextKind::Nested) kind = TextKind::Commands;
  auto r = run_text_checked(shell, text, source_name, params, kind);
  // Only a Nested text lets an error through.
  return r.ok() ? *r : result_for_error(shell, params, r.error());
}

Result<ExecutionResult> run_string(Interpreter& shell, std::string_view text, ExecutionParameters& params,
                                   std::string_view source_name) {
  return run_text(shell, text, source_name, params);
}

// Once a nested text (eval, a sourced file) is done, BASH_COMMAND shows the
// command that ran it again, unless the text ends the shell.
void put_back_noted_command(Interpreter& shell, const Result<ExecutionResult>& r, Interpreter::NotedCommand noted) {
  if (r.ok() && r->next_control_flow.tag == ControlFlowTag::ExitShell) return;
  shell.noted_command = std::move(noted);
}

Result<ExecutionResult> run_nested_text(Interpreter& shell, std::string_view text, ExecutionParameters& params,
                                        std::string_view source_name) {
  auto noted = shell.noted_command;
  auto r = run_text_checked(shell, text, source_name, params, TextKind::Nested);
  put_back_noted_command(shell, r, std::move(noted));
  return r;
}

Result<ExecutionResult> source_file(Interpreter& shell, std::string_view path, ExecutionParameters& params,
                                    std::vector<std::string> args) {
  OpenOptions opts;
  opts.read = true;
  auto file = open_file(opts, path, shell.working_dir, params, shell.open_files);
  if (!file.ok()) {
    auto io = file.error().io_error();
    return fail(Error::source_failed(std::string(path), io ? *io : std::make_error_code(std::errc::io_error)));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = read_cancellable(*file, buf, sizeof buf, params);
    if (!n.ok()) {
      if (n.error().kind() == ErrorKind::Interrupted) return fail(std::move(n).error());
      auto io = n.error().io_error();
      return fail(Error::source_failed(std::string(path), io ? *io : std::make_error_code(std::errc::io_error)));
    }
    if (*n == 0) break;
    // An endless file (/dev/zero, a pipe that never ends) fails here
    // instead of growing the host.
    if (text.size() + *n > shell.capture_limit) return fail(ErrorKind::TooMuchData);
    text.append(buf, *n);
  }
  return source_text(shell, path, text, params, std::move(args));
}

Result<ExecutionResult> source_text(Interpreter& shell, std::string_view path, std::string_view text,
                                    ExecutionParameters& params, std::vector<std::string> args) {
  CallFrame frame;
  frame.kind = CallFrameKind::Script;
  frame.script_kind = ScriptKind::Sourced;
  frame.name = std::string(path);
  frame.source_name = std::string(path);
  frame.own_args = !args.empty();
  frame.args = std::move(args);
  const bool own_args = frame.own_args;
  if (own_args) shell.positional_set_outside_functions = false;
  Result<ExecutionResult> r = ExecutionResult{};
  {
    auto frame_guard = push_call_frame(shell, std::move(frame));
    auto source_guard = restore_at_scope_end(shell.running_source);
    auto noted = shell.noted_command;
    r = run_text_checked(shell, text, path, params, TextKind::Nested);
    put_back_noted_command(shell, r, std::move(noted));
    // Parameters `set` gave the file outside any function outlive it, unless
    // the file was read from inside a function.
    if (own_args && shell.positional_set_outside_functions && shell.function_count == 0 &&
        !shell.call_stack.empty())
      shell.current_positional_parameters(1) = std::move(shell.call_stack.back().args);
  }
  if (own_args) shell.positional_set_outside_functions = false;
  // The RETURN trap runs back in the caller, on the line of the command
  // that read the file.
  if (auto t = shell.traps.find(kTrapReturn); r.ok() && t != shell.traps.end() && !t->second.text.empty()) {
    auto status_guard =
        status_as_before_return(shell, r->next_control_flow.tag == ControlFlowTag::ReturnFromFunctionOrScript);
    ExecutionResult tr = run_trap_handler(shell, params, kTrapReturn);
    if (tr.next_control_flow.tag == ControlFlowTag::ExitShell) return tr;
  }
  if (r.ok() && r->next_control_flow.tag == ControlFlowTag::ReturnFromFunctionOrScript) r->next_control_flow = {};
  return r;
}

uint8_t run_script_text(Interpreter& shell, std::string_view text, std::string_view script_name,
                        ExecutionParameters& params, ScriptKind kind) {
  CallFrame frame;
  frame.kind = CallFrameKind::Script;
  frame.script_kind = kind;
  frame.name = std::string(script_name);
  frame.source_name = std::string(script_name);
  frame.args = shell.positional_parameters;
  // The script's own positional parameters live in its frame; keep them
  // visible to the EXIT trap.
  auto frame_guard = push_call_frame(shell, std::move(frame));
  ExecutionResult r = run_text(shell, text, script_name, params, TextKind::Script);
  return run_exit_trap(shell, params, r.exit_code.status());
}

// --- lines for LINENO -------------------------------------------------------------

namespace {

const std::shared_ptr<const Interpreter::LineTable>& line_table_for(const Interpreter& shell) {
  const std::shared_ptr<const std::string>& source = shell.running_source;
  auto& tables = shell.line_tables;
  for (const auto& t : tables)
    if (t->source == source) return t;
  auto t = std::make_shared<Interpreter::LineTable>();
  t->source = source;
  t->starts.push_back(0);
  // Newlines from alias texts stay on the line of the alias's name.
  const std::vector<uint32_t> skipped = parser::alias_newlines(source);
  auto next_skipped = skipped.begin();
  for (uint32_t i = 0; i < source->size(); ++i) {
    if ((*source)[i] != '\n') continue;
    while (next_skipped != skipped.end() && *next_skipped < i) ++next_skipped;
    if (next_skipped != skipped.end() && *next_skipped == i) continue;
    t->starts.push_back(i + 1);
  }
  if (tables.size() >= 8) tables.erase(tables.begin());
  tables.push_back(std::move(t));
  return tables.back();
}

}  // namespace

void note_current_line(Interpreter& shell, uint32_t offset, uint32_t end) {
  if (!shell.running_source) return;
  // The table kept with the last line holds its text alive, so the same
  // text is never mistaken for another one at the same address.
  Interpreter::LastLine& last = shell.last_line;
  if (!last.table || last.table->source != shell.running_source || offset < last.from || offset >= last.to) {
    const auto& table = line_table_for(shell);
    const std::vector<uint32_t>& starts = table->starts;
    auto it = std::upper_bound(starts.begin(), starts.end(), offset);
    last.table = table;
    last.line = static_cast<uint32_t>(it - starts.begin());
    last.from = it == starts.begin() ? 0 : *(it - 1);
    last.to = it == starts.end() ? UINT32_MAX : *it;
  }
  if (shell.call_stack.empty()) {
    shell.top_level_line = last.line;
    return;
  }
  shell.call_stack.back().current_line = last.line;
  shell.call_stack.back().current_end = end;
}

uint32_t command_line_offset(const Interpreter& shell, const parser::Command& command) {
  const auto* sc = command.as<parser::SimpleCommand>();
  if (!sc || sc->order.empty() || !shell.running_source) return command.span.start;
  const std::string& src = *shell.running_source;
  auto last = [](parser::Span s) { return s.end > s.start ? s.end - 1 : s.start; };
  uint32_t at = command.span.start;
  const auto [kind, index] = sc->order[0];
  if (kind == 'a') {
    at = last(sc->assignments[index].span);
  } else if (kind == 'r') {
    at = last(sc->redirections[index].target.span);
  } else if (sc->order.size() > 1) {
    const auto [next_kind, next] = sc->order[1];
    if (next_kind == 'w') at = last(sc->words[next].span);
    else if (next_kind == 'r') at = sc->redirections[next].span.start;
  } else {
    // The command ends after its name: the token that ends it (a newline,
    // an operator, the end of the text) lies past blanks, escaped newlines
    // and a comment.
    uint32_t i = sc->words[index].span.end;
    while (i < src.size()) {
      if (src[i] == ' ' || src[i] == '\t') {
        ++i;
      } else if (src[i] == '\\' && i + 1 < src.size() && src[i + 1] == '\n') {
        i += 2;
      } else {
        if (src[i] == '#')
          while (i < src.size() && src[i] != '\n') ++i;
        break;
      }
    }
    at = i;
  }
  return at <= src.size() && at >= command.span.start ? at : command.span.start;
}

std::optional<uint32_t> current_command_end_line(const Interpreter& shell) {
  if (shell.call_stack.empty() || !shell.running_source) return std::nullopt;
  const CallFrame& f = shell.call_stack.back();
  if (!f.current_line) return std::nullopt;
  const Interpreter::LineTable& t = *line_table_for(shell);
  auto it = std::upper_bound(t.starts.begin(), t.starts.end(), f.current_end > 0 ? f.current_end - 1 : 0);
  return std::max(*f.current_line, static_cast<uint32_t>(it - t.starts.begin()));
}

// --- threads with large stacks ---------------------------------------------------

// Starting and ending a thread with a large stack is costly (the stack is
// mapped and unmapped each time, and unmapping makes every CPU flush its
// TLB), and a pipeline starts one per member. A thread whose work is over
// therefore waits a while, parked, for the next work instead of ending.

struct ShellThread::Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;

  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    cv.notify_all();
  }
};

namespace {

std::atomic<int> g_thread_slots_taken{0};

constexpr size_t kMaxParkedThreads = 16;
constexpr auto kParkTime = std::chrono::seconds(2);

struct ThreadAssignment {
  std::unique_ptr<ShellThread::Work> work;
  std::shared_ptr<ShellThread::Done> done;
  std::shared_ptr<std::atomic<int>> share;  // the session's slot the work holds, if any
};

// A parked thread, living on that thread's own stack.
struct ParkedThread {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<ThreadAssignment> next;
};

struct ThreadPark {
  std::mutex mutex;
  std::vector<ParkedThread*> idle;

  static ThreadPark& get() {
    static auto* park = new ThreadPark;  // never destroyed: parked threads use it until they leave
    return *park;
  }

  ParkedThread* take() {
    std::lock_guard lock(mutex);
    if (idle.empty()) return nullptr;
    ParkedThread* t = idle.back();
    idle.pop_back();
    return t;
  }
};

void run_assignment(ThreadAssignment a) {
  try {
    a.work->run();
  } catch (...) {
    // Never let anything escape a thread of ours.
  }
  // What the work owns (pipe ends among it) goes before anyone is told.
  a.work.reset();
  return_session_share(a.share.get());
  if (a.done) a.done->finish();
}

// Gives the stack pages that the finished work used deep down back to the
// system, as the thread library does for the stacks it keeps.
void release_deep_stack(uintptr_t stack_low) {
  char probe;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t top = (reinterpret_cast<uintptr_t>(&probe) - (uintptr_t{64} << 10)) & ~(page - 1);
  uintptr_t low = (stack_low + page - 1) & ~(page - 1);
  if (stack_low != 0 && top > low) (void)::madvise(reinterpret_cast<void*>(low), top - low, MADV_DONTNEED);
}

// Waits parked for the next assignment; nothing when none came in time
// (the thread then leaves the park and ends).
std::optional<ThreadAssignment> wait_parked(ParkedThread& self) {
  ThreadPark& park = ThreadPark::get();
  {
    std::lock_guard lock(park.mutex);
    if (park.idle.size() >= kMaxParkedThreads) return std::nullopt;
    park.idle.push_back(&self);
  }
  for (;;) {
    std::unique_lock lock(self.mutex);
    if (self.cv.wait_for(lock, kParkTime, [&] { return self.next.has_value(); })) {
      ThreadAssignment a = std::move(*self.next);
      self.next.reset();
      return a;
    }
    lock.unlock();
    std::lock_guard park_lock(park.mutex);
    auto it = std::find(park.idle.begin(), park.idle.end(), &self);
    if (it != park.idle.end()) {
      park.idle.erase(it);
      return std::nullopt;
    }
    // Taken just now: the assignment is on its way.
  }
}

void* thread_entry(void* arg) {
  // A write into a pipe nobody reads must fail with EPIPE on this thread
  // rather than raise SIGPIPE in the host; the signal stays blocked (and
  // pending, harmlessly) until the thread ends.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  uintptr_t stack_low = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      stack_low = reinterpret_cast<uintptr_t>(addr);
      // Asking for the bounds again (on the first function call) costs a system call.
      vorn::base::note_thread_stack(stack_low, size);
    }
    pthread_attr_destroy(&attr);
  }
  std::unique_ptr<ThreadAssignment> first(static_cast<ThreadAssignment*>(arg));
  std::optional<ThreadAssignment> next(std::move(*first));
  first.reset();
  ParkedThread self;
  while (next) {
    run_assignment(std::move(*next));
    release_deep_stack(stack_low);
    try {
      next = wait_parked(self);
    } catch (...) {  // no room in the park: the thread ends
      next.reset();
    }
  }
  return_thread_slot();
  return nullptr;
}

}  // namespace

bool take_thread_slot() {
  if (g_thread_slots_taken.fetch_add(1, std::memory_order_relaxed) < kMaxShellThreads) return true;
  g_thread_slots_taken.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void return_thread_slot() { g_thread_slots_taken.fetch_sub(1, std::memory_order_relaxed); }

bool take_session_share(std::atomic<int>* share) {
  if (!share) return true;
  if (share->fetch_add(1, std::memory_order_relaxed) < kMaxSessionThreads) return true;
  share->fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void return_session_share(std::atomic<int>* share) {
  if (share) share->fetch_sub(1, std::memory_order_relaxed);
}

ShellThread::ShellThread(std::unique_ptr<Work> work, WithoutThread without, std::shared_ptr<std::atomic<int>> share) {
  auto done = std::make_shared<Done>();
  const bool shared = take_session_share(share.get());
  if (!shared) share.reset();
  ParkedThread* parked = shared ? ThreadPark::get().take() : nullptr;
  if (parked) {
    std::lock_guard lock(parked->mutex);
    parked->next.emplace(ThreadAssignment{std::move(work), done, std::move(share)});
    parked->cv.notify_one();
    done_ = std::move(done);
    return;
  }
  bool started = false;
  auto* assignment = new ThreadAssignment{std::move(work), done, std::move(share)};
  if (shared && take_thread_slot()) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kShellThreadStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    started = pthread_create(&thread, &attr, thread_entry, assignment) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return_thread_slot();
  }
  if (!started) {
    if (without == WithoutThread::RunHere) {
      run_assignment(std::move(*assignment));
    } else {
      // What the work owns (pipe ends among it) is released here and now.
      return_session_share(assignment->share.get());
      started_ = false;
    }
    delete assignment;
    return;
  }
  done_ = std::move(done);
}

void ShellThread::join() {
  if (!done_) return;
  std::unique_lock lock(done_->mutex);
  done_->cv.wait(lock, [&] { return done_->finished; });
  lock.unlock();
  done_.reset();
}

// --- programs and lists -------------------------------------------------------------

Result<ExecutionResult> execute_program(const Program& program, Interpreter& shell, ExecutionParameters& params) {
  ExecutionResult result;
  if (program.complete_commands.empty()) return result;
  auto source_guard = set_for_scope(shell.running_source, program.source);
  for (const auto& cc : program.complete_commands) {
    if (params.cancelled()) return fail(ErrorKind::Interrupted);
    auto r = execute_compound_list(*cc, shell, params);
    if (r.ok()) {
      result = *r;
    } else {
      result = result_for_error(shell, params, r.error());
    }
    store_status(shell, result);
    if (result.next_control_flow.tag != ControlFlowTag::Normal) break;
  }
  return result;
}

std::optional<ExecutionResult> act_on_pending_signals(Interpreter& shell, ExecutionParameters& params) {
  if (!shell.pending_signals) return std::nullopt;
  if (!shell.is_copy) shell.pending_signals->collect();
  if (shell.copy_child_ends != 0 || (!shell.is_copy && shell.pending_signals->any_child_end())) {
    uint32_t ends = std::exchange(shell.copy_child_ends, 0);
    if (!shell.is_copy) ends += shell.pending_signals->take_child_ends();
    for (uint32_t n = ends; n > 0; --n) {
      auto t = shell.traps.find(SIGCHLD);
      if (t == shell.traps.end() || t->second.text.empty()) break;
      ExecutionResult r = run_trap_handler(shell, params, SIGCHLD);
      if (r.next_control_flow.tag == ControlFlowTag::ExitShell ||
          r.next_control_flow.tag == ControlFlowTag::ReturnFromFunctionOrScript) {
        return r;
      }
    }
  }
  if (!shell.pending_signals->any()) return std::nullopt;
  while (auto sig = take_pending_signal(shell)) {
    if (auto t = shell.traps.find(*sig); t != shell.traps.end()) {
      if (t->second.text.empty()) continue;  // ignored
      ExecutionResult r = run_trap_handler(shell, params, *sig);
      // `return` in the handler returns from the function it interrupted; `break` and
      // `continue` act on the loop it interrupted.
      if (r.next_control_flow.tag != ControlFlowTag::Normal) return r;
      continue;
    }
    if (default_signal_effect(*sig) == SignalEffect::Terminate) {
      ExecutionResult r;
      r.exit_code = ExitCode::from_status(static_cast<uint8_t>(128 + *sig));
      r.next_control_flow.tag = ControlFlowTag::ExitShell;
      // The shell dies of the signal whatever its EXIT trap does; in a
      // function the trap runs here, with the function's locals in view.
      shell.ending_signal = *sig;
      shell.died_of_signal = *sig;
      shell.status_before_ending_signal = shell.last_exit_status;
      if (shell.function_count > 0) (void)run_exit_trap(shell, params, r.exit_code.status());
      return r;
    }
  }
  return std::nullopt;
}

namespace {

// Whether a signal sent to the shell waits to be acted on (checked inline
// between the commands of every list).
bool signal_waits(const Interpreter& shell) {
  if (!shell.pending_signals) return false;
  if (!shell.is_copy) shell.pending_signals->collect();
  return shell.pending_signals->any() || shell.copy_child_ends != 0 ||
         (!shell.is_copy && shell.pending_signals->any_child_end());
}

}  // namespace

Result<ExecutionResult> execute_compound_list(const parser::CompoundList& list, Interpreter& shell,
                                              ExecutionParameters& params) {
  if (params.cancelled()) return fail(ErrorKind::Interrupted);
  ExecutionResult result;
  for (const auto& item : list.items) {
    // Signals sent to the shell itself (kill $$) take effect between
    // commands: their trap runs, or the shell ends as the signal would end it.
    note_ended_jobs_for_chld_trap(shell);
    if (auto ended = signal_waits(shell) ? act_on_pending_signals(shell, params) : std::nullopt) {
      store_status(shell, *ended);
      return *ended;
    }
    if (params.cancelled()) return fail(ErrorKind::Interrupted);
    if (item.separator == parser::ListSeparator::Async) {
      auto st = start_background_job(item.and_or, shell, params);
      if (!st.ok()) return fail(std::move(st).error());
      // Starting a job succeeds: $? is 0 afterwards, as in bash.
      result = ExecutionResult::success();
      store_status(shell, result);
      continue;
    }
    auto r = execute_and_or_list(item.and_or, shell, params);
    if (!r.ok()) return r;
    result = *r;
    store_status(shell, result);
    if (result.next_control_flow.tag != ControlFlowTag::Normal) return result;
  }
  note_ended_jobs_for_chld_trap(shell);
  if (auto ended = signal_waits(shell) ? act_on_pending_signals(shell, params) : std::nullopt) {
    store_status(shell, *ended);
    return *ended;
  }
  return result;
}

Result<ExecutionResult> execute_and_or_list(const parser::AndOrList& list, Interpreter& shell,
                                            ExecutionParameters& params) {
  if (params.cancelled()) return fail(ErrorKind::Interrupted);
  Result<ExecutionResult> first = [&]() -> Result<ExecutionResult> {
    if (list.rest.empty()) return execute_pipeline(list.first, shell, params);
    // On the list's own parameters: an `exec` here reaches the rest of it.
    auto suppressed = set_for_scope(params.errexit_suppressed, true);
    return execute_pipeline(list.first, shell, params);
  }();
  if (!first.ok()) return first;
  ExecutionResult result = *first;
  for (size_t i = 0; i < list.rest.size(); ++i) {
    if (params.cancelled()) return fail(ErrorKind::Interrupted);
    if (result.next_control_flow.tag != ControlFlowTag::Normal) break;
    // A signal the shell got takes effect before the next pipeline of the list.
    if (auto ended = signal_waits(shell) ? act_on_pending_signals(shell, params) : std::nullopt) {
      store_status(shell, *ended);
      return *ended;
    }
    // Named references, not a structured binding: lambdas below capture them.
    const parser::AndOrOp op = list.rest[i].first;
    const parser::Pipeline& pipeline = list.rest[i].second;
    bool ok = result.exit_code.status() == 0;
    if ((op == parser::AndOrOp::And) != ok) continue;
    Result<ExecutionResult> r = [&]() -> Result<ExecutionResult> {
      if (i + 1 == list.rest.size()) return execute_pipeline(pipeline, shell, params);
      auto suppressed = set_for_scope(params.errexit_suppressed, true);
      return execute_pipeline(pipeline, shell, params);
    }();
    if (!r.ok()) return r;
    result = *r;
  }
  return result;
}

// --- pipelines ------------------------------------------------------------------------

void note_command_text(Interpreter& shell, std::string text) {
  shell.noted_command.command.reset();
  shell.noted_command.text = std::move(text);
}

namespace {

struct CpuSnapshot {
  std::chrono::steady_clock::time_point wall;
  double user = 0, sys = 0;
};

double tv_seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

CpuSnapshot take_snapshot() {
  CpuSnapshot s;
  s.wall = std::chrono::steady_clock::now();
  rusage self {}, children {};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  s.user = tv_seconds(self.ru_utime) + tv_seconds(children.ru_utime);
  s.sys = tv_seconds(self.ru_stime) + tv_seconds(children.ru_stime);
  return s;
}

// One time value as TIMEFORMAT's %[p][l]R/U/S shows it: p (0 to 3) digits
// of the fraction, cut rather than rounded; the long form as MmS.FFFs.
std::string format_time_value(double secs, int precision, bool long_form) {
  if (secs < 0) secs = 0;
  auto ms = static_cast<uint64_t>(secs * 1000);
  uint64_t whole = ms / 1000;
  char frac[8];
  std::snprintf(frac, sizeof frac, "%03llu", static_cast<unsigned long long>(ms % 1000));
  std::string out;
  if (long_form) {
    out = std::to_string(whole / 60) + "m" + std::to_string(whole % 60);
  } else {
    out = std::to_string(whole);
  }
  if (precision > 0) out += "." + std::string(frac, static_cast<size_t>(precision));
  if (long_form) out += "s";
  return out;
}

// The report of `time` in a TIMEFORMAT-style format; an unknown format
// character gives the error line instead.
std::string format_time_report(std::string_view format, double real, double user, double sys) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    int precision = 3;
    if (j < format.size() && format[j] >= '0' && format[j] <= '9') precision = std::min(format[j++] - '0', 3);
    bool long_form = j < format.size() && format[j] == 'l';
    if (long_form) ++j;
    char which = j < format.size() ? format[j] : '\0';
    double value = which == 'R' ? real : which == 'U' ? user : which == 'S' ? sys : -1;
    if (value < 0) {
      return std::string("error: TIMEFORMAT: `") + which + "': invalid format character\n";
    }
    out += format_time_value(value, precision, long_form);
    i = j;
  }
  return out + "\n";
}

// BASH_COMMAND: the command about to run, as written (not by a trap's own
// commands). Compound commands leave it to the commands inside them; a ( )
// sets it only while a trap is set. Without traps only the command is kept:
// its text is written out when BASH_COMMAND is read.
void note_current_command(Interpreter& shell, const parser::CommandRef& ref) {
  if (!shell.active_trap_signals.empty()) return;
  const auto& body = ref->body;
  const bool shown = std::holds_alternative<parser::SimpleCommand>(body) ||
                     std::holds_alternative<parser::ArithCommand>(body) ||
                     std::holds_alternative<parser::CondCommand>(body);
  const bool traps_run = trap_runs_commands(shell);
  if (shell.traps_put_aside == 0 && !traps_run) {
    if (shown) shell.noted_command.command = ref;
    return;
  }
  if (shown || (traps_run && std::holds_alternative<parser::Subshell>(body)))
    note_command_text(shell, parser::print_running_command(*ref));
}

// `leaving`: set to the handler's result when it ran `return` or `exit`.
bool run_debug_trap_for(Interpreter& shell, ExecutionParameters& params, const parser::CommandRef& command,
                        std::optional<ExecutionResult>* leaving = nullptr) {
  if (shell.traps.empty() || !shell.traps.count(kTrapDebug)) return false;
  note_current_command(shell, command);
  ExecutionResult r = run_trap_handler(shell, params, kTrapDebug);
  if (leaving && (r.next_control_flow.tag == ControlFlowTag::ExitShell ||
                  r.next_control_flow.tag == ControlFlowTag::ReturnFromFunctionOrScript))
    *leaving = r;
  return true;
}

struct MemberSlot {
  std::optional<Result<ExecutionResult>> result;
  SignalDeathNote death;  // the member's program that a signal ended (signal 0: none)
  // Set before the pipeline's token ends the member because the pipeline was abandoned: the
  // interruption is not the member's to report.
  std::atomic<bool> abandoned{false};
};

// Runs one pipeline member on its own interpreter copy; everything the
// member owns (its pipe ends included) is released on the member's thread as
// soon as it finishes, so the next member sees end-of-file at once.
ShellThread start_member(const parser::CommandRef& command, std::unique_ptr<Interpreter> clone,
                         std::unique_ptr<ExecutionParameters> params, MemberSlot* slot) {
  auto share = clone->thread_share;
  return ShellThread(
      [command, clone = std::move(clone), params = std::move(params), slot]() mutable {
    ExecutionResult out;
    auto r = execute_command(*command, *clone, *params);
    if (r.ok()) {
      out = *r;
    } else if (r.error().kind() == ErrorKind::Interrupted && slot->abandoned.load()) {
      out = ExecutionResult::with_status(130);
    } else {
      out = result_for_error(*clone, *params, r.error());
    }
    const int dying = clone->ending_signal;
    uint8_t status = run_exit_trap(*clone, *params, out.exit_code.status());
    out.exit_code = ExitCode::from_status(status);
    // A member that a signal of its own ended dies of it, as its program would.
    if (dying && status == 128 + dying) slot->death = SignalDeathNote{clone->process_id, dying, false, "( ... )"};
    params.reset();
    clone.reset();
    slot->result.emplace(out);
  },
      ShellThread::WithoutThread::Drop, std::move(share));
}

// What `time` writes when its pipeline ends, measured from `before`.
[[gnu::noinline]] Status report_pipeline_time(const parser::Pipeline& pipeline, Interpreter& shell,
                                              const ExecutionParameters& params, const CpuSnapshot& before,
                                              std::optional<OpenFile> err) {
  if (!err) return {};
  CpuSnapshot now = take_snapshot();
  double real = std::chrono::duration<double>(now.wall - before.wall).count();
  double user = now.user - before.user, sys = now.sys - before.sys;
  std::string format = "\nreal\t%3lR\nuser\t%3lU\nsys\t%3lS";
  if (pipeline.timing == parser::PipelineTiming::TimePosix) {
    format = "real %2R\nuser %2U\nsys %2S";
  } else if (shell.env.is_set("TIMEFORMAT")) {
    format = shell.env.get_str("TIMEFORMAT", nullptr).value_or("");
  }
  std::string text = format.empty() ? std::string() : format_time_report(format, real, user, sys);
  return err->write_all(text);
}

// Runs a pipeline of several members, each on a thread of its own (the
// last in place under lastpipe), and gathers their statuses. Out of line, as
// the lone command's path runs at every level of a recursive function.
[[gnu::noinline]] Status run_pipeline_members(const parser::Pipeline& pipeline, Interpreter& shell,
                                              ExecutionParameters& params, ExecutionResult& result,
                                              std::optional<ExitCode>& pipefail_status,
                                              std::vector<uint8_t>& statuses) {
  const size_t n = pipeline.commands.size();
  // Each member's pipe is made as the member starts, so that a long
  // pipeline holds only the descriptors of members still running. A
  // cancellation stops the starting; the members already started end by
  // the same token, and are waited for.
  const bool last_in_place = shell.options.lastpipe && !shell.options.monitor;
  std::vector<MemberSlot> slots(n);
  std::vector<ShellThread> threads;
  threads.reserve(n);
  std::unique_ptr<ExecutionParameters> in_place_params;
  UniqueFd reader;  // the read end of the pipe the previous member writes to
  std::optional<Error> setup_error;
  std::optional<ExecutionResult> trap_left;
  // The members' own token, fired when the pipeline cannot be completed.
  auto members = params.cancel_token ? params.cancel_token->child() : vorn::base::AbortToken().child();
  for (size_t i = 0; i < n; ++i) {
    if (params.cancelled()) {
      setup_error = Error(ErrorKind::Interrupted);
      break;
    }
    UniqueFd w, next_reader;
    if (i + 1 < n) {
      int fds[2];
      if (vorn::base::pipe_below_ceiling(fds, O_CLOEXEC) != 0) {
        setup_error = Error::io_errno(errno);
        break;
      }
      next_reader = UniqueFd(fds[0]);
      w = UniqueFd(fds[1]);
    }
    auto mp = std::make_unique<ExecutionParameters>(params);
    mp->spawn_hook_disabled = true;
    mp->cancel_token = members.token;
    if (i > 0) {
      mp->open_files.set(0, OpenFile::pipe_reader(std::move(reader)));
      mp->stdin_from_pipe = true;
      mp->background_keeps_stdin = true;
    }
    reader = std::move(next_reader);
    if (i + 1 < n) {
      auto total = std::make_shared<std::atomic<size_t>>(0);
      if (i < pipeline.pipe_stderr.size() && pipeline.pipe_stderr[i]) {
        auto dup = dup_cloexec(w.get());
        if (dup.ok()) {
          OpenFile err = OpenFile::pipe_writer(std::move(*dup));
          err.share_pipe_total(total);
          mp->open_files.set(2, std::move(err));
        }
      }
      OpenFile out = OpenFile::pipe_writer(std::move(w));
      out.share_pipe_total(std::move(total));
      mp->open_files.set(1, std::move(out));
    }
    if (i + 1 == n && last_in_place) {
      in_place_params = std::move(mp);
      break;
    }
    if (i > 0) mp->same_process_group = true;
    // A simple command runs its DEBUG trap here, in order, before its
    // member starts; compound members start without the trap.
    std::optional<ExecutionResult> leaving;
    const bool debug_here =
        pipeline.commands[i]->is_simple() && run_debug_trap_for(shell, params, pipeline.commands[i], &leaving);
    // `return` or `exit` in the trap abandons the pipeline: the members started end, the rest
    // never start.
    if (leaving) {
      trap_left = std::move(leaving);
      break;
    }
    // The shell's LINENO moves on to each simple command or ( ) it starts
    // (what an ERR trap after the pipeline shows).
    if (const parser::Command& member = *pipeline.commands[i]; member.is_simple() || member.as<parser::Subshell>())
      note_current_line(shell, command_line_offset(shell, member), member.span.end);
    auto clone = shell.clone();
    clone->debug_trap_ran = debug_here;
    // A member that runs a builtin or program keeps the shell's subshell
    // level; a ( ) member is that subshell itself, and another compound
    // command or a function runs one level down.
    const auto* simple = pipeline.commands[i]->as<parser::SimpleCommand>();
    // Only a simple command of a pipeline still lists the shell's jobs (`jobs | grep`).
    if (!simple) clone->inherited_jobs.reset();
    const bool runs_function =
        simple && !simple->words.empty() && shell.functions.count(simple->words.front().text) > 0;
    const bool nested = simple ? runs_function : true;
    // A background pipeline's members are all one level down.
    clone->subshell_depth = shell.subshell_depth + (nested && !shell.hosts_background_pipeline ? 1 : 0);
    clone->subshell_is_the_job = pipeline.commands[i]->as<parser::Subshell>() != nullptr;
    // A builtin member still sees the loops around the pipeline.
    if (simple && !runs_function) clone->loop_depth = shell.loop_depth;
    if (i + 1 == n && shell.hosts_background_pipeline) clone->process_id = shell.process_id;
    clone->exit_on_broken_pipe = true;
    // A compound member or a function runs in a subshell that reports its own programs; a
    // program's signal death is the pipeline's to report.
    if (nested) clone->reports_signal_deaths = true;
    else clone->signal_death_note = &slots[i].death;
    clone->command_string_top_level = shell.command_string_top_level && pipeline.commands[i]->is_simple();
    clone->pipeline_members_ignore_interrupts = false;
    if (shell.pipeline_members_ignore_interrupts && pipeline.commands[i]->as<parser::SimpleCommand>())
      clone->ignores_interrupts = true;
    note_current_command(*clone, pipeline.commands[i]);
    threads.push_back(start_member(pipeline.commands[i], std::move(clone), std::move(mp), &slots[i]));
    if (!threads.back().started()) {
      threads.pop_back();
      setup_error = Error(ErrorKind::ChildCreationFailure);
      break;
    }
  }
  if (setup_error || trap_left) {
    reader = UniqueFd();
    if (trap_left)
      for (auto& slot : slots) slot.abandoned.store(true);
    members.token.state()->abort(vorn::base::AbortReason::Signal);
    for (auto& t : threads) t.join();
    if (setup_error) return fail(std::move(*setup_error));
    result = *trap_left;
    statuses.assign(1, result.exit_code.status());
    return {};
  }
  std::optional<Result<ExecutionResult>> in_place_result;
  // This shell notes the last member as started, wherever it runs.
  note_current_command(shell, pipeline.commands[n - 1]);
  if (in_place_params) {
    in_place_result.emplace(execute_command(*pipeline.commands[n - 1], shell, *in_place_params));
    in_place_params.reset();
  }
  for (auto& t : threads) t.join();
  drop_ended_jobs_quietly(shell);
  note_children_ended(shell, static_cast<uint32_t>(threads.size()));
  if (in_place_result) slots[n - 1].result = std::move(*in_place_result);
  std::optional<Error> first_error;
  for (size_t i = 0; i < n; ++i) {
    auto& slot = slots[i].result;
    if (!slot) {
      first_error = Error(ErrorKind::ThreadingError);
      continue;
    }
    if (!slot->ok()) {
      if (!first_error) first_error = slot->error();
      continue;
    }
    ExecutionResult r = **slot;
    if (i + 1 < n || !last_in_place) r.next_control_flow = {};
    result = r;
    store_status(shell, r);
    statuses.push_back(r.exit_code.status());
    if (r.exit_code.status() != 0) pipefail_status = r.exit_code;
  }
  if (first_error) return fail(std::move(*first_error));
  // The member whose status is the pipeline's: a program there that a signal ended is reported.
  size_t status_member = n - 1;
  if (shell.options.pipefail) {
    for (size_t i = n; i-- > 0;) {
      if (statuses.size() == n && statuses[i] != 0) {
        status_member = i;
        break;
      }
    }
  }
  const SignalDeathNote& death = slots[status_member].death;
  if (death.signal && status_member < statuses.size() && statuses[status_member] == 128 + death.signal)
    report_member_signal_death(shell, params, death);
  return {};
}

}  // namespace

Result<ExecutionResult> execute_pipeline(const parser::Pipeline& pipeline, Interpreter& shell,
                                         ExecutionParameters& outer_params) {
  if (outer_params.cancelled()) return fail(ErrorKind::Interrupted);
  std::optional<CpuSnapshot> snapshot;
  if (pipeline.timing != parser::PipelineTiming::None) snapshot = take_snapshot();

  // A negated pipeline runs with errexit (and the ERR trap) suppressed only when errexit is on
  // as it starts: a `set -e` inside `! f` still ends the shell at f's next failure, as in bash.
  // It runs on the list's own parameters (an `exec` in it reaches the rest of the list).
  ExecutionParameters& params = outer_params;
  const bool own_status_unchecked = std::exchange(params.own_status_unchecked, false);
  shell.err_trap_set_by_call = false;
  auto suppressed = set_for_scope(params.errexit_suppressed,
                                  params.errexit_suppressed || (pipeline.negated && shell.options.errexit));

  const size_t n = pipeline.commands.size();
  ExecutionResult result;
  std::optional<ExitCode> pipefail_status;
  std::vector<uint8_t> statuses;

  // A group, loop, `if` or `case` passes on the status of the commands
  // inside it, where errexit and the ERR trap already had their say: a
  // failure that was exempt there (`cond && cmd` last) does not end the
  // shell here.
  bool status_already_checked = false;
  // Such a command alone, or a function definition, leaves PIPESTATUS as
  // the last pipeline run inside it set it.
  bool keeps_statuses = false;
  std::optional<std::optional<OpenFile>> report_to;
  if (n == 1) {
    const parser::Command& only = *pipeline.commands[0];
    status_already_checked = only.as<parser::BraceGroup>() || only.as<parser::ForClause>() ||
                             only.as<parser::ArithFor>() || only.as<parser::CaseClause>() ||
                             only.as<parser::IfClause>() || only.as<parser::WhileClause>();
    keeps_statuses = status_already_checked || only.is_function();
    note_current_command(shell, pipeline.commands[0]);
    // A timed ( ) with redirections reports to its own standard error.
    std::optional<OpenFile> own_report_to;
    const bool own_report = snapshot && only.as<parser::Subshell>() && !only.redirections.empty();
    if (own_report) params.time_report_to = &own_report_to;
    auto r = execute_command(only, shell, params);
    params.time_report_to = nullptr;
    if (own_report) report_to = std::move(own_report_to);
    if (!r.ok()) return r;
    result = *r;
    if (result.exit_code.status() != 0) pipefail_status = result.exit_code;
  } else if (n > 1) {
    auto st = run_pipeline_members(pipeline, shell, params, result, pipefail_status, statuses);
    if (!st.ok()) return fail(std::move(st).error());
  }

  // A lone command's status goes into the list's storage as it is.
  if (!keeps_statuses) {
    if (n == 1 && shell.last_pipeline_statuses.size() == 1) shell.last_pipeline_statuses[0] = result.exit_code.status();
    else if (n == 1) shell.last_pipeline_statuses.assign(1, result.exit_code.status());
    else shell.last_pipeline_statuses = std::move(statuses);
    if (shell.pipestatus_detached) [[unlikely]]
      reinstate_pipestatus(shell);
  }
  if (shell.options.pipefail && pipefail_status) result.exit_code = *pipefail_status;
  // `! exit 3`, `! return 3` and an errexit ending inside `!` keep their status.
  const bool leaving = result.next_control_flow.tag == ControlFlowTag::ExitShell ||
                       result.next_control_flow.tag == ControlFlowTag::ReturnFromFunctionOrScript;
  if (pipeline.negated && !leaving) {
    result.exit_code = result.exit_code.status() == 0 ? ExitCode::general_error() : ExitCode::success();
  }
  store_status(shell, result);

  if (!pipeline.negated && !status_already_checked && !own_status_unchecked && act_on_failure(shell, params, result))
    return result;

  if (snapshot) {
    auto st = report_pipeline_time(pipeline, shell, params, *snapshot,
                                   report_to ? std::move(*report_to) : params.fd(shell.open_files, 2));
    if (!st.ok()) return fail(std::move(st).error());
  }
  return result;
}

// --- background jobs -------------------------------------------------------------------

namespace {

std::atomic<int64_t> g_task_counter{0};

class ThreadJobTask final : public JobTask {
 public:
  explicit ThreadJobTask(vorn::base::AbortToken token) : token_(std::move(token)) {}
  void abort() override {
    if (token_.state()) token_.state()->abort(vorn::base::AbortReason::Signal);
  }
  void end_by_signal(int signal) override {
    ended_by_.store(signal);
    abort();
  }
  std::optional<Result<ExecutionResult>> join() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return result_;
  }
  bool finished() override {
    std::lock_guard lock(mu_);
    return done_;
  }
  void finish(Result<ExecutionResult> r) {
    // Ended by a signal, it reports that signal whatever it was doing.
    if (int signal = ended_by_.load()) r = ExecutionResult::with_status(static_cast<uint8_t>(128 + signal));
    std::lock_guard lock(mu_);
    result_.emplace(std::move(r));
    done_ = true;
    cv_.notify_all();
  }

 private:
  vorn::base::AbortToken token_;
  std::atomic<int> ended_by_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<Result<ExecutionResult>> result_;
};

}  // namespace

int64_t next_task_id() { return kShellTaskIdBase + (++g_task_counter); }

// A job's shell code run to its end, its EXIT trap included: the job's
// status. A job that a signal (kill %1) or its caller ended says nothing.
uint8_t run_job_work(Interpreter& shell, ExecutionParameters& params, const ShellWork& work) {
  auto inner = work(shell, params);
  ExitCode code;
  if (inner.ok()) {
    code = inner->exit_code;
    // A signal the job's last command sent to the job itself (`kill -TERM $BASHPID &`) is
    // acted on before the job ends, as between any two commands.
    if (inner->next_control_flow.tag == ControlFlowTag::Normal)
      if (auto acted = act_on_pending_signals(shell, params)) code = acted->exit_code;
  } else if (inner.error().kind() == ErrorKind::Interrupted) {
    code = exit_status_for_error(inner.error());
  } else {
    code = result_for_error(shell, params, inner.error()).exit_code;
  }
  return run_exit_trap(shell, params, code.status());
}

std::shared_ptr<JobTask> start_shell_task(std::unique_ptr<Interpreter> clone,
                                          std::unique_ptr<ExecutionParameters> params, ShellWork work) {
  // The task gets a token of its own, joined to the caller's: cancelling the
  // caller ends the task, but ending the task (kill %1) leaves the caller running.
  vorn::base::AbortToken::Child own = params->cancel_token ? params->cancel_token->child() : vorn::base::AbortToken().child();
  vorn::base::AbortToken token = own.token;
  params->cancel_token = token;
  auto task = std::make_shared<ThreadJobTask>(token);
  struct Owned {
    std::unique_ptr<Interpreter> clone;
    std::unique_ptr<ExecutionParameters> params;
    ShellWork work;
    std::shared_ptr<void> link;
  };
  auto owned = std::make_shared<Owned>(Owned{std::move(clone), std::move(params), std::move(work), std::move(own.link)});
  ShellThread t(
      [task, owned]() mutable {
        Result<ExecutionResult> r = fail(ErrorKind::ThreadingError);
        try {
          ExecutionResult out;
          out.exit_code = ExitCode::from_status(run_job_work(*owned->clone, *owned->params, owned->work));
          r = out;
        } catch (...) {
        }
        owned->params.reset();
        owned->clone.reset();
        owned->link.reset();
        owned.reset();
        task->finish(std::move(r));
      },
      ShellThread::WithoutThread::Drop, owned->clone->thread_share);
  if (!t.started()) {
    // Without a thread the task ends at once, as a job whose fork failed.
    report_error(*owned->clone, *owned->params, Error(ErrorKind::ChildCreationFailure));
    owned.reset();
    task->finish(ExecutionResult::with_status(1));
  }
  t.detach();
  return task;
}

namespace {

const ProcessCopies* g_process_copies = nullptr;

// Threads of this process, as the system counts them.
int count_process_threads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  int n = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// The job's code in the copy: run as a task runs it, then the copy ends.
[[noreturn]] void run_job_in_copy(Interpreter& shell, ExecutionParameters& params, const ShellWork& work,
                                  bool ignores_interrupts) {
  // The copy answers to its own id and takes the signals sent to it as a
  // shell of its own does: its traps, its queue.
  shell.process_id = ::getpid();
  shell.is_copy = false;
  shell.pending_signals = std::make_shared<PendingSignals>();
  for (const auto& [number, trap] : shell.traps) {
    if (number >= 1 && number <= kLastListedSignal) shell.pending_signals->set_trapped(number, true);
  }
  if (ignores_interrupts) {
    // Without job control a background job ignores keyboard interrupts.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    vorn::base::declare_more_signal_dispositions(uint64_t{1} << (SIGINT - 1) | uint64_t{1} << (SIGQUIT - 1));
  }
  g_process_copies->in_copy(shell, params);
  uint8_t status = 1;
  try {
    status = run_job_work(shell, params, work);
  } catch (...) {
  }
  g_process_copies->end_copy(status);
  ::_exit(status);
}

}  // namespace

void allow_process_copies(const ProcessCopies* copies) { g_process_copies = copies; }

std::optional<std::shared_ptr<vorn::base::Child>> start_job_as_copy(std::unique_ptr<Interpreter>& clone,
                                                                     std::unique_ptr<ExecutionParameters>& params,
                                                                     const ShellWork& work, bool ignores_interrupts) {
  if (!g_process_copies || clone->options.monitor) return std::nullopt;
  ThreadPark& park = ThreadPark::get();
  // A shell thread whose work just ended is on its way to the park, and a
  // helper that finished its write is on its way out: a short while for
  // them. A thread that still runs shell work (a task, a pipeline member)
  // keeps the job a task of this process.
  pid_t pid = -2;
  for (int attempt = 0; attempt < 100 && pid == -2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::unique_lock park_lock(park.mutex);
    const int parked = static_cast<int>(park.idle.size());
    if (g_thread_slots_taken.load() > 1 + parked) {
      if (attempt >= 20) return std::nullopt;
      continue;
    }
    // What it buffered goes out once, before the copy holds a copy of it.
    std::fflush(nullptr);
    const pid_t original = clone->original_process_id.value_or(::getpid());
    pid = vorn::base::fork_whole_process([&](int library_threads) {
      return count_process_threads() == 1 + g_process_copies->helper_threads + parked + library_threads;
    });
    if (pid == 0) {
      // The parked threads and the slots of other threads are the original's.
      park.idle.clear();
      park_lock.unlock();
      g_thread_slots_taken.store(1);
      if (clone->thread_share) clone->thread_share->store(0);
      clone->original_process_id = original;
      run_job_in_copy(*clone, *params, work, ignores_interrupts);
    }
  }
  if (pid < 0) return std::nullopt;
  auto child = vorn::base::Child::adopt_copy(pid);
  if (!child.ok()) return std::nullopt;
  return std::make_shared<vorn::base::Child>(std::move(*child));
}

Status start_background_job(const parser::AndOrList& list, Interpreter& shell, ExecutionParameters& params) {
  auto bp = std::make_unique<ExecutionParameters>(params);
  bp->spawn_hook_disabled = true;
  bp->stdin_from_pipe = false;
  if (!params.background_keeps_stdin) {
    int devnull = vorn::base::keep_below_ceiling(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devnull >= 0) bp->open_files.set(0, OpenFile::file(UniqueFd(devnull)));
  }
  // Without job control a background job ignores keyboard interrupts: the
  // job's own shell code, and a program started as the whole job (programs
  // that code runs later get the usual defaults).
  const bool ignores_interrupts = !shell.options.monitor;
  // A lone simple command runs its DEBUG trap in this shell before it
  // starts; the members of a lone pipeline run theirs in the job as they
  // start. Other lists start without the trap.
  const bool lone_pipeline = list.rest.empty() && list.first.timing == parser::PipelineTiming::None;
  const bool lone_simple = lone_pipeline && list.first.commands.size() == 1 && list.first.commands[0]->is_simple();
  const bool debug_here = lone_simple && run_debug_trap_for(shell, params, list.first.commands[0]);
  auto clone = shell.clone();
  clone->debug_trap_ran = debug_here;
  if (lone_pipeline && list.first.commands.size() > 1) {
    if (auto t = shell.traps.find(kTrapDebug); t != shell.traps.end()) clone->traps.insert(*t);
  }
  clone->options.interactive = false;
  clone->exit_on_broken_pipe = true;
  clone->command_string_top_level = shell.command_string_top_level && list.rest.empty() && !list.first.negated &&
                           list.first.commands.size() == 1 && list.first.commands[0]->is_simple();
  Job job;
  job.command_text = parser::print_and_or(list);
  job.state = JobState::Running;
  job.ignores_interrupts = ignores_interrupts;
  // The started job becomes the current one and $! names it; an interactive
  // shell shows its line.
  auto announce = [&](Job&& started_job, int64_t id) {
    started_job.announced_id = id;
    Job& added = shell.jobs.add_as_current(std::move(started_job));
    shell.last_background_id = id;
    if (shell.options.interactive && shell.subshell_depth == 0) {
      OpenFile err = params.stderr_(shell.open_files);
      (void)err.write_all(added.format_status_line() + "\n");
    }
  };
  // A lone program starts here, so that $! is its real process id and
  // signals reach it through its process handle.
  if (list.rest.empty() && list.first.commands.size() == 1 && !list.first.negated &&
      list.first.timing == parser::PipelineTiming::None && !shell.options.noexec) {
    const parser::Command& command = *list.first.commands[0];
    auto lone = lone_program_argv(command, *clone, *bp, true);
    if (lone.ok() && *lone) {
      Status redirected;
      if (const auto* sc = command.as<parser::SimpleCommand>(); sc && !sc->redirections.empty()) {
        bp->refuse_blocking_opens = true;
        redirected = apply_redirections(*clone, *bp, sc->redirections);
        bp->refuse_blocking_opens = false;
      }
      std::optional<StartedCommand> started;
      const bool job_opens = bp->blocking_open_refused;
      if (redirected.ok()) {
        auto ignoring = set_for_scope(clone->ignores_interrupts, ignores_interrupts);
        clone->program_in_place = !trap_runs_commands(*clone);
        auto s = start_external_command(*clone, *bp, std::move(**lone), true);
        if (s.ok()) started = std::move(*s);
      } else if (!job_opens) {
        report_error(*clone, *bp, redirected.error());
      }
      if (started && started->child) {
        pid_t pid = started->child->pid();
        job.process_group_id = started->child->leads_group() ? std::optional<pid_t>(pid) : std::nullopt;
        job.processes.push_back(JobProcess::child(std::move(*started->child)));
        shell.started_work->add_program(pid, std::get<std::shared_ptr<vorn::base::Child>>(job.processes.back().member));
        announce(std::move(job), pid);
        return {};
      }
      if (!job_opens && (!started || !started->script_path)) {
        // The start failed and said so; the job ends with that status.
        uint8_t status = started ? started->failure_status : uint8_t{1};
        auto failed = start_shell_task(std::move(clone), std::move(bp), [status](Interpreter&, ExecutionParameters&) {
          return Result<ExecutionResult>(ExecutionResult::with_status(status));
        });
        job.processes.push_back(JobProcess::task(failed));
        int64_t id = next_task_id();
        shell.started_work->add_task(id, failed);
        job.announced_id = id;
        shell.jobs.add_as_current(std::move(job));
        shell.last_background_id = id;
        return {};
      }
      // A script without "#!", or a program whose redirections open a FIFO,
      // runs on the copy like any other job.
      clone = shell.clone();
      clone->debug_trap_ran = debug_here;
      clone->options.interactive = false;
      clone->exit_on_broken_pipe = true;
      bp = std::make_unique<ExecutionParameters>(params);
      bp->spawn_hook_disabled = true;
      bp->stdin_from_pipe = false;
      if (!params.background_keeps_stdin) {
        int null_fd = vorn::base::keep_below_ceiling(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (null_fd >= 0) bp->open_files.set(0, OpenFile::file(UniqueFd(null_fd)));
      }
    }
  }
  if (list.rest.empty() && list.first.commands.size() == 1) {
    clone->subshell_is_the_job = list.first.commands[0]->as<parser::Subshell>() != nullptr;
    // A lone simple command's program takes the job's place (its SHLVL one lower).
    if (!list.first.negated && list.first.timing == parser::PipelineTiming::None && list.first.commands[0]->is_simple())
      clone->runs_in_place = list.first.commands[0].get();
  } else if (list.rest.empty()) {
    // The members are the job's processes; no shell stands between them
    // and the one that started the job.
    clone->hosts_background_pipeline = true;
  }
  // A copy of the list's tree: nodes are shared and immutable.
  auto owned = std::make_shared<parser::AndOrList>(list);
  clone->pipeline_members_ignore_interrupts = ignores_interrupts && list.rest.empty() && list.first.commands.size() > 1;
  bp->own_status_unchecked = list.rest.empty();
  ShellWork work = [owned](Interpreter& s, ExecutionParameters& p) { return execute_and_or_list(*owned, s, p); };
  if (auto copy = start_job_as_copy(clone, bp, work, ignores_interrupts)) {
    // A process of its own, as a forked shell's job: $! is its process id.
    const pid_t pid = (*copy)->pid();
    job.processes.push_back(JobProcess{*copy});
    shell.started_work->add_program(pid, *copy);
    announce(std::move(job), pid);
    return {};
  }
  // The job's BASHPID is the id $! shows for it.
  job.announced_id = clone->process_id;
  auto task = start_shell_task(std::move(clone), std::move(bp), std::move(work));
  job.processes.push_back(JobProcess::task(task));
  int64_t announced = job.announced_id;
  shell.started_work->add_task(announced, task, ignores_interrupts);
  announce(std::move(job), announced);
  return {};
}

}  // namespace tolv

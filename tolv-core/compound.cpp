// Compound commands: groups, subshells, loops, if, case, (( )), [[ ]],
// coprocesses and function definitions; and the dispatch over node kinds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/fd_reserve.hpp"
#include "base/utf8.hpp"
#include "tolv-core/wide_classes.hpp"
#include "tolv-core/conditional.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/expansion.hpp"
#include "tolv-core/external.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "tolv-core/patterns.hpp"
#include "tolv-core/processes.hpp"
#include "tolv-core/redirections.hpp"
#include "tolv-core/scoped_state.hpp"
#include "tolv-parser/parser.hpp"
#include "tolv-parser/printer.hpp"

namespace tolv {

namespace {

using parser::Command;
using parser::CompoundList;

ExecutionResult status_result(bool success) {
  return success ? ExecutionResult::success() : ExecutionResult{{}, ExitCode::general_error()};
}

// What a loop does with its body's result: go on (true) or stop with
// `result` adjusted.
bool loop_continues(ExecutionResult& result) {
  auto& flow = result.next_control_flow;
  switch (flow.tag) {
    case ControlFlowTag::Normal: return true;
    case ControlFlowTag::ContinueLoop:
      if (flow.levels == 0) {
        flow = {};
        return true;
      }
      --flow.levels;
      return false;
    case ControlFlowTag::BreakLoop:
      if (flow.levels == 0) flow = {};
      else --flow.levels;
      return false;
    default: return false;
  }
}

// Loops running in the current function: `break` and `continue` count them.
auto enter_loop(Interpreter& shell) { return set_for_scope(shell.loop_depth, shell.loop_depth + 1); }

// A condition runs with errexit suppressed on the list's own parameters, not
// a copy of them: an `exec` there changes what the rest of the list sees.
[[nodiscard]] auto suppress_errexit(ExecutionParameters& params) { return set_for_scope(params.errexit_suppressed, true); }

Result<ExecutionResult> execute_condition(const CompoundList& condition, Interpreter& shell,
                                          ExecutionParameters& params) {
  auto suppressed = suppress_errexit(params);
  return execute_compound_list(condition, shell, params);
}

// Words of a loop or case head as listings write them ($'...' in single
// quotes, substitutions laid out again).
std::string words_text(const Interpreter& shell, const std::vector<parser::Word>& words) {
  std::string out;
  const parser::ParseSettings st = parse_settings_for(shell);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += parser::print_word(words[i].text, st);
  }
  return out;
}

// The DEBUG trap before the head of a loop pass or a `case`: BASH_COMMAND
// shows the head as bash writes it. (Arithmetic and conditional commands
// have theirs already, as noted for their pipeline.)
// An `exit` in the handler ends the shell there, a `return` returns from the
// function: its result is returned.
std::optional<ExecutionResult> debug_trap_before(Interpreter& shell, ExecutionParameters& params,
                                                 const std::string* head) {
  if (shell.traps.empty() || !shell.traps.count(kTrapDebug)) return std::nullopt;
  if (head && shell.active_trap_signals.empty()) {
    note_command_text(shell, *head);
  }
  ExecutionResult r = run_trap_handler(shell, params, kTrapDebug);
  if (r.next_control_flow.tag == ControlFlowTag::ExitShell ||
      r.next_control_flow.tag == ControlFlowTag::ReturnFromFunctionOrScript)
    return r;
  return std::nullopt;
}

// An arithmetic-for part as BASH_COMMAND shows it: as written from its first
// non-blank on, an empty part read as 1.
std::string arith_for_head(const std::optional<std::string>& e) { return "((" + e.value_or("1") + "))"; }

[[gnu::noinline]] Result<ExecutionResult> execute_arith_command(const parser::ArithCommand& c, Interpreter& shell,
                                              ExecutionParameters& params) {
  if (auto exiting = debug_trap_before(shell, params, nullptr)) return *exiting;
  auto v = expand_and_evaluate_arithmetic(shell, params, c.expression, true);
  // An evaluation error fails this command only; the list goes on.
  if (!v.ok()) {
    if (v.error().fatal() || v.error().abandons_command()) return fail(reported_here(shell, params, std::move(v).error()));
    ExecutionResult r = result_for_error(shell, params, v.error());
    store_status(shell, r);
    return r;
  }
  ExecutionResult r = status_result(*v != 0);
  store_status(shell, r);
  return r;
}

[[gnu::noinline]] Result<ExecutionResult> execute_arith_for(const parser::ArithFor& c,
                                                            Interpreter& shell, ExecutionParameters& params) {
  auto loop = enter_loop(shell);
  ExecutionResult result;
  std::optional<ExecutionResult> exiting;
  auto eval = [&](const std::optional<std::string>& e) -> Result<int64_t> {
    if (trap_runs_commands(shell)) {
      std::string head = arith_for_head(e);
      exiting = debug_trap_before(shell, params, &head);
      if (exiting) return int64_t{0};
    }
    if (!e || e->find_first_not_of(" \t\n") == std::string::npos) {
      if (shell.options.xtrace) trace_command(shell, params, "(( 1 ))");
      return int64_t{1};
    }
    return expand_and_evaluate_arithmetic(shell, params, *e, true);
  };
  // An evaluation error ends the loop with status 1; the list goes on.
  auto failed = [&](Error e) -> Result<ExecutionResult> {
    if (e.fatal() || e.abandons_command()) return fail(reported_here(shell, params, std::move(e)));
    ExecutionResult r = result_for_error(shell, params, e);
    store_status(shell, r);
    return r;
  };
  {
    auto v = eval(c.init);
    if (exiting) return *exiting;
    if (!v.ok()) return failed(std::move(v).error());
  }
  for (;;) {
    if (params.cancelled()) return fail(ErrorKind::Interrupted);
    auto cond = eval(c.condition);
    if (exiting) return *exiting;
    if (!cond.ok()) return failed(std::move(cond).error());
    if (*cond == 0) break;
    auto r = execute_compound_list(*c.body, shell, params);
    if (!r.ok()) return r;
    result = *r;
    if (!loop_continues(result)) break;
    {
      auto v = eval(c.update);
      if (exiting) return *exiting;
      if (!v.ok()) return failed(std::move(v).error());
    }
  }
  store_status(shell, result);
  return result;
}

// One pass of a for or select loop: the variable takes the value, then the
// body runs.
Result<ExecutionResult> run_loop_pass(const parser::ForClause& c, const std::string& value, Interpreter& shell,
                                      ExecutionParameters& params) {
  // A name reference as the loop variable is pointed at each value in turn.
  if (ShellVariable* ref = shell.env.get_mut(c.variable); ref && ref->treat_as_nameref && !ref->readonly) {
    if (!is_reference_name(value)) {
      // The loop ends there, failed; the script goes on.
      OpenFile err = params.stderr_(shell.open_files);
      (void)err.write_all("error: `" + value + "': not a valid identifier\n");
      ExecutionResult r{{}, ExitCode::general_error()};
      r.next_control_flow.tag = ControlFlowTag::BreakLoop;
      return r;
    }
    ref->value = ShellValue(value);
    shell.env.variable_changed(c.variable);
    return execute_compound_list(*c.body, shell, params);
  }
  auto st = shell.env.update_or_add(c.variable, AssignedValue::make_scalar(value), UpdateAdjustment::Standard,
                                    ScopeFilter::AnyScope, ScopeType::Global, &shell.arithmetic);
  if (!st.ok()) return fail(std::move(st).error());
  return execute_compound_list(*c.body, shell, params);
}

// A readonly loop variable ends the loop with status 1 (`result`); the
// commands after it still run (POSIX mode ends the shell).
bool refused_loop_variable(Interpreter& shell, ExecutionParameters& params, Result<ExecutionResult>& r,
                           ExecutionResult& result) {
  if (r.ok() || r.error().kind() != ErrorKind::ReadonlyVariable || r.error().abandons_command()) return false;
  Error e = std::move(r).error();
  if (shell.options.posix) e.set_fatal();
  result = result_for_error(shell, params, e);
  return true;
}

// The menu's width: COLUMNS when it is a positive number, else 80.
size_t select_menu_columns(const Interpreter& shell) {
  InterpreterAccess access(shell);
  std::string text = shell.env.get_str("COLUMNS", &access).value_or("");
  uint64_t n = 0;
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && at == text.data() + text.size() && n > 0 ? static_cast<size_t>(n) : 80;
}

size_t decimal_width(size_t n) { return std::to_string(n).size(); }

// Items numbered from 1 and laid out in as many columns as fit, filled top
// to bottom; columns are padded with tabs and blanks to equal widths, and
// each index is right-aligned to the width of the largest one in its column
// group (the first column to the number of rows).
std::string select_menu_text(const std::vector<std::string>& items, size_t screen_columns, bool multibyte) {
  const size_t count = items.size();
  // An item's columns: in a single-byte locale text beyond ASCII cannot be measured and counts none.
  auto columns_of = [&](const std::string& item) -> size_t {
    if (multibyte) return utf8_display_width(item);
    return std::any_of(item.begin(), item.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })
               ? 0 : item.size();
  };
  size_t widest = 0;
  for (const auto& item : items) widest = std::max(widest, columns_of(item));
  const size_t index_width = decimal_width(count);
  const size_t column_width = widest + index_width + 4;  // ") " and two blanks apart
  size_t columns = std::max<size_t>(screen_columns / column_width, 1);
  size_t rows = count ? (count + columns - 1) / columns : 1;
  columns = count ? (count + rows - 1) / rows : 1;
  if (rows == 1) {
    rows = columns;
    columns = 1;
  }
  const size_t first_index_width = decimal_width(rows);
  std::string out;
  for (size_t row = 0; row < rows && row < count; ++row) {
    size_t pos = 0;
    for (size_t i = row; i < count; i += rows) {
      const size_t width = pos == 0 ? first_index_width : index_width;
      std::string index = std::to_string(i + 1);
      out.append(width > index.size() ? width - index.size() : 0, ' ');
      out += index + ") " + items[i];
      if (i + rows >= count) break;
      // Tabs, then blanks, up to the next column.
      size_t from = pos + width + 2 + columns_of(items[i]);
      const size_t to = pos + column_width;
      while (to / 8 > from / 8) {
        out += '\t';
        from += 8 - from % 8;
      }
      out.append(to > from ? to - from : 0, ' ');
      pos = to;
    }
    out += '\n';
  }
  return out;
}

Result<ExecutionResult> execute_select(const parser::ForClause& c, const std::vector<std::string>& values,
                                       Interpreter& shell, ExecutionParameters& params) {
  auto loop = enter_loop(shell);
  ExecutionResult result;
  InterpreterAccess access(shell);
  bool show_menu = true;
  for (;;) {
    if (params.cancelled()) return fail(ErrorKind::Interrupted);
    OpenFile err = params.stderr_(shell.open_files);
    if (show_menu) (void)err.write_all(select_menu_text(values, select_menu_columns(shell), text_is_multibyte(shell)));
    (void)err.write_all(shell.env.get_str("PS3", &access).value_or("#? "));
    // One line from standard input, read byte by byte so nothing after it
    // is consumed.
    OpenFile in = params.stdin_(shell.open_files);
    std::string line;
    bool got_line = false;  // a line without its newline is end of input
    for (;;) {
      char ch;
      auto n = in.read(&ch, 1);
      if (!n.ok() || *n == 0) break;
      if (ch == '\n') {
        got_line = true;
        break;
      }
      line += ch;
    }
    if (!got_line) {
      // bash ends the menu line on standard output at end of input.
      OpenFile out = params.stdout_(shell.open_files);
      (void)out.write_all("\n");
      result = ExecutionResult{{}, ExitCode::general_error()};
      break;
    }
    if (line.empty()) {
      show_menu = true;
      continue;
    }
    show_menu = false;
    (void)shell.env.update_or_add("REPLY", AssignedValue::make_scalar(line), UpdateAdjustment::Standard,
                                  ScopeFilter::AnyScope, ScopeType::Global);
    std::string chosen;
    // A number with blanks around it still counts.
    std::string_view number = vorn::base::utf8::trim_white_space(line);
    uint64_t k = 0;
    auto [at, ec] = std::from_chars(number.data(), number.data() + number.size(), k);
    if (ec == std::errc() && at == number.data() + number.size() && k >= 1 && k <= values.size()) chosen = values[k - 1];
    auto r = run_loop_pass(c, chosen, shell, params);
    if (refused_loop_variable(shell, params, r, result)) break;
    if (!r.ok()) return r;
    result = *r;
    if (!loop_continues(result)) break;
  }
  store_status(shell, result);
  return result;
}

[[gnu::noinline]] Result<ExecutionResult> execute_for(const parser::ForClause& c,
                                                      Interpreter& shell, ExecutionParameters& params) {
  if (!is_valid_variable_name(c.variable)) {
    // A loop variable that is no name fails this loop alone.
    report_error(shell, params,
                 Error::with_text(ErrorKind::WordParseError, "`" + c.variable + "': not a valid identifier"));
    ExecutionResult r{{}, ExitCode::general_error()};
    store_status(shell, r);
    return r;
  }
  // A select command runs the DEBUG trap once, before its words are
  // expanded and its menu is shown.
  if (c.select && (trap_runs_commands(shell) || shell.options.xtrace)) {
    std::string head = "select " + c.variable + " in " + (c.words ? words_text(shell, *c.words) : std::string("\"$@\""));
    if (trap_runs_commands(shell)) {
      if (auto exiting = debug_trap_before(shell, params, &head)) return *exiting;
    }
    if (shell.options.xtrace) trace_command(shell, params, head);
  }
  std::vector<std::string> values;
  if (c.words) {
    for (const auto& w : *c.words) {
      auto fields = expand_and_split_word(shell, params, w.text);
      if (!fields.ok()) return fail(reported_here(shell, params, std::move(fields).error()));
      for (auto& f : *fields) values.push_back(std::move(f));
    }
  } else {
    values = shell.current_positional_parameters();
  }
  if (c.select) {
    // With no words there is no menu: nothing is read and nothing runs.
    if (values.empty()) {
      store_status(shell, ExecutionResult::success());
      return ExecutionResult::success();
    }
    return execute_select(c, values, shell, params);
  }
  auto loop = enter_loop(shell);
  ExecutionResult result;
  // Each pass's head reports the loop's own line ($LINENO in the DEBUG trap and the trace).
  const std::optional<std::pair<std::optional<uint32_t>, uint32_t>> head_line =
      shell.call_stack.empty() ? std::nullopt
                               : std::optional(std::make_pair(shell.call_stack.back().current_line,
                                                              shell.call_stack.back().current_end));
  for (const auto& value : values) {
    if (params.cancelled()) return fail(ErrorKind::Interrupted);
    if (head_line && !shell.call_stack.empty()) {
      shell.call_stack.back().current_line = head_line->first;
      shell.call_stack.back().current_end = head_line->second;
    }
    if (trap_runs_commands(shell)) {
      std::string head = "for " + c.variable + " in " + (c.words ? words_text(shell, *c.words) : std::string("\"$@\""));
      if (auto exiting = debug_trap_before(shell, params, &head)) return *exiting;
    }
    if (shell.options.xtrace) {
      trace_command(shell, params, c.words ? "for " + c.variable + " in " + words_text(shell, *c.words) : "for " + c.variable);
    }
    auto r = run_loop_pass(c, value, shell, params);
    if (refused_loop_variable(shell, params, r, result)) break;
    if (!r.ok()) return r;
    result = *r;
    if (!loop_continues(result)) break;
  }
  store_status(shell, result);
  return result;
}

[[gnu::noinline]] Result<ExecutionResult> execute_case(const parser::CaseClause& c,
                                                       Interpreter& shell, ExecutionParameters& params) {
  if (trap_runs_commands(shell)) {
    std::string head = "case " + parser::print_word(c.word.text, parse_settings_for(shell)) + " in ";
    if (auto exiting = debug_trap_before(shell, params, &head)) return *exiting;
  }
  if (shell.options.xtrace)
    trace_command(shell, params, "case " + parser::print_word(c.word.text, parse_settings_for(shell)) + " in");
  auto word = expand_word_to_text(shell, params, c.word.text, true);
  if (!word.ok()) return fail(reported_here(shell, params, std::move(word).error()));
  ExecutionResult result;
  bool fall_through = false;
  for (const auto& item : c.items) {
    if (params.cancelled()) return fail(ErrorKind::Interrupted);
    bool selected = fall_through;
    fall_through = false;
    if (!selected) {
      for (const auto& pw : item.patterns) {
        auto pattern = expand_word_to_pattern(shell, params, pw.text, true);
        if (!pattern.ok()) return fail(reported_here(shell, params, std::move(pattern).error()));
        pattern->enable_extended_globbing = shell.options.extglob;
        pattern->multiline = true;
        pattern->case_insensitive = shell.options.nocasematch;
        pattern->bytes = reads_bytes(shell, *pattern, *word);
        auto m = pattern->exactly_matches(*word);
        if (!m.ok()) return fail(std::move(m).error());
        if (*m) {
          selected = true;
          break;
        }
      }
    }
    if (!selected) continue;
    if (item.body) {
      auto r = execute_compound_list(*item.body, shell, params);
      if (!r.ok()) return r;
      result = *r;
    } else {
      result = ExecutionResult::success();
    }
    if (result.next_control_flow.tag != ControlFlowTag::Normal) break;
    if (item.terminator == parser::CaseTerminator::Break) break;
    if (item.terminator == parser::CaseTerminator::FallThrough) fall_through = true;
  }
  store_status(shell, result);
  return result;
}

Result<ExecutionResult> execute_if(const parser::IfClause& c, Interpreter& shell, ExecutionParameters& params) {
  auto cond = execute_condition(*c.condition, shell, params);
  if (!cond.ok()) return cond;
  if (cond->next_control_flow.tag != ControlFlowTag::Normal) return cond;
  if (cond->exit_code.status() == 0) return execute_compound_list(*c.then_body, shell, params);
  for (const auto& e : c.else_clauses) {
    if (params.cancelled()) return fail(ErrorKind::Interrupted);
    if (e.condition) {
      auto ec = execute_condition(*e.condition, shell, params);
      if (!ec.ok()) return ec;
      if (ec->next_control_flow.tag != ControlFlowTag::Normal) return ec;
      if (ec->exit_code.status() != 0) continue;
    }
    return execute_compound_list(*e.body, shell, params);
  }
  ExecutionResult r;
  store_status(shell, r);
  return r;
}

// Out of line, as are the other kinds, so that the dispatch over them keeps
// a small stack frame.
[[gnu::noinline]] Result<ExecutionResult> execute_cond_command(const parser::CondCommand& t, Interpreter& shell,
                                                               ExecutionParameters& params) {
  if (!t.expression) return fail(Error::with_text(ErrorKind::InternalError, "empty conditional expression"));
  if (auto exiting = debug_trap_before(shell, params, nullptr)) return *exiting;
  auto v = execute_extended_test_command(shell, params, *t.expression);
  if (!v.ok()) {
    if (v.error().fatal() || v.error().abandons_command()) return fail(reported_here(shell, params, std::move(v).error()));
    // As with (( )), the failure is this command's status; an unusable
    // regular expression gives 2.
    ExecutionResult r = result_for_error(shell, params, v.error());
    if (v.error().kind() == ErrorKind::InvalidRegexError) r.exit_code = ExitCode::from_status(2);
    return r;
  }
  return status_result(*v);
}

[[gnu::noinline]] Result<ExecutionResult> execute_while(const parser::WhileClause& c,
                                                        Interpreter& shell, ExecutionParameters& params) {
  auto loop = enter_loop(shell);
  const bool run_flag = !c.until;
  ExecutionResult result;
  for (;;) {
    if (params.cancelled()) return fail(ErrorKind::Interrupted);
    auto cond = execute_condition(*c.condition, shell, params);
    if (!cond.ok()) return cond;
    store_status(shell, *cond);
    if (cond->next_control_flow.tag != ControlFlowTag::Normal) {
      // `break` or `continue` in the condition act on this loop, as in bash.
      result = *cond;
      if (!loop_continues(result)) break;
      continue;
    }
    if ((cond->exit_code.status() == 0) != run_flag) break;
    auto r = execute_compound_list(*c.body, shell, params);
    if (!r.ok()) return r;
    result = *r;
    if (!loop_continues(result)) break;
  }
  store_status(shell, result);
  return result;
}

[[gnu::noinline]] Result<ExecutionResult> execute_subshell(const Command& command, const CompoundList& body,
                                                           Interpreter& shell, ExecutionParameters& params) {
  std::unique_ptr<Interpreter> clone;
  if (shell.subshell_is_the_job) {
    shell.subshell_is_the_job = false;
  } else {
    clone = shell.clone();
    clone->command_string_top_level = false;
    clone->reports_signal_deaths = true;
  }
  Interpreter& sub = clone ? *clone : shell;
  // A ( ) starts with no jobs, not even its parent's to list (a command substitution keeps those).
  sub.inherited_jobs.reset();
  ExecutionResult r;
  // A ( ) keeps redirections on its program only when that is all it holds.
  const bool lone = body.items.size() == 1 && body.items.front().and_or.rest.empty();
  auto in_place = set_for_scope(sub.runs_in_place, command_run_in_place(body, lone));
  auto paren = set_for_scope(sub.paren_subshell, true);
  auto inner = execute_compound_list(body, sub, params);
  if (inner.ok()) {
    r.exit_code = inner->exit_code;
  } else {
    // Ended from outside (kill of its job): no message.
    if (inner.error().kind() != ErrorKind::Interrupted || !params.cancelled()) report_error(shell, params, inner.error());
    r.exit_code = inner.error().abandons_with_status_2() ? ExitCode::invalid_usage() : exit_status_for_error(inner.error());
  }
  const int dying = sub.ending_signal;
  r.exit_code = ExitCode::from_status(run_exit_trap(sub, params, r.exit_code.status()));
  // The pipeline member that is this ( ) reports its end to the pipeline.
  if (!clone) sub.ending_signal = dying;
  if (clone) {
    // A subshell that a signal of its own ended is reported as a program would be.
    if (dying && r.exit_code.status() == 128 + dying)
      report_member_signal_death(shell, params,
                                 SignalDeathNote{clone->process_id, dying, false, parser::print_job_command(command)});
    drop_ended_jobs_quietly(shell);
    note_children_ended(shell);
  }
  return r;
}

[[gnu::noinline]] Result<ExecutionResult> execute_coproc(const parser::Coproc& c,
                                                         Interpreter& shell, ExecutionParameters& params) {
  if (shell.options.noexec) return ExecutionResult::success();
  std::string name = c.name ? c.name->text : "COPROC";
  if (!is_valid_variable_name(name)) {
    OpenFile err = params.stderr_(shell.open_files);
    auto st = err.write_all("coproc " + name + ": not a valid identifier\n");
    if (!st.ok()) return fail(std::move(st).error());
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  int to_child[2], from_child[2];
  if (vorn::base::pipe_below_ceiling(to_child, O_CLOEXEC) != 0) return fail(Error::io_errno(errno));
  if (vorn::base::pipe_below_ceiling(from_child, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return fail(Error::io_errno(e));
  }
  UniqueFd child_in(to_child[0]), shell_write(to_child[1]), shell_read(from_child[0]), child_out(from_child[1]);
  // The shell's ends stay out of the programs it starts, so that closing
  // the writing end reaches the coprocess as the end of its input.
  OpenFile reading = OpenFile::pipe_reader(std::move(shell_read));
  OpenFile writing = OpenFile::pipe_writer(std::move(shell_write));
  reading.set_close_on_exec(true);
  writing.set_close_on_exec(true);
  // The numbers come from 63 down, free ones taken in turn: the first for
  // reading, the fourth for writing (the two between stand for the
  // coprocess's own ends).
  std::vector<uint32_t> high;
  for (uint32_t n = 63; n >= OpenFiles::kFirstFree && high.size() < 4; --n) {
    if (!shell.open_files.get(n) && !params.open_files.get(n)) high.push_back(n);
  }
  Result<uint32_t> r_fd = 0u, w_fd = 0u;
  if (high.size() == 4) {
    shell.open_files.set(high[0], std::move(reading));
    shell.open_files.set(high[3], std::move(writing));
    r_fd = high[0];
    w_fd = high[3];
  } else {
    r_fd = shell.open_files.add(std::move(reading));
    if (!r_fd.ok()) return fail(std::move(r_fd).error());
    w_fd = shell.open_files.add(std::move(writing));
    if (!w_fd.ok()) {
      shell.open_files.set(*r_fd, std::nullopt);
      return fail(std::move(w_fd).error());
    }
  }
  auto clone = shell.clone();
  clone->options.interactive = false;
  clone->exit_on_broken_pipe = true;
  // The coprocess must not hold the shell's own ends open.
  clone->open_files.set(*r_fd, std::nullopt);
  clone->open_files.set(*w_fd, std::nullopt);
  auto cp = std::make_unique<ExecutionParameters>(params);
  cp->open_files.set(*r_fd, std::nullopt);
  cp->open_files.set(*w_fd, std::nullopt);
  cp->open_files.set(0, OpenFile::pipe_reader(std::move(child_in)));
  cp->open_files.set(1, OpenFile::pipe_writer(std::move(child_out)));
  parser::CommandRef command = c.command;
  // A lone program is started here, so COPROC_PID can hold its process id.
  std::optional<int64_t> pid;
  std::shared_ptr<JobTask> task;
  std::shared_ptr<vorn::base::Child> child_of_coproc;
  auto lone = lone_program_argv(*command, *clone, *cp, false);
  if (!lone.ok()) return fail(std::move(lone).error());
  if (*lone) {
    clone->program_in_place = !trap_runs_commands(*clone);
    auto started = start_external_command(*clone, *cp, std::move(**lone), true);
    if (!started.ok()) return fail(std::move(started).error());
    // The program holds its own ends now; ours must not keep the pipes open.
    cp->open_files.set(0, std::nullopt);
    cp->open_files.set(1, std::nullopt);
    std::shared_ptr<vorn::base::Child> child;
    uint8_t failed = started->failure_status;
    if (started->child) {
      child = std::make_shared<vorn::base::Child>(std::move(*started->child));
      pid = child->pid();
      child_of_coproc = child;
    }
    task = start_shell_task(std::move(clone), std::move(cp),
                            [child, failed](Interpreter&, ExecutionParameters& p) -> Result<ExecutionResult> {
                              if (!child) return ExecutionResult::with_status(failed);
                              auto waited = child->wait(p.cancel_token ? *p.cancel_token : vorn::base::AbortToken());
                              if (!waited.ok()) return fail(Error::io_errno(EIO));
                              return ExecutionResult::with_status(static_cast<uint8_t>(waited->status.shell_code()));
                            });
  } else {
    // The coprocess's BASHPID is the COPROC_PID its shell shows.
    pid = clone->process_id;
    task = start_shell_task(std::move(clone), std::move(cp), [command](Interpreter& s, ExecutionParameters& p) {
      return execute_command(*command, s, p);
    });
  }
  Job job;
  job.processes.push_back(JobProcess::task(task));
  job.command_text = "coproc " + name;
  job.state = JobState::Running;
  int64_t id = pid ? *pid : next_task_id();
  job.announced_id = id;
  // A lone program is signalled itself: the task only waits for it.
  if (child_of_coproc) shell.started_work->add_program(id, child_of_coproc);
  else shell.started_work->add_task(id, task);
  shell.jobs.add_as_current(std::move(job));
  shell.last_background_id = id;
  ShellVariable arr(ShellValue::indexed_array_from_strs({std::to_string(*r_fd), std::to_string(*w_fd)}));
  auto st = shell.env.add(name, std::move(arr), ScopeType::Global);
  if (!st.ok()) return fail(std::move(st).error());
  st = shell.env.add(name + "_PID", ShellVariable(std::to_string(id)), ScopeType::Global);
  if (!st.ok()) return fail(std::move(st).error());
  shell.coprocs.push_back({name, id, *r_fd, *w_fd});
  return ExecutionResult::success();
}

}  // namespace

// The argument list when the command is nothing but words naming a program
// (no assignments, function or builtin; redirections only when
// allowed, to be applied by the caller).
Result<std::optional<std::vector<std::string>>> lone_program_argv(const Command& command, Interpreter& shell,
                                                                  ExecutionParameters& params, bool allow_redirections) {
  const auto* sc = command.as<parser::SimpleCommand>();
  if (!sc || !sc->assignments.empty() || sc->words.empty()) return std::optional<std::vector<std::string>>();
  if (!sc->redirections.empty() && !allow_redirections) return std::optional<std::vector<std::string>>();
  std::vector<std::string> argv;
  for (const auto& w : sc->words) {
    auto fields = expand_and_split_word(shell, params, w.text);
    if (!fields.ok()) return fail(std::move(fields).error());
    for (auto& f : *fields) argv.push_back(std::move(f));
  }
  if (argv.empty() || shell.functions.count(argv[0])) return std::optional<std::vector<std::string>>();
  if (auto b = shell.builtins.find(argv[0]); b != shell.builtins.end() && !b->second.disabled) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(argv));
}

void define_function(Interpreter& shell, parser::FunctionRef definition, std::string source_name) {
  std::string name = definition->name;
  RegisteredFunction f{std::move(definition), std::move(source_name), false};
  f.definition_line = InterpreterAccess(shell).current_line();
  shell.functions[name] = std::move(f);
}

Result<ExecutionResult> execute_compound_command(const Command& command, Interpreter& shell,
                                                 ExecutionParameters& params) {
  if (params.cancelled()) return fail(ErrorKind::Interrupted);
  if (auto* g = command.as<parser::BraceGroup>()) return execute_compound_list(*g->body, shell, params);
  if (auto* s = command.as<parser::Subshell>()) return execute_subshell(command, *s->body, shell, params);
  if (auto* f = command.as<parser::ForClause>()) return execute_for(*f, shell, params);
  if (auto* f = command.as<parser::ArithFor>()) return execute_arith_for(*f, shell, params);
  if (auto* c = command.as<parser::CaseClause>()) return execute_case(*c, shell, params);
  if (auto* i = command.as<parser::IfClause>()) return execute_if(*i, shell, params);
  if (auto* w = command.as<parser::WhileClause>()) return execute_while(*w, shell, params);
  if (auto* a = command.as<parser::ArithCommand>()) return execute_arith_command(*a, shell, params);
  if (auto* t = command.as<parser::CondCommand>()) return execute_cond_command(*t, shell, params);
  if (auto* c = command.as<parser::Coproc>()) return execute_coproc(*c, shell, params);
  return fail(Error(ErrorKind::InternalError));
}

namespace {

// A function definition run as a command.
[[gnu::noinline]] Result<ExecutionResult> execute_function_definition(const parser::FunctionRef& definition,
                                                                      Interpreter& shell,
                                                                      ExecutionParameters& params) {
  const std::string& name = definition->name;
  if (name.find_first_of("'\"\\$`") != std::string::npos) {
    if (shell.options.posix)
      return fail(Error::with_text(ErrorKind::FunctionParseError, "`" + name + "'", "not a valid identifier").set_fatal());
    OpenFile err = params.stderr_(shell.open_files);
    (void)err.write_all("error: `" + name + "': not a valid identifier\n");
    ExecutionResult r = ExecutionResult::with_status(1);
    store_status(shell, r);
    return r;
  }
  if (shell.options.posix) {
    auto b = shell.builtins.find(name);
    if (b != shell.builtins.end() && b->second.special) {
      return fail(Error::with_text(ErrorKind::FunctionNameShadowsSpecialBuiltin, name));
    }
  }
  if (auto it = shell.functions.find(name); it != shell.functions.end() && it->second.readonly) {
    OpenFile err = params.stderr_(shell.open_files);
    (void)err.write_all(name + ": readonly function\n");
    ExecutionResult r = ExecutionResult::with_status(1);
    store_status(shell, r);
    return r;
  }
  // Where the function was defined, as BASH_SOURCE shows it: commands
  // typed or sent without a file, or read from standard input, are
  // "main", a -c text "environment".
  std::string source = "main";
  if (!shell.call_stack.empty()) {
    const CallFrame& frame = shell.call_stack.back();
    if (frame.kind != CallFrameKind::Script || frame.script_kind != ScriptKind::CommandString)
      source = frame.source_name;
    else if (!shell.options.read_commands_from_stdin)
      source = "environment";
  }
  if (auto st = shell.env.reserve(counted_function_bytes(*definition)); !st.ok()) return fail(std::move(st).error());
  define_function(shell, definition, std::move(source));
  ExecutionResult r;
  store_status(shell, r);
  return r;
}

// A compound command with redirections of its own, or whose standard input
// is taken differently from its list's, runs on its own copy of the
// parameters. Out of line: the copy would widen every command's frame.
[[gnu::noinline]] Result<ExecutionResult> execute_compound_with_parameters(const Command& command, Interpreter& shell,
                                                                           ExecutionParameters& params, bool group,
                                                                           bool keeps_stdin) {
  ExecutionParameters p = params;
  p.background_keeps_stdin = keeps_stdin;
  p.stdin_from_pipe = false;
  std::optional<OpenFile>* time_report_to = std::exchange(p.time_report_to, nullptr);
  if (command.redirections.empty()) return execute_compound_command(command, shell, p);
  if (!command.as<parser::CondCommand>()) p.spawn_hook_disabled = true;
  auto st = apply_redirections(shell, p, command.redirections);
  if (st.ok() && time_report_to) *time_report_to = p.fd(shell.open_files, 2);
  if (!st.ok()) {
    // An expansion error that ends or abandons more than this command.
    if (st.error().fatal() || st.error().abandons_command()) return fail(reported_here(shell, params, std::move(st).error()));
    report_error(shell, p, st.error());
    // Unlike the status of its body, a compound command's own failed
    // redirection ends a shell under errexit.
    ExecutionResult r{{}, ExitCode::general_error()};
    store_status(shell, r);
    (void)act_on_failure(shell, params, r);
    return r;
  }
  if (group && std::find(p.redirected_fds.begin(), p.redirected_fds.end(), 0u) != p.redirected_fds.end())
    p.background_keeps_stdin = true;
  p.redirected_fds.clear();  // the group's, not those of a command inside it
  return execute_compound_command(command, shell, p);
}

}  // namespace

Result<ExecutionResult> execute_command(const Command& command, Interpreter& shell, ExecutionParameters& params) {
  if (params.cancelled()) return fail(ErrorKind::Interrupted);
  if (shell.options.noexec) return ExecutionResult::success();
  // Each subshell level (a substitution, a ( ) group) runs on a thread of
  // its own, so a stack guard never sees recursion through them: bound the
  // nesting itself, or `f() { echo "$(f)"; }` grows until memory runs out.
  if (stack_nearly_exhausted() || shell.subshell_depth > kMaxSubshellDepth) {
    return fail(ErrorKind::MaxFunctionCallDepthExceeded);
  }
  note_current_line(shell, command_line_offset(shell, command), command.span.end);
  CommandShellScope scope(shell);
  if (command.is_simple()) return execute_simple_command(command, shell, params);
  if (auto* f = std::get_if<parser::FunctionRef>(&command.body))
    return execute_function_definition(*f, shell, params);
  // A background job keeps the standard input that a pipeline member (after
  // the first), or a ( ) or { } command with a redirection of its own, was
  // given; a ( ) that is neither gives the jobs inside it /dev/null again, as
  // a job outside them gets.
  const bool subshell = command.as<parser::Subshell>() != nullptr;
  const bool group = subshell || command.as<parser::BraceGroup>() != nullptr;
  const bool keeps_stdin = params.stdin_from_pipe || (!subshell && params.background_keeps_stdin);
  if (command.redirections.empty() && keeps_stdin == params.background_keeps_stdin && !params.stdin_from_pipe)
    return execute_compound_command(command, shell, params);
  return execute_compound_with_parameters(command, shell, params, group, keeps_stdin);
}

}  // namespace tolv

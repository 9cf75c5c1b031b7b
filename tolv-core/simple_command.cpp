// Simple commands: expansion of words and assignments, prefix
// assignment scopes, tracing, the DEBUG trap, and dispatch to builtins,
// functions and external programs.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "tolv-core/arithmetic.hpp"
#include "tolv-core/environment_import.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/expansion.hpp"
#include "tolv-core/external.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "tolv-core/quoting.hpp"
#include "tolv-core/redirections.hpp"
#include "tolv-core/scoped_state.hpp"
#include "tolv-core/trace_texts.hpp"
#include "tolv-parser/printer.hpp"
#include "tolv-parser/parser.hpp"

namespace tolv {

namespace {

using parser::Assignment;
using parser::Command;
using parser::SimpleCommand;

// A declaration builtin's argument written as an assignment (`local a=$1`)
// is parsed when the command runs. A function body runs the same words again
// and again, so each thread keeps its recent parses: short words only, and a
// bounded number of them (the set starts over when full). Null when the word
// is no assignment.
std::shared_ptr<const Assignment> parsed_assignment_word(const std::string& text, const parser::ParseSettings& settings) {
  constexpr size_t kMaxCachedText = 512;
  constexpr size_t kMaxEntries = 128;
  auto parse = [&]() -> std::shared_ptr<const Assignment> {
    auto a = parser::parse_assignment_word(text, settings);
    return a ? std::make_shared<const Assignment>(std::move(*a)) : nullptr;
  };
  if (text.size() > kMaxCachedText) return parse();
  thread_local std::unordered_map<std::string, std::shared_ptr<const Assignment>> cache;
  // The key is the text followed by one byte of settings.
  std::string key;
  key.reserve(text.size() + 1);
  key.append(text);
  key.push_back(static_cast<char>(settings.bits()));
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto parsed = parse();
  if (cache.size() >= kMaxEntries) cache.clear();
  cache.emplace(std::move(key), parsed);
  return parsed;
}

// A subscript expands as a word does, except that a leading tilde stays.
Result<std::string> expand_subscript(Interpreter& shell, ExecutionParameters& params, const std::string& text) {
  if (!text.empty() && text[0] == '~') return expand_word_to_text(shell, params, "\\" + text);
  return expand_word_to_text(shell, params, text);
}

// `assoc`: the list is an associative array's; by default, when the name is one now.
Result<AssignedValue> expand_assigned_value(Interpreter& shell, ExecutionParameters& params, const Assignment& a,
                                            std::optional<bool> assoc = std::nullopt) {
  if (!a.is_array) {
    auto v = expand_assignment_value(shell, params, a.value.text);
    if (!v.ok()) return fail(std::move(v).error());
    return AssignedValue::make_scalar(std::move(*v));
  }
  std::vector<ArrayElement> elements;
  for (const auto& e : a.elements) {
    if (e.key) {
      auto key = expand_subscript(shell, params, *e.key);
      if (!key.ok()) return fail(std::move(key).error());
      // In an indexed array's list, an unquoted "*" list joins with a blank under a null IFS.
      if (!assoc) {
        auto var = shell.env.get(a.name);
        assoc = var && var->second->value.is_assoc_kind();
      }
      auto value = expand_assignment_value(shell, params, e.value.text,
                                           *assoc ? ListElement::Associative : ListElement::Indexed);
      if (!value.ok()) return fail(std::move(value).error());
      elements.push_back(ArrayElement{std::move(*key), std::move(*value), e.append});
    } else {
      auto fields = expand_and_split_word(shell, params, e.value.text, false);
      if (!fields.ok()) return fail(std::move(fields).error());
      for (auto& f : *fields) elements.push_back(ArrayElement{std::nullopt, std::move(f)});
      if (elements.size() > max_expansion_fields(shell)) return fail(ErrorKind::TooMuchData);
    }
  }
  return AssignedValue::make_array(std::move(elements));
}

// An assignment statement's trace: a scalar value as assigned, quoted; an
// array's elements as they are written (shown before they are expanded).
void trace_assignment(Interpreter& shell, const ExecutionParameters& params, const Assignment& a,
                      const std::optional<std::string>& index, const AssignedValue* scalar) {
  std::string t = a.name;
  if (index) t += "[" + *index + "]";
  t += a.append ? "+=" : "=";
  if (scalar) {
    if (!scalar->scalar.empty()) t += quote_for_trace(scalar->scalar, text_is_multibyte(shell));
  } else {
    t += '(';
    for (size_t i = 0; i < a.elements.size(); ++i) {
      if (i) t += ' ';
      if (a.elements[i].key) t += "[" + *a.elements[i].key + "]=";
      t += parser::print_word(a.elements[i].value.text, parse_settings_for(shell));
    }
    t += ')';
  }
  trace_command(shell, params, t);
}

// DIRSTACK=(...) and DIRSTACK[k]=... edit the directory stack entries that
// exist; element 0 and the rest are ignored, as in bash.
Status assign_directory_stack(Interpreter& shell, ExecutionParameters& params, const std::optional<std::string>& index,
                              const AssignedValue& value, bool append) {
  if (index) {
    assign_directory_stack_element(shell, read_decimal_integer(*index), value.scalar, append);
    return {};
  }
  if (!value.is_array || append) return {};
  int64_t next = 0;
  for (const auto& e : value.elements) {
    if (e.key) {
      auto n = expand_and_evaluate_arithmetic(shell, params, *e.key, false);
      if (!n.ok()) return fail(std::move(n).error());
      next = *n;
    }
    assign_directory_stack_element(shell, next++, e.value, false);
  }
  return {};
}

// What a name reference cannot be given; the rest of the command line is abandoned, as in bash.
Error not_an_identifier(const std::string& text) {
  return Error::with_text(ErrorKind::WordParseError, "`" + text + "': not a valid identifier").set_abandons_command();
}

// An assignment whose value is expanded, past the common case apply_assignment
// takes itself: a name reference, an element, a list, a variable to create or
// one another scope hides.
[[gnu::noinline]] Status assign_expanded(Interpreter& shell, ExecutionParameters& params, const Assignment& a,
                                         bool do_export, std::optional<ScopeType> required, ScopeType creation,
                                         std::optional<std::string> index, Result<AssignedValue> value) {
  // A name reference assigns the variable it names.
  std::string name = a.name;
  auto visible = shell.env.get(name);
  bool global_only = false;
  if (visible && visible->second->treat_as_nameref) {
    VariableEnvironment::NamerefEnd end = shell.env.follow_nameref(a.name);
    if (end.circular) return fail(Error::with_text(ErrorKind::WordParseError, a.name + ": circular name reference"));
    warn_if_circular_reference(shell, params, a.name);
    name = std::move(end.name);
    global_only = end.global;
    if (!index && !global_only) {
      if (auto element = shell.env.nameref_element(name)) {
        // A list cannot replace the element a reference names.
        if (value->is_array) return fail(not_an_identifier(element->first + "[" + element->second + "]"));
        name = std::move(element->first);
        index = std::move(element->second);
        // The subscript of an associative element is expanded each time the reference is used.
        if (auto base = shell.env.get(name); base && base->second->value.is_assoc_kind()) {
          auto key = expand_name_string_key(shell, *index);
          if (!key.ok()) return fail(std::move(key).error());
          index = std::move(*key);
        }
      }
    }
    if (global_only) {
      const ShellVariable* g = shell.env.get_using_filter(name, ScopeFilter::GlobalOnly);
      visible = g ? std::optional(std::make_pair(ScopeType::Global, g)) : std::nullopt;
    } else {
      visible = shell.env.get(name);
    }
  }
  // The innermost visible variable (what get_mut finds) and its scope.
  ShellVariable* found = visible ? const_cast<ShellVariable*>(visible->second) : nullptr;
  ScopeType found_scope = visible ? visible->first : ScopeType::Global;
  if (index) {
    bool arithmetic_index = !found || found->value.is_indexed_kind() ||
                            (!found->value.is_assoc_kind() && !found->value.is_dynamic()) ||
                            is_directory_stack_variable(*found, name);
    if (arithmetic_index) {
      // The subscript of an indexed element is read as in double quotes, so a single quote in
      // the word stays and fails the arithmetic (a['2']=3 ends the script, as in bash). Only a
      // word without substitutions is read again, so that nothing in it runs twice.
      const bool quoted_raw = a.index && a.index->find('\'') != std::string::npos &&
                              a.index->find("$(") == std::string::npos &&
                              a.index->find('`') == std::string::npos;
      auto n = expand_and_evaluate_arithmetic(shell, params, quoted_raw ? *a.index : *index, false);
      if (!n.ok()) return fail(subscript_error(std::move(n).error()));
      index = std::to_string(*n);
      // The subscript may have assigned variables (a[a[0]=1]=x): look the name up again.
      {
        if (global_only) {
          const ShellVariable* g = shell.env.get_using_filter(name, ScopeFilter::GlobalOnly);
          visible = g ? std::optional(std::make_pair(ScopeType::Global, g)) : std::nullopt;
        } else {
          visible = shell.env.get(name);
        }
        found = visible ? const_cast<ShellVariable*>(visible->second) : nullptr;
        found_scope = visible ? visible->first : ScopeType::Global;
      }
    }
  }
  // A prefix assignment name+=value appends to the value the name has outside.
  std::string appended_to;
  if (found && required && found_scope != *required) {
    if (a.append && !index && !value->is_array) {
      if (auto old = found->value.to_text_static()) appended_to = std::string(*old);
    }
    found = nullptr;
  }
  // A reference without a target gets one: it has to be a name.
  if (found && found->treat_as_nameref && !index && !value->is_array && !a.append &&
      !is_reference_name(value->scalar)) {
    return fail(not_an_identifier(value->scalar));
  }
  if (found) {
    ShellVariable* var = found;
    bool exported = do_export || (shell.options.allexport && !value->is_array);
    if (is_directory_stack_variable(*var, name)) return assign_directory_stack(shell, params, index, *value, a.append);
    if (!index) {
      if (value->is_array && var->value.is_assoc_kind()) report_unkeyed_list_words(shell, params, name, *value);
      if (auto st = shell.env.reserve(counted_assigned_bytes(*value), a.append ? nullptr : &var->value); !st.ok())
        return st;
      auto st = var->assign(*value, a.append, &shell.arithmetic, &shell);
      if (!st.ok()) return st;
    } else if (value->is_array) {
      return fail(ErrorKind::AssigningListToArrayMember);
    } else if (const auto* dynamic = std::get_if<ShellValue::Dynamic>(&var->value.storage());
               dynamic && dynamic->element_setter) {
      std::string text = value->scalar;
      if (a.append) {
        InterpreterAccess access(shell);
        auto current = var->value.get_at(*index, &access);
        if (current.ok() && *current) text = **current + text;
      }
      dynamic->element_setter(shell, *index, text);
    } else if (dynamic) {
      // A computed scalar such as RANDOM takes element 0 as its own value;
      // other elements have nowhere to live and are dropped, the
      // assignment still succeeding.
      if (*index == "0") {
        auto st = var->assign(*value, a.append, &shell.arithmetic, &shell);
        if (!st.ok()) return st;
      }
    } else {
      if (auto st = shell.env.reserve(kCountedKeyedElementBytes + index->size() + value->scalar.size()); !st.ok())
        return st;
      auto st = var->assign_at_index(*index, value->scalar, a.append, &shell.arithmetic);
      if (!st.ok()) return st;
    }
    if (exported) var->exported = true;
    shell.env.variable_changed(name);
    return {};
  }
  ShellVariable var;
  if (!index) {
    if (value->is_array) {
      IndexedArray map;
      auto st = ShellValue::indexed_array_from_literal(map, value->elements, &shell.arithmetic);
      if (!st.ok()) return st;
      var.value = ShellValue(std::move(map));
    } else {
      var.value = ShellValue(appended_to + value->scalar);
    }
  } else if (value->is_array) {
    return fail(ErrorKind::AssigningListToArrayMember);
  } else {
    IndexedArray map;
    (void)ShellValue::indexed_array_from_literal(map, {ArrayElement{*index, value->scalar}});
    var.value = ShellValue(std::move(map));
  }
  var.exported = do_export;
  return shell.env.add(name, std::move(var), global_only ? ScopeType::Global : creation);
}

Status apply_assignment(Interpreter& shell, ExecutionParameters& params, const Assignment& a, bool do_export,
                        std::optional<ScopeType> required, ScopeType creation) {
  // The common case: name=value of a plain variable already visible in the scope asked for.
  if (!a.index && !a.is_array) {
    auto value = expand_assigned_value(shell, params, a);
    if (!value.ok()) return fail(std::move(value).error());
    if (value->scalar.size() > shell.capture_limit) return fail(ErrorKind::TooMuchData);
    if (shell.options.xtrace) trace_assignment(shell, params, a, std::nullopt, &*value);
    if (auto visible = shell.env.get(a.name)) {
      auto* var = const_cast<ShellVariable*>(visible->second);
      if (!var->treat_as_nameref && (!required || visible->first == *required) &&
          !is_directory_stack_variable(*var, a.name)) {
        if (auto st = shell.env.reserve(value->scalar.size(), a.append ? nullptr : &var->value); !st.ok()) return st;
        auto st = var->assign(*value, a.append, &shell.arithmetic, &shell);
        if (!st.ok()) return st;
        if (do_export || shell.options.allexport) var->exported = true;
        shell.env.variable_changed(a.name);
        return {};
      }
    }
    return assign_expanded(shell, params, a, do_export, required, creation, std::nullopt, std::move(value));
  }
  std::optional<std::string> index;
  // name[]=value names no element: an error, as in bash.
  if (a.index && a.index->empty()) return fail(Error::with_text(ErrorKind::ArrayIndexOutOfRange, a.name + "[]"));
  if (a.index) {
    auto idx = expand_subscript(shell, params, *a.index);
    if (!idx.ok()) return fail(std::move(idx).error());
    index = std::move(*idx);
  }
  if (a.is_array && shell.options.xtrace) trace_assignment(shell, params, a, index, nullptr);
  auto value = expand_assigned_value(shell, params, a);
  if (!value.ok()) return fail(std::move(value).error());
  if (value->scalar.size() > shell.capture_limit || value->elements.size() > max_expansion_fields(shell))
    return fail(ErrorKind::TooMuchData);
  if (!value->is_array && shell.options.xtrace) trace_assignment(shell, params, a, index, &*value);
  return assign_expanded(shell, params, a, do_export, required, creation, std::move(index), std::move(value));
}

void update_last_argument(Interpreter& shell, std::string text) {
  auto found = shell.env.get("_");
  if (found && found->second->readonly) return;
  // Every command sets $_: the visible variable (a function's `local _`
  // takes it), reusing its storage and leaving it exactly as a fresh one
  // would be: never exported, not even under allexport.
  if (found) {
    ShellVariable& v = *const_cast<ShellVariable*>(found->second);
    if (auto* stored = std::get_if<std::string>(&v.value.storage())) {
      // Text that fits in place is copied; longer text hands over its storage.
      if (text.size() <= stored->capacity()) stored->assign(text);
      else *stored = std::move(text);
    } else {
      v.value = ShellValue(std::move(text));
    }
    v.transform_on_update = UpdateTransform::None;
    v.readonly = v.trace = v.treat_as_integer = v.treat_as_nameref = false;
    v.enumerable = true;
    v.assignment_stamp = 0;
    v.exported = false;
    return;
  }
  (void)shell.env.add("_", ShellVariable{std::move(text)}, ScopeType::Global);
}

// Traces a command with its arguments. A declaration's array assignment
// is shown first, on a line of its own with every key and element in
// single quotes, and the command line names only its variable; export and
// readonly then show each of their scalar assignments as one more line.
void trace_arguments(Interpreter& shell, const ExecutionParameters& params, const ArgumentList& args) {
  std::string line;
  std::vector<std::string> after;
  const bool shows_assignments =
      !args.empty() && args[0].is_text() &&
      (std::get<std::string>(args[0].word) == "export" || std::get<std::string>(args[0].word) == "readonly");
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    if (args[i].is_text()) {
      line += quote_for_trace(std::get<std::string>(args[i].word), text_is_multibyte(shell));
      continue;
    }
    const auto& a = std::get<AssignmentArgument>(args[i].word);
    std::string target = a.index ? a.name + "[" + *a.index + "]" : a.name;
    const char* op = a.append ? "+=" : "=";
    if (a.value.is_array) {
      std::string shown = target + op + "(";
      for (size_t k = 0; k < a.value.elements.size(); ++k) {
        const auto& e = a.value.elements[k];
        if (k) shown += ' ';
        if (e.key) shown += "[" + single_quote_text(*e.key) + "]=";
        shown += e.value.empty() ? std::string("''") : single_quote_text(e.value);
      }
      trace_command(shell, params, shown + ")");
      line += target;
      continue;
    }
    line += quote_for_trace(target + op + a.value.scalar, text_is_multibyte(shell));
    if (shows_assignments)
      after.push_back(target + op + (a.value.scalar.empty() ? std::string() : quote_for_trace(a.value.scalar, text_is_multibyte(shell))));
  }
  trace_command(shell, params, line);
  for (const auto& t : after) trace_command(shell, params, t);
}

// Whether a status of 2 from this special builtin is its own usage error:
// eval and a sourced file also pass on the status of the commands they ran.
bool usage_error_is_its_own(const std::string& name, const ArgumentList& args) {
  if (name != "eval" && name != "." && name != "source") return true;  // nor their commands' refusals
  if (args.size() < 2) return name != "eval";
  const std::string first = args[1].to_text();
  return first.size() > 1 && first[0] == '-' && first != "--";
}

// POSIX makes a special builtin's usage error end the shell with status 2
// (unless its status is tested), and its refusal to change a readonly
// variable end it with status 1 wherever it runs. Run as `command` or
// `builtin`, it fails as any builtin does.
void end_posix_shell_on_special_failure(Interpreter& shell, const ExecutionParameters& params, ExecutionResult& r,
                                        bool own_failure) {
  if (r.next_control_flow.tag != ControlFlowTag::Normal) return;
  if (std::exchange(shell.refused_readonly_declaration, false) && own_failure) {
    r.next_control_flow.tag = ControlFlowTag::ExitShell;
    r.exit_code = ExitCode::general_error();
  } else if (r.exit_code.status() == 2 && own_failure && !params.errexit_suppressed) {
    r.next_control_flow.tag = ControlFlowTag::ExitShell;
  }
}

ExecutionResult adjust_builtin_result(Interpreter& shell, ExecutionParameters& params, const std::string& name,
                                      ExecutionResult r) {
  auto& flow = r.next_control_flow;
  if (flow.tag == ControlFlowTag::BreakLoop || flow.tag == ControlFlowTag::ContinueLoop) {
    if (shell.loop_depth == 0) {
      // POSIX mode leaves them silent.
      OpenFile err = params.stderr_(shell.open_files);
      if (!shell.options.posix)
        (void)err.write_all(name + ": only meaningful in a `for', `while', or `until' loop\n");
      flow = {};
      r.exit_code = ExitCode::success();
    } else if (flow.levels >= shell.loop_depth) {
      flow.levels = shell.loop_depth - 1;
    }
  }
  if (r.exit_code.status() == 141 && shell.exit_on_broken_pipe && flow.tag == ControlFlowTag::Normal) {
    flow.tag = ControlFlowTag::ExitShell;
  }
  return r;
}

}  // namespace

namespace {

// The function's call frame, made in place on the call stack and out of
// line: the frame's strings and list would otherwise sit in the caller's
// stack frame at every level of a recursive function.
[[gnu::noinline]] auto push_function_frame(Interpreter& shell, const std::string& name, std::vector<std::string> args,
                                           const std::string& source_name) {
  CallFrame& frame = shell.call_stack.emplace_back();
  frame.kind = CallFrameKind::Function;
  frame.name = name;
  frame.args = std::move(args);
  frame.source_name = source_name;
  ++shell.function_count;
  return pop_call_frame_at_scope_end(shell, true, false);
}

// The traps a function does not see, put aside while it runs: DEBUG and
// RETURN unless under functrace or with its trace attribute (and RETURN not
// while a DEBUG handler runs), ERR unless under errtrace. They come back
// afterwards unless the function set a trap of its own in their place.
// Without traps set there is nothing to do, and the work stays out of line.
class TrapsPutAside {
 public:
  TrapsPutAside(Interpreter& shell, bool inherit_debug) : shell_(shell) {
    if (!shell.traps.empty()) put_aside(inherit_debug);
  }
  ~TrapsPutAside() {
    if (!put_aside_.empty()) give_back();
  }
  TrapsPutAside(const TrapsPutAside&) = delete;
  TrapsPutAside& operator=(const TrapsPutAside&) = delete;

 private:
  [[gnu::noinline]] void put_aside(bool inherit_debug) {
    const bool in_debug_handler = std::find(shell_.active_trap_signals.begin(), shell_.active_trap_signals.end(),
                                            kTrapDebug) != shell_.active_trap_signals.end();
    if (!inherit_debug) set_aside(kTrapDebug);
    if (!shell_.options.errtrace) set_aside(kTrapErr);
    if (!inherit_debug || in_debug_handler) set_aside(kTrapReturn);
    shell_.traps_put_aside += static_cast<uint32_t>(put_aside_.size());
  }
  void set_aside(int trap) {
    auto t = shell_.traps.find(trap);
    if (t == shell_.traps.end()) return;
    put_aside_.emplace_back(trap, std::move(t->second));
    shell_.traps.erase(t);
  }
  [[gnu::noinline]] void give_back() {
    shell_.traps_put_aside -= static_cast<uint32_t>(put_aside_.size());
    for (auto& [trap, handler] : put_aside_) shell_.traps.try_emplace(trap, std::move(handler));
  }
  Interpreter& shell_;
  std::vector<std::pair<int, TrapHandler>> put_aside_;
};

// A DEBUG trap as a function is entered or its RETURN trap: their lines
// count from the line the function's definition starts on.
[[gnu::noinline]] ExecutionResult run_function_trap(Interpreter& shell, ExecutionParameters& params,
                                                    const parser::FunctionDef& definition, int trap) {
  note_current_line(shell, definition.span.start, definition.span.start);
  return run_trap_handler(shell, params, trap);
}

// FUNCNEST as a number above 0; nothing when it is unset, not a number or
// 0 or less.
std::optional<uint64_t> funcnest_limit(Interpreter& shell) {
  const ShellVariable* var = shell.env.get_using_filter("FUNCNEST", ScopeFilter::AnyScope);
  if (!var) return std::nullopt;
  InterpreterAccess access(shell);
  auto text = var->value.to_text(&access);
  if (!text || text->empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9' || n > (uint64_t{1} << 40)) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

// Runs the registered function `fn`, found under `name`.
Result<ExecutionResult> call_registered_function(Interpreter& shell, ExecutionParameters& params,
                                                 const std::string& name, const RegisteredFunction& fn,
                                                 std::vector<std::string> args) {
  // The definition stays alive even if redefined while running.
  const parser::FunctionRef definition = fn.definition;
  const bool traced = fn.trace;
  if (shell.options.max_function_call_depth && shell.function_count >= *shell.options.max_function_call_depth) {
    return fail(ErrorKind::MaxFunctionCallDepthExceeded);
  }
  // Each call holds a few kilobytes of the thread's stack; nested calls stop
  // at a budget of it, far below what the thread has, so that recursion
  // without end costs tens of megabytes rather than hundreds.
  if (vorn::base::stack_in_use() > kFunctionStackBudget) return fail(ErrorKind::MaxFunctionCallDepthExceeded);
  // FUNCNEST above 0 bounds the nesting of function calls; passing it
  // abandons the whole command.
  if (auto limit = funcnest_limit(shell); limit && shell.function_count >= *limit)
    return fail(reported_here(shell, params, Error(ErrorKind::MaxFunctionCallDepthExceeded).set_abandons_command()));
  auto frame_guard = push_function_frame(shell, name, std::move(args), fn.source_name);
  auto scope_guard = push_variable_scope(shell, ScopeType::Local);
  auto loop_guard = set_for_scope(shell.loop_depth, uint64_t{0});
  auto source_guard = set_for_scope(shell.running_source, definition->source);
  // A traced function runs the DEBUG trap as it is entered.
  const bool inherit_debug = shell.options.functrace || traced;
  const bool had_err_trap = !shell.traps.empty() && shell.traps.count(kTrapErr);
  TrapsPutAside traps_put_aside(shell, inherit_debug);
  if (inherit_debug && !shell.traps.empty() && shell.traps.count(kTrapDebug))
    run_function_trap(shell, params, *definition, kTrapDebug);

  auto r = execute_command(*definition->body, shell, params);
  if (!had_err_trap && !shell.traps.empty() && shell.traps.count(kTrapErr)) shell.err_trap_set_by_call = true;

  // The RETURN trap runs while the function's frame is still in place.
  if (auto t = shell.traps.find(kTrapReturn); t != shell.traps.end() && !t->second.text.empty()) [[unlikely]] {
    auto status_guard = status_as_before_return(
        shell, r.ok() && r->next_control_flow.tag == ControlFlowTag::ReturnFromFunctionOrScript);
    ExecutionResult tr = run_function_trap(shell, params, *definition, kTrapReturn);
    // An exit in the handler ends the shell.
    if (tr.next_control_flow.tag == ControlFlowTag::ExitShell) return tr;
  }
  if (!r.ok()) return r;
  ExecutionResult out = *r;
  auto tag = out.next_control_flow.tag;
  if (tag == ControlFlowTag::ReturnFromFunctionOrScript || tag == ControlFlowTag::BreakLoop ||
      tag == ControlFlowTag::ContinueLoop) {
    out.next_control_flow = {};
  }
  return out;
}

}  // namespace

Result<ExecutionResult> call_function(Interpreter& shell, ExecutionParameters& params, const std::string& name,
                                      std::vector<std::string> args) {
  auto it = shell.functions.find(name);
  if (it == shell.functions.end()) return fail(Error::with_text(ErrorKind::FunctionNotFound, name));
  return call_registered_function(shell, params, name, it->second, std::move(args));
}

Result<uint8_t> invoke_function(Interpreter& shell, std::string_view name, std::vector<std::string> args,
                                ExecutionParameters& params) {
  auto r = call_function(shell, params, std::string(name), std::move(args));
  if (!r.ok()) return fail(std::move(r).error());
  return r->exit_code.status();
}

void register_imported_functions(Interpreter& shell) {
  for (const auto& f : shell.imported_functions) {
    if (!parser::is_valid_name(f.name) && f.name.find_first_of(" \t\n'\"$`|&;()<>") != std::string::npos) continue;
    std::string text = f.name + " " + f.definition;
    auto parsed = parser::parse_program(text, parse_settings_for(shell, text_needs_charset(text)));
    if (!parsed.ok() || parsed->complete_commands.size() != 1) continue;
    const auto& items = parsed->complete_commands[0]->items;
    if (items.size() != 1 || !items[0].and_or.rest.empty() || items[0].and_or.first.commands.size() != 1) continue;
    const auto& cmd = items[0].and_or.first.commands[0];
    auto* def = std::get_if<parser::FunctionRef>(&cmd->body);
    if (!def || (*def)->name != f.name) continue;
    shell.functions[f.name] = RegisteredFunction{*def, "environment", true};
  }
  shell.imported_functions.clear();
}

namespace {

// `builtin`: the enabled builtin named args[0], or null when there is none.
Result<ExecutionResult> dispatch_to(Interpreter& shell, ExecutionParameters& params, ArgumentList args,
                                    bool use_functions, const BuiltinRegistration* builtin) {
  std::string name = args[0].to_text();
  std::string last = args.back().to_text();
  // Only the program this command starts (`command` passes it on) runs in place.
  const bool in_place = std::exchange(shell.program_in_place, false);
  const bool ends_command_string = in_place && !shell.paren_subshell && !shell.is_copy && !shell.original_process_id;
  auto run_builtin = [&]() -> Result<ExecutionResult> {
    if (in_place && name == "command") {
      shell.program_in_place = true;
      shell.in_place_ends_command_string = ends_command_string;
    }
    // A copy: the builtin may change the table (enable) while it runs.
    const BuiltinRegistration reg = *builtin;
    // (Run by `command`, functions are left out of the lookup.)
    const bool posix_special = reg.special && use_functions && shell.options.posix && !shell.options.interactive;
    const bool own_failure = posix_special && usage_error_is_its_own(name, args);
    shell.refused_readonly_declaration = false;
    ExecutionContext ctx{shell, params, std::move(name)};
    auto r = invoke_builtin(reg, ctx, std::move(args));
    update_last_argument(shell, std::move(last));
    if (!r.ok()) return r;
    if (posix_special) end_posix_shell_on_special_failure(shell, params, *r, own_failure);
    return adjust_builtin_result(shell, params, ctx.command_name, *r);
  };
  if (builtin && builtin->special && shell.options.posix) return run_builtin();
  auto function = use_functions && !shell.functions.empty() ? shell.functions.find(name) : shell.functions.end();
  if (function != shell.functions.end()) {
    std::vector<std::string> fargs;
    fargs.reserve(args.size() - 1);
    for (size_t i = 1; i < args.size(); ++i) {
      if (auto* text = std::get_if<std::string>(&args[i].word)) fargs.push_back(std::move(*text));
      else fargs.push_back(args[i].to_text());
    }
    auto r = call_registered_function(shell, params, name, function->second, std::move(fargs));
    update_last_argument(shell, std::move(last));
    return r;
  }
  if (builtin) return run_builtin();
  std::vector<std::string> argv;
  argv.reserve(args.size());
  for (auto& a : args) {
    if (auto* text = std::get_if<std::string>(&a.word)) argv.push_back(std::move(*text));
    else argv.push_back(a.to_text());
  }
  shell.program_in_place = in_place;
  shell.in_place_ends_command_string = ends_command_string;
  auto r = execute_external_command(shell, params, std::move(argv));
  update_last_argument(shell, std::move(last));
  return r;
}

const BuiltinRegistration* enabled_builtin(const Interpreter& shell, std::string_view name) {
  auto b = shell.builtins.find(name);
  return b != shell.builtins.end() && !b->second.disabled ? &b->second : nullptr;
}

}  // namespace

Result<ExecutionResult> dispatch_command(Interpreter& shell, ExecutionParameters& params, ArgumentList args,
                                         bool use_functions) {
  const auto* text = std::get_if<std::string>(&args[0].word);
  const BuiltinRegistration* builtin = enabled_builtin(shell, text ? std::string_view(*text) : args[0].to_text());
  return dispatch_to(shell, params, std::move(args), use_functions, builtin);
}

namespace {

// A simple command's words expanded: its arguments, how many assignments
// come before the command name (its prefix assignments: the first
// `pending` assignments in the command's order), and the enabled builtin
// the name finds, looked up once for the declaration check and the dispatch.
struct ExpandedCommand {
  ArgumentList args;
  size_t pending = 0;
  const BuiltinRegistration* builtin = nullptr;
};

// Expands the command's words and the assignments after its name into its
// arguments. Arguments of a declaration builtin that are written as
// assignments reach it as assignment words: their values are not split or
// globbed.
Status expand_command_words(const SimpleCommand& sc, Interpreter& shell, ExecutionParameters& params,
                            ExpandedCommand& out) {
  ArgumentList& args = out.args;
  args.reserve(sc.words.size());
  bool declaration = false;
  auto declaration_argument = [&](const Assignment& a) -> Status {
    // An option word with an A before it declares an associative array.
    std::optional<bool> assoc;
    for (const auto& w : args)
      if (const auto* t = std::get_if<std::string>(&w.word); t && t->size() > 1 && (*t)[0] == '-' &&
                                                            t->find('A') != std::string::npos)
        assoc = true;
    auto value = expand_assigned_value(shell, params, a, assoc);
    if (!value.ok()) return fail(std::move(value).error());
    AssignmentArgument arg;
    arg.name = a.name;
    if (a.index) {
      auto idx_text = expand_word_to_text(shell, params, *a.index);
      if (!idx_text.ok()) return fail(std::move(idx_text).error());
      arg.index = std::move(*idx_text);
    }
    arg.value = std::move(*value);
    arg.append = a.append;
    args.emplace_back(std::move(arg));
    return {};
  };
  // Such an argument is brace-expanded first (`declare a={1,2}` declares a
  // twice); each word it gives is an assignment again or a plain word.
  auto braced_declaration_arguments = [&](const std::string& text) -> std::optional<Status> {
    if (!shell.options.braceexpand || text.find('{') == std::string::npos) return std::nullopt;
    WordExpander ex(shell, params);
    auto words = expand_braces(ex, text);
    if (words.size() < 2) return std::nullopt;
    for (const auto& w : words) {
      if (w.empty()) continue;
      if (auto a = parsed_assignment_word(w, parse_settings_for(shell, w.find("$'") != std::string::npos))) {
        auto st = declaration_argument(*a);
        if (!st.ok()) return st;
        continue;
      }
      auto fields = expand_and_split_word(shell, params, w);
      if (!fields.ok()) return std::optional<Status>(fail(std::move(fields).error()));
      for (auto& f : *fields) args.emplace_back(std::move(f));
    }
    return Status{};
  };
  for (const auto& [kind, idx] : sc.order) {
    if (kind == 'w') {
      if (declaration && !args.empty() && sc.words[idx].text.find('=') != std::string::npos) {
        // The locale's character set only shapes how $'...' is read.
        const std::string& text = sc.words[idx].text;
        const bool charset = text.find("$'") != std::string::npos;
        if (auto a = parsed_assignment_word(text, parse_settings_for(shell, charset))) {
          if (!a->is_array) {
            if (auto st = braced_declaration_arguments(text)) {
              if (!st->ok()) return fail(std::move(*st).error());
              continue;
            }
          }
          auto st = declaration_argument(*a);
          if (!st.ok()) return fail(std::move(st).error());
          continue;
        }
      }
      if (auto one = expand_simple_field(shell, sc.words[idx].text)) {
        if (args.empty()) {
          out.builtin = enabled_builtin(shell, *one);
          declaration = out.builtin && out.builtin->declaration;
        }
        args.emplace_back(std::move(*one));
        continue;
      }
      auto fields = expand_and_split_word(shell, params, sc.words[idx].text);
      if (!fields.ok()) return fail(std::move(fields).error());
      if (args.empty() && !fields->empty()) {
        out.builtin = enabled_builtin(shell, fields->front());
        declaration = out.builtin && out.builtin->declaration;
      }
      for (auto& f : *fields) args.emplace_back(std::move(f));
      if (args.size() > max_expansion_fields(shell)) return fail(ErrorKind::TooMuchData);
    } else if (kind == 'a') {
      const Assignment& a = sc.assignments[idx];
      if (args.empty()) {
        ++out.pending;
      } else if (declaration) {
        if (!a.is_array) {
          if (auto st = braced_declaration_arguments(a.word.text)) {
            if (!st->ok()) return fail(std::move(*st).error());
            continue;
          }
        }
        auto st = declaration_argument(a);
        if (!st.ok()) return fail(std::move(st).error());
      } else {
        auto fields = expand_and_split_word(shell, params, a.word.text);
        if (!fields.ok()) return fail(std::move(fields).error());
        for (auto& f : *fields) args.emplace_back(std::move(f));
      }
    }
  }
  return {};
}

// Calls `each` on the command's prefix assignments (the first `pending`
// assignments in its order) until one of the calls gives something, which
// it returns.
template <class Each>
auto for_each_prefix_assignment(const SimpleCommand& sc, size_t pending, Each each)
    -> decltype(each(std::declval<const Assignment&>())) {
  for (size_t k = 0, left = pending; left > 0; ++k) {
    if (sc.order[k].first != 'a') continue;
    --left;
    if (auto stop = each(sc.assignments[sc.order[k].second])) return stop;
  }
  return {};
}

// With no command to run, the assignments are made for good, before the
// redirections: their substitutions write where standard error was, and a
// redirection that fails leaves them made.
Status assign_without_command(const SimpleCommand& sc, Interpreter& shell, ExecutionParameters& params,
                              size_t pending) {
  auto failed = for_each_prefix_assignment(sc, pending, [&](const Assignment& a) -> std::optional<Error> {
    auto st = apply_assignment(shell, params, a, false, std::nullopt, ScopeType::Global);
    if (!st.ok()) {
      Error e = std::move(st).error();
      if (e.kind() == ErrorKind::ReadonlyVariable || e.kind() == ErrorKind::AssigningListToArrayMember) {
        e.set_abandons_command().set_ends_under_errexit();
        // POSIX makes a failed assignment statement end the shell.
        if (shell.options.posix) e.set_fatal();
      } else if (e.kind() == ErrorKind::ArrayIndexOutOfRange) {
        // A bad subscript abandons the command as a failed subscript evaluation does: out of
        // any function it was met in, though not out of eval.
        e.set_abandons_command();
      }
      return e;
    }
    if (a.name == "HISTFILESIZE") history_file_size_assigned(shell);
    if (a.name == "HISTSIZE") history_size_assigned(shell);
    return std::nullopt;
  });
  if (failed) return fail(std::move(*failed));
  return {};
}

// Performs the command's redirections. Nothing when they all took; else
// what the command gives instead of running.
std::optional<Result<ExecutionResult>> redirect_command(const SimpleCommand& sc, Interpreter& shell,
                                                        ExecutionParameters& params, const ExpandedCommand& cmd) {
  auto st = apply_redirections(shell, params, sc.redirections);
  if (st.ok()) return std::nullopt;
  const Error& e = st.error();
  const ArgumentList& args = cmd.args;
  // bash performs a program's redirections in the child it forked for
  // it, so an expansion error there ends only that child: with 127
  // where the shell would have ended so from a command string, else
  // with 1. For shell code (a builtin, a function, no command) it is
  // the shell's own error.
  const bool shell_code =
      !args.empty() && args[0].is_text() && (cmd.builtin || shell.functions.count(args[0].to_text()) > 0);
  const bool no_command = args.empty() || !args[0].is_text();
  if ((e.fatal() || e.abandons_command()) && (shell_code || no_command))
    return Result<ExecutionResult>(fail(reported_here(shell, params, std::move(st).error())));
  OpenFile err = params.stderr_(shell.open_files);
  // A closed standard error loses the report, not the rest of the script.
  (void)err.write_all("error: " + e.message() + "\n");
  ExecutionResult r{{}, ExitCode::general_error()};
  if (ends_command_string_with_127(shell, e)) r.exit_code = ExitCode::from_status(127);
  // POSIX makes a special builtin's failed redirection end the shell.
  if (cmd.builtin && cmd.builtin->special && shell.options.posix && !shell.options.interactive)
    r.next_control_flow.tag = ControlFlowTag::ExitShell;
  return Result<ExecutionResult>(r);
}

// Whether `name`, or the variable it refers to, is readonly.
bool names_readonly_variable(Interpreter& shell, const std::string& name) {
  auto visible = shell.env.get(name);
  if (visible && visible->second->treat_as_nameref) {
    VariableEnvironment::NamerefEnd end = shell.env.follow_nameref(name);
    if (end.circular) return false;
    visible = shell.env.get(end.name);
  }
  return visible && visible->second->readonly;
}

// Makes the command's prefix assignments: in its own scope, or for good
// (`lasting`) for a special builtin in POSIX mode. Nothing when the command
// is to run; else what it gives instead.
std::optional<Result<ExecutionResult>> assign_for_command(const SimpleCommand& sc, Interpreter& shell,
                                                          ExecutionParameters& params, size_t pending,
                                                          bool lasting) {
  return for_each_prefix_assignment(
      sc, pending, [&](const Assignment& a) -> std::optional<Result<ExecutionResult>> {
        // An array element is no name a command's environment can hold: bash
        // reports it and runs the command without it.
        if (a.index) {
          OpenFile err = params.stderr_(shell.open_files);
          (void)err.write_all("error: `" + a.name + "[" + *a.index + "]': not a valid identifier\n");
          return std::nullopt;
        }
        // A readonly name keeps its value: bash reports it and runs the command
        // without the assignment; under errexit or in POSIX mode the command is
        // abandoned as an assignment statement to the name would be.
        if (!lasting && names_readonly_variable(shell, a.name)) {
          Error e = Error::with_text(ErrorKind::ReadonlyVariable, a.name);
          if (shell.options.errexit || shell.options.posix)
            return Result<ExecutionResult>(fail(std::move(e.set_abandons_command().set_ends_under_errexit())));
          report_error(shell, params, e);
          return std::nullopt;
        }
        auto st = lasting ? apply_assignment(shell, params, a, false, std::nullopt, ScopeType::Global)
                          : apply_assignment(shell, params, a, true, ScopeType::Command, ScopeType::Command);
        if (!st.ok() && st.error().abandons_command()) return Result<ExecutionResult>(fail(std::move(st).error()));
        // POSIX makes the failed assignment of a special builtin end the shell.
        if (!st.ok() && lasting && st.error().kind() == ErrorKind::ReadonlyVariable) {
          Error e = std::move(st).error();
          return Result<ExecutionResult>(fail(std::move(e.set_abandons_command().set_ends_under_errexit().set_fatal())));
        }
        if (!st.ok()) return Result<ExecutionResult>(result_for_error(shell, params, st.error()));
        return std::nullopt;
      });
}

// The simple command after its DEBUG trap: `params` are the caller's, or
// the command's own copy when it has redirections.
Result<ExecutionResult> run_simple_command(const SimpleCommand& sc, Interpreter& shell,
                                           ExecutionParameters& caller_params, ExecutionParameters& params,
                                           uint64_t updates_before) {
  ExpandedCommand cmd;
  if (auto st = expand_command_words(sc, shell, params, cmd); !st.ok()) [[unlikely]]
    return fail(reported_here(shell, params, std::move(st).error()));
  const bool assignments_only = cmd.args.empty() || !cmd.args[0].is_text();
  if (assignments_only) {
    if (auto st = assign_without_command(sc, shell, params, cmd.pending); !st.ok())
      return fail(reported_here(shell, params, std::move(st).error()));
  }
  if (!sc.redirections.empty()) {
    if (auto instead = redirect_command(sc, shell, params, cmd)) return std::move(*instead);
  }
  if (assignments_only) {
    update_last_argument(shell, std::string());
    if (shell.exit_status_updates == updates_before) shell.set_last_exit_status(0);
    return ExecutionResult::with_status(shell.last_exit_status);
  }

  // Prefix assignments live in a scope of the command's own; a command
  // without them needs none.
  // In POSIX mode those of a special builtin are ordinary assignments that
  // stay (`var=20 return`, `IFS=: export x`).
  const bool special = cmd.builtin && cmd.builtin->special;
  const bool lasting = special && shell.options.posix;
  auto scope_guard = push_command_scope(shell, cmd.pending > 0 && !lasting, special);
  if (auto instead = assign_for_command(sc, shell, params, cmd.pending, lasting)) [[unlikely]]
    return std::move(*instead);
  // The trace goes where standard error was before this command's own
  // redirections, as the command is shown before it runs.
  if (shell.options.xtrace) [[unlikely]]
    trace_arguments(shell, caller_params, cmd.args);
  const ExecutionParameters* unredirected_before =
      std::exchange(shell.unredirected_params, &caller_params == &params ? nullptr : &caller_params);
  auto r = dispatch_to(shell, params, std::move(cmd.args), true, cmd.builtin);
  shell.unredirected_params = unredirected_before;
  if (!r.ok() && r.error().abandons_command()) [[unlikely]] {
    // Shell code (a builtin, a function) that abandons the command reports it here, where its
    // standard error goes while its redirections are in place, as bash writes the message then.
    Error e = std::move(r).error();
    if (!e.reported() && e.kind() != ErrorKind::Interrupted) {
      report_error(shell, params, e);
      e.set_reported();
    }
    return fail(std::move(e));
  }
  if (!r.ok()) [[unlikely]]
    return result_for_error(shell, params, r.error());
  return r;
}

// Redirections change only this command's own copy of the parameters. Kept
// out of line: the copy would otherwise widen the stack frame of every
// command, and so of every level of a recursive function.
[[gnu::noinline]] Result<ExecutionResult> run_with_own_parameters(const SimpleCommand& sc, Interpreter& shell,
                                                                  ExecutionParameters& caller_params,
                                                                  uint64_t updates_before) {
  ExecutionParameters own(caller_params);
  own.redirected_fds.clear();
  own.enclosing = &caller_params;
  own.enclosing_set_on = &own;
  return run_simple_command(sc, shell, caller_params, own, updates_before);
}

// Under `set -k` every argument written as an assignment is one for the
// command's environment, wherever it stands: a copy of the command with
// those words moved to its assignments; nothing when there are none.
[[gnu::noinline]] std::optional<SimpleCommand> with_keyword_assignments(const SimpleCommand& sc,
                                                                        const Interpreter& shell) {
  const auto settings = parse_settings_for(shell, false);
  std::vector<std::optional<parser::Assignment>> found(sc.words.size());
  bool any = false;
  for (size_t i = 1; i < sc.words.size(); ++i) {
    auto a = parser::parse_assignment_word(sc.words[i].text, settings);
    if (a && !a->is_array) {
      a->span = sc.words[i].span;
      found[i] = std::move(a);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  SimpleCommand out;
  out.assignments = sc.assignments;
  out.redirections = sc.redirections;
  std::vector<uint32_t> word_index(sc.words.size());
  for (size_t i = 0; i < sc.words.size(); ++i) {
    if (found[i]) {
      out.assignments.push_back(std::move(*found[i]));
    } else {
      word_index[i] = static_cast<uint32_t>(out.words.size());
      out.words.push_back(sc.words[i]);
    }
  }
  // The assignments all come before the command name.
  for (uint32_t a = 0; a < out.assignments.size(); ++a) out.order.emplace_back('a', a);
  for (const auto& [kind, index] : sc.order) {
    if (kind == 'w' && !found[index]) out.order.emplace_back('w', word_index[index]);
    if (kind == 'r') out.order.emplace_back('r', index);
  }
  return out;
}

}  // namespace

Result<ExecutionResult> execute_simple_command(const Command& command, Interpreter& shell,
                                               ExecutionParameters& caller_params) {
  if (caller_params.cancelled()) return fail(ErrorKind::Interrupted);
  const SimpleCommand& sc = *command.as<SimpleCommand>();
  // Only a ( ) that is itself the pipeline member keeps the pipe for its jobs.
  caller_params.stdin_from_pipe = false;
  // The DEBUG trap runs before anything of the command is expanded.
  if (shell.debug_trap_ran) {
    shell.debug_trap_ran = false;
  } else if (!shell.traps.empty() && shell.traps.count(kTrapDebug)) {
    ExecutionResult trap = run_trap_handler(shell, caller_params, kTrapDebug);
    // `exit` in the handler ends the shell; `return` returns from the function, the command unrun.
    if (trap.next_control_flow.tag == ControlFlowTag::ExitShell ||
        trap.next_control_flow.tag == ControlFlowTag::ReturnFromFunctionOrScript)
      return trap;
    // Under extdebug a DEBUG trap that fails skips the command.
    if (shell.options.extdebug && trap.exit_code.status() != 0 &&
        trap.next_control_flow.tag != ControlFlowTag::ExitShell) {
      shell.set_last_exit_status(0);
      return ExecutionResult::success();
    }
  }
  const uint64_t updates_before = shell.exit_status_updates;
  auto in_place = set_for_scope(shell.program_in_place, &command == shell.runs_in_place && !trap_runs_commands(shell));
  if (shell.options.keyword && sc.words.size() > 1) {
    if (auto moved = with_keyword_assignments(sc, shell)) {
      if (!moved->redirections.empty()) return run_with_own_parameters(*moved, shell, caller_params, updates_before);
      return run_simple_command(*moved, shell, caller_params, caller_params, updates_before);
    }
  }
  if (!sc.redirections.empty()) return run_with_own_parameters(sc, shell, caller_params, updates_before);
  return run_simple_command(sc, shell, caller_params, caller_params, updates_before);
}

void report_unkeyed_list_words(Interpreter& shell, const ExecutionParameters& params, std::string_view name,
                               const AssignedValue& value) {
  if (!value.is_array || value.elements.empty() || !value.elements.front().key) return;
  std::string text;
  for (const auto& e : value.elements) {
    if (!e.key) {
      text += "error: " + std::string(name) + ": " + e.value + ": must use subscript when assigning associative array\n";
    } else if (e.key->empty()) {
      text += "error: [" + *e.key + "]=" + e.value + ": bad array subscript\n";
    }
  }
  if (text.empty()) return;
  OpenFile err = params.stderr_(shell.open_files);
  (void)err.write_all(text);
}

Result<std::optional<AssignedValue>> expand_list_text(Interpreter& shell, ExecutionParameters& params,
                                                      std::string_view text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::optional<AssignedValue>();
  std::string word = "x=";
  word += text;
  auto a = parser::parse_assignment_word(word, parse_settings_for(shell, text_needs_charset(text)));
  if (!a || !a->is_array) return std::optional<AssignedValue>();
  auto value = expand_assigned_value(shell, params, *a);
  if (!value.ok()) return fail(std::move(value).error());
  return std::optional<AssignedValue>(std::move(*value));
}

}  // namespace tolv

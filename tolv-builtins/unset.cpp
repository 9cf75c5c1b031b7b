// unset: remove variables, array elements and functions.
#include "tolv-builtins/record_fields.hpp"
#include "tolv-builtins/variable_builtins.hpp"
#include "tolv-core/expansion.hpp"
#include "tolv-core/history.hpp"

namespace tolv::builtins {

namespace {

// With no flag set, a name is tried as a variable first and then as a function.
struct UnsetCommand {
  bool shell_functions = false;
  bool shell_variables = false;
  bool name_references = false;
  std::vector<std::string> names;

  static constexpr const char* about = "Unset a variable";
  TOLV_RECORD_TABLE(UnsetCommand,
                    flag("shell_functions", U'f', &UnsetCommand::shell_functions,
                         "Treat each name as a shell function"),
                    flag("shell_variables", U'v', &UnsetCommand::shell_variables,
                         "Treat each name as a shell variable"),
                    flag("name_references", U'n', &UnsetCommand::name_references,
                         "Treat each name as a name reference"),
                    operands("names", "NAMES", &UnsetCommand::names, "Names of variables to unset"))
};

// Handles one word at a time with three outcomes: true when the item is gone or was never there,
// false when a complaint has been written, and an error that ends the whole command. It holds
// references, so the context and the command must outlive it.
struct Unsetter {
  ExecutionContext& ctx;
  const UnsetCommand& cmd;

  // Gives false rather than an error so that run_unset goes on to the next name; only a failed
  // write becomes an error.
  Result<bool> failed(const std::string& text) {
    auto st = write_err(ctx, ctx.command_name + ": " + text);
    if (!st.ok()) return fail(std::move(st).error());
    return false;
  }

  // The variable a reference names, unless -n asks for the reference itself.
  std::string resolve(const std::string& name) {
    return cmd.name_references ? name : ctx.shell.env.resolve_nameref(name);
  }

  Result<bool> remove_variable(const std::string& name) {
    auto removed = ctx.shell.env.unset(name);
    if (!removed.ok()) return failed(name + ": cannot unset: readonly variable");
    // Without HISTSIZE (or with the one a local hid) the list keeps what it
    // is then allowed.
    if (removed->has_value() && name == "HISTSIZE") history_size_assigned(ctx.shell);
    // An empty result means no variable was there to remove, so a function of that name is tried
    // unless -v limits the search to variables.
    if (!removed->has_value() && !cmd.shell_variables) return remove_function(name);
    return true;
  }

  // A function that does not exist counts as success; only a readonly one is refused.
  Result<bool> remove_function(const std::string& name) {
    auto it = ctx.shell.functions.find(name);
    if (it == ctx.shell.functions.end()) return true;
    if (it->second.readonly) return failed(name + ": cannot unset: readonly function");
    ctx.shell.functions.erase(it);
    return true;
  }

  // The kind of value decides how the subscript is read: as a text key for an associative array,
  // as arithmetic otherwise. The readonly check comes before either, so a refused call never runs
  // code held in the subscript.
  Result<bool> remove_element(const std::string& name, const std::string& index) {
    ShellVariable* var = ctx.shell.env.find_in_scopes(name, ScopeFilter::AnyScope);
    if (!var) return true;
    if (var->readonly) return failed(name + ": cannot unset: readonly variable");
    ShellValue& value = var->value;
    if (std::get_if<AssociativeMap>(&value.storage()) && index != "@" && index != "*") {
      // The subscript is expanded here, so a quoted `h[$k]` removes the key that k holds.
      auto key = expand_name_string_key(ctx.shell, index);
      if (!key.ok()) return fail(std::move(key).error());
      // The expansion may have run code: look the variable up again.
      ShellVariable* again = ctx.shell.env.find_in_scopes(name, ScopeFilter::AnyScope);
      if (!again) return true;
      if (auto* m = std::get_if<AssociativeMap>(&again->value.storage())) m->erase(*key);
      return true;
    }
    // An indexed array is emptied but stays declared, while a scalar is removed as a whole.
    if (index == "@" || index == "*") {
      if (value.is_indexed_kind()) {
        value = ShellValue(IndexedArray{});
        return true;
      }
      if (value.is_assoc_kind()) return true;
      return remove_variable(name);
    }
    // Declared without a value, it has no keys to remove. Leaving here also keeps its text
    // subscript from being evaluated as arithmetic below.
    if (value.is_unset() && value.unset_kind() == UnsetKind::AssociativeArray) return true;
    int64_t n = 0;
    if (ctx.shell.arithmetic) {
      auto v = ctx.shell.arithmetic(index);
      // Errors that must unwind further than this word are passed up and end the command; others
      // are reported, and the remaining names are still handled.
      if (!v.ok() && (v.error().fatal() || v.error().abandons_command()))
        return fail(wrap_builtin_error(ctx.command_name, v.error()));
      if (!v.ok()) return failed(index + ": " + v.error().message());
      n = *v;
    } else {
      n = read_decimal_integer(index);
    }
    if (auto* m = std::get_if<IndexedArray>(&value.storage())) {
      auto idx = resolve_index(*m, std::to_string(n));
      // The message shows the subscript as it was written, not the number it came to.
      if (!idx.ok()) return failed(name + "[" + index + "]: bad array subscript");
      m->erase(*idx);
      return true;
    }
    // With s=x, `unset 's[0]'` removes s itself and `unset 's[1]'` is refused.
    if (value.is_string() || value.is_unset()) {
      // A scalar is the array's element 0.
      if (n == 0 && value.is_string()) return remove_variable(name);
      if (value.is_unset() && value.unset_kind() == UnsetKind::IndexedArray) return true;
      return failed(name + ": not an array variable");
    }
    return true;
  }

  // The order of the checks matters: -f takes the word as it stands, brackets included, and the
  // element form must be split off before the name check, which would reject the brackets.
  Result<bool> unset_one(const std::string& word) {
    if (cmd.shell_functions) return remove_function(word);
    size_t open = word.find('[');
    // For `a[10]`, open is 1 and the subscript is the 2 characters from position 2. Pairing the
    // first '[' with the final ']' keeps nested subscripts whole, so `a[b[1]]` gives `b[1]`. A
    // word whose name part is invalid falls through to the check below.
    if (open != std::string::npos && open > 0 && word.size() > open + 1 && word.back() == ']') {
      std::string name = word.substr(0, open);
      if (is_valid_variable_name(name)) return remove_element(resolve(name), word.substr(open + 1, word.size() - open - 2));
    }
    if (!is_valid_variable_name(word)) {
      // Not a variable name: only a function can carry it.
      if (!cmd.shell_variables) return remove_function(word);
      return failed("`" + word + "': not a valid identifier");
    }
    // A reference to an array element unsets that element.
    if (!cmd.name_references) {
      if (auto element = ctx.shell.env.nameref_element(word)) return remove_element(element->first, element->second);
    }
    if (cmd.name_references) {
      // -n removes only a reference itself; another variable stays.
      auto found = ctx.shell.env.get(word);
      if (found && !found->second->treat_as_nameref) return true;
    } else if (warn_if_circular_reference(ctx.shell, ctx.params, word)) {
      // Finding the variable and removing it each come upon the cycle.
      warn_if_circular_reference(ctx.shell, ctx.params, word);
    }
    return remove_variable(resolve(word));
  }
};

Result<ExecutionResult> run_unset(ExecutionContext& ctx, const UnsetCommand& cmd) {
  // Checked before any name is handled, so the conflict removes nothing.
  if (cmd.shell_functions && cmd.shell_variables) {
    auto st = write_err(ctx, ctx.command_name + ": cannot simultaneously unset a function and a variable");
    if (!st.ok()) return fail(std::move(st).error());
    return ExecutionResult{{}, ExitCode::general_error()};
  }
  Unsetter unsetter{ctx, cmd};
  bool any_failed = false;
  for (const auto& name : cmd.names) {
    auto r = unsetter.unset_one(name);
    // An error stops at this name; earlier names stay removed and later ones are not tried. A
    // complaint only marks the final status as failed.
    if (!r.ok()) return fail(std::move(r).error());
    if (!*r) any_failed = true;
  }
  return ExecutionResult{{}, any_failed ? ExitCode::general_error() : ExitCode::success()};
}

}  // namespace

Result<ExecutionResult> unset_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<UnsetCommand>(ctx, args, run_unset);
}

// Help is rendered from the same record that parses the arguments, so a flag changed in its table
// changes in both.
Result<std::string> unset_content(std::string_view name, HelpContentKind kind, HelpContentOptions opts) {
  return render_builtin_content<UnsetCommand>(name, kind, opts);
}

}  // namespace tolv::builtins

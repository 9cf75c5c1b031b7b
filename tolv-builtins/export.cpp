// export: mark variables and functions for the environment of programs the
// shell starts, assign while marking, unmark with -n, list the marked ones.
#include "tolv-builtins/record_fields.hpp"
#include "tolv-builtins/variable_builtins.hpp"

namespace tolv::builtins {

namespace {

// Holds the options of one export call. The table ties each option letter to the field it sets,
// and the same record serves both the parsing in export_builtin and the help text in
// export_content.
struct ExportCommand {
  bool names_are_functions = false;
  bool unexport = false;
  bool display_exported_names = false;
  bool indexed_arrays = false;
  bool associative_arrays = false;

  static constexpr const char* about = "Add or update exported shell variables";
  static constexpr const char* override_usage = "export [OPTIONS] [DECLARATIONS]...";
  TOLV_RECORD_TABLE(ExportCommand,
                    flag("indexed_arrays", U'a', &ExportCommand::indexed_arrays, "Names are indexed arrays"),
                    flag("associative_arrays", U'A', &ExportCommand::associative_arrays,
                         "Names are associative arrays"),
                    flag("names_are_functions", U'f', &ExportCommand::names_are_functions,
                         "Names are treated as function names"),
                    flag("unexport", U'n', &ExportCommand::unexport, "Un-export the names"),
                    flag("display_exported_names", U'p', &ExportCommand::display_exported_names,
                         "Display all exported names"))
};

// Walks the variables of all scopes in sorted order and stops at the first failed write, whose
// error the caller wraps with the command name.
Status print_exported_variables(ExecutionContext& ctx) {
  InterpreterAccess access(ctx.shell);
  for (const auto& [name, var] : sorted_variables(ctx.shell, ScopeFilter::AnyScope)) {
    if (!var->exported || !var->enumerable) continue;
    auto st = write_out(ctx, declaration_line(name, *var, access));
    if (!st.ok()) return st;
  }
  return {};
}

Status print_exported_functions(ExecutionContext& ctx) {
  for (const auto& [name, fn] : sorted_functions(ctx.shell)) {
    if (!fn->exported) continue;
    auto st = write_out(ctx, function_listing_text(name, *fn));
    if (!st.ok()) return st;
  }
  return {};
}

// Applies one word; false when it was reported as failed.
Result<bool> export_name(ExecutionContext& ctx, const ExportCommand& cmd, const ArgumentWord& word) {
  Interpreter& shell = ctx.shell;
  // Writes the message and yields false, so export_builtin goes on to the next word and ends with
  // status 1. Only a failed write to standard error becomes an error that ends the whole command.
  auto report = [&](const std::string& text) -> Result<bool> {
    auto st = write_err(ctx, ctx.command_name + ": " + text);
    if (!st.ok()) return fail(std::move(st).error());
    return false;
  };
  if (const auto* name = std::get_if<std::string>(&word.word)) {
    if (cmd.names_are_functions) {
      // Functions are looked up by the word as written: neither the variable name check nor
      // nameref resolution applies to them.
      auto it = shell.functions.find(*name);
      if (it == shell.functions.end()) return report(*name + ": not a function");
      it->second.exported = !cmd.unexport;
      return true;
    }
    if (!is_valid_variable_name(*name)) return report(*name + ": not a valid variable name");
    // The written name was checked above; from here on the attribute belongs to the variable a
    // nameref leads to, not to the reference.
    const std::string target = shell.env.resolve_nameref(*name);
    if (ShellVariable* var = shell.env.find_in_scopes(target, ScopeFilter::AnyScope)) {
      var->exported = !cmd.unexport;
      if (!cmd.unexport) shell.env.mark_propagating_local(target);
      // A name of the command's own prefix assignments (`x=1 export x`)
      // keeps its variable after the command.
      auto visible = shell.env.get(target);
      // The pointer comparison makes sure the variable just marked is the one visible in the
      // command scope. The copy is taken after exported was set, so the global variable carries
      // the attribute too.
      if (!cmd.unexport && visible && visible->first == ScopeType::Command && visible->second == var) {
        auto st = shell.env.add(target, ShellVariable(*var), ScopeType::Global);
        if (!st.ok()) return fail(std::move(st).error());
      }
      return true;
    }
    // A name without a variable becomes an exported placeholder that a
    // later assignment fills.
    if (cmd.unexport) return true;
    // Reached only without -n: unexporting a name that has no variable succeeds and creates
    // nothing.
    ShellVariable placeholder;
    placeholder.exported = true;
    auto st = shell.env.add(target, std::move(placeholder), ScopeType::Global);
    if (!st.ok()) return fail(std::move(st).error());
    return true;
  }
  AssignmentArgument a = std::get<AssignmentArgument>(word.word);
  // Elements can't be exported: `export a[1]=x` is reported and assigns nothing.
  if (a.index) return report(word.to_text() + ": not a valid variable name");
  a.name = shell.env.resolve_nameref(a.name);
  const IntegerEvaluator* eval = shell.arithmetic ? &shell.arithmetic : nullptr;
  if (ShellVariable* var = shell.env.find_in_scopes(a.name, ScopeFilter::AnyScope)) {
    // Space is reserved before the value is touched, so a refusal leaves the variable as it was.
    // The old value is passed only when it will be replaced; an append keeps it.
    auto st = shell.env.reserve(counted_assigned_bytes(a.value), a.append ? nullptr : &var->value);
    if (st.ok()) st = var->assign(a.value, a.append, eval, &shell);
    // A list written as such is assigned as an assignment statement is: a
    // readonly variable abandons the whole command.
    if (!st.ok() && a.value.is_array && st.error().kind() == ErrorKind::ReadonlyVariable)
      return fail(Error::with_text(ErrorKind::WordParseError, a.name + ": " + st.error().message())
                      .set_abandons_command()
                      .set_ends_under_errexit());
    // A plain value refused by a readonly variable, unlike a list, fails only this word; the flag
    // on the shell records the refusal.
    if (!st.ok() && st.error().kind() == ErrorKind::ReadonlyVariable) shell.refused_readonly_declaration = true;
    if (!st.ok()) return report(a.name + ": " + st.error().message());
    // The attribute changes only after the assignment succeeded, so a failed `export x=1` leaves
    // it alone.
    var->exported = !cmd.unexport;
    if (!cmd.unexport) shell.env.mark_propagating_local(a.name);
    // The value was written straight through the pointer, so the environment has to be told of the
    // change.
    shell.env.variable_changed(a.name);
    return true;
  }
  // The new variable is completed before it is added, so a failed assignment leaves no half-made
  // variable behind.
  ShellVariable var;
  auto st = var.assign(a.value, a.append, eval);
  if (!st.ok()) return report(a.name + ": " + st.error().message());
  var.exported = !cmd.unexport;
  auto added = shell.env.add(a.name, std::move(var), ScopeType::Global);
  if (!added.ok()) return fail(std::move(added).error());
  // An explicit -n wins over allexport.
  if (cmd.unexport) shell.env.find_in_scopes(a.name, ScopeFilter::AnyScope)->exported = false;
  return true;
}

}  // namespace

// Reads the leading options, then takes one of three paths: array declarations go to
// declare_builtin, a call without names lists what is exported, and otherwise export_name handles
// the words one by one. After leading_options, i is the index of the first word that is not an
// option.
Result<ExecutionResult> export_builtin(ExecutionContext& ctx, ArgumentList args) {
  size_t i = 0;
  // export has no "+" forms: such a word is a name, and not a valid one.
  std::vector<std::string> options = leading_options(ctx, args, i, false);
  auto parsed = parse_builtin_texts<ExportCommand>(options);
  if (auto* e = std::get_if<UsageError>(&parsed)) return report_usage_error(ctx, *e);
  const ExportCommand& cmd = std::get<ExportCommand>(parsed);
  if ((cmd.indexed_arrays || cmd.associative_arrays) && !cmd.names_are_functions) {
    // Arrays are declared (and listed) as declare -g does, with the export
    // attribute set or, under -n, cleared.
    ArgumentList decl;
    // As an example, `export -n -A m` is handed on as `export -g +x -A -- m`. The "--" keeps the
    // remaining words from being read as options.
    decl.emplace_back(ctx.command_name);
    decl.emplace_back("-g");
    decl.emplace_back(cmd.unexport ? "+x" : "-x");
    if (cmd.indexed_arrays) decl.emplace_back("-a");
    if (cmd.associative_arrays) decl.emplace_back("-A");
    decl.emplace_back("--");
    for (; i < args.size(); ++i) decl.push_back(std::move(args[i]));
    return declare_builtin(ctx, std::move(decl));
  }
  if (i >= args.size()) {
    auto st = cmd.names_are_functions ? print_exported_functions(ctx) : print_exported_variables(ctx);
    if (!st.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(st).error()));
    return ExecutionResult::success();
  }
  // A reported word doesn't stop the loop: `export 1x y=2` complains about 1x, still exports y and
  // returns status 1. An error from export_name does stop it, and later words are not looked at.
  bool failed = false;
  for (; i < args.size(); ++i) {
    auto r = export_name(ctx, cmd, as_declaration_word(std::move(args[i])));
    if (!r.ok()) return fail(wrap_builtin_error(ctx.command_name, std::move(r).error()));
    if (!*r) failed = true;
  }
  return ExecutionResult{{}, failed ? ExitCode::general_error() : ExitCode::success()};
}

Result<std::string> export_content(std::string_view name, HelpContentKind kind, HelpContentOptions opts) {
  return render_builtin_content<ExportCommand>(name, kind, opts);
}

}  // namespace tolv::builtins

// alias and unalias: define, show, list and remove the shell's aliases.
#include "tolv-builtins/record_fields.hpp"
#include "tolv-builtins/variable_builtins.hpp"

namespace tolv::builtins {

namespace {

// Defines, shows and removes entries in the alias map of the shell, which both builtins share
// through the context. Each builtin passes its arguments, a record type and a run function to
// run_parsed, and the same record types render the help content. An unknown or invalid name is
// reported and the remaining words are still handled, with a general error as the final exit code,
// whereas a failed write ends the command at once.
struct AliasCommand {
  bool print = false;
  std::vector<std::string> words;

  static constexpr const char* about = "Manage aliases within the shell";
  TOLV_RECORD_TABLE(AliasCommand,
                    flag("print", U'p', &AliasCommand::print, "Print all defined aliases in a reusable format"),
                    operands("name[=value]", "name[=value]", &AliasCommand::words,
                             "List of aliases to display or update"))
};

struct UnaliasCommand {
  bool remove_all = false;
  std::vector<std::string> aliases;

  static constexpr const char* about = "Unset a shell alias";
  TOLV_RECORD_TABLE(UnaliasCommand, flag("remove_all", U'a', &UnaliasCommand::remove_all, "Remove all aliases"),
                    operands("aliases", "ALIASES", &UnaliasCommand::aliases, "Names of aliases to operate on"))
};

// Blanks, shell metacharacters, quotes, "$" and "/" cannot be part of an
// alias name: the parser could never see such a word as one command name.
bool is_valid_alias_name(std::string_view name) {
  // run_alias never passes an empty name, since it takes a word as a definition only when
  // something stands before the "=".
  if (name.empty()) return false;
  return name.find_first_of(" \t\n()<>;&|\"'`\\$/") == std::string_view::npos;
}

// The text in single quotes, each single quote written as '\''.
std::string alias_line(const std::string& name, const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // Closes the quotes, adds an escaped quote and opens them again: the text it's under the name
    // x gives alias x='it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  // A name that looks like an option is written after "--" so the line reads back.
  return std::string(name.starts_with('-') ? "alias -- " : "alias ") + name + "=" + quoted + "'";
}

// Uses the same alias_line as the display of a single name, so both print alike, and stops at the
// first write that fails.
Status print_all(ExecutionContext& ctx) {
  for (const auto& [name, text] : ctx.shell.aliases) {
    auto st = write_out(ctx, alias_line(name, text));
    if (!st.ok()) return st;
  }
  return {};
}

Result<ExecutionResult> run_alias(ExecutionContext& ctx, const AliasCommand& cmd) {
  // With the print flag the words are still handled after the full list, so a name given as well
  // is shown a second time.
  if (cmd.print || cmd.words.empty()) {
    auto st = print_all(ctx);
    if (!st.ok()) return fail(std::move(st).error());
  }
  bool failed = false;
  for (const auto& word : cmd.words) {
    size_t eq = word.find('=');
    // Only the first "=" splits the word: "ll=ls --color=auto" gives the name "ll" and the text
    // "ls --color=auto". A word such as "=x" has its "=" at 0, so it is looked up whole as a name.
    if (eq != std::string::npos && eq > 0) {
      std::string name = word.substr(0, eq);
      if (!is_valid_alias_name(name)) {
        auto st = write_err(ctx, ctx.command_name + ": " + name + ": invalid alias name");
        if (!st.ok()) return fail(std::move(st).error());
        failed = true;
        continue;
      }
      // Room is asked for before the map changes, so a refusal leaves this alias as it was, while
      // those defined from earlier words stay.
      if (auto room = ctx.shell.env.reserve(64 + word.size()); !room.ok()) return fail(std::move(room).error());
      ctx.shell.aliases[name] = word.substr(eq + 1);
      continue;
    }
    auto it = ctx.shell.aliases.find(word);
    Status st = it == ctx.shell.aliases.end() ? write_err(ctx, ctx.command_name + ": " + word + ": not found")
                                              : write_out(ctx, alias_line(it->first, it->second));
    if (!st.ok()) return fail(std::move(st).error());
    // The iterator is still good here because nothing has changed the map since the lookup.
    if (it == ctx.shell.aliases.end()) failed = true;
  }
  return ExecutionResult{{}, failed ? ExitCode::general_error() : ExitCode::success()};
}

Result<ExecutionResult> run_unalias(ExecutionContext& ctx, const UnaliasCommand& cmd) {
  // Clearing everything takes precedence: names given along with the flag are not looked at, and
  // an empty map is still a success.
  if (cmd.remove_all) {
    ctx.shell.aliases.clear();
    return ExecutionResult::success();
  }
  if (cmd.aliases.empty()) {
    auto st = write_err(ctx, ctx.command_name + ": usage: unalias [-a] name [name ...]");
    if (!st.ok()) return fail(std::move(st).error());
    return ExecutionResult{{}, ExitCode::invalid_usage()};
  }
  bool failed = false;
  for (const auto& name : cmd.aliases) {
    // erase returns how many entries it removed, so a name given twice is removed the first time
    // and reported as not found the second.
    if (ctx.shell.aliases.erase(name) > 0) continue;
    auto st = write_err(ctx, ctx.command_name + ": " + name + ": not found");
    if (!st.ok()) return fail(std::move(st).error());
    failed = true;
  }
  return ExecutionResult{{}, failed ? ExitCode::general_error() : ExitCode::success()};
}

}  // namespace

Result<ExecutionResult> alias_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<AliasCommand>(ctx, args, run_alias);
}

Result<ExecutionResult> unalias_builtin(ExecutionContext& ctx, ArgumentList args) {
  return run_parsed<UnaliasCommand>(ctx, args, run_unalias);
}

Result<std::string> alias_content(std::string_view name, HelpContentKind kind, HelpContentOptions opts) {
  return render_builtin_content<AliasCommand>(name, kind, opts);
}

Result<std::string> unalias_content(std::string_view name, HelpContentKind kind, HelpContentOptions opts) {
  return render_builtin_content<UnaliasCommand>(name, kind, opts);
}

}  // namespace tolv::builtins

// Listing lines shared by declare, export, readonly and set.
#include <algorithm>

#include "tolv-builtins/variable_builtins.hpp"
#include "tolv-core/quoting.hpp"
#include "tolv-parser/printer.hpp"

namespace tolv::builtins {

// Builds the lines that variable and function listings print, and prepares argument words for the
// builtins that share them. The two sorting functions copy names out of unordered walks so that a
// listing comes out in name order. leading_options splits the option words from the operands and
// reports where the operands start, and as_declaration_word turns an operand such as x=1 into an
// assignment. The line builders leave off the final newline, which write_out and write_err add.
std::vector<NamedVariable> sorted_variables(const Interpreter& shell, ScopeFilter filter) {
  auto visible = shell.env.visible_variables(filter);
  std::vector<NamedVariable> out(visible.begin(), visible.end());
  std::sort(out.begin(), out.end(), [](const NamedVariable& a, const NamedVariable& b) { return a.first < b.first; });
  return out;
}


std::string declaration_line(std::string_view name, const ShellVariable& var, InterpreterAccess& access) {
  ShellValue value = var.value.resolved_clone(&access);
  std::string letters = var.attribute_flags(&access);
  // With no attributes the letters become a second dash, so the line starts "declare -- x"; with r
  // and x set it starts "declare -rx x".
  std::string line = "declare -" + (letters.empty() ? std::string("-") : letters) + " " + std::string(name);
  // An unset value ends the line after the name, while a set value that cannot be formatted still
  // shows a bare "=".
  if (!value.is_unset()) {
    auto text = value.format_array_entries(true, &access);
    line += "=" + (text.ok() ? *text : std::string());
  }
  return line;
}

std::string assignment_line(std::string_view name, const ShellVariable& var, InterpreterAccess& access) {
  ShellValue value = var.value.resolved_clone(&access);
  std::string line = std::string(name) + "=";
  // An empty value shows as nothing after the "=", as the shell's own
  // listings do.
  if (!value.is_unset() && !(value.is_string() && std::get<std::string>(value.storage()).empty())) {
    // Only strings take the posix quoting; an array goes through format_array_entries in either
    // mode.
    if (value.is_string() && access.interpreter().options.posix)
      return line + quote_for_posix_listing(std::get<std::string>(value.storage()));
    auto text = value.format_array_entries(false, &access);
    if (text.ok()) line += *text;
  }
  return line;
}

std::vector<std::pair<std::string, const RegisteredFunction*>> sorted_functions(const Interpreter& shell) {
  std::vector<std::pair<std::string, const RegisteredFunction*>> out;
  out.reserve(shell.functions.size());
  // The pointers refer into shell.functions, so the list is usable only while those entries stay
  // in place.
  for (const auto& [name, fn] : shell.functions) out.emplace_back(name, &fn);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string function_definition_text(const std::string& name, const RegisteredFunction& fn) {
  // A function without a stored definition gets a body of ":", since an empty body would not
  // parse.
  if (!fn.definition) return name + " () \n{ \n    :\n}";
  std::string text = parser::print_function(*fn.definition);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string function_attribute_flags(const RegisteredFunction& fn) {
  std::string flags = "-f";
  if (fn.readonly) flags += 'r';
  if (fn.trace) flags += 't';
  if (fn.exported) flags += 'x';
  // The field is both test and letter: zero means no attribute, and any other value is appended as
  // it is.
  if (fn.case_attribute) flags += fn.case_attribute;
  return flags;
}

std::string function_declaration_line(const std::string& name, const RegisteredFunction& fn) {
  return "declare " + function_attribute_flags(fn) + " " + name;
}

std::string function_listing_text(const std::string& name, const RegisteredFunction& fn) {
  std::string text = function_definition_text(name, fn);
  if (fn.readonly || fn.trace || fn.exported || fn.case_attribute) text += "\n" + function_declaration_line(name, fn);
  return text;
}

bool starts_like_option(const ArgumentWord& word) {
  const auto* t = std::get_if<std::string>(&word.word);
  // A lone "-" or "+" is an operand, hence the minimum of two characters.
  return t && t->size() >= 2 && ((*t)[0] == '-' || (*t)[0] == '+');
}

std::vector<std::string> leading_options(const ExecutionContext& ctx, const ArgumentList& args, size_t& first_operand,
                                         bool plus_forms) {
  std::vector<std::string> options{args.empty() ? ctx.command_name : args[0].to_text()};
  size_t i = 1;
  for (; i < args.size(); ++i) {
    if (!args[i].is_text()) break;
    const std::string& t = std::get<std::string>(args[i].word);
    // "--" is consumed but not kept: for "declare -r -- -x" the options are "declare" and "-r",
    // and first_operand is 3.
    if (t == "--") {
      ++i;
      break;
    }
    if (!starts_like_option(args[i]) || (!plus_forms && t[0] == '+')) break;
    options.push_back(t);
  }
  // With no arguments i is still 1, so the bound brings the result back to 0.
  first_operand = std::min(i, args.size());
  return options;
}

ArgumentWord as_declaration_word(ArgumentWord word) {
  const auto* text = std::get_if<std::string>(&word.word);
  if (!text) return word;
  size_t eq = text->find('=');
  if (eq == std::string::npos || eq == 0) return word;
  AssignmentArgument a;
  std::string lhs = text->substr(0, eq);
  if (lhs.back() == '+') {
    a.append = true;
    lhs.pop_back();
  }
  size_t open = lhs.find('[');
  // For "a[1]=x" open is 1 and lhs has 4 characters, so the index is the 4 - 1 - 2 = 1 character
  // "1" and lhs shrinks to "a".
  if (open != std::string::npos && open > 0 && lhs.size() > open + 1 && lhs.back() == ']') {
    a.index = lhs.substr(open + 1, lhs.size() - open - 2);
    lhs.resize(open);
  }
  // Only copies were changed up to here, so the word goes back exactly as it came.
  if (!is_valid_variable_name(lhs)) return word;
  a.name = std::move(lhs);
  a.value = AssignedValue::make_scalar(text->substr(eq + 1));
  return ArgumentWord(std::move(a));
}

Status write_out(ExecutionContext& ctx, std::string_view line) {
  OpenFile out = ctx.stdout_();
  std::string text(line);
  text += '\n';
  return out.write_all(text);
}

Status write_err(ExecutionContext& ctx, std::string_view line) {
  OpenFile err = ctx.stderr_();
  std::string text(line);
  text += '\n';
  return err.write_all(text);
}

Status report_and_continue(ExecutionContext& ctx, const Error& e) {
  // The status returned is that of the write, not of e, so a caller can go on with its next
  // operand.
  return write_err(ctx, ctx.command_name + ": " + e.message());
}

}  // namespace tolv::builtins

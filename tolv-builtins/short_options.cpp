/*
 * Converts the argument parser's outcome into bash-style options and operands or one error line,
 * beside a strict decimal reader and a message writer.
 */
#include "tolv-builtins/short_options.hpp"

namespace tolv::builtins {

std::string shell_error_text(const UsageError& e) {
  return e.word + (e.kind == UsageErrorKind::MissingValue ? ": option requires an argument" : ": invalid option");
}

ShortOptionParse shell_options_from(ParseOutcome&& parsed) {
  ShortOptionParse out;
  if (parsed.error) {
    out.error = shell_error_text(*parsed.error);
    return out;
  }
  for (auto& g : parsed.matches->in_order())
    out.options.push_back({static_cast<char>(g.letter), g.value.value_or(std::string())});
  out.operands = parsed.matches->operands();
  return out;
}

std::optional<int64_t> parse_decimal_word(std::string_view t) {
  bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  // Eighteen nines stay below the int64_t maximum of 9223372036854775807, so neither the loop nor
  // the negation can overflow; "-42" becomes 42, then -42, and a lone sign is refused as empty.
  if (t.empty() || t.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

ExecutionResult builtin_message(ExecutionContext& ctx, const std::string& text, uint8_t status) {
  write_builtin_message(ctx, text);
  return ExecutionResult::with_status(status);
}

}  // namespace tolv::builtins

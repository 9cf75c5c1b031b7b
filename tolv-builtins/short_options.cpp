#include "tolv-builtins/short_options.hpp"

namespace tolv::builtins {

ShortOptionParse parse_short_options(const std::vector<std::string>& words, std::string_view spec,
                                     bool numbers_are_operands) {
  ShortOptionParse out;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    if (numbers_are_operands && w[1] >= '0' && w[1] <= '9') break;
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      size_t at = c == ':' ? std::string_view::npos : spec.find(c);
      if (at == std::string_view::npos) {
        out.error = std::string("-") + c + ": invalid option";
        return out;
      }
      if (at + 1 < spec.size() && spec[at + 1] == ':') {
        if (k + 1 < w.size()) {
          out.options.push_back({c, w.substr(k + 1)});
        } else if (i + 1 < words.size()) {
          out.options.push_back({c, words[++i]});
        } else {
          out.error = std::string("-") + c + ": option requires an argument";
          return out;
        }
        break;
      }
      out.options.push_back({c, {}});
    }
  }
  out.operands.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return out;
}

std::optional<int64_t> parse_decimal_word(std::string_view t) {
  bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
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

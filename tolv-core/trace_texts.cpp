/*
 * Builds the trace text of an assignment, quoting values but not names or subscripts, and keeps
 * the parser's reserved words as sets for quick lookup.
 */
#include "tolv-core/trace_texts.hpp"

#include "tolv-core/quoting.hpp"
#include "tolv-parser/parser.hpp"

namespace tolv {

std::string format_assignment_for_trace(const AssignmentTraceItem& item) {
  if (item.plain_word) return quote_for_reuse(*item.plain_word);
  std::string out = item.name;
  if (item.index) out += '[' + *item.index + ']';
  out += item.append ? "+=" : "=";
  out += quote_for_reuse(item.value_text);
  return out;
}

std::string repeat_char_string(char c, size_t count) { return std::string(count, c); }

const std::unordered_set<std::string_view>& reserved_words(bool sh_mode) {
  auto as_set = [](bool sh) {
    auto words = parser::reserved_words(sh);
    return new std::unordered_set<std::string_view>(words.begin(), words.end());
  };
  // Both sets are built once and never freed, so returned references stay valid even during static
  // destruction.
  static const auto* full = as_set(false);
  static const auto* reduced = as_set(true);
  return sh_mode ? *reduced : *full;
}

}  // namespace tolv

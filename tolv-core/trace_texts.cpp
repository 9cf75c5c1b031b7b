#include "tolv-core/trace_texts.hpp"

#include "tolv-core/quoting.hpp"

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
  static const std::unordered_set<std::string_view> full = {
      "!", "{", "}", "case", "do", "done", "elif", "else", "esac", "fi", "for",
      "function", "if", "in", "select", "then", "time", "until", "while", "[[", "]]", "coproc"};
  static const std::unordered_set<std::string_view> reduced = {
      "!", "{", "}", "case", "do", "done", "elif", "else", "esac", "fi", "for", "if", "in", "then", "until", "while"};
  return sh_mode ? reduced : full;
}

}  // namespace tolv

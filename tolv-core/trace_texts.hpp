#pragma once
// Small texts the execution core uses for tracing and command lookup.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tolv {

// One assignment of a simple command, as the trace shows it.
struct AssignmentTraceItem {
  std::optional<std::string> plain_word;  // set for a plain word
  std::string name;
  std::optional<std::string> index;  // as written
  bool append = false;
  std::string value_text;  // the printed form of the assigned value
};

std::string format_assignment_for_trace(const AssignmentTraceItem& item);
std::string repeat_char_string(char c, size_t count);

// The reserved words: the full set, or the reduced one used in sh mode.
const std::unordered_set<std::string_view>& reserved_words(bool sh_mode);

}  // namespace tolv

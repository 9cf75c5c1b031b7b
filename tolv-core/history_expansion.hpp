#pragma once
// History expansion of a line: "!" events (!!, !n, !-n, !string, !?string?,
// !#), word designators (:n, ^, $, *, %, x-y) and modifiers (h t r e p q x,
// s/old/new/, &, g, G), and the quick substitution ^old^new^.
#include <optional>
#include <string>
#include <string_view>

#include "tolv-core/history.hpp"

namespace tolv {

// What one expansion remembers for the next: the last substitution (for
// :& and an empty old text) and the last ?string? search (for %).
struct HistoryExpansionMemory {
  std::optional<std::string> old_text;
  std::string new_text;
  std::string search;
};

// The expanded line, or none when an event is missing, a word designator is
// out of range, a substitution finds nothing or a modifier is unknown.
std::optional<std::string> expand_history_line(const History& history, std::string_view line,
                                               HistoryExpansionMemory& memory);

}  // namespace tolv

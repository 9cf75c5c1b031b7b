#pragma once
// What a builtin receives and hands back, and its entry in the builtin table.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"
#include "tolv-core/variables.hpp"

namespace tolv {

class Interpreter;

// One argument of a builtin: expanded text, or an assignment word handed to a
// declaration builtin.
struct AssignmentArgument {
  std::string name;
  std::optional<std::string> index;
  AssignedValue value;
  bool append = false;
};

struct ArgumentWord {
  std::variant<std::string, AssignmentArgument> word;

  ArgumentWord(std::string text) : word(std::move(text)) {}
  ArgumentWord(const char* text) : word(std::string(text)) {}
  ArgumentWord(AssignmentArgument a) : word(std::move(a)) {}
  bool is_text() const { return std::holds_alternative<std::string>(word); }
  std::string to_text() const;
};

using ArgumentList = std::vector<ArgumentWord>;

enum class HelpContentKind : uint8_t { FullHelp = 0, UsageLine = 1, OneLineSummary = 2, ManualPage = 3 };
struct HelpContentOptions {
  bool styled = false;
};

// `params` are those of the list the builtin runs in (or the command's own
// copy when it has redirections), shared rather than copied: a copy would
// duplicate every descriptor the list redirected, at each builtin it runs.
struct ExecutionContext {
  Interpreter& shell;
  ExecutionParameters& params;
  std::string command_name;

  OpenFile stdout_() const;
  OpenFile stderr_() const;
  OpenFile stdin_() const;
  std::optional<OpenFile> fd(uint32_t n) const;
};

// When the chain of name references from `name` comes back on itself (at
// the top level, or to a local reference inside a function, where the
// global variable of that name is then used): writes the warning for it to
// the parameters' standard error and answers true.
bool warn_if_circular_reference(const Interpreter& shell, const ExecutionParameters& params, std::string_view name);

using BuiltinExecuteFn = Result<ExecutionResult> (*)(ExecutionContext&, ArgumentList);
using BuiltinContentFn = Result<std::string> (*)(std::string_view name, HelpContentKind, HelpContentOptions);

struct BuiltinRegistration {
  BuiltinExecuteFn execute = nullptr;
  BuiltinContentFn content = nullptr;
  bool disabled = false;
  bool special = false;
  bool declaration = false;
};

// One row of the builtin table. The name is text that lives as long as the
// process (a literal, or a name the table keeps once added), so a row is
// plain data and copying a table is copying an array.
struct BuiltinEntry {
  std::string_view first;
  BuiltinRegistration second;
};

// Orders names by length, then by their bytes: a lookup compares lengths
// and touches the text of names as long as the one asked for only.
constexpr bool builtin_name_before(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The builtins an interpreter knows, by name. A flat array kept in name
// order (builtin_name_before): built without hashing or allocating per
// entry, copied with the interpreter in one piece. Beside it a small open
// index from the name's length and its first and last bytes to the row, so
// a lookup looks at one or two rows.
class BuiltinTable {
 public:
  using value_type = BuiltinEntry;
  using iterator = std::vector<BuiltinEntry>::iterator;
  using const_iterator = std::vector<BuiltinEntry>::const_iterator;

  BuiltinTable() = default;
  // Rows already in name order, each name living as long as the process.
  explicit BuiltinTable(std::vector<BuiltinEntry> sorted_rows);

  iterator begin() { return rows_.begin(); }
  iterator end() { return rows_.end(); }
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

  iterator find(std::string_view name) {
    if (rows_.size() > kMostIndexed) return find_in_order(name);
    for (size_t s = slot_of(name);; s = (s + 1) % kSlots) {
      const uint8_t row = slots_[s];
      if (row == 0) return rows_.end();
      const std::string_view n = rows_[row - 1].first;
      if (n.size() == name.size() && std::char_traits<char>::compare(n.data(), name.data(), n.size()) == 0)
        return rows_.begin() + (row - 1);
    }
  }
  const_iterator find(std::string_view name) const { return const_cast<BuiltinTable*>(this)->find(name); }
  size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
  bool contains(std::string_view name) const { return find(name) != end(); }
  BuiltinRegistration& at(std::string_view name);
  const BuiltinRegistration& at(std::string_view name) const { return const_cast<BuiltinTable*>(this)->at(name); }
  // The registration of `name`, added (empty) when the table has none.
  BuiltinRegistration& operator[](std::string_view name);

 private:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kMostIndexed = 160;  // past this many rows, a search in name order
  static size_t slot_of(std::string_view name) {
    if (name.empty()) return 0;
    return (name.size() * 37 + static_cast<unsigned char>(name.front()) * 11 +
            static_cast<unsigned char>(name.back()) * 3) %
           kSlots;
  }
  iterator find_in_order(std::string_view name);
  void index_rows();
  std::vector<BuiltinEntry> rows_;
  std::array<uint8_t, kSlots> slots_{};  // row number + 1; 0 for a free slot
};

// Runs a registration and applies the interpreter's rules to its outcome:
// a broken pipe becomes status 141, and an error of a special builtin in
// posix mode becomes fatal.
Result<ExecutionResult> invoke_builtin(const BuiltinRegistration& reg, ExecutionContext& ctx, ArgumentList args);

// Assigns `text` to the variable or array element `target` names ("name" or
// "name[index]"), in the innermost scope that has the variable (else the
// global scope): printf -v, read, {name} redirections.
Status assign_parameter_value(Interpreter& shell, std::string_view target, const std::string& text);

}  // namespace tolv

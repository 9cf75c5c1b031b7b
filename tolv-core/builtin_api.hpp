#pragma once
// What a builtin receives and hands back, and its entry in the builtin table.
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

struct ExecutionContext {
  Interpreter& shell;
  ExecutionParameters params;
  std::string command_name;

  OpenFile stdout_() const;
  OpenFile stderr_() const;
  OpenFile stdin_() const;
  std::optional<OpenFile> fd(uint32_t n) const;
};

using BuiltinExecuteFn = Result<ExecutionResult> (*)(ExecutionContext&, ArgumentList);
using BuiltinContentFn = Result<std::string> (*)(std::string_view name, HelpContentKind, HelpContentOptions);

struct BuiltinRegistration {
  BuiltinExecuteFn execute = nullptr;
  BuiltinContentFn content = nullptr;
  bool disabled = false;
  bool special = false;
  bool declaration = false;
};

using BuiltinTable = std::unordered_map<std::string, BuiltinRegistration>;

// Runs a registration and applies the interpreter's rules to its outcome:
// a broken pipe becomes status 141, and an error of a special builtin in
// posix mode becomes fatal.
Result<ExecutionResult> invoke_builtin(const BuiltinRegistration& reg, ExecutionContext& ctx, ArgumentList args);

// Assigns `text` to the variable or array element `target` names ("name" or
// "name[index]"), in the innermost scope that has the variable (else the
// global scope): printf -v, read, {name} redirections.
Status assign_parameter_value(Interpreter& shell, std::string_view target, const std::string& text);

}  // namespace tolv

#pragma once
// bind: the key-binding table, key-sequence notation and the keys the host
// terminal sends for named keys.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/terminfo.hpp"
#include "tolv-builtins/framework.hpp"
#include "tolv-core/key_bindings.hpp"
#include "tolv-parser/keyseq.hpp"

namespace tolv::builtins {

// bind's options, as its help shows them; the builtin takes its letters
// from the same definition.
struct BindCommand {
  std::optional<std::string> keymap;
  bool list_funcs = false, list_funcs_and_bindings = false, list_funcs_and_bindings_reusable = false,
       list_key_seqs_that_invoke_macros = false, list_key_seqs_that_invoke_macros_reusable = false,
       list_vars = false, list_vars_reusable = false;
  std::optional<std::string> query_func_bindings, remove_func_bindings, remove_key_seq_binding, bindings_file,
      key_seq_bindings;
  bool list_key_seq_bindings = false;
  std::optional<std::string> key_sequence;
  static void add_arguments(Command& c);
  static std::optional<BindCommand> from_matches(const Matches& m, MissingField& missing);
};

struct KeyBindingError {
  enum class Kind : uint8_t { UnknownFunction, UnknownKeyBindingFunction, Unimplemented, IoError, BindingParseError };
  Kind kind = Kind::BindingParseError;
  std::string text;  // the name, the fixed text, or the parse failure's text
  std::optional<std::error_code> io;
  std::string to_string() const;
};

template <class T>
using KeyBindingResult = vorn::base::Result<T, KeyBindingError>;

// Byte strings the terminal named by the host's TERM sends for named keys,
// read once per process.
const std::map<std::string, BindingKey>& terminfo_key_sequences();
// Builds the table from a description (the process-wide one uses TERM's).
std::map<std::string, BindingKey> key_table_from_terminfo(const vorn::base::terminfo::Description& d);

// Items to keys, recognising named keys through `table`.
KeyBindingResult<KeySequence> translate_key_sequence(const parser::KeyItems& items,
                                                     const std::map<std::string, BindingKey>& table);
KeyBindingResult<KeySequence> parse_key_sequence(std::string_view text,
                                                 const std::map<std::string, BindingKey>& table);

struct BindingTarget {
  std::variant<ReadlineFunction, KeySequence> value;  // a function or a macro
};
KeyBindingResult<std::pair<KeySequence, BindingTarget>> parse_key_binding_entry(
    std::string_view text, const std::map<std::string, BindingKey>& table);
KeyBindingResult<std::pair<KeySequence, std::string>> parse_command_binding_entry(
    std::string_view text, const std::map<std::string, BindingKey>& table);

Result<ExecutionResult> bind_builtin(ExecutionContext&, ArgumentList);

}  // namespace tolv::builtins

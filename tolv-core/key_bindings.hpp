#pragma once
// Keys, key sequences and what they are bound to, and the interface of the
// key-binding table an interpreter may carry. The table is shared by an
// interpreter and its clones; `mutex` serialises the builtins that use it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolv-core/error.hpp"

namespace tolv {

struct BindingKey {
  enum class Kind : uint8_t {
    Character,
    Backspace,
    Enter,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    BackTab,
    Delete,
    Insert,
    F,
    Esc,
  };
  Kind kind = Kind::Character;
  char32_t character = 0;      // Character
  uint8_t function_number = 0; // F

  static BindingKey of_char(char32_t c) { return {Kind::Character, c, 0}; }
  static BindingKey named(Kind k) { return {k, 0, 0}; }
  static BindingKey function_key(uint8_t n) { return {Kind::F, 0, n}; }
  std::string to_string() const;
  auto operator<=>(const BindingKey&) const = default;
};

struct KeyStroke {
  BindingKey key;
  bool alt = false;
  bool control = false;
  bool shift = false;
  // "\e" for alt, then "\C-" for control, then the key.
  std::string to_string() const;
  auto operator<=>(const KeyStroke&) const = default;
};

struct KeySequence {
  // Strokes: every stroke was recognised as a key; Bytes: the raw bytes of
  // each stroke, when at least one was not.
  std::variant<std::vector<KeyStroke>, std::vector<std::string>> value;

  bool is_strokes() const { return value.index() == 0; }
  std::string to_string() const;
  auto operator<=>(const KeySequence&) const = default;
};

// Index into readline_function_names() (tolv-core/completion.hpp).
struct ReadlineFunction {
  uint16_t index = 0;
  std::string_view name() const;
  auto operator<=>(const ReadlineFunction&) const = default;
};
// The function whose name is exactly `text`.
std::optional<ReadlineFunction> parse_readline_function(std::string_view text);

struct KeyAction {
  std::variant<std::string, ReadlineFunction> value;  // shell command (bind -x) or function
  bool is_command() const { return value.index() == 0; }
};

class KeyBindings {
 public:
  virtual ~KeyBindings() = default;
  virtual std::vector<std::pair<KeySequence, KeyAction>> get_bindings() const = 0;
  virtual Status bind_sequence(const KeySequence& seq, KeyAction action) = 0;
  virtual void unbind_sequence(const KeySequence& seq) = 0;
  virtual Status define_macro(const KeySequence& seq, KeySequence macro) = 0;
  virtual std::vector<std::pair<KeySequence, KeySequence>> get_macros() const = 0;
};

// A plain table in memory, in sequence order.
class MemoryKeyBindings : public KeyBindings {
 public:
  std::vector<std::pair<KeySequence, KeyAction>> get_bindings() const override;
  Status bind_sequence(const KeySequence& seq, KeyAction action) override;
  void unbind_sequence(const KeySequence& seq) override;
  Status define_macro(const KeySequence& seq, KeySequence macro) override;
  std::vector<std::pair<KeySequence, KeySequence>> get_macros() const override;

 private:
  std::map<KeySequence, KeyAction> bindings_;
  std::map<KeySequence, KeySequence> macros_;
};

struct SharedKeyBindings {
  std::mutex mutex;
  std::unique_ptr<KeyBindings> table;
};

}  // namespace tolv

/*
 * Renders keys, strokes and whole sequences as text, maps function names to their indexes, and
 * implements the in-memory binding table. Sequence text is built from the bottom up: a sequence
 * joins its strokes, and each stroke puts its modifier prefixes before its key's text. The table's
 * two maps share one key space, and a sequence sits in at most one of them, because storing it in
 * either map erases it from the other.
 */
#include "tolv-core/key_bindings.hpp"

#include <unordered_map>

#include "base/utf8.hpp"
#include "tolv-core/completion.hpp"

namespace tolv {

std::string BindingKey::to_string() const {
  switch (kind) {
    case Kind::Character: {
      std::string out;
      // Quotes and backslashes get a backslash, so the key `"` comes out as `\"`.
      if (character == U'"' || character == U'\'' || character == U'\\') out += '\\';
      vorn::base::utf8::append_utf8(out, character);
      return out;
    }
    case Kind::Backspace: return "Backspace";
    case Kind::Enter: return "Enter";
    case Kind::Left: return "Left";
    case Kind::Right: return "Right";
    case Kind::Up: return "Up";
    case Kind::Down: return "Down";
    case Kind::Home: return "Home";
    case Kind::End: return "End";
    case Kind::PageUp: return "PageUp";
    case Kind::PageDown: return "PageDown";
    case Kind::Tab: return "Tab";
    case Kind::BackTab: return "BackTab";
    case Kind::Delete: return "Delete";
    case Kind::Insert: return "Insert";
    case Kind::F: return "F" + std::to_string(function_number);
    case Kind::Esc: return "Esc";
  }
  return {};
}

std::string KeyStroke::to_string() const {
  std::string out;
  if (alt) out += "\\e";
  if (control) out += "\\C-";
  return out + key.to_string();
}

std::string KeySequence::to_string() const {
  std::string out;
  if (const auto* strokes = std::get_if<std::vector<KeyStroke>>(&value)) {
    for (const auto& s : *strokes) out += s.to_string();
    return out;
  }
  static const char* hex = "0123456789abcdef";
  for (const auto& stroke : std::get<std::vector<std::string>>(value)) {
    // Unsigned, so bytes from 128 up stay positive in the range tests and the hex lookup below.
    for (unsigned char b : stroke) {
      if (b == 27) {
        out += "\\e";
      } else if (b >= 1 && b <= 26) {
        out += "\\C-";
        // Setting bits 0x60 turns 1 to 26 into 'a' to 'z': byte 1 becomes 0x61, giving `\C-a`.
        out += static_cast<char>(b | 0x60);
      } else if (b == 0 || (b >= 28 && b <= 31) || b == 127) {
        // Control bytes with no letter form get two hex digits, so 127 becomes `\x7f`.
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
      } else {
        vorn::base::utf8::append_utf8(out, b);
      }
    }
  }
  return out;
}

// The index is not range-checked here; it must be a position in the name table.
std::string_view ReadlineFunction::name() const { return readline_function_names()[index]; }

std::optional<ReadlineFunction> parse_readline_function(std::string_view text) {
  // Built once, on the first call. The keys are views, so the text of the names must stay in place
  // for as long as the program looks names up.
  static const std::unordered_map<std::string_view, uint16_t> index = [] {
    std::unordered_map<std::string_view, uint16_t> m;
    const auto& names = readline_function_names();
    for (size_t i = 0; i < names.size(); ++i) m.emplace(names[i], static_cast<uint16_t>(i));
    return m;
  }();
  auto it = index.find(text);
  if (it == index.end()) return std::nullopt;
  return ReadlineFunction{it->second};
}

// Returns a copy, so the caller may change the table while walking it. Stroke sequences come
// before byte sequences, since a variant compares its alternative's index first.
std::vector<std::pair<KeySequence, KeyAction>> MemoryKeyBindings::get_bindings() const {
  return {bindings_.begin(), bindings_.end()};
}

Status MemoryKeyBindings::bind_sequence(const KeySequence& seq, KeyAction action) {
  bindings_.insert_or_assign(seq, std::move(action));
  macros_.erase(seq);
  return {};
}

// A sequence that is not bound is left as is, without an error.
void MemoryKeyBindings::unbind_sequence(const KeySequence& seq) {
  bindings_.erase(seq);
  macros_.erase(seq);
}

Status MemoryKeyBindings::define_macro(const KeySequence& seq, KeySequence macro) {
  macros_.insert_or_assign(seq, std::move(macro));
  bindings_.erase(seq);
  return {};
}

std::vector<std::pair<KeySequence, KeySequence>> MemoryKeyBindings::get_macros() const {
  return {macros_.begin(), macros_.end()};
}

}  // namespace tolv

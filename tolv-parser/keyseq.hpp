#pragma once
// Key-sequence notation of key bindings: \C- and \M- markers, named and
// numeric escapes, and the three entry forms (bare sequence, "seq": binding,
// "seq": command).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolv::parser {

struct KeyItem {
  enum class Kind : uint8_t { Control, Meta, Byte } kind = Kind::Byte;
  uint8_t byte = 0;
  bool operator==(const KeyItem&) const = default;
};
using KeyItems = std::vector<KeyItem>;

struct KeyBindingParseError {
  enum class Kind : uint8_t { Unknown, MissingKeyCode } kind = Kind::Unknown;
  std::string text;  // Unknown: the (trimmed) text that did not parse
  // "unknown error while parsing key-binding: '{}'" / "missing key code in key-binding"
  std::string to_string() const;
};

template <class T>
using KeyResult = vorn::base::Result<T, KeyBindingParseError>;

// Reads items until the end or an unescaped double quote; returns the
// offset where reading stopped through `stop`.
KeyItems read_key_items(std::string_view text, size_t* stop = nullptr);

// Bare sequence: the whole trimmed text; a double quote anywhere fails.
KeyResult<KeyItems> parse_key_sequence_items(std::string_view text);

struct KeyBindingEntry {
  KeyItems keys;
  std::optional<KeyItems> macro;  // "seq": "macro"
  std::string function;           // "seq": function-name
};
KeyResult<KeyBindingEntry> parse_key_binding_entry_items(std::string_view text);

struct KeyCommandEntry {
  KeyItems keys;
  std::string command;
};
KeyResult<KeyCommandEntry> parse_command_binding_entry_items(std::string_view text);

// One raw stroke: bytes with the meta and control flags.
struct RawStroke {
  std::string bytes;
  bool meta = false;
  bool control = false;
  bool operator==(const RawStroke&) const = default;
};
// Groups items into strokes; a marker with nothing after it fails with MissingKeyCode.
KeyResult<std::vector<RawStroke>> group_key_strokes(const KeyItems& items);

}  // namespace tolv::parser

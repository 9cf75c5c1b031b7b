#pragma once
// Decoding of terminal key input (single bytes, ESC pairs, legacy VT/xterm sequences, xterm
// modifyOtherKeys and the kitty keyboard protocol's CSI forms) into key ids such as
// "ctrl+c", and matching of input against key ids. Input is raw bytes; nothing here fails on
// content: unrecognised input gives no result.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "vorn-term/records.hpp"

namespace vorn::term {

// Modifier bits as carried by the protocols (sequence parameter minus one).
namespace key_mod {
constexpr std::uint32_t Shift = 1, Alt = 2, Ctrl = 4, CapsLock = 64, NumLock = 128;
constexpr std::uint32_t Locks = CapsLock | NumLock;
}  // namespace key_mod

// Codes of keys without a character, as carried in decoded events.
namespace key_code {
constexpr std::int32_t Up = -1, Down = -2, Right = -3, Left = -4, Delete = -10, Insert = -11, PageUp = -12,
                       PageDown = -13, Home = -14, End = -15, Clear = -16, F1 = -20;  // f12 is -31
constexpr std::int32_t KeypadFirst = 57399, KeypadLast = 57409, KeypadEnter = 57414;
}  // namespace key_code

// One decoded CSI key sequence; the event type is kept as it stood in the sequence.
struct DecodedKeyEvent {
  std::int32_t codepoint = 0;
  std::optional<std::int32_t> shifted_key;
  std::optional<std::int32_t> base_layout_key;
  std::optional<char32_t> text;  // the single associated text code point, used for naming only
  std::uint32_t modifier = 0;
  std::optional<std::uint32_t> event_type;
};

// A key id without heap allocation (the longest is under 32 bytes).
class KeyId {
 public:
  KeyId() = default;
  explicit KeyId(std::string_view s) { append(s); }
  void append(std::string_view s) {
    std::size_t k = s.size() < sizeof(data_) - size_ ? s.size() : sizeof(data_) - size_;
    std::memcpy(data_ + size_, s.data(), k);
    size_ += k;
  }
  std::string_view view() const { return {data_, size_}; }
  bool operator==(std::string_view s) const { return view() == s; }

 private:
  char data_[40] = {};
  std::size_t size_ = 0;
};

std::optional<KeyId> parse_key(std::string_view bytes, bool flag);
std::optional<DecodedKeyEvent> parse_kitty_sequence(std::string_view bytes);
// The exported form: the event type survives only when it is Press, Repeat or Release.
KittyKeyEvent to_kitty_key_event(const DecodedKeyEvent& event);

struct ModifyOtherKeys {
  std::uint32_t modifier;
  std::int32_t code;
};
std::optional<ModifyOtherKeys> parse_modify_other_keys(std::string_view bytes);

// Exact lookup in the table of legacy sequences.
std::optional<std::string_view> lookup_legacy_sequence(std::string_view bytes);
std::optional<std::string_view> key_name_for_code(std::int64_t code);
KeyId modified_key_name(std::uint32_t bits, std::string_view name);
std::optional<KeyId> kitty_key_name(const DecodedKeyEvent& event);

bool matches_key(std::string_view bytes, std::string_view key_id, bool flag);
// Compares a decoded event with a wanted code and modifier, ignoring the lock bits; release
// events match too.
bool matches_kitty_sequence(std::string_view bytes, std::int32_t codepoint, std::uint32_t modifier);
bool matches_legacy_sequence(std::string_view bytes, std::string_view key_name);

}  // namespace vorn::term

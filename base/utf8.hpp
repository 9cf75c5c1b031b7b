#pragma once
// UTF-8 checking and lossy decoding. Invalid input is replaced with U+FFFD,
// one replacement per maximal invalid subpart (the longest prefix of a
// sequence that could still have become valid), so a cut-off multi-byte
// sequence costs one replacement and the bytes after it are kept.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorn::base::utf8 {

struct Utf8Error {
  size_t valid_up_to = 0;
  // Length of the invalid sequence at valid_up_to; absent when the input
  // ended in the middle of a sequence that could still be completed.
  std::optional<uint8_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string message() const;
};

// Nothing when `text` is valid UTF-8.
std::optional<Utf8Error> validate(std::string_view text);
bool is_valid(std::string_view text);
// Every byte is below 0x80.
bool is_ascii(std::string_view text);
// Length of the longest valid prefix.
size_t valid_up_to(std::string_view text);
// `text` itself when valid, else the first error.
Result<std::string_view, Utf8Error> from_utf8(std::string_view text);

// The character at the start of a non-empty `text`: the length of its valid
// sequence, or of its maximal invalid subpart (at least 1). `incomplete`:
// the text ends inside a sequence that more bytes could still make valid.
struct CharStep {
  size_t len;
  bool valid;
  bool incomplete;
};
CharStep char_at(std::string_view text);

// The one rule for counting characters: a valid sequence is one character,
// and every byte that is not part of one is a character of its own. So
// "\xC3A" is two characters and "\xE2\x82b" three.
//
// One character read at byte `i` (< text.size()): its code point and length.
// An invalid or cut-off sequence yields U+FFFD for its first byte alone.
struct Decoded {
  char32_t cp;
  uint8_t len;
  // False for an invalid byte (a real U+FFFD is three bytes long).
  bool valid() const { return !(cp == 0xFFFD && len == 1); }
};
Decoded decode_at(std::string_view text, size_t i);
// The character that ends just before byte `end` (0 < end <= text.size()).
Decoded decode_before(std::string_view text, size_t end);
// The code point of the character at `i`, or an invalid byte's own value
// (what byte-wise code such as a key table or a character constant wants).
char32_t value_at(std::string_view text, size_t i);
// Bytes of the character at `i` (< text.size()): decode_at(text, i).len.
size_t char_len(std::string_view text, size_t i);
// How many characters `text` holds.
size_t count_chars(std::string_view text);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);
// Appends any 31-bit value in the original UTF-8 scheme of up to six bytes:
// surrogates and values past U+10FFFF keep their bytes (what the shell's
// \u and \U escapes give); values of 2^31 and more append nothing.
void append_utf8_any(std::string& out, uint32_t v);

// Unicode White_Space (a fixed set of 25 code points).
bool is_white_space(char32_t cp);
// `text` without leading and trailing White_Space; invalid bytes are not
// space and stay.
std::string_view trim_white_space(std::string_view text);
// Only the leading, or only the trailing, White_Space removed.
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// Replaces each maximal invalid subpart with U+FFFD.
std::string decode_lossy(std::string_view text);
void append_lossy(std::string& out, std::string_view text);

// Decodes a byte stream cut into arbitrary chunks: a sequence split across
// two chunks is joined, never replaced. An incomplete tail waits for the next
// chunk; finish() replaces whatever is still pending.
class StreamDecoder {
 public:
  std::string feed(std::string_view chunk);
  void feed_into(std::string& out, std::string_view chunk);
  std::string finish();
  size_t pending() const { return pending_len_; }

 private:
  char pending_[4] = {};
  size_t pending_len_ = 0;
};

}  // namespace vorn::base::utf8

#pragma once
// Shared parts of the option and result records: plain C++ values with no
// Node-API types, so that services below the addon layer can use them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn::engine {

using StringList = std::vector<std::string>;
// Option maps (`env`, `rewrites`): insertion order is not kept.
using StringMap = std::unordered_map<std::string, std::string>;
using Bytes = std::vector<uint8_t>;

// A text that may run to megabytes (a command's whole output): held by a
// shared owner, so that its JavaScript string can be made from these bytes
// without first copying them into another native string.
struct SharedText {
  std::shared_ptr<const void> owner;  // keeps `bytes` alive
  std::string_view bytes;
  bool ascii = false;  // known to be ASCII (false: not known)
  // The same text as UTF-16 units, when it was made so ahead (then `bytes` may be empty).
  std::u16string_view units;
  static SharedText of(std::string text) {
    auto owned = std::make_shared<const std::string>(std::move(text));
    std::string_view bytes = *owned;
    return SharedText{std::move(owned), bytes, false, {}};
  }
  size_t size() const { return bytes.size(); }
};

// Bytes [start, end) of a shared text.
struct TextPiece {
  std::shared_ptr<const std::string> owner;
  uint32_t start = 0;
  uint32_t end = 0;
  std::string_view view() const { return std::string_view(*owner).substr(start, end - start); }
};

// A text made of pieces of shared texts, in order: many records can show parts
// of one large text (nested matches in a file) without each holding a copy.
struct PieceText {
  std::vector<TextPiece> pieces;
  size_t size() const {
    size_t n = 0;
    for (const TextPiece& p : pieces) n += p.end - p.start;
    return n;
  }
  std::string str() const {
    std::string out;
    out.reserve(size());
    for (const TextPiece& p : pieces) out += p.view();
    return out;
  }
};

// The `signal` field of an option record: an opaque handle on the JavaScript
// value, only meaningful on the JavaScript thread during the call that read
// it. The addon layer turns it into the call's AbortToken; services never
// look at it (they receive the token instead).
struct JsSignal {
  const void* value = nullptr;
};

// A stream of values back to JavaScript (match callbacks, output chunks).
// Callable from any thread; calls after the operation ended are dropped.
template <class T>
using Sink = std::function<void(T)>;

}  // namespace vorn::engine

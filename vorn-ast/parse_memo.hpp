#pragma once
// What parsing a text told: whether its tree holds error nodes, kept per text and language for
// the searches that follow. A search reports every file whose tree holds errors, so it would
// otherwise parse each file even where its patterns cannot match; with the answer at hand it
// parses only the files that may hold a match (or that it has not seen as they are now).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::ast {

// A text and its language, by a 128-bit hash of both.
struct ParseMemoKey {
  uint64_t lo = 0, hi = 0;
  static ParseMemoKey of(std::string_view text, uint8_t language);
};

class ParseMemo {
 public:
  explicit ParseMemo(size_t max_entries = size_t{1} << 16) : max_entries_(max_entries) {}
  // The process-wide memo of structural search.
  static ParseMemo& global();

  // Whether the text's tree holds error nodes, when known.
  std::optional<bool> has_errors(const ParseMemoKey& key) const;
  // Past max_entries it starts over empty: the files a search meets next are seen again.
  void remember(const ParseMemoKey& key, bool has_errors);
  void clear();
  size_t size() const;

 private:
  size_t find(const ParseMemoKey& key) const;  // the key's slot or the empty one it would take
  void grow();

  mutable std::mutex mu_;
  size_t max_entries_;
  size_t count_ = 0;
  // Open addressing; a slot's hi holds the answer in its top bit, {0, 0} is empty.
  std::vector<ParseMemoKey> slots_;
};

}  // namespace vorn::ast

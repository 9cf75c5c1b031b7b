/*
 * Remembers, by a hash of text and language, whether a parse found errors, in one linear-probing
 * hash table. Each slot packs the key and the answer into 128 bits, so lookups compare keys with
 * the top bit masked off. Lookups and changes from outside take the mutex; find and grow rely on
 * their caller holding it.
 */
#include "vorn-ast/parse_memo.hpp"

#include <xxhash.h>

namespace vorn::ast {
namespace {

constexpr uint64_t kErrorsBit = uint64_t{1} << 63;

ParseMemoKey stored(const ParseMemoKey& key) { return ParseMemoKey{key.lo, key.hi & ~kErrorsBit}; }

}  // namespace

ParseMemoKey ParseMemoKey::of(std::string_view text, uint8_t language) {
  XXH128_hash_t h = XXH3_128bits_withSeed(text.data(), text.size(), uint64_t{language} + 1);
  ParseMemoKey key{h.low64, h.high64 & ~kErrorsBit};
  // {0, 0} marks an empty slot.
  if (key.lo == 0 && key.hi == 0) key.lo = 1;
  return key;
}

ParseMemo& ParseMemo::global() {
  static auto* memo = new ParseMemo();
  return *memo;
}

size_t ParseMemo::find(const ParseMemoKey& key) const {
  // The mask works only for a power-of-two size, which grow keeps (1024, then doubling), and the
  // loop is sure to end only because some slot is empty.
  const size_t mask = slots_.size() - 1;
  for (size_t i = key.lo & mask;; i = (i + 1) & mask) {
    const ParseMemoKey& s = slots_[i];
    if ((s.lo == 0 && s.hi == 0) || (s.lo == key.lo && (s.hi & ~kErrorsBit) == key.hi)) return i;
  }
}

std::optional<bool> ParseMemo::has_errors(const ParseMemoKey& key) const {
  std::lock_guard lock(mu_);
  if (slots_.empty()) return std::nullopt;
  const ParseMemoKey& s = slots_[find(stored(key))];
  if (s.lo == 0 && s.hi == 0) return std::nullopt;
  return (s.hi & kErrorsBit) != 0;
}

void ParseMemo::grow() {
  std::vector<ParseMemoKey> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, ParseMemoKey{});
  for (const ParseMemoKey& s : old) {
    if (s.lo != 0 || s.hi != 0) slots_[find(stored(s))] = s;
  }
}

void ParseMemo::remember(const ParseMemoKey& key, bool has_errors) {
  std::lock_guard lock(mu_);
  const ParseMemoKey k = stored(key);
  if (count_ >= max_entries_) {
    std::vector<ParseMemoKey>().swap(slots_);
    count_ = 0;
  }
  // At most half full, so that a probe soon meets an empty slot.
  if (2 * (count_ + 1) > slots_.size()) grow();
  ParseMemoKey& s = slots_[find(k)];
  if (s.lo == 0 && s.hi == 0) ++count_;
  s = ParseMemoKey{k.lo, k.hi | (has_errors ? kErrorsBit : 0)};
}

void ParseMemo::clear() {
  std::lock_guard lock(mu_);
  std::vector<ParseMemoKey>().swap(slots_);
  count_ = 0;
}

size_t ParseMemo::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace vorn::ast

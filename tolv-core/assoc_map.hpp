#pragma once
// The storage of an associative array. Scripts print `${!m[@]}`, `${m[@]}`
// and `declare -p m` and compare the text, so the iteration order is part of
// the observable behaviour: keys are kept in hash buckets (32-bit FNV-1 of
// the key bytes, 1024 buckets, growing fourfold once a table holds twice as
// many keys as buckets), walked bucket by bucket, newest key first within a
// bucket. Assigning to an existing key keeps its place.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tolv {

class AssociativeMap {
 public:
  using value_type = std::pair<const std::string, std::string>;
  using iterator = std::list<value_type>::iterator;
  using const_iterator = std::list<value_type>::const_iterator;

  AssociativeMap() = default;
  AssociativeMap(std::initializer_list<value_type> items);
  AssociativeMap(const AssociativeMap& other);
  AssociativeMap& operator=(const AssociativeMap& other);
  AssociativeMap(AssociativeMap&&) noexcept = default;
  AssociativeMap& operator=(AssociativeMap&&) noexcept = default;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  void clear();

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  bool contains(std::string_view key) const { return find(key) != end(); }

  // Inserts `key` with `value` unless the key is present already.
  std::pair<iterator, bool> emplace(std::string key, std::string value);
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }
  std::string& operator[](const std::string& key) { return emplace(key, std::string()).first->second; }
  size_t erase(std::string_view key);

  // Same keys with the same values, in whatever order.
  friend bool operator==(const AssociativeMap& a, const AssociativeMap& b);

  static uint32_t hash_key(std::string_view key);

 private:
  size_t bucket_of(std::string_view key) const { return hash_key(key) & (buckets_ - 1); }
  void link_at_bucket_head(iterator node);
  void grow();
  void reindex();

  std::list<value_type> items_;  // in iteration order
  std::unordered_map<std::string_view, iterator> index_;  // views into items_' keys
  std::map<size_t, iterator> heads_;  // first node of each non-empty bucket
  size_t buckets_ = 1024;
};

}  // namespace tolv

#include "tolv-core/assoc_map.hpp"

namespace tolv {

uint32_t AssociativeMap::hash_key(std::string_view key) {
  uint32_t h = 2166136261u;
  // Each byte is taken as a signed char, so one past ASCII mixes in its
  // sign-extended form: keys beyond ASCII fall in the buckets bash uses.
  for (char c : key) {
    h *= 16777619u;
    h ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  return h;
}

AssociativeMap::AssociativeMap(std::initializer_list<value_type> items) {
  for (const auto& [k, v] : items) emplace(k, v);
}

AssociativeMap::AssociativeMap(const AssociativeMap& other) : items_(other.items_), buckets_(other.buckets_) { reindex(); }

AssociativeMap& AssociativeMap::operator=(const AssociativeMap& other) {
  if (this != &other) {
    items_.clear();
    items_.insert(items_.end(), other.items_.begin(), other.items_.end());
    buckets_ = other.buckets_;
    reindex();
  }
  return *this;
}

void AssociativeMap::clear() {
  items_.clear();
  index_.clear();
  heads_.clear();
  buckets_ = 1024;
}

// The copied list is already in bucket order: the first node of each bucket
// is its head.
void AssociativeMap::reindex() {
  index_.clear();
  heads_.clear();
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    index_.emplace(std::string_view(it->first), it);
    heads_.emplace(bucket_of(it->first), it);
  }
}

AssociativeMap::iterator AssociativeMap::find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? items_.end() : it->second;
}

AssociativeMap::const_iterator AssociativeMap::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? items_.end() : const_iterator(it->second);
}

// Moves `node` (already in items_) to the front of its bucket.
void AssociativeMap::link_at_bucket_head(iterator node) {
  size_t b = bucket_of(node->first);
  auto at = heads_.lower_bound(b);
  iterator before = at == heads_.end() ? items_.end() : at->second;
  if (before != node) items_.splice(before, items_, node);
  heads_[b] = node;
}

// Rebuilds the buckets at four times the size, taking the keys in their
// current walk order, each to the front of its new bucket.
void AssociativeMap::grow() {
  buckets_ *= 4;
  std::list<value_type> old;
  old.splice(old.end(), items_);
  heads_.clear();
  while (!old.empty()) {
    iterator node = old.begin();
    items_.splice(items_.end(), old, node);
    link_at_bucket_head(node);
  }
}

std::pair<AssociativeMap::iterator, bool> AssociativeMap::emplace(std::string key, std::string value) {
  auto found = index_.find(key);
  if (found != index_.end()) return {found->second, false};
  if (items_.size() >= buckets_ * 2) grow();
  items_.emplace_back(std::move(key), std::move(value));
  iterator node = std::prev(items_.end());
  index_.emplace(std::string_view(node->first), node);
  link_at_bucket_head(node);
  return {node, true};
}

size_t AssociativeMap::erase(std::string_view key) {
  auto found = index_.find(key);
  if (found == index_.end()) return 0;
  iterator node = found->second;
  size_t b = bucket_of(node->first);
  auto head = heads_.find(b);
  if (head != heads_.end() && head->second == node) {
    auto next = std::next(node);
    if (next != items_.end() && bucket_of(next->first) == b) {
      head->second = next;
    } else {
      heads_.erase(head);
    }
  }
  index_.erase(found);
  items_.erase(node);
  return 1;
}

bool operator==(const AssociativeMap& a, const AssociativeMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace tolv

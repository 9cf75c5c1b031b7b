#pragma once
// LruCache<K, V>: a map of at most `capacity` entries that drops the least
// recently used entry to make room. get() and put() count as uses. Not
// synchronised: callers that share one guard it with their own lock.
//
// Lookups take any type the hash and equality accept: a cache keyed by
// std::string (or by TextKey, a text with a few bits of settings) is looked
// up with a string_view (or TextKeyRef), so a hit copies no text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vorn::base {

// A text and the settings it was read under, packed into bits.
struct TextKey {
  std::string text;
  uint32_t bits = 0;
};
struct TextKeyRef {
  std::string_view text;
  uint32_t bits = 0;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  size_t operator()(const TextKey& k) const { return (*this)(TextKeyRef{k.text, k.bits}); }
  size_t operator()(const TextKeyRef& k) const {
    return std::hash<std::string_view>{}(k.text) ^ (k.bits * 0x9e3779b97f4a7c15ULL);
  }
};

struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  template <class A, class B>
    requires(!std::is_convertible_v<A, std::string_view> && !std::is_convertible_v<B, std::string_view>)
  bool operator()(const A& a, const B& b) const {
    return a.bits == b.bits && std::string_view(a.text) == std::string_view(b.text);
  }
};

template <class K>
using LruHash = std::conditional_t<std::is_same_v<K, std::string> || std::is_same_v<K, TextKey>, TextHash, std::hash<K>>;
template <class K>
using LruEqual =
    std::conditional_t<std::is_same_v<K, std::string> || std::is_same_v<K, TextKey>, TextEqual, std::equal_to<K>>;

template <class K, class V, class Hash = LruHash<K>, class Eq = LruEqual<K>>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // The value, made most recently used; nullptr when absent. The pointer
  // stays valid until the entry is evicted or erased.
  template <class Q>
  V* get(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Looks without counting as a use.
  template <class Q>
  const V* peek(const Q& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Inserts or replaces; the entry becomes most recently used.
  V& put(K key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    if (order_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    return order_.front().second;
  }

  template <class Q>
  bool erase(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

  size_t size() const { return order_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<K, V>;
  size_t capacity_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash, Eq> index_;
};

}  // namespace vorn::base

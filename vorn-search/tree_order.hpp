#pragma once
// Walk results put in byte order of their paths without one big sort at the
// end. Each walker thread sorts the children of every directory it reads, by
// name, and the tree is then read out in order on one thread. Every path
// below a directory "d" starts with "d/" and no name holds a "/", so the
// subtree of "d" sorts whole between two of d's siblings, at the key "d/";
// "d" itself sorts at "d" (before "d.txt", which comes before "d/x").
//
// Two sibling names are equal only when the paths lost bytes to U+FFFD; a
// walk that meets such a pair falls back to one sort of everything.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-search/walker.hpp"

namespace vorn::search {

// `PathOf` gives an item's path below the root ("a/b"); `T` is movable.
template <class T, class PathOf>
class TreeOrder {
  struct Dir {
    std::vector<T> items;
    std::vector<std::unique_ptr<Dir>> subs;  // beside `items`; null unless a directory may have children
    std::vector<uint32_t> order;             // item index * 2, plus 1 for the subtree of that item
  };
  // A sort key of Dir::order: an item's name, followed by "/" for its subtree;
  // `head` holds the first 8 bytes of that, big-endian, padded with zeros
  // (no name holds a NUL), and orders most pairs on its own.
  struct Key {
    std::string_view name;
    uint32_t code;  // as in Dir::order
    uint64_t head;
  };

 public:
  TreeOrder() : root_(std::make_unique<Dir>()) {}
  ~TreeOrder() { release(std::move(root_)); }
  TreeOrder(const TreeOrder&) = delete;
  TreeOrder& operator=(const TreeOrder&) = delete;

  // Whether two sibling paths were equal, so that take() sorts everything.
  bool collided() const { return collided_.load(std::memory_order_relaxed); }

  // The walk's WalkOptions::root_tag.
  uintptr_t root_tag() const { return reinterpret_cast<uintptr_t>(root_.get()); }

  // One per walker thread: adds the entries that thread visits and sorts each
  // directory's children once the thread has moved on from it.
  class Writer {
   public:
    explicit Writer(TreeOrder& tree) : tree_(tree) {}
    ~Writer() { close(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Adds `item`, the result for `entry`. With `may_have_children` (a
    // directory the walk may enter) the entry is tagged so that its own
    // children join it. Entries of a directory whose parent gave it no tag
    // are dropped.
    void add(const WalkEntry& entry, T item, bool may_have_children) {
      Dir* dir = reinterpret_cast<Dir*>(entry.dir_tag());
      if (!dir) return;
      if (dir != current_) {
        close();
        current_ = dir;
        // One allocation for the directory's items: no moves as it fills.
        if (dir->items.empty()) dir->items.reserve(entry.dir_entries());
      }
      dir->items.push_back(std::move(item));
      if (may_have_children) {
        auto sub = std::make_unique<Dir>();
        entry.tag_dir(reinterpret_cast<uintptr_t>(sub.get()));
        dir->subs.resize(dir->items.size());
        dir->subs.back() = std::move(sub);
      }
    }

    // Sorts the directory being filled; later entries of it are not expected.
    void close() {
      if (!current_) return;
      if (sort_dir(*current_, keys_)) tree_.collided_.store(true, std::memory_order_relaxed);
      tree_.size_.fetch_add(current_->items.size(), std::memory_order_relaxed);
      closed_ = &current_->items;
      current_ = nullptr;
    }

    // Leaves the directory being filled unsorted: the walk failed, and its
    // tree is only to be dropped.
    void abandon() { current_ = nullptr; }

    // The items of the directory closed last, once: no entry is added to
    // them again, and they stay where they are until the tree is emptied.
    std::vector<T>* take_closed() { return std::exchange(closed_, nullptr); }

   private:
    TreeOrder& tree_;
    Dir* current_ = nullptr;
    std::vector<T>* closed_ = nullptr;
    std::vector<Key> keys_;  // reused from directory to directory
  };

  // Items in sorted directories (all of them once the walk has ended).
  size_t size() const { return size_.load(std::memory_order_relaxed); }

  // Calls `f(item)` for every item in byte order of its path, until it
  // answers false; run after the walk has ended (and not after a collision).
  // The tree keeps its items.
  template <class F>
  void for_each(F&& f) const {
    struct Frame {
      const Dir* dir;
      size_t at;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{root_.get(), 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const Dir& dir = *top.dir;
      if (top.at == dir.order.size()) {
        stack.pop_back();
        continue;
      }
      uint32_t key = dir.order[top.at++];
      size_t index = key >> 1;
      if (key & 1) {
        if (index < dir.subs.size() && dir.subs[index]) stack.push_back(Frame{dir.subs[index].get(), 0});
      } else if (!f(dir.items[index])) {
        return;
      }
    }
  }

  // Calls `f(item)` for every item, in no particular order.
  template <class F>
  void for_each_unordered(F&& f) const {
    std::vector<const Dir*> stack{root_.get()};
    while (!stack.empty()) {
      const Dir* d = stack.back();
      stack.pop_back();
      for (const T& item : d->items) f(item);
      for (const auto& sub : d->subs)
        if (sub) stack.push_back(sub.get());
    }
  }

  // Every item in byte order of its path, the first `limit` of them at most;
  // run after the walk has ended. Items whose paths are equal stay (next to
  // each other). The tree is emptied. `stop`, when given, is asked every few
  // thousand items; once it answers true the items taken so far come back.
  std::vector<T> take(size_t limit, const std::function<bool()>& stop = {}) {
    std::vector<T> out;
    out.reserve(std::min(limit, size_.load(std::memory_order_relaxed)));
    if (collided_.load(std::memory_order_relaxed)) {
      take_all(std::move(root_), out);
      root_ = std::make_unique<Dir>();
      std::stable_sort(out.begin(), out.end(), [](const T& a, const T& b) { return PathOf{}(a) < PathOf{}(b); });
      if (out.size() > limit) out.resize(limit);
      return out;
    }
    struct Frame {
      std::unique_ptr<Dir> dir;
      size_t at = 0;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(root_), 0});
    root_ = std::make_unique<Dir>();
    size_t until_check = kStopCheckEvery;
    while (!stack.empty() && out.size() < limit) {
      if (stop && --until_check == 0) {
        until_check = kStopCheckEvery;
        if (stop()) break;
      }
      Frame& top = stack.back();
      Dir& dir = *top.dir;
      if (top.at == dir.order.size()) {
        release(std::move(top.dir));
        stack.pop_back();
        continue;
      }
      uint32_t key = dir.order[top.at++];
      size_t index = key >> 1;
      if (key & 1) {
        if (index < dir.subs.size() && dir.subs[index]) stack.push_back(Frame{std::move(dir.subs[index]), 0});
      } else {
        out.push_back(std::move(dir.items[index]));
      }
    }
    for (Frame& f : stack) release(std::move(f.dir));
    return out;
  }

 private:
  static constexpr size_t kStopCheckEvery = 4096;

  // `PathOf` may give the name itself (`name(item)`), saving the search for
  // the last "/".
  static std::string_view name_of(const T& item) {
    if constexpr (requires { PathOf{}.name(item); }) {
      return PathOf{}.name(item);
    } else {
      std::string_view path = PathOf{}(item);
      size_t slash = path.rfind('/');
      return slash == std::string_view::npos ? path : path.substr(slash + 1);
    }
  }

  static uint64_t head_of(std::string_view name, bool subtree) {
    unsigned char b[8] = {};
    size_t n = std::min<size_t>(name.size(), 8);
    std::memcpy(b, name.data(), n);
    if (subtree && n < 8) b[n] = '/';
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
  }

  static bool key_less(const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    return compare(a, b) < 0;
  }

  // Byte order of `a.name` and `b.name`, each followed by "/" when it
  // stands for a subtree.
  static int compare(const Key& a, const Key& b) {
    size_t common = std::min(a.name.size(), b.name.size());
    if (int c = std::memcmp(a.name.data(), b.name.data(), common)) return c;
    auto at = [](const Key& k, size_t i) -> int {
      if (i < k.name.size()) return static_cast<unsigned char>(k.name[i]);
      if (i == k.name.size() && (k.code & 1)) return '/';
      return -1;
    };
    for (size_t i = common;; ++i) {
      int x = at(a, i), y = at(b, i);
      if (x != y) return x < y ? -1 : 1;
      if (x < 0) return 0;
    }
  }

  // Fills `dir.order`; true when two keys are equal.
  static bool sort_dir(Dir& dir, std::vector<Key>& keys) {
    keys.clear();
    for (size_t i = 0; i < dir.items.size(); ++i) {
      std::string_view name = name_of(dir.items[i]);
      keys.push_back(Key{name, static_cast<uint32_t>(i * 2), head_of(name, false)});
      if (i < dir.subs.size() && dir.subs[i])
        keys.push_back(Key{name, static_cast<uint32_t>(i * 2 + 1), head_of(name, true)});
    }
    std::sort(keys.begin(), keys.end(), key_less);
    bool equal = false;
    dir.order.clear();
    dir.order.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0 && keys[i - 1].head == keys[i].head && compare(keys[i - 1], keys[i]) == 0) equal = true;
      dir.order.push_back(keys[i].code);
    }
    return equal;
  }

  // Moves every item out, in no particular order.
  static void take_all(std::unique_ptr<Dir> root, std::vector<T>& out) {
    std::vector<std::unique_ptr<Dir>> stack;
    stack.push_back(std::move(root));
    while (!stack.empty()) {
      std::unique_ptr<Dir> d = std::move(stack.back());
      stack.pop_back();
      for (T& item : d->items) out.push_back(std::move(item));
      for (auto& s : d->subs)
        if (s) stack.push_back(std::move(s));
    }
  }

  // Frees a subtree without recursing, however deep it goes.
  static void release(std::unique_ptr<Dir> root) {
    std::vector<std::unique_ptr<Dir>> stack;
    if (root) stack.push_back(std::move(root));
    while (!stack.empty()) {
      std::unique_ptr<Dir> d = std::move(stack.back());
      stack.pop_back();
      for (auto& s : d->subs)
        if (s) stack.push_back(std::move(s));
    }
  }

  std::unique_ptr<Dir> root_;
  std::atomic<bool> collided_{false};
  std::atomic<size_t> size_{0};  // items in sorted directories
};

}  // namespace vorn::search

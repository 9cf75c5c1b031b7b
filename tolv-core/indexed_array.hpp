#pragma once
// The storage of an indexed array. Most arrays are dense and grow at the
// end (`a+=(x)`, mapfile, `a[i]=` in a counting loop), so elements live in a
// vector of slots indexed directly, a hole being an empty slot. Indices far
// past the vector's end (`a[9223372036854775807]=x`) go to an ordered map
// instead, so that one large index costs one node, not a huge vector. Every
// key of the map lies at or past the vector's end, so walking the vector and
// then the map visits the elements in index order.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolv {

class IndexedArray {
  using Slots = std::vector<std::optional<std::string>>;
  using Sparse = std::map<uint64_t, std::string>;

 public:
  // Visits (index, text) pairs in increasing index order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<uint64_t, const std::string&>;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const {
      if (pos_ < array_->dense_.size()) return {pos_, *array_->dense_[pos_]};
      return {sparse_->first, sparse_->second};
    }
    uint64_t index() const { return pos_ < array_->dense_.size() ? pos_ : sparse_->first; }
    const std::string& text() const { return pos_ < array_->dense_.size() ? *array_->dense_[pos_] : sparse_->second; }
    const_iterator& operator++() {
      if (pos_ < array_->dense_.size()) {
        pos_ = array_->next_present(pos_ + 1);
      } else {
        ++sparse_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.pos_ == b.pos_ && a.sparse_ == b.sparse_;
    }

   private:
    friend class IndexedArray;
    const_iterator(const IndexedArray* array, size_t pos, Sparse::const_iterator sparse)
        : array_(array), pos_(pos), sparse_(sparse) {}
    const IndexedArray* array_ = nullptr;
    size_t pos_ = 0;  // the vector's size once past it
    Sparse::const_iterator sparse_{};
  };

  IndexedArray() = default;
  IndexedArray(std::initializer_list<std::pair<const uint64_t, std::string>> items);

  const_iterator begin() const { return {this, next_present(0), sparse_.begin()}; }
  const_iterator end() const { return {this, dense_.size(), sparse_.end()}; }
  // The first element at `index` or past it.
  const_iterator lower_bound(uint64_t index) const;

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // The highest index; only for a non-empty array.
  uint64_t last_index() const { return sparse_.empty() ? dense_.size() - 1 : sparse_.rbegin()->first; }
  // One past the highest index (0 when empty), where an append goes.
  uint64_t next_index() const { return empty() ? 0 : last_index() + 1; }

  const std::string* find(uint64_t index) const;
  std::string* find(uint64_t index);
  bool contains(uint64_t index) const { return find(index) != nullptr; }
  // The element at `index`, added empty when missing.
  std::string& operator[](uint64_t index);
  void set(uint64_t index, std::string text) {
    if (index == dense_.size() && sparse_.empty()) {
      dense_.emplace_back(std::move(text));
      ++count_;
    } else {
      (*this)[index] = std::move(text);
    }
  }
  // Adds an element one past the highest index.
  void push_back(std::string text);
  // Whether there was an element to remove.
  bool erase(uint64_t index);
  void clear();

  friend bool operator==(const IndexedArray& a, const IndexedArray& b);

 private:
  size_t next_present(size_t pos) const {
    while (pos < dense_.size() && !dense_[pos]) ++pos;
    return pos;
  }
  // Moves the map's elements that now fall inside the vector, or right at
  // its end, into it.
  void absorb_sparse();
  // Drops empty slots at the vector's end, so that its last slot (when
  // any) holds the highest index below the map's.
  void trim_dense();

  Slots dense_;
  Sparse sparse_;
  size_t count_ = 0;
};

}  // namespace tolv

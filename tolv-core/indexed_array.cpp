#include "tolv-core/indexed_array.hpp"

namespace tolv {

namespace {

// An element past the vector's end widens the vector while its index stays
// below about twice the vector's elements: the holes then stay within one
// slot per element, so memory follows the number of elements, not the
// largest index.
constexpr uint64_t kSlack = 16;

// Below this many slots an array is never moved to the map.
constexpr size_t kCompactFloor = 64;

}  // namespace

IndexedArray::IndexedArray(std::initializer_list<std::pair<const uint64_t, std::string>> items) {
  for (const auto& [index, text] : items) set(index, text);
}

IndexedArray::const_iterator IndexedArray::lower_bound(uint64_t index) const {
  if (index < dense_.size()) return {this, next_present(size_t(index)), sparse_.begin()};
  return {this, dense_.size(), sparse_.lower_bound(index)};
}

const std::string* IndexedArray::find(uint64_t index) const {
  if (index < dense_.size()) {
    const auto& slot = dense_[size_t(index)];
    return slot ? &*slot : nullptr;
  }
  if (sparse_.empty()) return nullptr;
  auto it = sparse_.find(index);
  return it == sparse_.end() ? nullptr : &it->second;
}

std::string* IndexedArray::find(uint64_t index) {
  return const_cast<std::string*>(static_cast<const IndexedArray*>(this)->find(index));
}

std::string& IndexedArray::operator[](uint64_t index) {
  if (index < dense_.size()) {
    auto& slot = dense_[size_t(index)];
    if (!slot) {
      slot.emplace();
      ++count_;
    }
    return *slot;
  }
  if (!sparse_.empty()) {
    auto it = sparse_.find(index);
    if (it != sparse_.end()) return it->second;
  }
  const uint64_t dense_count = count_ - sparse_.size();
  if (index == dense_.size() || index < 2 * dense_count + kSlack) {
    dense_.resize(size_t(index) + 1);
    dense_.back().emplace();
    ++count_;
    absorb_sparse();
    return *dense_[size_t(index)];
  }
  ++count_;
  return sparse_[index];
}

void IndexedArray::push_back(std::string text) {
  if (sparse_.empty()) {
    dense_.emplace_back(std::move(text));
    ++count_;
    return;
  }
  (*this)[next_index()] = std::move(text);
}

bool IndexedArray::erase(uint64_t index) {
  if (index >= dense_.size()) {
    if (sparse_.erase(index) == 0) return false;
    --count_;
    return true;
  }
  auto& slot = dense_[size_t(index)];
  if (!slot) return false;
  slot.reset();
  --count_;
  if (index + 1 == dense_.size()) trim_dense();
  const size_t dense_count = count_ - sparse_.size();
  if (dense_.size() > kCompactFloor && dense_count * 4 < dense_.size()) {
    // Mostly holes: the few elements left move to the map, in front of
    // the ones it holds (all of them lie past the vector).
    auto hint = sparse_.begin();
    for (size_t i = 0; i < dense_.size(); ++i)
      if (dense_[i]) sparse_.emplace_hint(hint, i, std::move(*dense_[i]));
    dense_.clear();
    dense_.shrink_to_fit();
  }
  return true;
}

void IndexedArray::clear() {
  dense_.clear();
  dense_.shrink_to_fit();
  sparse_.clear();
  count_ = 0;
}

void IndexedArray::absorb_sparse() {
  while (!sparse_.empty()) {
    auto first = sparse_.begin();
    if (first->first > dense_.size()) break;
    if (first->first == dense_.size()) {
      dense_.emplace_back(std::move(first->second));
    } else {
      dense_[size_t(first->first)].emplace(std::move(first->second));
    }
    sparse_.erase(first);
  }
}

void IndexedArray::trim_dense() {
  while (!dense_.empty() && !dense_.back()) dense_.pop_back();
  if (dense_.capacity() > 4 * dense_.size() + kCompactFloor) dense_.shrink_to_fit();
}

bool operator==(const IndexedArray& a, const IndexedArray& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i.index() != j.index() || i.text() != j.text()) return false;
  }
  return true;
}

}  // namespace tolv

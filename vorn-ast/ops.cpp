#include "vorn-ast/ops.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace vorn::ast {
namespace {

uint32_t saturating_end(const TextEdit& e) {
  uint64_t end = uint64_t{e.position} + e.deleted_length;
  return end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
}

}  // namespace

base::Status order_text_edits(std::vector<TextEdit>& edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const TextEdit& a, const TextEdit& b) { return a.position < b.position; });
  uint32_t running_end = 0;
  for (const TextEdit& e : edits) {
    if (e.position < running_end) {
      return base::fail("Overlapping replacements detected; refine pattern to avoid ambiguous edits");
    }
    running_end = saturating_end(e);
  }
  return {};
}

base::Result<std::string> apply_text_edits(std::string_view source, std::vector<TextEdit> edits) {
  if (auto ordered = order_text_edits(edits); !ordered) return base::err(std::move(ordered).error());
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    const TextEdit& e = *it;
    if (saturating_end(e) > source.size()) return base::fail("Computed edit range is out of bounds");
    if (auto bad = base::utf8::validate(e.inserted)) {
      return base::fail("Replacement text is not valid UTF-8: " + bad->message());
    }
  }
  // Edits are sorted and disjoint, so the result is built front to back in one pass; that is the
  // same text as applying them from the last to the first.
  size_t size = source.size();
  for (const TextEdit& e : edits) size = size - e.deleted_length + e.inserted.size();
  std::string out;
  out.reserve(size);
  size_t at = 0;
  for (const TextEdit& e : edits) {
    out.append(source.substr(at, e.position - at));
    out.append(e.inserted);
    at = saturating_end(e);
  }
  out.append(source.substr(at));
  return out;
}

}  // namespace vorn::ast

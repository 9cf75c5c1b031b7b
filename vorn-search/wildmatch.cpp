#include "vorn-search/wildmatch.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorn::search {
namespace wild_steps {

// The pattern as a list of steps, run over the text as a set of live steps
// (a position automaton), so that a candidate costs O(steps x text) whatever
// the stars: backtracking over several stars is exponential.
enum class Step : uint8_t {
  Literal,  // one byte
  Any1,     // "?": one byte other than "/"
  Class,    // "[...]": one byte other than "/" that the class holds
  Star,     // "*": any run without "/"
  Anything, // "**" (end of pattern, or anywhere when allowed): any run
  Dirs,     // "**/": nothing, or any run that ends with "/"
  Fail,     // an unclosed class or a dangling escape: matches nothing
};

struct StepItem {
  Step kind;
  unsigned char byte = 0;  // Literal
  size_t at = 0;           // Class: offset after "["
};

}  // namespace wild_steps

namespace {

using wild_steps::Step;
using wild_steps::StepItem;

// Parses the class starting after "[" at `i`; on success sets `next` to the
// offset after "]" and returns whether `c` is a member. Returns false with
// `closed` false when the class has no closing "]".
bool class_matches(std::string_view p, size_t i, unsigned char c, bool escapes, size_t& next, bool& closed) {
  size_t n = p.size();
  bool negate = false;
  if (i < n && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < n) {
    unsigned char lo = static_cast<unsigned char>(p[i]);
    if (lo == ']' && !first) {
      next = i + 1;
      closed = true;
      return hit != negate;
    }
    first = false;
    if (escapes && lo == '\\' && i + 1 < n) {
      ++i;
      lo = static_cast<unsigned char>(p[i]);
    }
    ++i;
    unsigned char hi = lo;
    if (i + 1 < n && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      hi = static_cast<unsigned char>(p[i]);
      if (escapes && hi == '\\' && i + 1 < n) {
        ++i;
        hi = static_cast<unsigned char>(p[i]);
      }
      ++i;
    }
    if (lo <= c && c <= hi) hit = true;
  }
  closed = false;
  return false;
}


void compile_steps(std::string_view p, bool escapes, bool anywhere, std::vector<StepItem>& out) {
  out.clear();
  const size_t pn = p.size();
  size_t pi = 0;
  while (pi < pn) {
    char c = p[pi];
    if (c == '*') {
      size_t s = pi;
      while (pi < pn && p[pi] == '*') ++pi;
      bool doubled = pi - s >= 2;
      bool component = doubled && (s == 0 || p[s - 1] == '/') && (pi == pn || p[pi] == '/');
      if (doubled && component && pi < pn) {
        out.push_back({Step::Dirs});
        ++pi;  // the "/" belongs to the step
      } else if (doubled && (component || anywhere)) {
        out.push_back({Step::Anything});
      } else {
        out.push_back({Step::Star});
      }
      continue;
    }
    if (c == '?') {
      out.push_back({Step::Any1});
      ++pi;
      continue;
    }
    if (c == '[') {
      size_t next = 0;
      bool closed = false;
      class_matches(p, pi + 1, 'a', escapes, next, closed);
      if (!closed) {
        out.push_back({Step::Fail});
        return;
      }
      out.push_back({Step::Class, 0, pi + 1});
      pi = next;
      continue;
    }
    if (escapes && c == '\\') {
      if (++pi >= pn) {
        out.push_back({Step::Fail});
        return;
      }
      c = p[pi];
    }
    out.push_back({Step::Literal, static_cast<unsigned char>(c)});
    ++pi;
  }
}

bool may_be_empty(Step k) { return k == Step::Star || k == Step::Anything || k == Step::Dirs; }

// A set of step numbers kept both as marks and as a list of its members, so
// that a text costs the steps alive at each byte rather than the pattern's
// length at each byte: a long pattern of which few steps are ever alive at
// once ("*/*/*/...") stays cheap.
struct StepSet {
  std::vector<uint8_t> mark;
  std::vector<uint32_t> members;
  // Room for `n` steps; the marks are all clear between runs.
  void fit(size_t n) {
    if (mark.size() < n) mark.resize(n, 0);
  }
  void clear() {
    for (uint32_t i : members) mark[i] = 0;
    members.clear();
  }
  bool add(size_t i) {
    if (mark[i]) return false;
    mark[i] = 1;
    members.push_back(static_cast<uint32_t>(i));
    return true;
  }
};

// Adds step `i` and, as steps that may match nothing let the next one start
// at once, the steps after it that this reaches.
void add_closed(const std::vector<StepItem>& steps, StepSet& set, size_t i) {
  while (set.add(i) && i < steps.size() && may_be_empty(steps[i].kind)) ++i;
}

// live: the steps that may start here. inside: the "**/" steps part way
// through their directories, which they may leave only right after a "/".
struct RunSets {
  StepSet live, next, inside, inside_next;
};

bool run_on_sets(const std::vector<StepItem>& steps, std::string_view pattern, std::string_view text, bool escapes,
                 RunSets& sets) {
  auto& [live, next, inside, inside_next] = sets;
  const size_t n = steps.size();
  add_closed(steps, live, 0);
  auto step = [&](size_t i, unsigned char c) {
    const StepItem& st = steps[i];
    switch (st.kind) {
      case Step::Literal:
        if (c == st.byte) add_closed(steps, next, i + 1);
        break;
      case Step::Any1:
        if (c != '/') add_closed(steps, next, i + 1);
        break;
      case Step::Class: {
        size_t end = 0;
        bool closed = false;
        if (c != '/' && class_matches(pattern, st.at, c, escapes, end, closed)) add_closed(steps, next, i + 1);
        break;
      }
      case Step::Star:
        if (c != '/') add_closed(steps, next, i);
        break;
      case Step::Anything:
        add_closed(steps, next, i);
        break;
      case Step::Dirs:
        inside_next.add(i);
        if (c == '/') add_closed(steps, next, i + 1);
        break;
      case Step::Fail:
        break;
    }
  };
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    next.clear();
    inside_next.clear();
    for (uint32_t i : live.members)
      if (i < n) step(i, c);
    for (uint32_t i : inside.members)
      if (!live.mark[i]) step(i, c);
    if (next.members.empty() && inside_next.members.empty()) return false;
    std::swap(live, next);
    std::swap(inside, inside_next);
  }
  return live.mark[n] != 0;
}

bool run_steps(const std::vector<StepItem>& steps, std::string_view pattern, std::string_view text, bool escapes) {
  thread_local RunSets sets;
  StepSet* all[] = {&sets.live, &sets.next, &sets.inside, &sets.inside_next};
  for (StepSet* set : all) set->fit(steps.size() + 1);
  bool matched = run_on_sets(steps, pattern, text, escapes, sets);
  for (StepSet* set : all) set->clear();
  return matched;
}

}  // namespace

struct WildSteps {
  std::vector<wild_steps::StepItem> items;
};

bool wild_match(std::string_view pattern, std::string_view text, unsigned flags) {
  const bool escapes = (flags & kWildEscapes) != 0;
  thread_local std::vector<StepItem> steps;
  compile_steps(pattern, escapes, (flags & kWildStarStarAnywhere) != 0, steps);
  return run_steps(steps, pattern, text, escapes);
}

WildPattern::WildPattern(std::string_view pattern, unsigned flags) : pattern_(pattern), flags_(flags) {
  const bool escapes = (flags & kWildEscapes) != 0;
  std::vector<StepItem> steps;
  compile_steps(pattern, escapes, (flags & kWildStarStarAnywhere) != 0, steps);
  const size_t n = steps.size();
  for (const StepItem& st : steps)
    if (st.kind == Step::Fail) never_ = true;
  if (never_) return;
  size_t lead = 0;
  while (lead < n && steps[lead].kind == Step::Literal) prefix_.push_back(static_cast<char>(steps[lead++].byte));
  if (lead < n) {
    size_t tail = n;
    while (tail > lead && steps[tail - 1].kind == Step::Literal) --tail;
    for (size_t i = tail; i < n; ++i) suffix_.push_back(static_cast<char>(steps[i].byte));
  }
  if (n >= 64) {
    // Too many steps for one word: the steps are kept for the set-based run.
    auto kept = std::make_shared<WildSteps>();
    kept->items = std::move(steps);
    long_ = std::move(kept);
    return;
  }
  bits_ = true;
  accept_ = static_cast<uint32_t>(n);
  advance_.assign(256, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    const StepItem& st = steps[i];
    switch (st.kind) {
      case Step::Literal:
        advance_[st.byte] |= bit;
        break;
      case Step::Any1:
        for (unsigned c = 0; c < 256; ++c)
          if (c != '/') advance_[c] |= bit;
        break;
      case Step::Class:
        for (unsigned c = 0; c < 256; ++c) {
          size_t end = 0;
          bool closed = false;
          if (c != '/' && class_matches(pattern, st.at, static_cast<unsigned char>(c), escapes, end, closed))
            advance_[c] |= bit;
        }
        break;
      case Step::Star:
        star_ |= bit;
        skippable_ |= bit;
        break;
      case Step::Anything:
        anything_ |= bit;
        skippable_ |= bit;
        break;
      case Step::Dirs:
        dirs_ |= bit;
        skippable_ |= bit;
        break;
      case Step::Fail:
        break;
    }
  }
}

bool WildPattern::matches(std::string_view text) const {
  if (never_) return false;
  if (text.size() < prefix_.size() + suffix_.size()) return false;
  // Most texts already differ in the first or last byte.
  if (!prefix_.empty() && (text.front() != prefix_.front() || text.compare(0, prefix_.size(), prefix_) != 0))
    return false;
  if (!suffix_.empty() && (text.back() != suffix_.back() ||
                           text.compare(text.size() - suffix_.size(), suffix_.size(), suffix_) != 0))
    return false;
  if (!bits_) return run_steps(long_->items, pattern_, text, (flags_ & kWildEscapes) != 0);
  // Steps that may match nothing let the next one start at once.
  auto close = [this](uint64_t live) {
    for (uint64_t add = ((live & skippable_) << 1) & ~live; add; add = ((add & skippable_) << 1) & ~live) live |= add;
    return live;
  };
  uint64_t live = close(1), inside = 0;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    uint64_t next = (live & advance_[c]) << 1;
    const uint64_t in_dirs = (live | inside) & dirs_;
    if (c == '/') {
      next |= (live & anything_) | (in_dirs << 1);
    } else {
      next |= live & (star_ | anything_);
    }
    live = close(next);
    inside = in_dirs;
    if (!live && !inside) return false;
  }
  return (live >> accept_) & 1;
}

size_t wild_unclosed_class(std::string_view p, unsigned flags) {
  bool escapes = (flags & kWildEscapes) != 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (escapes && p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] != '[') continue;
    size_t next = 0;
    bool closed = false;
    class_matches(p, i + 1, 'a', escapes, next, closed);
    if (!closed) return i;
    i = next - 1;
  }
  return std::string_view::npos;
}

bool wild_is_literal(std::string_view p, unsigned flags) {
  for (char c : p) {
    if (c == '*' || c == '?' || c == '[') return false;
    if ((flags & kWildEscapes) && c == '\\') return false;
  }
  return true;
}

}  // namespace vorn::search

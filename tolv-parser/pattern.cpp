#include "tolv-parser/pattern.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace tolv::parser {
namespace {

constexpr size_t kNoEnd = std::string_view::npos;

std::string one_char(std::string_view s, size_t& i, bool bytes) {
  size_t n = bytes ? 1 : vorn::base::utf8::char_len(s, i);
  std::string c(s.substr(i, n));
  i += n;
  return c;
}

void push_literal(PatternNodes& out, std::string_view t) {
  if (!out.empty() && out.back().kind == PatternNode::Kind::Literal) {
    out.back().text.append(t);
    return;
  }
  PatternNode n;
  n.text = std::string(t);
  out.push_back(std::move(n));
}

// What the bracket reads of one pattern text have learnt so far, so that a
// text of many '[' without their ']' (or '[:' without ':]') reads in time
// linear in its size: where each "x]" closer is next found from a position,
// and which item starts lead to the end of the text without a ']'. A read
// from a position other than its first item is a function of that position
// alone, so a later read that reaches such a start fails as well.
class BracketMemo {
 public:
  explicit BracketMemo(std::string_view s) : s_(s) {}
  bool covers(std::string_view s) const { return s.data() == s_.data() && s.size() == s_.size(); }
  // s.find({kind, ']'}, from).
  size_t find_closer(char kind, size_t from) {
    const int k = kind == ':' ? 0 : kind == '=' ? 1 : 2;
    Found& f = found_[k];
    if (!f.valid || from < f.from || (f.at != kNoEnd && from > f.at)) f = {true, from, s_.find(std::string{kind, ']'}, from)};
    return f.at;
  }
  bool known_dead(size_t j) const { return j < dead_.size() && dead_[j]; }
  void mark_dead(const std::vector<size_t>& starts) {
    if (dead_.empty()) dead_.resize(s_.size() + 1);
    for (size_t j : starts) dead_[j] = true;
  }
  // The same for extended-glob group bodies that run to the end of the text
  // without their ')'.
  bool group_dead(size_t body) const { return body < dead_groups_.size() && dead_groups_[body]; }
  void mark_group_dead(size_t body) {
    if (dead_groups_.empty()) dead_groups_.resize(s_.size() + 1);
    dead_groups_[body] = true;
  }

 private:
  struct Found {
    bool valid = false;
    size_t from = 0, at = kNoEnd;
  };
  std::string_view s_;
  Found found_[3];
  std::vector<bool> dead_, dead_groups_;
};

// Bracket expression at s[i] == '['. Returns the end offset or kNoEnd.
size_t parse_bracket_at(std::string_view s, size_t i, PatternNode& node, bool bytes, BracketMemo& memo,
                        std::vector<size_t>& starts) {
  size_t j = i + 1;
  node.kind = PatternNode::Kind::Bracket;
  if (j < s.size() && (s[j] == '!' || s[j] == '^')) {
    node.negated = true;
    ++j;
  }
  bool first = true;
  while (j < s.size()) {
    char c = s[j];
    if (c == ']' && !first) return j + 1;
    if (!first) {
      if (memo.known_dead(j)) return kNoEnd;
      starts.push_back(j);
    }
    first = false;
    if (c == '[' && j + 1 < s.size() && (s[j + 1] == ':' || s[j + 1] == '=' || s[j + 1] == '.')) {
      char kind = s[j + 1];
      size_t close = memo.find_closer(kind, j + 2);
      // A collating symbol or equivalence class of one character may start
      // a range ([[.a.]-[.z.]]); it then stands for that character.
      if (close != kNoEnd && kind != ':' && close > j + 2) {
        size_t after = close + 2, p = j + 2;
        std::string lo = one_char(s, p, bytes);
        if (p == close && after + 1 < s.size() && s[after] == '-' && s[after + 1] != ']') {
          size_t h = after + 1;
          BracketItem it;
          it.kind = BracketItem::Kind::Range;
          it.lo = std::move(lo);
          if (s[h] == '[' && h + 1 < s.size() && (s[h + 1] == '.' || s[h + 1] == '=')) {
            size_t hclose = memo.find_closer(s[h + 1], h + 2);
            if (hclose == kNoEnd || hclose == h + 2) return kNoEnd;
            it.hi = std::string(s.substr(h + 2, hclose - h - 2));
            h = hclose + 2;
          } else {
            if (s[h] == '\\' && h + 1 < s.size()) ++h;
            it.hi = one_char(s, h, bytes);
          }
          node.items.push_back(std::move(it));
          j = h;
          continue;
        }
      }
      if (close != kNoEnd) {
        BracketItem it;
        it.kind = kind == ':' ? BracketItem::Kind::Class
                  : kind == '=' ? BracketItem::Kind::Equivalence
                                : BracketItem::Kind::Collating;
        it.name = std::string(s.substr(j + 2, close - j - 2));
        node.items.push_back(std::move(it));
        j = close + 2;
        continue;
      }
    }
    BracketItem it;
    if (c == '\\' && j + 1 < s.size()) ++j;
    it.lo = one_char(s, j, bytes);
    if (j + 1 < s.size() && s[j] == '-' && s[j + 1] != ']') {
      ++j;
      it.kind = BracketItem::Kind::Range;
      size_t hclose = s[j] == '[' && j + 1 < s.size() && (s[j + 1] == '.' || s[j + 1] == '=')
                          ? memo.find_closer(s[j + 1], j + 2)
                          : kNoEnd;
      if (hclose != kNoEnd && hclose > j + 2) {
        // [a-[.m.]]: the range ends at a collating symbol.
        it.hi = std::string(s.substr(j + 2, hclose - j - 2));
        j = hclose + 2;
        node.items.push_back(std::move(it));
        continue;
      }
      if (s[j] == '\\' && j + 1 < s.size()) ++j;
      it.hi = one_char(s, j, bytes);
    }
    node.items.push_back(std::move(it));
  }
  return kNoEnd;
}

size_t parse_bracket(std::string_view s, size_t i, PatternNode& node, bool bytes, std::optional<BracketMemo>& memo) {
  if (!memo || !memo->covers(s)) memo.emplace(s);
  std::vector<size_t> starts;
  size_t end = parse_bracket_at(s, i, node, bytes, *memo, starts);
  if (end == kNoEnd) memo->mark_dead(starts);
  return end;
}

// Extglob group body at s[i] (just after '('); fills alternatives.
size_t parse_group(std::string_view s, size_t i, bool extglob, bool bytes, PatternNode& node, int depth,
                   std::optional<BracketMemo>& memo);

PatternNodes parse_pattern_nodes(std::string_view s, bool extglob, bool bytes, int depth) {
  PatternNodes out;
  std::optional<BracketMemo> memo;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 < s.size()) {
        ++i;
        push_literal(out, one_char(s, i, bytes));
      } else {
        push_literal(out, "\\");
        ++i;
      }
      continue;
    }
    if (extglob && depth < 64 && (c == '?' || c == '*' || c == '+' || c == '@' || c == '!') && i + 1 < s.size() &&
        s[i + 1] == '(') {
      PatternNode g;
      g.kind = PatternNode::Kind::ExtGlob;
      g.op = c;
      size_t e = parse_group(s, i + 2, extglob, bytes, g, depth + 1, memo);
      if (e != kNoEnd) {
        out.push_back(std::move(g));
        i = e;
        continue;
      }
    }
    if (c == '*') {
      if (out.empty() || out.back().kind != PatternNode::Kind::AnyString) {
        PatternNode n;
        n.kind = PatternNode::Kind::AnyString;
        out.push_back(std::move(n));
      }
      ++i;
      continue;
    }
    if (c == '?') {
      PatternNode n;
      n.kind = PatternNode::Kind::AnyChar;
      out.push_back(std::move(n));
      ++i;
      continue;
    }
    if (c == '[') {
      PatternNode b;
      size_t e = parse_bracket(s, i, b, bytes, memo);
      if (e != kNoEnd) {
        out.push_back(std::move(b));
        i = e;
        continue;
      }
    }
    push_literal(out, one_char(s, i, bytes));
  }
  return out;
}

size_t parse_group(std::string_view s, size_t i, bool extglob, bool bytes, PatternNode& node, int depth,
                   std::optional<BracketMemo>& memo) {
  if (!memo || !memo->covers(s)) memo.emplace(s);
  if (memo->group_dead(i)) return kNoEnd;
  int level = 0;
  size_t from = i;
  // Each '(' and ')' read, with the level after it: when the body runs to
  // the end, a body that starts after one of these '(' ends only where the
  // level falls below that '(' level again.
  std::vector<std::pair<size_t, int>> parens;
  for (size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (c == '\\') {
      ++j;
      continue;
    }
    if (c == '[') {
      PatternNode b;
      size_t e = parse_bracket(s, j, b, bytes, memo);
      if (e != kNoEnd) {
        j = e - 1;
        continue;
      }
    }
    if (c == '(') parens.emplace_back(j, ++level);
    else if (c == ')') {
      if (level > 0) parens.emplace_back(j, level - 1);
      if (level == 0) {
        node.alternatives.push_back(parse_pattern_nodes(s.substr(from, j - from), extglob, bytes, depth));
        return j + 1;
      }
      --level;
    } else if (c == '|' && level == 0) {
      node.alternatives.push_back(parse_pattern_nodes(s.substr(from, j - from), extglob, bytes, depth));
      from = j + 1;
    }
  }
  node.alternatives.clear();
  memo->mark_group_dead(i);
  int lowest = std::numeric_limits<int>::max();
  for (auto it = parens.rbegin(); it != parens.rend(); ++it) {
    if (s[it->first] == '(' && lowest >= it->second) memo->mark_group_dead(it->first + 1);
    lowest = std::min(lowest, it->second);
  }
  return kNoEnd;
}

}  // namespace

bool PatternNode::operator==(const PatternNode& o) const {
  return kind == o.kind && text == o.text && negated == o.negated && items == o.items && op == o.op &&
         alternatives == o.alternatives;
}

PatternNodes parse_pattern(std::string_view text, bool extglob, bool bytes) { return parse_pattern_nodes(text, extglob, bytes, 0); }

bool has_pattern_chars(std::string_view text, bool extglob) {
  for (auto& n : parse_pattern(text, extglob, false)) {
    if (n.kind != PatternNode::Kind::Literal) return true;
  }
  return false;
}

}  // namespace tolv::parser

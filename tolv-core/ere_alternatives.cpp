// A matcher for POSIX extended expressions that are only alternatives of
// plain text, for lists too long for the compiled-expression size limit
// (`[[ $w =~ ^($list)$ ]]` with thousands of words).
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolv-core/regex.hpp"

namespace tolv {

namespace {

// Where a word may match: anywhere, only at the start, only at the end, or
// only as the whole text.
enum Placement : uint8_t { kAnywhere = 1, kAtStart = 2, kAtEnd = 4, kWhole = 8 };

// Steps of one search before it gives up with a match error, as the
// compiled expressions' backtracking limit does.
constexpr uint64_t kStepBudget = 64'000'000;

unsigned char fold_word_byte(unsigned char c, bool ci) { return ci ? static_cast<unsigned char>(std::tolower(c)) : c; }

class AlternativesRegex final : public Regex {
 public:
  AlternativesRegex(bool grouped, bool ci) : grouped_(grouped), ci_(ci) { nodes_.emplace_back(); }

  void add(std::string_view word, uint8_t placement) {
    uint32_t at = 0;
    for (unsigned char raw : word) {
      unsigned char c = fold_word_byte(raw, ci_);
      uint32_t next = child(at, c);
      if (next == 0) {
        next = static_cast<uint32_t>(nodes_.size());
        nodes_[at].edges.push_back({c, next});
        nodes_.emplace_back();
      }
      at = next;
    }
    nodes_[at].placements |= placement;
  }

  Result<bool> is_match(std::string_view text, TextUtf8 utf8) const override {
    auto span = search(text, 0, false, true, utf8);
    if (!span) return fail(span.error());
    return span->has_value();
  }

  Result<std::optional<RegexMatch>> find(std::string_view text, size_t start, TextUtf8 utf8) const override {
    auto span = search(text, start, false, true, utf8);
    if (!span) return fail(span.error());
    if (!*span) return std::optional<RegexMatch>{};
    RegexMatch m;
    m.groups.emplace_back(**span);
    if (grouped_) m.groups.emplace_back(**span);
    return std::optional<RegexMatch>{std::move(m)};
  }

  size_t group_count() const override { return grouped_ ? 1 : 0; }

  Result<std::optional<size_t>> match_end_at(std::string_view text, size_t start, bool longest,
                                             TextUtf8 utf8) const override {
    auto span = search(text, start, true, longest, utf8);
    if (!span) return fail(span.error());
    if (!*span) return std::optional<size_t>{};
    return std::optional<size_t>{(*span)->second};
  }

  Result<std::optional<std::pair<size_t, size_t>>> dfa_find(std::string_view text, size_t start, bool anchored,
                                                            bool longest, TextUtf8 utf8) const override {
    return search(text, start, anchored, longest, utf8);
  }

  bool uses_callouts() const override { return false; }

  // An expression for the alternatives that are more than text, matched
  // beside the words.
  void add_part(std::shared_ptr<const Regex> part) { parts_.push_back(std::move(part)); }

 private:
  struct Edge {
    unsigned char byte;
    uint32_t node;
  };
  struct Node {
    std::vector<Edge> edges;
    uint8_t placements = 0;
  };

  uint32_t child(uint32_t node, unsigned char c) const {
    for (const Edge& e : nodes_[node].edges)
      if (e.byte == c) return e.node;
    return 0;
  }

  static bool fits(uint8_t placements, size_t from, size_t to, size_t size) {
    return (placements & kAnywhere) || ((placements & kAtStart) && from == 0) ||
           ((placements & kAtEnd) && to == size) || ((placements & kWhole) && from == 0 && to == size);
  }

  // The leftmost match at or after `start` (only at it when anchored), and
  // there its longest or shortest end, among the words and the other parts.
  Result<std::optional<std::pair<size_t, size_t>>> search(std::string_view text, size_t start, bool anchored,
                                                          bool longest, TextUtf8 utf8) const {
    auto best = search_words(text, start, anchored, longest);
    if (!best) return best;
    for (const auto& part : parts_) {
      std::optional<std::pair<size_t, size_t>> span;
      if (anchored) {
        auto end = part->match_end_at(text, start, longest, utf8);
        if (!end) return fail(end.error());
        if (*end) span = std::make_pair(start, **end);
      } else {
        auto found = part->find(text, start, utf8);
        if (!found) return fail(found.error());
        if (*found && (*found)->groups[0]) span = *(*found)->groups[0];
      }
      if (!span) continue;
      auto& b = *best;
      if (!b || span->first < b->first ||
          (span->first == b->first && (longest ? span->second > b->second : span->second < b->second)))
        b = span;
    }
    return best;
  }

  Result<std::optional<std::pair<size_t, size_t>>> search_words(std::string_view text, size_t start, bool anchored,
                                                                bool longest) const {
    using Span = std::optional<std::pair<size_t, size_t>>;
    if (nodes_.size() == 1) return Span{};
    uint64_t steps = 0;
    for (size_t from = start; from <= text.size(); ++from) {
      std::optional<size_t> end;
      uint32_t at = 0;
      for (size_t i = from;; ++i) {
        if (nodes_[at].placements && fits(nodes_[at].placements, from, i, text.size())) {
          end = i;
          if (!longest) break;
        }
        if (i == text.size()) break;
        if (++steps > kStepBudget) return fail(Error::with_text(ErrorKind::RegexError, "match limit exceeded"));
        at = child(at, fold_word_byte(static_cast<unsigned char>(text[i]), ci_));
        if (at == 0) break;
      }
      if (end) return Span{std::make_pair(from, *end)};
      if (anchored) break;
    }
    return Span{};
  }

  std::vector<Node> nodes_;
  std::vector<std::shared_ptr<const Regex>> parts_;
  bool grouped_, ci_;
};

// One alternative as text, or nothing when it is more than text.
std::optional<std::string> plain_text(std::string_view alt, bool ci) {
  static constexpr std::string_view kSpecial = "\\^$.[]|()*+?{}";
  std::string text;
  for (size_t i = 0; i < alt.size(); ++i) {
    char c = alt[i];
    if (c == '\\') {
      auto next = i + 1 < alt.size() ? static_cast<unsigned char>(alt[i + 1]) : 0;
      if (next == 0 || next >= 0x80 || std::isalnum(next) || std::strchr("<>`'", next)) return std::nullopt;
      text += alt[++i];
      continue;
    }
    if (c == '\0' || kSpecial.find(c) != std::string_view::npos) return std::nullopt;
    if (ci && static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    text += c;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Splits at the `|` outside escapes and bracket expressions; nothing when
// the text has a group of its own (its number would change).
std::optional<std::vector<std::string_view>> split_alternatives(std::string_view body, bool bytes) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
      continue;
    }
    if (body[i] == '[') {
      auto end = ere_bracket_end(body, i, bytes);
      if (!end) return std::nullopt;
      i = *end - 1;  // at its `]`
      continue;
    }
    if (body[i] == '(' || body[i] == ')') return std::nullopt;
    if (body[i] == '|') {
      out.push_back(body.substr(from, i - from));
      from = i + 1;
    }
  }
  out.push_back(body.substr(from));
  return out;
}

// Takes a `^` off the front and an unescaped `$` off the end.
std::string_view without_anchors(std::string_view text, bool& at_start, bool& at_end) {
  if (text.starts_with('^')) at_start = true, text.remove_prefix(1);
  if (text.ends_with('$')) {
    size_t slashes = 0;
    for (size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 0) at_end = true, text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::shared_ptr<const Regex> alternatives_ere_matcher(std::string_view ere, bool case_insensitive, bool bytes) {
  // Anchors around a group hold for every word in it; without a group each
  // word has its own (`^a|b$` anchors a at the start and b at the end).
  bool outer_start = false, outer_end = false;
  std::string_view body = without_anchors(ere, outer_start, outer_end);
  const bool grouped = body.size() >= 2 && body.front() == '(' && body.back() == ')';
  if (grouped) {
    body = body.substr(1, body.size() - 2);
  } else {
    body = ere;
    outer_start = outer_end = false;
  }
  auto alts = split_alternatives(body, bytes);
  if (!alts || alts->size() < 2) return nullptr;
  auto regex = std::make_shared<AlternativesRegex>(grouped, case_insensitive);
  // The other alternatives are compiled in parts small enough to compile,
  // each anchored and grouped as the whole.
  constexpr size_t kPartSize = 8 * 1024;
  std::string part;
  auto flush = [&]() -> bool {
    if (part.empty()) return true;
    std::string whole = grouped ? std::string(outer_start ? "^(" : "(") + part + (outer_end ? ")$" : ")") : part;
    part.clear();
    auto source = posix_ere_to_regex(whole, bytes);
    if (!source) return false;
    auto compiled = compile_regex_cached(*source, case_insensitive, false, bytes);
    if (!compiled) return false;
    regex->add_part(std::move(*compiled));
    return true;
  };
  for (std::string_view alt : *alts) {
    bool at_start = outer_start, at_end = outer_end;
    if (auto text = plain_text(without_anchors(alt, at_start, at_end), case_insensitive)) {
      regex->add(*text, at_start && at_end ? kWhole : at_start ? kAtStart : at_end ? kAtEnd : kAnywhere);
      continue;
    }
    if (alt.empty()) return nullptr;
    if (!part.empty()) part += '|';
    part += alt;
    if (part.size() >= kPartSize && !flush()) return nullptr;
  }
  if (!flush()) return nullptr;
  return regex;
}

}  // namespace tolv

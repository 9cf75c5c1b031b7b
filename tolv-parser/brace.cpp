/*
 * Turns a word's raw text into a tree of literal runs and brace expressions. The scan steps over
 * quoted and expansion forms, finds the '}' for a candidate '{', and reads the inside as
 * alternatives when it has top-level commas, else as a sequence. Alternatives are scanned by the
 * same function, so nesting becomes nested pieces. Braces that fit neither form stay in the
 * surrounding text, so malformed input gives text rather than an error.
 */
#include "tolv-parser/brace.hpp"

#include <charconv>

namespace tolv::parser {
namespace {

constexpr size_t kNoOffset = std::string_view::npos;

// Offset after a quoted or expansion form starting at i, or i when none starts.
size_t skip_literal_form(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '\\') return std::min(s.size(), i + 2);
  if (c == '\'') {
    size_t e = s.find('\'', i + 1);
    return e == kNoOffset ? s.size() : e + 1;
  }
  if (c == '"') {
    size_t j = i + 1;
    while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
    // An unclosed quote, or a backslash ending the text, can leave j at or past the end, hence the
    // clamp.
    return std::min(s.size(), j + 1);
  }
  if (c == '`') {
    size_t j = i + 1;
    while (j < s.size() && s[j] != '`') j += s[j] == '\\' ? 2 : 1;
    return std::min(s.size(), j + 1);
  }
  // Command and process substitutions are expanded later, as a whole.
  if ((c == '$' || c == '<' || c == '>') && i + 1 < s.size() && (s[i + 1] == '(' || (c == '$' && s[i + 1] == '{'))) {
    char open = s[i + 1], close = open == '{' ? '}' : ')';
    // The first pass sees the opening bracket itself and makes the depth 1; in "$(a (b) c)" the
    // inner ')' just brings it from 2 back to 1.
    int depth = 0;
    size_t j = i + 1;
    for (; j < s.size(); ++j) {
      if (s[j] == '\\') { ++j; continue; }
      // A bracket inside quotes must not count; the -1 offsets the loop's own ++j.
      if (s[j] == '\'' || s[j] == '"') { j = skip_literal_form(s, j) - 1; continue; }
      if (s[j] == open) ++depth;
      else if (s[j] == close && --depth == 0) break;
    }
    return std::min(s.size(), j + 1);
  }
  return i;
}

// Finds the '}' matching the '{' at i; collects top-level commas.
size_t match_brace(std::string_view s, size_t i, std::vector<size_t>* commas) {
  int depth = 0;
  size_t j = i;
  while (j < s.size()) {
    size_t k = skip_literal_form(s, j);
    if (k != j) { j = k; continue; }
    char c = s[j];
    if (c == '{') ++depth;
    else if (c == '}') {
      if (--depth == 0) return j;
    } else if (c == ',' && depth == 1 && commas) {
      // In "{a,{b,c}}" the comma at offset 2 is recorded, the one at depth 2 is not: the recursion
      // on that alternative finds it.
      commas->push_back(j);
    }
    ++j;
  }
  return kNoOffset;
}

bool parse_int(std::string_view t, int64_t& v) {
  if (t.empty()) return false;
  std::string_view d = t;
  // from_chars accepts '-' but not '+', so the plus is dropped first; leftover characters or a
  // value beyond 64 bits fail the parse.
  if (d[0] == '+') d.remove_prefix(1);
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  return r.ec == std::errc() && r.ptr == d.data() + d.size() && !d.empty();
}

std::optional<BraceMember> parse_sequence(std::string_view body) {
  size_t dots = body.find("..");
  if (dots == kNoOffset) return std::nullopt;
  std::string_view a = body.substr(0, dots);
  std::string_view rest = body.substr(dots + 2);
  std::string_view b = rest, inc;
  size_t dots2 = rest.find("..");
  if (dots2 != kNoOffset) {
    b = rest.substr(0, dots2);
    inc = rest.substr(dots2 + 2);
  }
  BraceMember m;
  if (!inc.empty() && !parse_int(inc, m.increment)) return std::nullopt;
  if (dots2 != kNoOffset && inc.empty()) return std::nullopt;
  if (parse_int(a, m.start) && parse_int(b, m.end)) {
    m.kind = BraceMember::Kind::NumberSequence;
    auto padded = [](std::string_view t) {
      if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
      return t.size() > 1 && t[0] == '0';
    };
    // The width counts a sign: {-05..5} gives 3, while {0..10} keeps 0 because a lone 0 is no
    // padding.
    if (padded(a) || padded(b)) m.width = static_cast<int>(std::max(a.size(), b.size()));
    return m;
  }
  auto letter = [](std::string_view t) {
    return t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
  };
  if (letter(a) && letter(b)) {
    m.kind = BraceMember::Kind::CharSequence;
    m.start = a[0];
    m.end = b[0];
    return m;
  }
  return std::nullopt;
}

void append_text(std::vector<BracePiece>& out, std::string_view t) {
  if (t.empty()) return;
  if (!out.empty() && out.back().kind == BracePiece::Kind::Text) {
    out.back().text.append(t);
    return;
  }
  BracePiece p;
  p.text = std::string(t);
  out.push_back(std::move(p));
}

std::vector<BracePiece> parse_brace_pieces(std::string_view s, int depth) {
  std::vector<BracePiece> out;
  // lit marks the start of text not yet emitted. A rejected '{' moves i alone and so stays in the
  // run; in "a{b,c}d" the expression flushes "a", both indexes become 6, and the tail gives "d".
  size_t i = 0, lit = 0;
  while (i < s.size()) {
    size_t k = skip_literal_form(s, i);
    if (k != i) {
      i = k;
      continue;
    }
    // The depth limit bounds the recursion: deeper braces are left as text.
    if (s[i] != '{' || depth > 64) {
      ++i;
      continue;
    }
    std::vector<size_t> commas;
    size_t close = match_brace(s, i, &commas);
    if (close == kNoOffset) {
      ++i;
      continue;
    }
    std::string_view body = s.substr(i + 1, close - i - 1);
    BracePiece expr;
    expr.kind = BracePiece::Kind::Expression;
    if (commas.empty()) {
      auto seq = parse_sequence(body);
      if (!seq) {
        ++i;  // "{x}" and "{}" stay literal; look inside for later braces
        continue;
      }
      expr.members.push_back(std::move(*seq));
    } else {
      size_t from = i + 1;
      // The closing brace acts as a last comma, so the final alternative needs no extra code;
      // "{a,}" gets a second member without pieces.
      commas.push_back(close);
      for (size_t c : commas) {
        BraceMember m;
        m.kind = BraceMember::Kind::Alternative;
        m.pieces = parse_brace_pieces(s.substr(from, c - from), depth + 1);
        expr.members.push_back(std::move(m));
        from = c + 1;
      }
    }
    append_text(out, s.substr(lit, i - lit));
    out.push_back(std::move(expr));
    i = close + 1;
    lit = i;
  }
  append_text(out, s.substr(lit));
  return out;
}

}  // namespace

bool BracePiece::operator==(const BracePiece& o) const {
  return kind == o.kind && text == o.text && members == o.members;
}

bool BraceMember::operator==(const BraceMember& o) const {
  return kind == o.kind && start == o.start && end == o.end && increment == o.increment && width == o.width &&
         pieces == o.pieces;
}

std::vector<BracePiece> parse_braces(std::string_view word) { return parse_brace_pieces(word, 0); }

// Looking at the top level is enough, since a nested expression sits inside an Expression piece.
bool has_brace_expression(const std::vector<BracePiece>& pieces) {
  for (auto& p : pieces) {
    if (p.kind == BracePiece::Kind::Expression) return true;
  }
  return false;
}

}  // namespace tolv::parser

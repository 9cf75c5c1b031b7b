#include "vorn-shell/minimizer/regex.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "vorn-search/grep_regex.hpp"

namespace vorn::shell::minimizer {

namespace {

// Compiled program up to 10 MiB plus a 2 MiB lazy-DFA cache.
constexpr int64_t kProgramMemory = 10LL << 20;
constexpr int64_t kDfaMemory = 2LL << 20;

re2::RE2::Options filter_options() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_max_mem(kProgramMemory + kDfaMemory);
  options.set_case_sensitive(true);
  return options;
}

std::string engine_error(const re2::RE2& re) {
  if (re.error_code() == re2::RE2::ErrorPatternTooLarge) return "compiled regex exceeds the size limit";
  return re.error();
}

using base::is_alnum_or_underscore;

// Appends the replacement template with its "$" references expanded.
void expand(const re2::RE2& re, const std::string& tpl, const std::vector<std::string_view>& groups, std::string& out) {
  const auto& names = re.NamedCapturingGroups();
  auto put_group = [&](std::string_view ref) {
    int index = -1;
    bool digits = !ref.empty();
    for (char c : ref) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      if (ref.size() > 9) return;
      index = std::stoi(std::string(ref));
    } else {
      auto it = names.find(std::string(ref));
      if (it == names.end()) return;
      index = it->second;
    }
    if (index >= 0 && static_cast<size_t>(index) < groups.size() && groups[index].data() != nullptr) {
      out.append(groups[index]);
    }
  };
  size_t i = 0;
  while (i < tpl.size()) {
    size_t dollar = tpl.find('$', i);
    if (dollar == std::string::npos) {
      out.append(tpl, i, std::string::npos);
      break;
    }
    out.append(tpl, i, dollar - i);
    size_t j = dollar + 1;
    if (j < tpl.size() && tpl[j] == '$') {
      out.push_back('$');
      i = j + 1;
      continue;
    }
    if (j < tpl.size() && tpl[j] == '{') {
      size_t close = tpl.find('}', j + 1);
      if (close == std::string::npos) {
        out.push_back('$');
        i = j;
        continue;
      }
      put_group(std::string_view(tpl).substr(j + 1, close - j - 1));
      i = close + 1;
      continue;
    }
    size_t k = j;
    while (k < tpl.size() && is_alnum_or_underscore(tpl[k])) ++k;
    if (k == j) {
      out.push_back('$');
      i = j;
      continue;
    }
    put_group(std::string_view(tpl).substr(j, k - j));
    i = k;
  }
}

}  // namespace

base::Result<FilterRegex> FilterRegex::compile(std::string_view pattern) {
  auto translated = vorn::search::translate_regex(pattern);
  if (!translated) return base::fail(translated.error().message);
  auto re = std::make_shared<re2::RE2>(*translated, filter_options());
  if (!re->ok()) return base::fail(engine_error(*re));
  FilterRegex out;
  out.pattern_ = std::string(pattern);
  out.re_ = std::move(re);
  return out;
}

bool FilterRegex::search(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool FilterRegex::replace_all(std::string_view text, const std::string& replacement, std::string& out,
                              size_t budget) const {
  int ngroups = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(ngroups);
  std::vector<std::string_view> groups(ngroups);
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0, copied = 0;
  size_t last_end = std::string_view::npos;
  while (pos <= text.size()) {
    if (!re_->Match(input, pos, text.size(), re2::RE2::UNANCHORED, pieces.data(), ngroups)) break;
    size_t start = static_cast<size_t>(pieces[0].data() - text.data());
    size_t end = start + pieces[0].size();
    if (start == end && start == last_end) {
      // An empty match right after the previous one: step one character on.
      if (pos >= text.size()) break;
      pos += base::utf8::char_len(text, pos);
      continue;
    }
    out.append(text.substr(copied, start - copied));
    for (int g = 0; g < ngroups; ++g) {
      groups[g] = pieces[g].data() ? std::string_view(pieces[g].data(), pieces[g].size()) : std::string_view();
    }
    expand(*re_, replacement, groups, out);
    if (out.size() > budget) return false;
    copied = end;
    last_end = end;
    if (end > pos) pos = end;
    else if (start == end) pos = end;  // the empty-match check above moves on next round
  }
  out.append(text.substr(copied));
  return out.size() <= budget;
}

namespace line_plans {

// Most line patterns of the filters are a start anchor, literal text, a few classes such as \s
// and \d with simple repetition, and groups of alternatives. Those are decided here without
// the regex engine, in one left-to-right pass over the line: the repetitions take as much as
// they can, which finds a match whenever one exists because every repeated or optional part is
// followed by a part that must be there and cannot start where it goes on, and at most one
// alternative of a group can start at any place. A class met on a byte above U+007F leaves the
// answer to the engine, and so does anything the reading below does not know: a pattern read
// only in part still rules out lines whose start does not fit.
enum class Answer { No, Yes, Maybe };

struct ByteSet {
  std::array<uint64_t, 2> ascii{};  // the ASCII bytes in the set
  bool wide = false;                // it may hold characters above U+007F
  void add(unsigned char c) { ascii[c >> 6] |= uint64_t{1} << (c & 63); }
  bool has(unsigned char c) const { return (ascii[c >> 6] >> (c & 63)) & 1; }
  bool disjoint(const ByteSet& o) const {
    return !(ascii[0] & o.ascii[0]) && !(ascii[1] & o.ascii[1]) && !(wide && o.wide);
  }
  void unite(const ByteSet& o) {
    ascii[0] |= o.ascii[0];
    ascii[1] |= o.ascii[1];
    wide = wide || o.wide;
  }
};

// A class escape's ASCII members; all of them may hold wider characters as well.
std::optional<ByteSet> class_escape(char kind) {
  char lower = static_cast<char>(kind | 0x20);
  if (lower != 's' && lower != 'd' && lower != 'w') return std::nullopt;
  auto in = [&](int c) {
    switch (lower) {
      case 's': return c == ' ' || (c >= 0x09 && c <= 0x0d);
      case 'd': return c >= '0' && c <= '9';
      default: return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }
  };
  ByteSet set;
  bool negated = kind != lower;
  for (int c = 0; c < 128; ++c) {
    if (in(c) != negated) set.add(static_cast<unsigned char>(c));
  }
  set.wide = true;
  return set;
}

struct Atom {
  ByteSet set;
  char byte = 0;         // literal: the one ASCII byte it stands for
  bool literal = false;  // a wider byte is simply no match for it
};

// One part of a pattern: literal text, an atom repeated min..max times (max 0: without
// bound), or a group of alternatives, each a run of such parts, taken once or (optional) not at
// all.
struct Part {
  enum class Kind { Text, Atom, Group } kind = Kind::Atom;
  std::string text;
  Atom atom;
  uint32_t min = 1, max = 1;
  std::vector<std::vector<Part>> alternatives;
  bool optional = false;
  ByteSet first_set;  // the bytes a match of the part may start with

  bool varies() const { return kind == Kind::Group ? optional : kind == Kind::Atom && !(min == 1 && max == 1); }
};

struct LinePlan {
  enum class Kind { Opaque, Anchored, Contains } kind = Kind::Opaque;
  std::vector<Part> parts;
  bool whole = false;   // the parts are the whole pattern (else only its start)
  bool to_end = false;  // the pattern ends with "$"
  std::string literal;  // Contains: the text the line must hold (at its end with to_end)
  // Anchored and whole: the parts are followed by ".*" and this text, at the line's end.
  std::optional<std::string> tail;
  // Not whole: what follows the parts matches the empty text at the end of a line, so that
  // parts which take the whole line answer yes.
  bool rest_empty_at_end = false;

  Answer answer(std::string_view line) const;
  // Marks the bytes a line that matches may start with (index 256: the empty line).
  void mark_first_bytes(std::array<bool, 257>& may) const;
};

bool is_plain_literal(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(" !\"#%&',-/:;<=>@_`~").find(c) != std::string_view::npos;
}

bool is_escaped_literal(char c) { return std::string_view(".[](){}|?*+^$\\/-").find(c) != std::string_view::npos; }

bool is_quantifier(char c) { return c == '?' || c == '*' || c == '+' || c == '{'; }

// Whether the rest `r` of a pattern, read after parts that took a whole line, surely matches the
// empty text there: it matches the empty text, and holds nothing whose answer depends on where it
// stands (anchors, word edges, flags).
bool rest_matches_empty_at_end(std::string_view r) {
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '^' || (r[i] == '(' && i + 1 < r.size() && r[i + 1] == '?')) return false;
    if (r[i] == '[') return false;  // classes are not followed here
    if (r[i] == '\\') {
      if (i + 1 >= r.size()) return false;
      char e = r[i + 1];
      if (std::string_view("sSdDwW").find(e) == std::string_view::npos && !is_escaped_literal(e)) return false;
      ++i;
    }
  }
  auto translated = vorn::search::translate_regex(r);
  if (!translated) return false;
  re2::RE2 re(*translated, filter_options());
  return re.ok() && re2::RE2::FullMatch("", re);
}

// Reads ".*" followed by literal text and a closing "$" at `i`: the text, or nothing.
std::optional<std::string> read_any_then_tail(std::string_view p, size_t i) {
  if (p.substr(i, 2) != ".*") return std::nullopt;
  i += 2;
  std::string text;
  while (i < p.size()) {
    if (p[i] == '$' && i + 1 == p.size()) return text.empty() ? std::nullopt : std::optional<std::string>(text);
    if (is_quantifier(p[i])) return std::nullopt;
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size() || !is_escaped_literal(p[i + 1])) return std::nullopt;
      c = p[++i];
    } else if (!is_plain_literal(c)) {
      return std::nullopt;
    }
    if (i + 1 < p.size() && is_quantifier(p[i + 1])) return std::nullopt;
    text.push_back(c);
    ++i;
  }
  return std::nullopt;
}

// Whether `pattern` holds "|" outside any group; unknown (true) when it also holds a bracket
// class, whose nesting is not followed here.
bool may_alternate_at_top(std::string_view pattern) {
  bool bar = false, bracket = false;
  int depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') bracket = true;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == '|' && depth <= 0) return true;
    if (c == '|') bar = true;
  }
  return bar && bracket;
}

// Reads one atom at `i`: a plain or escaped literal or a class escape.
std::optional<Atom> read_atom(std::string_view p, size_t& i) {
  if (i >= p.size()) return std::nullopt;
  char c = p[i];
  Atom a;
  if (c == '\\') {
    if (i + 1 >= p.size()) return std::nullopt;
    char e = p[i + 1];
    if (auto set = class_escape(e)) {
      a.set = *set;
      i += 2;
      return a;
    }
    if (!is_escaped_literal(e)) return std::nullopt;
    c = e;
    ++i;
  } else if (!is_plain_literal(c)) {
    return std::nullopt;
  }
  a.set.add(static_cast<unsigned char>(c));
  a.byte = c;
  a.literal = true;
  ++i;
  return a;
}

// Reads an atom and its quantifier; false (with `i` unknown) for anything else.
bool read_atom_part(std::string_view p, size_t& i, Part& part) {
  auto atom = read_atom(p, i);
  if (!atom) return false;
  part.kind = Part::Kind::Atom;
  part.atom = *atom;
  part.first_set = atom->set;
  char q = i < p.size() ? p[i] : '\0';
  if (q == '{') return false;  // a counted repetition: left to the engine
  if (q == '?' || q == '*' || q == '+') {
    ++i;
    if (i < p.size() && is_quantifier(p[i])) return false;  // lazy and the like
    part.min = q == '+' ? 1 : 0;
    part.max = q == '?' ? 1 : 0;
  }
  return true;
}

// Whether greedy reading of `parts` is exact: what may follow a part that varies (the parts up to
// and including the first that cannot be left out) cannot start where it goes on. Returns how
// many parts keep that (all when it holds).
size_t exact_run(const std::vector<Part>& parts) {
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    if (!parts[k].varies()) continue;
    for (size_t j = k + 1; j < parts.size(); ++j) {
      const Part& next = parts[j];
      if (!parts[k].first_set.disjoint(next.first_set)) return k + 1;
      bool may_be_empty = next.kind == Part::Kind::Group ? next.optional : next.kind == Part::Kind::Atom && next.min == 0;
      if (!may_be_empty) break;
    }
  }
  return parts.size();
}

// Whether every alternative is literal text and none starts another: then at most one of them
// can match at any place, however alike they start.
bool literal_and_prefix_free(const std::vector<std::vector<Part>>& alts) {
  std::vector<std::string> texts;
  for (const auto& alt : alts) {
    std::string text;
    for (const Part& part : alt) {
      if (part.kind != Part::Kind::Atom || !part.atom.literal || part.min != 1 || part.max != 1) return false;
      text.push_back(part.atom.byte);
    }
    texts.push_back(std::move(text));
  }
  for (size_t a = 0; a < texts.size(); ++a) {
    for (size_t b = 0; b < texts.size(); ++b) {
      if (a != b && texts[b].starts_with(texts[a])) return false;
    }
  }
  return true;
}

bool read_group(std::string_view p, size_t& i, Part& part) {
  size_t at = i + 1;
  if (at < p.size() && p[at] == '?') return false;  // flags and special groups
  std::vector<std::vector<Part>> alts(1);
  while (at < p.size() && p[at] != ')') {
    if (p[at] == '|') {
      alts.emplace_back();
      ++at;
      continue;
    }
    Part inner;
    if (!read_atom_part(p, at, inner)) return false;
    alts.back().push_back(std::move(inner));
  }
  if (at >= p.size()) return false;
  part.kind = Part::Kind::Group;
  bool literal = literal_and_prefix_free(alts);
  for (size_t a = 0; a < alts.size(); ++a) {
    // Each alternative must be read exactly and end on a part that does not vary, so that
    // where it ends is known; at most one may match at any place.
    if (alts[a].empty() || alts[a].front().varies() || alts[a].back().varies()) return false;
    if (exact_run(alts[a]) != alts[a].size()) return false;
    for (size_t b = 0; b < a && !literal; ++b) {
      if (!alts[a].front().first_set.disjoint(alts[b].front().first_set)) return false;
    }
    part.first_set.unite(alts[a].front().first_set);
  }
  part.alternatives = std::move(alts);
  i = at + 1;
  if (i < p.size() && p[i] == '?') {
    ++i;
    if (i < p.size() && is_quantifier(p[i])) return false;
    part.optional = true;
  } else if (i < p.size() && is_quantifier(p[i])) {
    return false;
  }
  return true;
}

// Runs of single literal bytes become one text part.
std::vector<Part> join_text(std::vector<Part> parts) {
  std::vector<Part> out;
  for (Part& part : parts) {
    bool single = part.kind == Part::Kind::Atom && part.atom.literal && part.min == 1 && part.max == 1;
    if (single && !out.empty() && out.back().kind == Part::Kind::Text) {
      out.back().text.push_back(part.atom.byte);
      continue;
    }
    if (single) {
      Part text;
      text.kind = Part::Kind::Text;
      text.text.assign(1, part.atom.byte);
      text.first_set = part.first_set;
      out.push_back(std::move(text));
      continue;
    }
    for (auto& alt : part.alternatives) alt = join_text(std::move(alt));
    out.push_back(std::move(part));
  }
  return out;
}

LinePlan plan_line_pattern(std::string_view p) {
  LinePlan plan;
  if (p.find("\\Q") != std::string_view::npos || may_alternate_at_top(p)) return plan;
  bool anchored = p.starts_with('^');
  size_t i = anchored ? 1 : 0;
  bool whole = false, to_end = false;
  std::vector<Part> parts;
  while (true) {
    if (i == p.size()) {
      whole = true;
      break;
    }
    if (p[i] == '$' && i + 1 == p.size()) {
      whole = to_end = true;
      break;
    }
    Part part;
    size_t at = i;
    if (p[i] == '(' ? !read_group(p, i, part) : !read_atom_part(p, i, part)) {
      i = at;  // where the reading stopped: the start of the part it did not know
      break;
    }
    parts.push_back(std::move(part));
  }
  size_t exact = exact_run(parts);
  std::optional<std::string> tail;
  bool rest_empty_at_end = false;
  if (exact != parts.size()) {
    parts.resize(exact);
    whole = to_end = false;
  } else if (!whole) {
    // A part the reading above did not know: ".*" and literal text at the end, or a rest that
    // lets parts which took the whole line stand.
    tail = read_any_then_tail(p, i);
    if (tail) whole = to_end = true;
    else rest_empty_at_end = anchored && rest_matches_empty_at_end(p.substr(i));
  }
  parts = join_text(std::move(parts));
  if (!anchored) {
    // Only plain text is searched for directly.
    if (!whole || tail || parts.size() != 1 || parts[0].kind != Part::Kind::Text) return plan;
    plan.kind = LinePlan::Kind::Contains;
    plan.literal = parts[0].text;
    plan.to_end = to_end;
    plan.whole = true;
    return plan;
  }
  if (parts.empty() && !whole) return plan;
  plan.kind = LinePlan::Kind::Anchored;
  plan.parts = std::move(parts);
  plan.whole = whole;
  plan.to_end = to_end;
  plan.tail = std::move(tail);
  plan.rest_empty_at_end = rest_empty_at_end;
  return plan;
}

// Reads `parts` from `pos` on, moving it past them.
Answer read_parts(const std::vector<Part>& parts, std::string_view line, size_t& pos) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const size_t size = line.size();
  for (const Part& part : parts) {
    switch (part.kind) {
      case Part::Kind::Text: {
        const size_t n = part.text.size();
        if (size - pos < n || std::memcmp(bytes + pos, part.text.data(), n) != 0) return Answer::No;
        pos += n;
        continue;
      }
      case Part::Kind::Atom: {
        const size_t start = pos;
        const size_t most = part.max == 0 || size - pos < part.max ? size : pos + part.max;
        while (pos < most) {
          unsigned char c = bytes[pos];
          if (c >= 0x80) {
            // A literal never takes a wider character; a class may.
            if (!part.atom.literal) return Answer::Maybe;
            break;
          }
          if (!part.atom.set.has(c)) break;
          ++pos;
        }
        if (pos - start < part.min) return Answer::No;
        continue;
      }
      case Part::Kind::Group: {
        bool taken = false;
        for (const auto& alt : part.alternatives) {
          size_t at = pos;
          Answer a = read_parts(alt, line, at);
          if (a == Answer::Maybe) return Answer::Maybe;
          if (a == Answer::Yes) {
            pos = at;
            taken = true;
            break;
          }
        }
        if (!taken && !part.optional) return Answer::No;
        continue;
      }
    }
  }
  return Answer::Yes;
}

Answer LinePlan::answer(std::string_view line) const {
  switch (kind) {
    case Kind::Opaque: return Answer::Maybe;
    case Kind::Contains:
      if (to_end) return line.ends_with(literal) ? Answer::Yes : Answer::No;
      return line.find(literal) != std::string_view::npos ? Answer::Yes : Answer::No;
    case Kind::Anchored: break;
  }
  size_t pos = 0;
  Answer a = read_parts(parts, line, pos);
  if (a != Answer::Yes) return a;
  if (!whole) return rest_empty_at_end && pos == line.size() ? Answer::Yes : Answer::Maybe;
  if (tail) {
    // ".*" then the tail at the end: the tail must start at or after where the parts stopped
    // (else a shorter reading of them might have let it fit), and "." must take what lies
    // between, which is sure for ASCII.
    if (!line.ends_with(*tail)) return Answer::No;
    size_t from = line.size() - tail->size();
    if (from < pos) return Answer::Maybe;
    for (size_t k = pos; k < from; ++k) {
      auto c = static_cast<unsigned char>(line[k]);
      if (c >= 0x80 || c == '\n') return Answer::Maybe;
    }
    return Answer::Yes;
  }
  if (to_end && pos != line.size()) return Answer::No;
  return Answer::Yes;
}

void LinePlan::mark_first_bytes(std::array<bool, 257>& may) const {
  if (kind != Kind::Anchored) {
    may.fill(true);
    return;
  }
  // The first bytes of the parts up to the first that cannot be left out.
  for (const Part& part : parts) {
    for (int c = 0; c < 128; ++c) {
      if (part.first_set.has(static_cast<unsigned char>(c))) may[static_cast<size_t>(c)] = true;
    }
    if (part.first_set.wide) std::fill(may.begin() + 128, may.begin() + 256, true);
    bool may_be_empty = part.kind == Part::Kind::Group ? part.optional : part.kind == Part::Kind::Atom && part.min == 0;
    if (!may_be_empty) return;
  }
  // Every part may be left out: the pattern matches an empty start, so any line unless it must
  // also end there (then a longer line starts with a byte some part takes).
  if (whole && to_end && !tail) {
    may[256] = true;
    return;
  }
  may.fill(true);
}

}  // namespace line_plans

using line_plans::Answer;
using line_plans::LinePlan;
using line_plans::plan_line_pattern;

struct FilterRegexSet::Impl {
  std::unique_ptr<re2::RE2::Set> set;
  std::vector<std::shared_ptr<const re2::RE2>> singles;  // used when the set's DFA gives up
  std::vector<LinePlan> plans;                           // one a pattern, in the same order
  bool any_opaque = false;
  // By the first byte of a line (index 256: the empty line), the plans that may match it.
  std::array<std::vector<uint32_t>, 257> by_first;
};

base::Result<FilterRegexSet> FilterRegexSet::compile(const std::vector<std::string>& patterns) {
  auto impl = std::make_shared<Impl>();
  impl->set = std::make_unique<re2::RE2::Set>(filter_options(), re2::RE2::UNANCHORED);
  for (const auto& p : patterns) {
    auto translated = vorn::search::translate_regex(p);
    if (!translated) return base::fail(translated.error().message);
    auto single = std::make_shared<re2::RE2>(*translated, filter_options());
    if (!single->ok()) return base::fail(engine_error(*single));
    std::string error;
    if (impl->set->Add(*translated, &error) < 0) return base::fail(error);
    impl->singles.push_back(std::move(single));
    impl->plans.push_back(plan_line_pattern(p));
    impl->any_opaque = impl->any_opaque || impl->plans.back().kind == LinePlan::Kind::Opaque;
  }
  if (!impl->set->Compile()) return base::fail("compiled regex exceeds the size limit");
  for (uint32_t k = 0; k < impl->plans.size(); ++k) {
    std::array<bool, 257> may{};
    impl->plans[k].mark_first_bytes(may);
    for (size_t c = 0; c < may.size(); ++c) {
      if (may[c]) impl->by_first[c].push_back(k);
    }
  }
  FilterRegexSet out;
  out.impl_ = std::move(impl);
  return out;
}

bool FilterRegexSet::matches(std::string_view line) const {
  re2::StringPiece text(line.data(), line.size());
  if (!impl_->any_opaque) {
    // Every pattern has a plan: the engine runs only for those it leaves open.
    const auto& candidates = impl_->by_first[line.empty() ? 256 : static_cast<unsigned char>(line[0])];
    uint64_t open = 0;  // the first 64 candidates left open; past them the engine decides
    bool open_past = false;
    for (size_t n = 0; n < candidates.size(); ++n) {
      Answer a = impl_->plans[candidates[n]].answer(line);
      if (a == Answer::Yes) return true;
      if (a == Answer::Maybe) {
        if (n < 64) open |= uint64_t{1} << n;
        else open_past = true;
      }
    }
    for (size_t n = 0; n < candidates.size() && (open || open_past); ++n) {
      bool left = n < 64 ? ((open >> n) & 1) : impl_->plans[candidates[n]].answer(line) == Answer::Maybe;
      if (n < 64) open &= ~(uint64_t{1} << n);
      if (left && re2::RE2::PartialMatch(text, *impl_->singles[candidates[n]])) return true;
    }
    return false;
  }
  re2::RE2::Set::ErrorInfo info;
  if (impl_->set->Match(text, nullptr, &info)) return true;
  if (info.kind == re2::RE2::Set::kNoError) return false;
  for (const auto& re : impl_->singles) {
    if (re2::RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

bool FilterRegexSet::plain_answer(std::string_view pattern, std::string_view line, bool& answer) {
  LinePlan plan = plan_line_pattern(pattern);
  Answer a = plan.answer(line);
  answer = a == Answer::Yes;
  return a != Answer::Maybe;
}

}  // namespace vorn::shell::minimizer

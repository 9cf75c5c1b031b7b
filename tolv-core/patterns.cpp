#include "tolv-core/patterns.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>

#include "base/case_map.hpp"
#include "base/lru.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/regex.hpp"
#include "tolv-core/wide_classes.hpp"
#include "tolv-parser/pattern.hpp"

namespace tolv {
namespace {

using parser::BracketItem;
using parser::PatternNode;
using parser::PatternNodes;

// The pieces joined into one glob text, the literal ones escaped so the
// grammar reads every one of their characters as itself.
std::string joined_glob_text(const std::vector<PatternPiece>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (p.kind == PatternPiece::Kind::Pattern) {
      out += p.text;
      continue;
    }
    for (char c : p.text) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x80 && !std::isalnum(u)) out += '\\';
      out += c;
    }
  }
  return out;
}

bool valid_glob_class(std::string_view n) {
  static constexpr std::string_view names[] = {"alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
                                               "lower", "print", "punct", "space", "upper", "word",  "xdigit"};
  return std::find(std::begin(names), std::end(names), n) != std::end(names);
}

uint32_t leading_code_point(std::string_view c) { return c.empty() ? 0 : vorn::base::utf8::value_at(c, 0); }

bool single_char(std::string_view s) { return !s.empty() && vorn::base::utf8::char_len(s, 0) == s.size(); }

// The value of one character: its code point, or with `bytes` its one byte.
uint32_t char_value(std::string_view c, bool bytes) {
  if (bytes) return c.empty() ? 0 : static_cast<unsigned char>(c[0]);
  return leading_code_point(c);
}

bool one_char(std::string_view c, bool bytes) { return bytes ? c.size() == 1 : single_char(c); }

void translate(const PatternNodes& nodes, bool bytes, std::string& out);

std::string translate_alternatives(const PatternNode& n, bool bytes) {
  std::string alts;
  for (size_t i = 0; i < n.alternatives.size(); ++i) {
    if (i) alts += '|';
    translate(n.alternatives[i], bytes, alts);
  }
  return alts;
}

// A negated bracket whose last member is an equivalence class, [![=e=]],
// matches no character in the reference shell.
bool matches_nothing(const PatternNode& n) {
  return n.negated && !n.items.empty() && n.items.back().kind == BracketItem::Kind::Equivalence;
}

void translate_bracket(const PatternNode& n, bool bytes, std::string& out) {
  if (matches_nothing(n)) {
    out += "(?!)";
    return;
  }
  std::string members;
  // [:upper:] and [:lower:] keep their case when matching ignores case, so
  // they go into a class of their own that never folds case.
  std::string cased;
  for (const auto& it : n.items) {
    switch (it.kind) {
      case BracketItem::Kind::Char: append_class_member(members, it.lo); break;
      case BracketItem::Kind::Range:
        // A range whose end lies below its start holds nothing.
        if (char_value(it.hi, bytes) >= char_value(it.lo, bytes)) {
          append_class_member(members, it.lo);
          members += '-';
          append_class_member(members, it.hi);
        }
        break;
      case BracketItem::Kind::Class:
        if (!valid_glob_class(it.name)) break;
        {
          std::string& into = it.name == "upper" || it.name == "lower" ? cased : members;
          into += "[:" + it.name + ":]";
          if (!bytes) append_wide_class_ranges(into, it.name);
        }
        break;
      case BracketItem::Kind::Equivalence:
      case BracketItem::Kind::Collating:
        if (one_char(it.name, bytes)) append_class_member(members, it.name);
        break;
    }
  }
  if (!cased.empty()) {
    std::string cased_class = "(?-i:[" + cased + "])";
    if (n.negated) out += "(?!" + cased_class + ")" + (members.empty() ? std::string(".") : "[^" + members + "]");
    else out += "(?:" + cased_class + (members.empty() ? std::string() : "|[" + members + "]") + ")";
    return;
  }
  if (members.empty()) out += n.negated ? "." : "(?!)";
  else out += (n.negated ? "[^" : "[") + members + "]";
}

void translate(const PatternNodes& nodes, bool bytes, std::string& out) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case PatternNode::Kind::Literal: out += escape_regex_literal(n.text); break;
      case PatternNode::Kind::AnyChar: out += '.'; break;
      case PatternNode::Kind::AnyString: out += ".*"; break;
      case PatternNode::Kind::Bracket: translate_bracket(n, bytes, out); break;
      case PatternNode::Kind::ExtGlob: {
        std::string alts = translate_alternatives(n, bytes);
        switch (n.op) {
          case '?': out += "(?:" + alts + ")?"; break;
          case '*': out += "(?:" + alts + ")*"; break;
          case '+': out += "(?:" + alts + ")+"; break;
          case '@': out += "(?:" + alts + ")"; break;
          case '!': {
            // Any text that the alternatives do not match as a whole: the
            // candidate is captured and a callout refuses it when a nested
            // expression of the alternatives matches it. Backticks delimit
            // the callout text; nested ones are doubled.
            std::string inner = "(?s)\\A(?:" + alts + ")\\z";
            std::string quoted;
            for (char c : inner) {
              quoted += c;
              if (c == '`') quoted += '`';
            }
            out += "(.*)(?C`!" + quoted + "`)";
            break;
          }
        }
        break;
      }
    }
  }
}

bool has_negation(const PatternNodes& nodes) {
  for (const auto& n : nodes) {
    if (n.kind != PatternNode::Kind::ExtGlob) continue;
    if (n.op == '!') return true;
    for (const auto& alt : n.alternatives)
      if (has_negation(alt)) return true;
  }
  return false;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool valid_utf8(std::string_view s) { return !vorn::base::utf8::validate(s); }

// Offsets where a character starts (and the end): every byte offset when
// bytes are characters or the text is not UTF-8, since it is then matched
// byte by byte.
class Boundaries {
 public:
  Boundaries(std::string_view text, bool bytes) : text_(text), utf_(!bytes && valid_utf8(text)) {}
  Boundaries(std::string_view text, bool bytes, bool utf8) : text_(text), utf_(!bytes && utf8) {}
  bool at(size_t i) const { return i >= text_.size() || !utf_ || !is_continuation(text_[i]); }
  // Whether the text is matched as UTF-8 (and was found to be valid).
  bool utf8() const { return utf_; }
  size_t next(size_t i) const {
    ++i;
    while (i < text_.size() && !at(i)) ++i;
    return i;
  }
  size_t prev(size_t i) const {
    --i;
    while (i > 0 && !at(i)) --i;
    return i;
  }

 private:
  std::string_view text_;
  bool utf_;
};

struct Translated {
  std::string body;
  bool negation = false;
  // Where the callout of a `!(...)` that ends the pattern starts in `body`:
  // anchored at the end, the end test goes before that callout so that
  // only candidates reaching the end are checked.
  size_t tail_callout = std::string::npos;
};

// Patterns made only of characters, `?`, `*` and bracket expressions of
// characters, ranges and the common classes are matched by a small state
// machine over the characters of a valid UTF-8 text (or over the bytes of
// any text, when bytes are characters): no expression to build or look up,
// no matcher start-up per use. It answers exactly what the translated
// expression answers; anything else takes that path. Patterns of up to 63
// atoms keep the machine's state in one word; longer ones (a long literal
// text, which an expression could not even hold) in as many words as they
// need, of which a step only visits those between the lowest and the
// highest live state.
class SimpleGlob {
 public:
  static constexpr size_t kNarrowAtoms = 63;  // states 0..atoms fit one word

  SimpleGlob() = default;
  SimpleGlob(const SimpleGlob&) = delete;  // its machines point at it
  SimpleGlob& operator=(const SimpleGlob&) = delete;

  // A pattern too long for an expression that has extended groups (other
  // than `!(...)`) or is matched without regard to case: a machine over
  // sets of the pattern's positions, one per direction, whose step costs at
  // most the pattern's size. None for a form it does not take.
  static std::unique_ptr<SimpleGlob> from_nodes_large(const PatternNodes& nodes, bool bytes, bool fold) {
    auto glob = std::make_unique<SimpleGlob>();
    glob->bytes_ = bytes;
    glob->fold_ = fold;
    glob->positions_ = true;
    glob->positions_forward_ = std::make_unique<PositionMachine>();
    glob->positions_backward_ = std::make_unique<PositionMachine>();
    if (!glob->positions_forward_->build(*glob, nodes, false) || !glob->positions_backward_->build(*glob, nodes, true))
      return nullptr;
    return glob;
  }

  // None when the pattern needs the full translation.
  static std::unique_ptr<SimpleGlob> from_nodes(const PatternNodes& nodes, bool bytes) {
    auto glob = std::make_unique<SimpleGlob>();
    SimpleGlob& g = *glob;
    g.bytes_ = bytes;
    std::vector<Atom> atoms;
    for (const auto& n : nodes) {
      switch (n.kind) {
        case PatternNode::Kind::Literal:
          if (bytes) {
            for (char c : n.text) atoms.push_back(Atom{Atom::Kind::Char, static_cast<unsigned char>(c)});
            break;
          }
          if (!vorn::base::utf8::is_valid(n.text)) return nullptr;
          for (size_t i = 0; i < n.text.size();) {
            auto d = vorn::base::utf8::decode_at(n.text, i);
            atoms.push_back(Atom{Atom::Kind::Char, static_cast<uint32_t>(d.cp)});
            i += d.len;
          }
          break;
        case PatternNode::Kind::AnyChar: atoms.push_back(Atom{Atom::Kind::Any}); break;
        case PatternNode::Kind::AnyString:
          // `**` means what `*` means.
          if (atoms.empty() || atoms.back().kind != Atom::Kind::Star) atoms.push_back(Atom{Atom::Kind::Star});
          break;
        case PatternNode::Kind::Bracket: {
          auto set = bracket_set(n, bytes);
          if (!set) return nullptr;
          atoms.push_back(Atom{Atom::Kind::Set, static_cast<uint32_t>(g.sets_.size())});
          g.sets_.push_back(std::move(*set));
          break;
        }
        case PatternNode::Kind::ExtGlob: return nullptr;
      }
    }
    g.finish(std::move(atoms));
    return glob;
  }

  // Byte length of the shortest (longest) matching prefix.
  std::optional<size_t> prefix(std::string_view text, bool longest) const {
    return dispatch<std::optional<size_t>>(
        [&](auto bytes, const auto& fw, const auto&) { return prefix_of<decltype(bytes)::value>(fw, text, longest); });
  }

  // Where the shortest (longest) matching suffix starts.
  std::optional<size_t> suffix(std::string_view text, bool longest) const {
    return dispatch<std::optional<size_t>>(
        [&](auto bytes, const auto&, const auto& bw) { return suffix_of<decltype(bytes)::value>(bw, text, longest); });
  }

  bool whole(std::string_view text) const {
    return dispatch<bool>([&](auto bytes, const auto& fw, const auto&) { return whole_of<decltype(bytes)::value>(fw, text); });
  }

  // The leftmost match starting at or after `from` (a character boundary)
  // and the longest one there: [start, end).
  std::optional<std::pair<size_t, size_t>> find_longest(std::string_view text, size_t from) const {
    return dispatch<std::optional<std::pair<size_t, size_t>>>(
        [&](auto bytes, const auto& fw, const auto& bw) { return find_longest_of<decltype(bytes)::value>(fw, bw, text, from); });
  }

 private:
  // Calls `fn(bytes, forward, backward)` with the machines this pattern
  // uses and whether bytes are characters, as a compile-time constant.
  template <class R, class Fn>
  R dispatch(Fn&& fn) const {
    using Yes = std::true_type;
    using No = std::false_type;
    if (positions_)
      return bytes_ ? fn(Yes{}, *positions_forward_, *positions_backward_)
                    : fn(No{}, *positions_forward_, *positions_backward_);
    if (!wide_) return bytes_ ? fn(Yes{}, forward_, backward_) : fn(No{}, forward_, backward_);
    return bytes_ ? fn(Yes{}, *wide_forward_, *wide_backward_) : fn(No{}, *wide_forward_, *wide_backward_);
  }

  template <bool Bytes, class M>
  std::optional<std::pair<size_t, size_t>> find_longest_of(const M& fw, const M& bw, std::string_view text,
                                                           size_t from) const {
    if (!fw.has_star()) {
      // Without a `*` a try from one start reads at most one character per
      // atom, so trying each start in turn stays linear in the text.
      for (size_t at = from;;) {
        if (auto n = prefix_of<Bytes>(fw, text.substr(at), true)) return std::make_pair(at, at + *n);
        if (at >= text.size()) return std::nullopt;
        next_char<Bytes>(text, at);
      }
    }
    // With a `*` one backward pass finds the leftmost start: the machine
    // is restarted at every position, since a match may end anywhere.
    std::optional<size_t> start;
    auto s = bw.start();
    for (size_t pos = text.size();;) {
      if (bw.accepting(s)) start = pos;
      if (pos <= from) break;
      bw.step(s, previous_char<Bytes>(text, pos));
      bw.restart(s);
    }
    if (!start) return std::nullopt;
    size_t n = prefix_of<Bytes>(fw, text.substr(*start), true).value_or(0);
    return std::make_pair(*start, *start + n);
  }

  template <bool Bytes, class M>
  std::optional<size_t> prefix_of(const M& fw, std::string_view text, bool longest) const {
    std::optional<size_t> best;
    auto s = fw.start();
    for (size_t pos = 0;;) {
      if (fw.accepting(s)) {
        best = pos;
        if (!longest) break;
      }
      if (pos >= text.size() || fw.dead(s)) break;
      fw.step(s, next_char<Bytes>(text, pos));
    }
    return best;
  }

  template <bool Bytes, class M>
  std::optional<size_t> suffix_of(const M& bw, std::string_view text, bool longest) const {
    std::optional<size_t> best;
    auto s = bw.start();
    for (size_t pos = text.size();;) {
      if (bw.accepting(s)) {
        best = pos;
        if (!longest) break;
      }
      if (pos == 0 || bw.dead(s)) break;
      bw.step(s, previous_char<Bytes>(text, pos));
    }
    return best;
  }

  template <bool Bytes, class M>
  bool whole_of(const M& fw, std::string_view text) const {
    auto s = fw.start();
    for (size_t pos = 0; pos < text.size() && !fw.dead(s);) fw.step(s, next_char<Bytes>(text, pos));
    return fw.accepting(s);
  }

  struct Atom {
    enum class Kind : uint8_t { Char, Any, Star, Set } kind;
    uint32_t value = 0;  // Char: the code point; Set: index into sets_
  };
  enum class Class : uint8_t {
    Alpha, Digit, Alnum, Upper, Lower, Space, Blank, Xdigit,
    // Taken only by the machine over positions.
    Punct, Print, Graph, Cntrl, Word, Ascii
  };
  struct Set {
    bool negated = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::vector<Class> classes;
    std::vector<int> wide;  // the classes' indexes for characters beyond ASCII; empty for bytes
    // Whether the members (before negation) hold the character; without
    // `cased`, [:upper:] and [:lower:] are left out.
    bool holds(uint32_t c, bool cased) const {
      for (auto [lo, hi] : ranges)
        if (c >= lo && c <= hi) return true;
      for (size_t k = 0; k < classes.size(); ++k) {
        if (!cased && (classes[k] == Class::Upper || classes[k] == Class::Lower)) continue;
        if (c < 0x80 ? in_class(classes[k], c) : k < wide.size() && in_wide_class(wide[k], c)) return true;
      }
      return false;
    }
    bool contains(uint32_t c) const { return holds(c, true) != negated; }
    // Without regard to case: either case of the character will do, except
    // for [:upper:] and [:lower:], which keep theirs.
    bool contains_folded(uint32_t c, uint32_t lower, uint32_t upper) const {
      return (holds(c, true) || holds(lower, false) || holds(upper, false)) != negated;
    }
  };

  // The ASCII members of the classes.
  static bool in_class(Class k, uint32_t c) {
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    switch (k) {
      case Class::Alpha: return upper || lower;
      case Class::Digit: return digit;
      case Class::Alnum: return upper || lower || digit;
      case Class::Upper: return upper;
      case Class::Lower: return lower;
      case Class::Space: return c == ' ' || (c >= '\t' && c <= '\r');
      case Class::Blank: return c == ' ' || c == '\t';
      case Class::Xdigit: return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      case Class::Punct: return c > ' ' && c < 0x7F && !(upper || lower || digit);
      case Class::Print: return c >= ' ' && c < 0x7F;
      case Class::Graph: return c > ' ' && c < 0x7F;
      case Class::Cntrl: return c < ' ' || c == 0x7F;
      case Class::Word: return upper || lower || digit || c == '_';
      case Class::Ascii: return c < 0x80;
    }
    return false;
  }

  // With `every_class`, every class name is taken and a bracket that
  // matches nothing becomes an empty set.
  static std::optional<Set> bracket_set(const PatternNode& n, bool bytes, bool every_class = false) {
    if (matches_nothing(n)) {
      if (every_class) return Set{};
      return std::nullopt;
    }
    Set set;
    set.negated = n.negated;
    auto one = [bytes](std::string_view c) -> std::optional<uint32_t> {
      if (bytes) {
        if (c.size() != 1) return std::nullopt;
        return static_cast<unsigned char>(c[0]);
      }
      if (!single_char(c) || !vorn::base::utf8::is_valid(c)) return std::nullopt;
      return leading_code_point(c);
    };
    for (const auto& it : n.items) {
      switch (it.kind) {
        case BracketItem::Kind::Char: {
          auto c = one(it.lo);
          if (!c) return std::nullopt;
          set.ranges.emplace_back(*c, *c);
          break;
        }
        case BracketItem::Kind::Range: {
          auto lo = one(it.lo), hi = one(it.hi);
          if (!lo || !hi) return std::nullopt;
          if (*hi >= *lo) set.ranges.emplace_back(*lo, *hi);
          break;
        }
        case BracketItem::Kind::Class: {
          static constexpr std::pair<std::string_view, Class> known[] = {
              {"alpha", Class::Alpha}, {"digit", Class::Digit}, {"alnum", Class::Alnum},  {"upper", Class::Upper},
              {"lower", Class::Lower}, {"space", Class::Space}, {"blank", Class::Blank}, {"xdigit", Class::Xdigit}};
          auto k = std::find_if(std::begin(known), std::end(known), [&](const auto& e) { return e.first == it.name; });
          static constexpr std::pair<std::string_view, Class> more[] = {
              {"punct", Class::Punct}, {"print", Class::Print}, {"graph", Class::Graph},
              {"cntrl", Class::Cntrl}, {"word", Class::Word},   {"ascii", Class::Ascii}};
          auto named = [&](const auto& e) { return e.first == it.name; };
          std::optional<Class> cls;
          if (k != std::end(known)) cls = k->second;
          else if (auto m = std::find_if(std::begin(more), std::end(more), named); every_class && m != std::end(more))
            cls = m->second;
          if (cls) {
            set.classes.push_back(*cls);
            if (!bytes) set.wide.push_back(wide_class_index(it.name));
          } else if (valid_glob_class(it.name)) return std::nullopt;
          break;  // an unknown class name holds nothing
        }
        case BracketItem::Kind::Equivalence:
        case BracketItem::Kind::Collating:
          if (one_char(it.name, bytes)) {
            auto c = one(it.name);
            if (!c) return std::nullopt;
            set.ranges.emplace_back(*c, *c);
          }
          break;
      }
    }
    return set;
  }

  template <bool Bytes>
  static uint32_t next_char(std::string_view text, size_t& pos) {
    auto u = static_cast<unsigned char>(text[pos]);
    if (Bytes || u < 0x80) {
      ++pos;
      return u;
    }
    auto d = vorn::base::utf8::decode_at(text, pos);
    pos += d.len;
    return static_cast<uint32_t>(d.cp);
  }
  template <bool Bytes>
  static uint32_t previous_char(std::string_view text, size_t& pos) {
    auto u = static_cast<unsigned char>(text[pos - 1]);
    if (Bytes || u < 0x80) {
      --pos;
      return u;
    }
    auto d = vorn::base::utf8::decode_before(text, pos);
    pos -= d.len;
    return static_cast<uint32_t>(d.cp);
  }

  static bool atom_accepts(const SimpleGlob& g, const Atom& a, uint32_t c) {
    switch (a.kind) {
      case Atom::Kind::Star: return false;
      case Atom::Kind::Any: return true;
      case Atom::Kind::Char: return a.value == c;
      case Atom::Kind::Set: return g.sets_[a.value].contains(c);
    }
    return false;
  }

  // The pattern read in one direction as a bit-parallel state machine:
  // bit i is set while the atoms before i have matched. A `*` keeps its
  // bit and lets the next one through; every other atom moves its bit on
  // when it accepts the character.
  struct Machine {
    const SimpleGlob* glob = nullptr;
    std::vector<Atom> atoms;
    uint64_t star = 0;
    std::array<uint64_t, 128> ascii{};  // atoms accepting each ASCII character

    void build(const SimpleGlob& g, std::vector<Atom> in_order) {
      glob = &g;
      atoms = std::move(in_order);
      for (size_t i = 0; i < atoms.size(); ++i) {
        if (atoms[i].kind == Atom::Kind::Star) star |= uint64_t{1} << i;
        for (uint32_t c = 0; c < 128; ++c)
          if (accepts(i, c)) ascii[c] |= uint64_t{1} << i;
      }
    }
    bool accepts(size_t i, uint32_t c) const { return atom_accepts(*glob, atoms[i], c); }
    // No two `*` follow each other, so one round reaches every state.
    uint64_t closure(uint64_t s) const { return s | ((s & star) << 1); }

    using State = uint64_t;
    State start() const { return closure(1); }
    void restart(State& s) const { s |= closure(1); }
    bool accepting(State s) const { return (s >> atoms.size()) & 1; }
    static bool dead(State s) { return s == 0; }
    bool has_star() const { return star != 0; }
    void step(State& s, uint32_t c) const {
      uint64_t m = 0;
      if (c < 128) {
        m = ascii[c];
      } else {
        for (size_t i = 0; i < atoms.size(); ++i)
          if (accepts(i, c)) m |= uint64_t{1} << i;
      }
      s = closure(((s & m) << 1) | (s & star));
    }
  };

  // The same machine over any number of atoms: word w of the state holds
  // the bits 64w..64w+63. The words outside [lo, end) are zero.
  struct WideMachine {
    // The table of accepting atoms per ASCII character is kept up to this
    // many words (a megabyte); beyond, each step works its words out.
    static constexpr size_t kTableWords = 1024;

    const SimpleGlob* glob = nullptr;
    std::vector<Atom> atoms;
    size_t words = 0;
    std::vector<uint64_t> star;
    std::vector<uint64_t> ascii;  // [c * words + w], or empty
    bool any_star = false;

    struct State {
      std::vector<uint64_t> bits;
      size_t lo = 0, end = 0;
    };

    void build(const SimpleGlob& g, std::vector<Atom> in_order) {
      glob = &g;
      atoms = std::move(in_order);
      words = (atoms.size() + 1 + 63) / 64;
      star.assign(words, 0);
      for (size_t i = 0; i < atoms.size(); ++i) {
        if (atoms[i].kind == Atom::Kind::Star) {
          star[i / 64] |= uint64_t{1} << (i % 64);
          any_star = true;
        }
      }
      if (words > kTableWords) return;
      ascii.assign(128 * words, 0);
      for (size_t i = 0; i < atoms.size(); ++i)
        for (uint32_t c = 0; c < 128; ++c)
          if (accepts(i, c)) ascii[c * words + i / 64] |= uint64_t{1} << (i % 64);
    }
    bool accepts(size_t i, uint32_t c) const { return atom_accepts(*glob, atoms[i], c); }
    uint64_t mask(size_t w, uint32_t c) const {
      if (c < 128 && !ascii.empty()) return ascii[c * words + w];
      uint64_t m = 0;
      for (size_t i = w * 64, last = std::min(atoms.size(), w * 64 + 64); i < last; ++i)
        if (accepts(i, c)) m |= uint64_t{1} << (i % 64);
      return m;
    }
    // Lets every live `*` state through to the next one, over [lo, end)
    // and the word after it.
    void close(State& s) const {
      uint64_t carry = 0;
      size_t last = std::min(s.end + 1, words);
      for (size_t w = s.lo; w < last; ++w) {
        uint64_t through = s.bits[w] & star[w];
        s.bits[w] |= (through << 1) | carry;
        carry = through >> 63;
      }
      trim(s, last);
    }
    void trim(State& s, size_t last) const {
      while (last > s.lo && s.bits[last - 1] == 0) --last;
      s.end = last;
      while (s.lo < s.end && s.bits[s.lo] == 0) ++s.lo;
      if (s.lo >= s.end) s.lo = s.end = 0;
    }

    State start() const {
      State s;
      s.bits.assign(words, 0);
      restart(s);
      return s;
    }
    // Adds the start state and what a leading `*` lets through.
    void restart(State& s) const {
      s.bits[0] |= 1 | ((star[0] & 1) << 1);
      if (s.lo >= s.end) s.end = 1;
      s.lo = 0;
    }
    bool accepting(const State& s) const { return (s.bits[atoms.size() / 64] >> (atoms.size() % 64)) & 1; }
    static bool dead(const State& s) { return s.lo >= s.end; }
    bool has_star() const { return any_star; }
    void step(State& s, uint32_t c) const {
      if (dead(s)) return;
      uint64_t carry = 0;
      size_t last = std::min(s.end + 1, words);
      for (size_t w = s.lo; w < last; ++w) {
        uint64_t live = s.bits[w];
        uint64_t moved = live & mask(w, c);
        s.bits[w] = (moved << 1) | carry | (live & star[w]);
        carry = moved >> 63;
      }
      trim(s, last);
      if (!dead(s)) close(s);
    }
  };

  // Case folding of one character: the C locale's for bytes, the
  // one-character Unicode mapping otherwise.
  uint32_t lower_of(uint32_t c) const {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
    if (bytes_) return c;
    return mapped(c, vorn::base::to_lower_simple);
  }
  uint32_t upper_of(uint32_t c) const {
    if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
    if (bytes_) return c;
    return mapped(c, vorn::base::to_upper_simple);
  }
  static uint32_t mapped(uint32_t c, std::string (*map)(std::string_view)) {
    std::string one;
    vorn::base::utf8::append_utf8(one, c);
    std::string out = map(one);
    if (out.empty() || vorn::base::utf8::char_len(out, 0) != out.size()) return c;
    return vorn::base::utf8::value_at(out, 0);
  }

  // The pattern as a graph of positions: characters, `?`, bracket sets,
  // and branch and jump nodes for `*` and the groups. A state is the set of
  // positions that may read the next character; adding one follows the
  // branches and jumps from it. The machine for the backward direction is
  // built from the pattern read from its end.
  struct PositionMachine {
    struct Node {
      enum class Kind : uint8_t { Char, Any, Set, Branch, Match } kind;
      uint32_t value = 0;  // Char: the character (lowered when folding); Set: index into sets_
      uint32_t out = 0, other = 0;  // other: the second way out of a Branch
    };
    const SimpleGlob* glob = nullptr;
    std::vector<Node> nodes;
    uint32_t entry = 0;

    struct State {
      std::vector<uint32_t> live, spare, pending;  // positions reading next; step buffers
      std::vector<uint32_t> seen;  // per node: the step it was last reached in
      uint32_t round = 1;
      bool match = false;
    };

    bool build(SimpleGlob& g, const PatternNodes& pattern, bool backward) {
      glob = &g;
      uint32_t match = add({Node::Kind::Match});
      auto e = sequence(g, pattern, match, backward);
      if (!e) return false;
      entry = *e;
      return true;
    }
    uint32_t add(Node n) {
      nodes.push_back(n);
      return static_cast<uint32_t>(nodes.size() - 1);
    }
    // Built from the last element to the first, so each knows where it goes on.
    std::optional<uint32_t> sequence(SimpleGlob& g, const PatternNodes& seq, uint32_t next, bool backward) {
      for (size_t k = 0; k < seq.size(); ++k) {
        auto e = element(g, seq[backward ? k : seq.size() - 1 - k], next, backward);
        if (!e) return std::nullopt;
        next = *e;
      }
      return next;
    }
    uint32_t branches(const std::vector<uint32_t>& entries) {
      uint32_t at = entries.back();
      for (size_t i = entries.size() - 1; i-- > 0;) at = add({Node::Kind::Branch, 0, entries[i], at});
      return at;
    }
    std::optional<uint32_t> element(SimpleGlob& g, const PatternNode& n, uint32_t next, bool backward) {
      switch (n.kind) {
        case PatternNode::Kind::Literal: {
          std::vector<uint32_t> chars;
          if (g.bytes_) {
            for (char c : n.text) chars.push_back(static_cast<unsigned char>(c));
          } else {
            if (!vorn::base::utf8::is_valid(n.text)) return std::nullopt;
            for (size_t i = 0; i < n.text.size();) {
              auto d = vorn::base::utf8::decode_at(n.text, i);
              chars.push_back(static_cast<uint32_t>(d.cp));
              i += d.len;
            }
          }
          for (size_t k = 0; k < chars.size(); ++k) {
            uint32_t c = chars[backward ? k : chars.size() - 1 - k];
            next = add({Node::Kind::Char, g.fold_ ? g.lower_of(c) : c, next});
          }
          return next;
        }
        case PatternNode::Kind::AnyChar: return add({Node::Kind::Any, 0, next});
        case PatternNode::Kind::AnyString: {
          uint32_t loop = add({Node::Kind::Branch, 0, 0, next});
          uint32_t any = add({Node::Kind::Any, 0, loop});
          nodes[loop].out = any;
          return loop;
        }
        case PatternNode::Kind::Bracket: {
          auto set = bracket_set(n, g.bytes_, true);
          if (!set) return std::nullopt;
          g.sets_.push_back(std::move(*set));
          return add({Node::Kind::Set, static_cast<uint32_t>(g.sets_.size() - 1), next});
        }
        case PatternNode::Kind::ExtGlob: {
          if (n.op == '!' || n.alternatives.empty()) return std::nullopt;
          std::vector<uint32_t> entries;
          if (n.op == '@' || n.op == '?') {
            for (const auto& alt : n.alternatives) {
              auto e = sequence(g, alt, next, backward);
              if (!e) return std::nullopt;
              entries.push_back(*e);
            }
            if (n.op == '?') entries.push_back(next);
            return branches(entries);
          }
          // `*(...)` and `+(...)`: after an alternative, another or the rest.
          uint32_t loop = add({Node::Kind::Branch, 0, 0, next});
          for (const auto& alt : n.alternatives) {
            auto e = sequence(g, alt, loop, backward);
            if (!e) return std::nullopt;
            entries.push_back(*e);
          }
          uint32_t body = branches(entries);
          nodes[loop].out = body;
          return n.op == '*' ? loop : body;
        }
      }
      return std::nullopt;
    }

    void reach(State& s, uint32_t from) const {
      s.pending.push_back(from);
      while (!s.pending.empty()) {
        uint32_t i = s.pending.back();
        s.pending.pop_back();
        if (s.seen[i] == s.round) continue;
        s.seen[i] = s.round;
        const Node& n = nodes[i];
        if (n.kind == Node::Kind::Branch) {
          s.pending.push_back(n.other);
          s.pending.push_back(n.out);
        } else if (n.kind == Node::Kind::Match) {
          s.match = true;
        } else {
          s.live.push_back(i);
        }
      }
    }
    bool accepts(const Node& n, uint32_t c, uint32_t lower) const {
      switch (n.kind) {
        case Node::Kind::Any: return true;
        case Node::Kind::Char: return (glob->fold_ ? lower : c) == n.value;
        case Node::Kind::Set: {
          const Set& set = glob->sets_[n.value];
          return glob->fold_ ? set.contains_folded(c, lower, glob->upper_of(c)) : set.contains(c);
        }
        default: return false;
      }
    }

    State start() const {
      State s;
      s.seen.assign(nodes.size(), 0);
      reach(s, entry);
      return s;
    }
    void restart(State& s) const { reach(s, entry); }
    bool accepting(const State& s) const { return s.match; }
    static bool dead(const State& s) { return s.live.empty(); }
    // Trying each start in turn would build a state per start, so searches
    // always take the backward pass.
    static bool has_star() { return true; }
    void step(State& s, uint32_t c) const {
      if (++s.round == 0) {
        std::fill(s.seen.begin(), s.seen.end(), 0);
        s.round = 1;
      }
      s.match = false;
      s.spare.swap(s.live);
      s.live.clear();
      const uint32_t lower = glob->fold_ ? glob->lower_of(c) : c;
      for (uint32_t i : s.spare)
        if (accepts(nodes[i], c, lower)) reach(s, nodes[i].out);
    }
  };

  void finish(std::vector<Atom> atoms) {
    count_ = atoms.size();
    std::vector<Atom> reversed(atoms.rbegin(), atoms.rend());
    if (count_ <= kNarrowAtoms) {
      forward_.build(*this, std::move(atoms));
      backward_.build(*this, std::move(reversed));
      return;
    }
    wide_ = true;
    wide_forward_ = std::make_unique<WideMachine>();
    wide_backward_ = std::make_unique<WideMachine>();
    wide_forward_->build(*this, std::move(atoms));
    wide_backward_->build(*this, std::move(reversed));
  }

  std::vector<Set> sets_;
  size_t count_ = 0;
  bool bytes_ = false;  // every byte is one character
  bool wide_ = false;
  bool fold_ = false;  // case is ignored (the machine over positions only)
  bool positions_ = false;
  Machine forward_, backward_;
  std::unique_ptr<WideMachine> wide_forward_, wide_backward_;
  std::unique_ptr<PositionMachine> positions_forward_, positions_backward_;
};

Translated translate_nodes(const PatternNodes& nodes, bool bytes) {
  Translated t;
  std::string head;
  if (!nodes.empty() && nodes.back().kind == PatternNode::Kind::ExtGlob && nodes.back().op == '!') {
    PatternNodes init(nodes.begin(), nodes.end() - 1);
    translate(init, bytes, t.body);
    size_t at = t.body.size();
    translate({nodes.back()}, bytes, t.body);
    t.tail_callout = t.body.find("(?C`", at);
  } else {
    translate(nodes, bytes, t.body);
  }
  t.negation = has_negation(nodes);
  return t;
}

// A pattern read once: its translation and, when it has that form, the
// direct matcher. Scripts use the same few patterns over and over.
struct Compiled {
  Translated translated;
  std::unique_ptr<const SimpleGlob> simple;
  // For a translation this long, or longer, with extended groups or
  // without regard to case: the machine over positions, as the expression
  // may be too large to compile.
  static constexpr size_t kLongTranslation = 8192;
  std::unique_ptr<const SimpleGlob> large;
};

std::shared_ptr<const Compiled> compile_pattern(const Pattern& p) {
  // Long patterns build machines many times their text's size, so only a
  // few of them are kept.
  constexpr size_t kLongText = 16384;
  thread_local vorn::base::LruCache<vorn::base::TextKey, std::shared_ptr<const Compiled>> short_cache{64};
  thread_local vorn::base::LruCache<vorn::base::TextKey, std::shared_ptr<const Compiled>> long_cache{4};
  const bool one_piece = p.pieces.size() == 1 && p.pieces[0].kind == PatternPiece::Kind::Pattern;
  std::string joined = one_piece ? std::string() : joined_glob_text(p.pieces);
  std::string_view text = one_piece ? std::string_view(p.pieces[0].text) : std::string_view(joined);
  const uint32_t bits = (p.enable_extended_globbing ? 1 : 0) | (p.bytes ? 2 : 0) | (p.case_insensitive ? 4 : 0);
  auto& cache = text.size() > kLongText ? long_cache : short_cache;
  if (auto* hit = cache.get(vorn::base::TextKeyRef{text, bits})) return *hit;
  auto c = std::make_shared<Compiled>();
  PatternNodes nodes = parser::parse_pattern(text, p.enable_extended_globbing, p.bytes);
  c->translated = translate_nodes(nodes, p.bytes);
  c->simple = SimpleGlob::from_nodes(nodes, p.bytes);
  if ((!c->simple || p.case_insensitive) && !c->translated.negation &&
      c->translated.body.size() >= Compiled::kLongTranslation)
    c->large = SimpleGlob::from_nodes_large(nodes, p.bytes, p.case_insensitive);
  cache.put(vorn::base::TextKey{std::string(text), bits}, c);
  return c;
}

// The direct matcher when it can answer for this text: matching of valid
// UTF-8 (other texts are matched byte by byte), or of any text when bytes
// are characters; case-sensitive, unless the pattern is long enough to
// have the machine over positions.
const SimpleGlob* simple_for(const Compiled& c, const Pattern& p, bool utf8) {
  if (!p.bytes && !utf8) return nullptr;
  if (c.simple && !p.case_insensitive) return c.simple.get();
  return c.large.get();
}
const SimpleGlob* simple_for(const Compiled& c, const Pattern& p, std::string_view text) {
  return simple_for(c, p, p.bytes || vorn::base::utf8::is_valid(text));
}

std::string anchored(const Translated& t, bool start, bool end) {
  std::string s = "(?s)";
  if (start) s += "\\A";
  if (end && t.tail_callout != std::string::npos) {
    s.append(t.body, 0, t.tail_callout);
    s += "\\z";
    s.append(t.body, t.tail_callout);
    return s;
  }
  s += t.body;
  if (end) s += "\\z";
  return s;
}

}  // namespace

bool reads_bytes(const Interpreter& shell, const Pattern& pattern, std::string_view text) {
  bool ascii = vorn::base::utf8::is_ascii(text);
  for (const auto& p : pattern.pieces) ascii = ascii && vorn::base::utf8::is_ascii(p.text);
  // A text that is not UTF-8 is matched byte by byte in a UTF-8 locale too.
  return !ascii && (!valid_utf8(text) || !text_is_multibyte(shell));
}

Pattern Pattern::from_text(std::string text) {
  Pattern p;
  p.pieces.push_back({PatternPiece::Kind::Pattern, std::move(text)});
  return p;
}

bool Pattern::is_empty() const {
  for (const auto& p : pieces)
    if (!p.text.empty()) return false;
  return true;
}

bool Pattern::has_glob_syntax() const {
  bool any_pattern = false;
  for (const auto& p : pieces)
    if (p.kind == PatternPiece::Kind::Pattern && !p.text.empty()) any_pattern = true;
  if (!any_pattern) return false;
  return parser::has_pattern_chars(joined_glob_text(pieces), enable_extended_globbing);
}

Result<std::string> Pattern::to_regex_str(bool anchor_start, bool anchor_end) const {
  return anchored(compile_pattern(*this)->translated, anchor_start, anchor_end);
}

std::string Pattern::literal_text() const {
  std::string out;
  for (const auto& p : pieces) {
    if (p.kind == PatternPiece::Kind::Literal) {
      out += p.text;
      continue;
    }
    for (size_t i = 0; i < p.text.size(); ++i) {
      if (p.text[i] == '\\' && i + 1 < p.text.size()) ++i;
      out += p.text[i];
    }
  }
  return out;
}

namespace {

// Backtracking runs out of steps on long texts even for plain patterns
// (`*o` against a megabyte); a pattern without negated groups is then
// answered by the matcher that does not backtrack, whose cost stays
// proportional to the text. Negated groups need the backtracking matcher,
// so for them the step limit stands.

// Whether the anchored expression matches the whole text.
Result<bool> whole_match(const Regex& re, std::string_view text, bool negation, TextUtf8 utf8 = TextUtf8::Unknown) {
  auto m = re.is_match(text, utf8);
  if (m || negation || m.error().kind() != ErrorKind::RegexError) return m;
  auto d = re.dfa_find(text, 0, true, false, utf8);
  if (!d) return fail(d.error());
  return d->has_value();
}

// The start and some end of the leftmost match at or after `from`.
Result<std::optional<std::pair<size_t, size_t>>> leftmost(const Regex& re, std::string_view text, size_t from,
                                                          bool negation, TextUtf8 utf8 = TextUtf8::Unknown) {
  using Span = std::optional<std::pair<size_t, size_t>>;
  auto m = re.find(text, from, utf8);
  if (m) {
    if (!*m) return Span{};
    return Span{*(*m)->groups[0]};
  }
  if (negation || m.error().kind() != ErrorKind::RegexError) return fail(m.error());
  return re.dfa_find(text, from, false, false, utf8);
}

TextUtf8 utf8_of(bool known) { return known ? TextUtf8::Valid : TextUtf8::Unknown; }

}  // namespace

Result<bool> Pattern::exactly_matches(std::string_view text) const {
  auto c = compile_pattern(*this);
  if (const SimpleGlob* g = simple_for(*c, *this, text)) return g->whole(text);
  const Translated& t = c->translated;
  auto re = compile_regex_cached(anchored(t, true, true), case_insensitive, multiline, bytes);
  if (!re) return fail(re.error());
  return whole_match(**re, text, t.negation);
}

Result<std::optional<size_t>> Pattern::match_prefix(std::string_view text, bool longest) const {
  auto c = compile_pattern(*this);
  if (const SimpleGlob* g = simple_for(*c, *this, text)) return g->prefix(text, longest);
  const Translated& t = c->translated;
  if (!t.negation) {
    auto re = compile_regex_cached(anchored(t, false, false), case_insensitive, multiline, bytes);
    if (!re) return fail(re.error());
    return (*re)->match_end_at(text, 0, longest);
  }
  // Negated groups need the backtracking matcher: try each prefix whole.
  auto re = compile_regex_cached(anchored(t, true, true), case_insensitive, multiline, bytes);
  if (!re) return fail(re.error());
  Boundaries b(text, bytes);
  // Every prefix ends on a character bound, so a text found to be UTF-8
  // once is not checked again for each of them.
  const TextUtf8 utf8 = utf8_of(b.utf8());
  if (longest) {
    for (size_t len = text.size();; len = b.prev(len)) {
      auto m = (*re)->is_match(text.substr(0, len), utf8);
      if (!m) return fail(m.error());
      if (*m) return std::optional<size_t>{len};
      if (len == 0) break;
    }
  } else {
    for (size_t len = 0;; len = b.next(len)) {
      auto m = (*re)->is_match(text.substr(0, len), utf8);
      if (!m) return fail(m.error());
      if (*m) return std::optional<size_t>{len};
      if (len >= text.size()) break;
    }
  }
  return std::optional<size_t>{};
}

Result<std::optional<size_t>> Pattern::match_suffix(std::string_view text, bool longest) const {
  auto c = compile_pattern(*this);
  if (const SimpleGlob* g = simple_for(*c, *this, text)) return g->suffix(text, longest);
  const Translated& t = c->translated;
  // The leftmost start from which the pattern reaches the end: the longest
  // suffix, and a bound for the shortest.
  auto to_end = compile_regex_cached(anchored(t, false, true), case_insensitive, multiline, bytes);
  if (!to_end) return fail(to_end.error());
  auto first = leftmost(**to_end, text, 0, t.negation);
  if (!first) return fail(first.error());
  if (!*first) return std::optional<size_t>{};
  size_t earliest = (*first)->first;
  if (longest) return std::optional<size_t>{earliest};
  auto re = compile_regex_cached(anchored(t, true, true), case_insensitive, multiline, bytes);
  if (!re) return fail(re.error());
  Boundaries b(text, bytes);
  const TextUtf8 utf8 = utf8_of(b.utf8());
  for (size_t start = text.size(); start > earliest; start = b.prev(start)) {
    auto m = whole_match(**re, text.substr(start), t.negation, utf8);
    if (!m) return fail(m.error());
    if (*m) return std::optional<size_t>{start};
  }
  return std::optional<size_t>{earliest};
}

Result<std::optional<std::pair<size_t, size_t>>> Pattern::find_longest(std::string_view text, size_t from,
                                                                       std::optional<bool> utf8) const {
  using Span = std::optional<std::pair<size_t, size_t>>;
  if (from > text.size()) return Span{};
  if (!utf8) utf8 = bytes || valid_utf8(text);
  Boundaries b(text, bytes, *utf8);
  while (!b.at(from)) ++from;
  auto c = compile_pattern(*this);
  if (const SimpleGlob* g = simple_for(*c, *this, *utf8)) return g->find_longest(text, from);
  const Translated& t = c->translated;
  auto free = compile_regex_cached(anchored(t, false, false), case_insensitive, multiline, bytes);
  if (!free) return fail(free.error());
  // The leftmost start at which anything matches...
  const TextUtf8 known = utf8_of(!bytes && *utf8);
  auto m = leftmost(**free, text, from, t.negation, known);
  if (!m) return fail(m.error());
  if (!*m) return Span{};
  auto [start, found_end] = **m;
  // ...and the longest match there.
  if (!t.negation) {
    auto end = (*free)->match_end_at(text, start, true, known);
    if (!end) return fail(end.error());
    return Span{std::make_pair(start, end->value_or(found_end))};
  }
  auto whole = compile_regex_cached(anchored(t, true, true), case_insensitive, multiline, bytes);
  if (!whole) return fail(whole.error());
  for (size_t end = text.size(); end > found_end; end = b.prev(end)) {
    auto ok = (*whole)->is_match(text.substr(start, end - start), known);
    if (!ok) return fail(ok.error());
    if (*ok) return Span{std::make_pair(start, end)};
  }
  return Span{std::make_pair(start, found_end)};
}

// ---------------------------------------------------------------------------
// Pathname expansion

namespace {

struct Component {
  std::vector<PatternPiece> pieces;
  std::string glob;  // the joined glob text
  size_t slashes_after = 0;  // how many '/' follow it in the pattern
};

// Splits the pattern at its '/', in pattern and literal pieces alike; a run
// of slashes separates two components.
std::vector<Component> split_components(const Pattern& pattern, size_t& leading_slashes) {
  std::vector<Component> comps(1);
  leading_slashes = 0;
  for (const auto& p : pattern.pieces) {
    size_t from = 0;
    while (true) {
      size_t slash = p.text.find('/', from);
      std::string part = p.text.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      if (!part.empty()) {
        if (comps.back().slashes_after > 0) comps.emplace_back();
        comps.back().pieces.push_back({p.kind, std::move(part)});
      }
      if (slash == std::string::npos) break;
      if (comps.size() == 1 && comps.back().pieces.empty()) ++leading_slashes;
      else ++comps.back().slashes_after;
      from = slash + 1;
    }
  }
  for (auto& c : comps) c.glob = joined_glob_text(c.pieces);
  return comps;
}

struct Globber {
  const std::string& working_dir;
  bool extglob, case_insensitive, dotglob, globstar, skip_dots, bytes;
  // The run's parameters (for its cancellation) and the most that the paths
  // of one step may hold; once either ends the walk, `stopped` says why and
  // every listing returns at once.
  const ExecutionParameters* params = nullptr;
  size_t limit = SIZE_MAX;
  mutable size_t held = 0;
  mutable size_t steps = 0;
  mutable std::optional<ErrorKind> stopped;

  // Counts a path kept by the current step; false once the walk must stop.
  bool keep(const std::string& path) const {
    held += path.size() + sizeof(std::string);
    if (held > limit && !stopped) stopped = ErrorKind::TooMuchData;
    return !stopped;
  }
  bool stopping() const {
    if (!stopped && params && ++steps % 256 == 0 && params->cancelled()) stopped = ErrorKind::Interrupted;
    return stopped.has_value();
  }

  // The file-system path of an output path.
  std::string fs_path(const std::string& out) const {
    if (out.empty()) return working_dir.empty() ? std::string("/") : working_dir;
    return vorn::base::absolute_path(working_dir, out);
  }


  bool is_dir(const std::string& out) const {
    struct stat st;
    return ::stat(fs_path(out).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  bool exists(const std::string& out) const {
    struct stat st;
    return ::lstat(fs_path(out).c_str(), &st) == 0;
  }

  // Calls `fn(name, may_be_dir, is_real_dir)` for every entry but "." and
  // "..": `may_be_dir` is false only when the entry is surely not a
  // directory; `is_real_dir` tells a directory that is not a symbolic link.
  template <class Fn>
  void list(const std::string& out, Fn&& fn) const {
    if (stopping()) return;
    DIR* d = ::opendir(fs_path(out).c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      if (stopping()) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool may_be_dir = e->d_type == DT_DIR || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN;
      bool real_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        std::string full = fs_path(vorn::base::join_path(out, name));
        if (::lstat(full.c_str(), &st) == 0) {
          real_dir = S_ISDIR(st.st_mode);
          may_be_dir = real_dir || S_ISLNK(st.st_mode);
        }
      }
      fn(std::string(name), may_be_dir, real_dir);
    }
    ::closedir(d);
  }

  // The directories below `out`, depth first, without following symbolic
  // links and without hidden ones unless dotglob is on. With `all`, every
  // entry rather than only directories.
  void descend(const std::string& out, bool all, std::vector<std::string>& found) const {
    std::vector<std::pair<std::string, bool>> entries;
    list(out, [&](std::string name, bool, bool real_dir) {
      if (name[0] == '.' && !dotglob) return;
      if (all || real_dir) entries.emplace_back(std::move(name), real_dir);
    });
    for (auto& [name, real_dir] : entries) {
      std::string path = vorn::base::join_path(out, name);
      if (!keep(path)) return;
      found.push_back(path);
      if (real_dir) descend(path, all, found);
    }
  }

  Result<std::vector<std::string>> match_component(const Component& c, const std::vector<std::string>& current,
                                                   bool last) const {
    Pattern p;
    p.pieces = c.pieces;
    p.enable_extended_globbing = extglob;
    p.case_insensitive = case_insensitive;
    p.multiline = true;
    p.bytes = bytes;
    auto source = p.to_regex_str(true, true);
    if (!source) return fail(source.error());
    auto re = compile_regex_cached(*source, case_insensitive, true, bytes);
    if (!re) return fail(re.error());
    bool dot_first = c.glob.rfind(".", 0) == 0 || c.glob.rfind("\\.", 0) == 0;
    bool hidden_ok = dotglob || dot_first;
    bool dots_ok = dot_first && !skip_dots;
    std::vector<std::string> next;
    for (const auto& dir : current) {
      // Only directories lead further; a symbolic link is followed to see.
      auto consider = [&](const std::string& name, bool check_dir) {
        if (name[0] == '.' && !hidden_ok) return;
        auto m = (*re)->is_match(name);
        if (!m || !*m) return;
        std::string path = vorn::base::join_path(dir, name);
        if (check_dir && !is_dir(path)) return;
        if (keep(path)) next.push_back(std::move(path));
      };
      if (dots_ok) {
        consider(".", false);
        consider("..", false);
      }
      list(dir, [&](std::string name, bool may_be_dir, bool real_dir) {
        if (!last && !may_be_dir) return;
        consider(name, !last && !real_dir);
      });
      if (stopped) return fail(*stopped);
    }
    return next;
  }
};

}  // namespace

namespace {

// Whether a GLOBIGNORE pattern matches a whole path; '/' in the path is only
// matched by a '/' in the pattern.
bool ignored_by(std::string_view ignore, std::string_view path, bool extglob, bool bytes) {
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
      size_t slash = s.find('/');
      out.push_back(s.substr(0, slash));
      if (slash == std::string_view::npos) return out;
      s.remove_prefix(slash + 1);
    }
  };
  auto pats = split(ignore);
  auto parts = split(path);
  if (pats.size() != parts.size()) return false;
  for (size_t i = 0; i < pats.size(); ++i) {
    Pattern p = Pattern::from_text(std::string(pats[i]));
    p.enable_extended_globbing = extglob;
    p.bytes = bytes;
    auto m = p.exactly_matches(parts[i]);
    if (!m.ok() || !*m) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> expand_pathname_pattern(const Interpreter& shell, const Pattern& pattern,
                                                         const ExecutionParameters* params) {
  const ShellOptionFlags& o = shell.options;
  // A non-empty GLOBIGNORE never lets patterns match "." or ".." (setting
  // it turned dotglob on).
  std::string globignore;
  if (auto v = shell.env.get("GLOBIGNORE"); v && !v->second->value.is_unset()) {
    globignore = shell.env.get_str("GLOBIGNORE", nullptr).value_or("");
  }
  const bool ignoring = !globignore.empty();
  Globber g{shell.working_dir,
            pattern.enable_extended_globbing || o.extglob,
            pattern.case_insensitive || o.nocaseglob,
            o.dotglob,
            o.globstar,
            o.globskipdots || ignoring,
            !text_is_multibyte(shell),
            params,
            params ? shell.capture_limit : SIZE_MAX,
            0,
            0,
            std::nullopt};
  Pattern whole = pattern;
  whole.enable_extended_globbing = g.extglob;
  whole.bytes = g.bytes;
  if (!whole.has_glob_syntax()) return std::vector<std::string>{whole.literal_text()};

  size_t leading_slashes = 0;
  std::vector<Component> comps = split_components(whole, leading_slashes);
  // A pattern ending in '/' names directories only.
  const bool dirs_only = comps.back().slashes_after > 0;

  // The literal part in front of the first pattern component keeps its
  // slashes as written ("a//*" gives "a//b"); after it, one '/' separates
  // each name ("*//b" gives "a/b").
  std::vector<std::string> current{std::string(leading_slashes, '/')};
  // Whether the current paths were spelled out literally; a trailing "**"
  // lists such a directory itself as "dir/".
  bool literal_prefix = true;
  bool merged_star_star = false;
  for (size_t i = 0; i < comps.size(); ++i) {
    const Component& c = comps[i];
    bool last = i + 1 == comps.size();
    g.held = 0;
    // "**" counts however it was put together ("${v}*"), if nothing of it is quoted.
    auto is_star_star = [](const Component& k) {
      return k.glob == "**" && std::all_of(k.pieces.begin(), k.pieces.end(), [](const PatternPiece& p) {
               return p.kind == PatternPiece::Kind::Pattern;
             });
    };
    bool star_star = g.globstar && is_star_star(c);
    if (star_star) {
      // Consecutive "**" components mean one, though a trailing pair lists
      // the directory in front as written, without a slash ("a/**/**" gives "a").
      if (!last && is_star_star(comps[i + 1])) {
        merged_star_star = true;
        continue;
      }
      std::vector<std::string> next;
      for (const auto& dir : current) {
        // "**" also matches no directory at all: the current one itself.
        if (!last || dirs_only) {
          next.push_back(dir);
        } else if (merged_star_star && literal_prefix) {
          size_t keep = dir.find_last_not_of('/');
          if (keep != std::string::npos) next.push_back(dir.substr(0, keep + 1));
        } else if (!dir.empty()) {
          next.push_back(literal_prefix && dir.back() != '/' ? dir + "/" : dir);
        }
        g.descend(dir, last, next);
        if (g.stopped) return fail(*g.stopped);
      }
      current = std::move(next);
      literal_prefix = false;
      continue;
    }
    Pattern cp;
    cp.pieces = c.pieces;
    cp.enable_extended_globbing = g.extglob;
    cp.bytes = g.bytes;
    if (!cp.has_glob_syntax()) {
      std::string name = cp.literal_text();
      std::vector<std::string> next;
      for (const auto& dir : current) {
        std::string path = vorn::base::join_path(dir, name);
        // Only what exists: the final path must be there, and a directory
        // on the way must be one.
        if (last ? g.exists(path) : g.is_dir(path)) next.push_back(std::move(path));
      }
      if (!last && literal_prefix)
        for (auto& path : next) path.append(c.slashes_after, '/');
      current = std::move(next);
      continue;
    }
    auto next = g.match_component(c, current, last);
    if (!next) return fail(next.error());
    current = std::move(*next);
    literal_prefix = false;
  }
  std::vector<std::string> result;
  result.reserve(current.size());
  for (auto& path : current) {
    if (path.empty()) continue;
    if (dirs_only) {
      if (!g.is_dir(path)) continue;
      if (path.back() != '/') path += '/';
    }
    result.push_back(std::move(path));
  }
  if (ignoring) {
    std::vector<std::string_view> ignores;
    for (std::string_view rest = globignore;;) {
      size_t colon = rest.find(':');
      if (!rest.substr(0, colon).empty()) ignores.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    std::erase_if(result, [&](const std::string& path) {
      return std::any_of(ignores.begin(), ignores.end(),
                         [&](std::string_view ig) { return ignored_by(ig, path, g.extglob, g.bytes); });
    });
  }
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace tolv

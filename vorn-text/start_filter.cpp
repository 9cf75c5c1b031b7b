#include "vorn-text/start_filter.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/ascii.hpp"

namespace vorn::text::textmate {

namespace {

ByteSet operator|(ByteSet a, const ByteSet& b) {
  for (int k = 0; k < 4; ++k) a.w[k] |= b.w[k];
  return a;
}
ByteSet operator&(ByteSet a, const ByteSet& b) {
  for (int k = 0; k < 4; ++k) a.w[k] &= b.w[k];
  return a;
}
// The ASCII half complemented; bytes from 0x80 on are always kept.
ByteSet ascii_complement(ByteSet a) {
  a.w[0] = ~a.w[0];
  a.w[1] = ~a.w[1];
  a.w[2] = a.w[3] = ~uint64_t(0);
  return a;
}
ByteSet with_high(ByteSet a) {
  a.w[2] = a.w[3] = ~uint64_t(0);
  return a;
}
ByteSet range(int lo, int hi) {
  ByteSet s;
  for (int c = lo; c <= hi; ++c) s.add(static_cast<unsigned char>(c));
  return s;
}
ByteSet of(std::string_view chars) {
  ByteSet s;
  for (char c : chars) s.add(static_cast<unsigned char>(c));
  return s;
}
ByteSet space_set() { return of(" \t\n\v\f\r"); }
ByteSet digit_set() { return range('0', '9'); }
ByteSet word_set() { return range('a', 'z') | range('A', 'Z') | digit_set() | of("_"); }
ByteSet hex_set() { return digit_set() | range('a', 'f') | range('A', 'F'); }
// Both cases of every ASCII letter in the set.
ByteSet fold_case(ByteSet s) {
  for (int c = 'a'; c <= 'z'; ++c) {
    if (s.has(static_cast<unsigned char>(c)) || s.has(static_cast<unsigned char>(c - 32))) {
      s.add(static_cast<unsigned char>(c));
      s.add(static_cast<unsigned char>(c - 32));
    }
  }
  return s;
}

using vorn::base::hex_digit_value;
using vorn::base::is_ascii_digit;
using vorn::base::is_ascii_hex_digit;
using vorn::base::is_c_space;

// The pattern as a tree of what each part may consume: a byte set for one character (the first
// byte of a multi-byte one), zero-width parts (`$`, the end of a line, apart), look-arounds, and
// parts left to the matcher.
struct Node {
  enum class Kind { Bytes, Zero, LineEnd, Unknown, Concat, Alt, Repeat, Ahead, Behind } kind = Kind::Zero;
  ByteSet bytes;
  int min = 0;
  int max = -1;  // of a repeat: -1 when unbounded
  // Of a greedy `*` or `+` repeat written as such, with no quantifier after it: the offset of its
  // quantifier in the pattern (-1 otherwise).
  int quant = -1;
  // Of an alternation (of at least two alternatives) whose every alternative is read as a word of
  // plain letters, digits and `_`, then the rest as written (which opens no group): those, and
  // where the alternatives stand in the pattern (empty when it is not such an alternation).
  struct Branch {
    std::string word;
    size_t rest_begin = 0, rest_end = 0;
    bool one_other = false;  // the rest is one character that is not a letter, digit or `_`
  };
  std::vector<Branch> branches;
  size_t branches_begin = 0, branches_end = 0;
  // Of a zero-width part: whether it is `\b`, whether it is `(?!\w)`, and the body of a negative
  // look-ahead (which conditions nothing here, but may be rewritten).
  bool boundary = false;
  bool not_word_ahead = false;
  // Whether the matcher keeps the first way it finds to match this (an atomic group, a possessive
  // repeat), whatever follows.
  bool commits = false;
  std::vector<Node> hidden;
  std::vector<Node> kids;
};

struct Flags {
  bool icase = false;
  bool extended = false;
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool read(Node& root) {
    Flags f;
    root = alternation(f);
    return !failed_ && i_ == s_.size();
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void fail() {
    failed_ = true;
    i_ = s_.size();
  }

  static Node bytes(ByteSet b) {
    Node n;
    n.kind = Node::Kind::Bytes;
    n.bytes = b;
    return n;
  }
  static Node unknown() {
    Node n;
    n.kind = Node::Kind::Unknown;
    return n;
  }

  void skip_extended_space(const Flags& f) {
    while (f.extended && !at_end()) {
      if (is_c_space(peek())) {
        ++i_;
      } else if (peek() == '#') {
        while (!at_end() && peek() != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  // Alternatives up to the closing parenthesis of the group (not consumed) or the end.
  // An option switch without a colon applies to the rest of the group, later alternatives too.
  Node alternation(Flags f) {
    Node alt;
    alt.kind = Node::Kind::Alt;
    Node seq;
    seq.kind = Node::Kind::Concat;
    size_t begin = i_;
    bool plain = !f.extended && !f.icase;
    std::vector<Node::Branch> branches(1);
    size_t atoms = 0;  // of the current alternative's rest
    auto end_branch = [&] {
      Node::Branch& b = branches.back();
      if (b.word.empty() && atoms == 0) plain = false;
      if (atoms == 0) b.rest_begin = i_;
      b.rest_end = i_;
      b.one_other = b.one_other && atoms == 1;
      for (size_t k = b.rest_begin; k < b.rest_end; ++k) {
        if (s_[k] == '\\') {
          ++k;
        } else if (s_[k] == '(') {
          plain = false;
        }
      }
    };
    while (!failed_) {
      skip_extended_space(f);
      if (at_end() || peek() == ')') break;
      if (peek() == '|') {
        end_branch();
        ++i_;
        alt.kids.push_back(std::move(seq));
        seq = Node();
        seq.kind = Node::Kind::Concat;
        branches.emplace_back();
        atoms = 0;
        continue;
      }
      Node atom;
      size_t at = i_;
      if (!read_atom(f, atom)) {
        plain = false;
        continue;  // a comment or an option switch
      }
      char w = s_[at];
      bool word_char = (w >= 'a' && w <= 'z') || (w >= 'A' && w <= 'Z') || is_ascii_digit(w) || w == '_';
      bool quantified = peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{';
      if (atoms == 0 && i_ == at + 1 && word_char && !quantified) {
        branches.back().word += w;
      } else {
        if (atoms++ == 0) {
          branches.back().rest_begin = at;
          ByteSet word = word_set();
          branches.back().one_other = atom.kind == Node::Kind::Bytes && !quantified &&
                                      (atom.bytes.w[0] & word.w[0]) == 0 && (atom.bytes.w[1] & word.w[1]) == 0;
        }
      }
      for (;;) {
        skip_extended_space(f);
        char c = peek();
        if (c == '*' || c == '?') {
          size_t at = i_++;
          atom = repeat(std::move(atom), 0, c == '?' ? 1 : -1);
          atom.commits = peek() == '+';
          if (c == '*') mark_greedy(atom, at, f);
        } else if (c == '+') {
          size_t at = i_++;
          atom = repeat(std::move(atom), 1, -1);
          atom.commits = peek() == '+';
          mark_greedy(atom, at, f);
        } else if (c == '{' && interval(atom)) {
        } else {
          break;
        }
      }
      seq.kids.push_back(std::move(atom));
    }
    alt.kids.push_back(std::move(seq));
    end_branch();
    if (plain && !failed_ && branches.size() >= 2) {
      alt.branches = std::move(branches);
      alt.branches_begin = begin;
      alt.branches_end = i_;
    }
    return alt;
  }

  void mark_greedy(Node& n, size_t at, const Flags& f) const {
    char next = peek();
    if (!f.extended && next != '+' && next != '?' && next != '*' && next != '{') n.quant = static_cast<int>(at);
  }

  static Node repeat(Node atom, int min, int max) {
    Node n;
    n.kind = Node::Kind::Repeat;
    n.min = min;
    n.max = max;
    n.kids.push_back(std::move(atom));
    return n;
  }

  // `{n,m}` and its shortenings; an interval the matcher reads as literal text instead is
  // covered too (the atom, then a literal brace).
  bool interval(Node& atom) {
    size_t j = i_ + 1;
    int lower = 0;
    int upper = 0;
    bool any = false;
    while (j < s_.size() && is_ascii_digit(s_[j])) {
      lower = std::min(lower * 10 + (s_[j] - '0'), 100000);
      ++j;
      any = true;
    }
    bool comma = j < s_.size() && s_[j] == ',';
    if (comma) {
      ++j;
      any = true;
    }
    bool upper_digits = false;
    while (j < s_.size() && is_ascii_digit(s_[j])) {
      upper = std::min(upper * 10 + (s_[j] - '0'), 100000);
      ++j;
      any = true;
      upper_digits = true;
    }
    if (!any || j >= s_.size() || s_[j] != '}') return false;
    i_ = j + 1;
    Node literal;
    literal.kind = Node::Kind::Concat;
    literal.kids.push_back(atom);
    literal.kids.push_back(bytes(of("{")));
    Node either;
    either.kind = Node::Kind::Alt;
    either.kids.push_back(repeat(std::move(atom), lower, !comma ? lower : upper_digits ? upper : -1));
    either.kids.push_back(std::move(literal));
    atom = std::move(either);
    return true;
  }

  // One atom into `out`; false when the text read makes no atom.
  bool read_atom(Flags& f, Node& out) {
    char c = peek();
    auto uc = static_cast<unsigned char>(c);
    if (c == '(') return group(f, out);
    if (c == '[') {
      ++i_;
      out = bytes(char_class(f));
      return true;
    }
    if (c == '\\') {
      ++i_;
      out = escape(f);
      return true;
    }
    if (c == '*' || c == '+' || c == '?') {
      fail();
      return false;
    }
    ++i_;
    if (c == '.') {
      out = bytes(ByteSet::all());
    } else if (c == '^') {
      // The start of a line: the start of the subject or just after a newline.
      out.kind = Node::Kind::Behind;
      out.kids.push_back(bytes(of("\n")));
    } else if (c == '$') {
      out.kind = Node::Kind::LineEnd;
    } else if (uc >= 0x80) {
      while (!at_end() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) ++i_;
      out = bytes(f.icase ? ByteSet::all() : with_high({}));
    } else {
      out = bytes(literal(f, uc));
    }
    return true;
  }

  static ByteSet literal(const Flags& f, unsigned char c) {
    ByteSet s;
    s.add(c);
    // Folding may match characters beyond ASCII too (the Kelvin sign for `k`).
    return f.icase ? with_high(fold_case(s)) : s;
  }

  bool group(Flags& f, Node& out) {
    ++i_;  // (
    Node::Kind kind = Node::Kind::Concat;
    bool keep = true;
    bool atomic = false;
    Flags inner = f;
    if (peek() == '?') {
      ++i_;
      char c = peek();
      if (c == '#') {
        while (!at_end() && peek() != ')') ++i_;
        if (at_end()) fail();
        ++i_;
        return false;
      }
      if (c == ':' || c == '>') {
        atomic = c == '>';
        ++i_;
      } else if (c == '=' || c == '!') {
        ++i_;
        kind = Node::Kind::Ahead;
        keep = c == '=';
      } else if (c == '<' && (peek(1) == '=' || peek(1) == '!')) {
        kind = Node::Kind::Behind;
        keep = peek(1) == '=';
        i_ += 2;
      } else if (c == '<' || c == '\'' || (c == 'P' && peek(1) == '<')) {
        char close = c == '\'' ? '\'' : '>';
        while (!at_end() && peek() != close) ++i_;
        if (at_end()) fail();
        ++i_;
      } else if (c == '~') {
        ++i_;
        keep = false;
        kind = Node::Kind::Unknown;
      } else {
        // Options: (?imx-imx) for the rest of the group, (?imx-imx:...) for its own.
        bool on = true;
        Flags changed = f;
        for (;;) {
          char o = peek();
          if (o == '-') {
            on = false;
          } else if (o == 'i') {
            changed.icase = on;
          } else if (o == 'x') {
            changed.extended = on;
          } else if (o == 'm') {
          } else if (o == ')') {
            ++i_;
            f = changed;
            return false;
          } else if (o == ':') {
            break;
          } else {
            fail();
            return false;
          }
          ++i_;
        }
        ++i_;  // :
        inner = changed;
      }
    }
    Node body = alternation(inner);
    // An atomic group keeps the first of its words that matches, whatever follows.
    if (atomic) {
      body.branches.clear();
      body.commits = true;
    }
    if (peek() != ')') {
      fail();
      return false;
    }
    ++i_;
    if (kind == Node::Kind::Unknown) {
      out = unknown();
    } else if (!keep) {
      out = Node();  // a negative look-around: zero width, no condition kept
      if (kind == Node::Kind::Ahead) {
        out.not_word_ahead = body.kids.size() == 1 && body.kids[0].kids.size() == 1 &&
                             body.kids[0].kids[0].kind == Node::Kind::Bytes &&
                             body.kids[0].kids[0].bytes.w[0] == word_set().w[0] &&
                             body.kids[0].kids[0].bytes.w[1] == word_set().w[1];
        out.hidden.push_back(std::move(body));
      }
    } else if (kind == Node::Kind::Concat) {
      out = std::move(body);
    } else {
      out.kind = kind;
      out.kids.push_back(std::move(body));
    }
    return true;
  }

  // A code point written as hex digits (\xHH, \x{...}, \uHHHH): its byte if ASCII.
  ByteSet code_point(const Flags& f, size_t max_digits, bool braces) {
    unsigned long v = 0;
    size_t n = 0;
    if (braces) {
      ++i_;
      while (!at_end() && peek() != '}') {
        if (!is_ascii_hex_digit(peek())) {
          fail();
          return {};
        }
        v = std::min<unsigned long>(v * 16 + static_cast<unsigned long>(hex_digit_value(peek())), 0x110000);
        ++i_;
      }
      if (at_end()) fail();
      ++i_;
    } else {
      while (n < max_digits && is_ascii_hex_digit(peek())) {
        v = v * 16 + static_cast<unsigned long>(hex_digit_value(peek()));
        ++i_;
        ++n;
      }
      if (n == 0) {
        fail();
        return {};
      }
    }
    if (v >= 0x80) return f.icase ? ByteSet::all() : with_high({});
    return literal(f, static_cast<unsigned char>(v));
  }

  // A class escape (\s \d \w \h and their complements) as a set; false for other letters.
  static bool class_escape(char c, ByteSet& out) {
    switch (c) {
      case 's': out = with_high(space_set()); return true;
      case 'S': out = ascii_complement(space_set()); return true;
      case 'd': out = with_high(digit_set()); return true;
      case 'D': out = ascii_complement(digit_set()); return true;
      case 'w': out = with_high(word_set()); return true;
      case 'W': out = ascii_complement(word_set()); return true;
      case 'h': out = with_high(hex_set()); return true;
      case 'H': out = ascii_complement(hex_set()); return true;
      default: return false;
    }
  }

  static int control(char c) {
    switch (c) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case 'f': return '\f';
      case 'v': return '\v';
      case 'a': return '\a';
      case 'e': return 0x1B;
      default: return -1;
    }
  }

  // After a backslash, outside classes.
  Node escape(const Flags& f) {
    if (at_end()) {
      fail();
      return {};
    }
    char c = peek();
    ++i_;
    ByteSet set;
    if (class_escape(c, set)) return bytes(set);
    if (int ctl = control(c); ctl >= 0) return bytes(literal(f, static_cast<unsigned char>(ctl)));
    switch (c) {
      case 'b': {
        Node n;
        n.boundary = true;
        return n;
      }
      case 'A': case 'z': case 'Z': case 'G': case 'B': case 'K':
        return Node();
      case 'x':
        return bytes(code_point(f, 2, peek() == '{'));
      case 'u':
        return bytes(code_point(f, 4, false));
      case 'k': case 'g': {
        char open = peek();
        char close = open == '<' ? '>' : open == '\'' ? '\'' : '\0';
        if (!close) {
          fail();
          return {};
        }
        ++i_;
        while (!at_end() && peek() != close) ++i_;
        if (at_end()) fail();
        ++i_;
        return unknown();
      }
      case 'p': case 'P':
        if (peek() != '{') {
          fail();
          return {};
        }
        while (!at_end() && peek() != '}') ++i_;
        if (at_end()) fail();
        ++i_;
        return unknown();
      case 'R': case 'X': case 'N': case 'O':
        return unknown();
      default:
        break;
    }
    if (is_ascii_digit(c)) {
      while (is_ascii_digit(peek())) ++i_;
      return unknown();  // a back-reference or an octal code
    }
    auto uc = static_cast<unsigned char>(c);
    if (uc >= 0x80) {
      while (!at_end() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) ++i_;
      return bytes(f.icase ? ByteSet::all() : with_high({}));
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      fail();  // an escape this reader does not know
      return {};
    }
    return bytes(literal(f, uc));
  }

  // A bracketed class after its `[`, through its `]`.
  ByteSet char_class(const Flags& f) {
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      ++i_;
    }
    ByteSet set;
    bool wide = false;  // something this reader does not follow: the class may be anything
    bool first = true;
    while (!failed_) {
      if (at_end()) {
        fail();
        break;
      }
      char c = peek();
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (c == '[') {
        if (peek(1) == ':') {
          size_t close = s_.find(":]", i_ + 2);
          if (close == std::string_view::npos) {
            fail();
            break;
          }
          std::string_view name = s_.substr(i_ + 2, close - i_ - 2);
          bool neg = !name.empty() && name[0] == '^';
          if (neg) name.remove_prefix(1);
          ByteSet p;
          if (!posix(name, p)) {
            fail();  // not a bracket name: the matcher may read it as a nested class
            break;
          }
          i_ = close + 2;
          set = set | (neg ? ascii_complement(p) : with_high(p));
          continue;
        }
        ++i_;
        char_class(f);  // nested: read through it, then give up on the class
        wide = true;
        continue;
      }
      if (c == '&' && peek(1) == '&') {
        i_ += 2;
        wide = true;
        continue;
      }
      int lo = single(f, set, wide);
      if (lo < 0) continue;
      if (peek() == '-' && peek(1) != ']' && peek(1) != '\0') {
        ++i_;
        ByteSet dummy;
        bool dummy_wide = false;
        int hi = single(f, dummy, dummy_wide);
        if (hi < 0 || dummy_wide) {
          wide = true;
          continue;
        }
        if (hi < lo) {
          fail();
          break;
        }
        if (lo >= 0x80) {
          set = with_high(set);
        } else if (hi >= 0x80) {
          set = with_high(set | range(lo, 0x7F));
        } else {
          set = set | range(lo, hi);
        }
        continue;
      }
      if (lo >= 0x80) {
        set = with_high(set);
      } else {
        set.add(static_cast<unsigned char>(lo));
      }
    }
    if (wide) return ByteSet::all();
    if (negated) return ascii_complement(set);
    if (f.icase) set = with_high(fold_case(set));
    return set;
  }

  // One class member: a character's code (0x80 for any beyond ASCII), or -1 when it was a set
  // (added to `set`) or something wider (`wide` set).
  int single(const Flags& f, ByteSet& set, bool& wide) {
    char c = peek();
    auto uc = static_cast<unsigned char>(c);
    ++i_;
    if (uc >= 0x80) {
      while (!at_end() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) ++i_;
      return 0x80;
    }
    if (c != '\\') return uc;
    if (at_end()) {
      fail();
      return -1;
    }
    char e = peek();
    ++i_;
    ByteSet cls;
    if (class_escape(e, cls)) {
      set = set | cls;
      return -1;
    }
    if (int ctl = control(e); ctl >= 0) return ctl;
    if (e == 'b') return 0x08;
    if (e == 'x' || e == 'u') {
      Flags plain = f;
      plain.icase = false;
      ByteSet b = e == 'x' ? code_point(plain, 2, peek() == '{') : code_point(plain, 4, false);
      for (int k = 0; k < 0x80; ++k) {
        if (b.has(static_cast<unsigned char>(k))) return k;
      }
      return 0x80;
    }
    if (e == 'p' || e == 'P') {
      while (!at_end() && peek() != '}') ++i_;
      if (!at_end()) ++i_;
      wide = true;
      return -1;
    }
    auto ue = static_cast<unsigned char>(e);
    if (ue >= 0x80) {
      while (!at_end() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) ++i_;
      return 0x80;
    }
    if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || is_ascii_digit(e)) {
      wide = true;  // octal codes and escapes this reader does not know
      while (is_ascii_digit(peek())) ++i_;
      return -1;
    }
    return ue;
  }

  static bool posix(std::string_view name, ByteSet& out) {
    if (name == "alpha") out = range('a', 'z') | range('A', 'Z');
    else if (name == "alnum") out = range('a', 'z') | range('A', 'Z') | digit_set();
    else if (name == "digit") out = digit_set();
    else if (name == "upper") out = range('A', 'Z');
    else if (name == "lower") out = range('a', 'z');
    else if (name == "space") out = space_set();
    else if (name == "blank") out = of(" \t");
    else if (name == "xdigit") out = hex_set();
    else if (name == "word") out = word_set();
    else if (name == "punct") out = range('!', '/') | range(':', '@') | range('[', '`') | range('{', '~');
    else if (name == "cntrl") out = range(0, 0x1F) | of("\x7F");
    else if (name == "print") out = range(0x20, 0x7E);
    else if (name == "graph") out = range(0x21, 0x7E);
    else if (name == "ascii") out = range(0, 0x7F);
    else return false;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool failed_ = false;
};

// The conditions at a match's start: the byte there and the byte before it.
struct Cond {
  ByteSet first = ByteSet::all();
  ByteSet before = ByteSet::all();
  bool at_end = true;  // whether the match may start at the end of the subject
};

Cond join(const Cond& a, const Cond& b) { return {a.first | b.first, a.before | b.before, a.at_end || b.at_end}; }

// The last byte of what `n` matches, `precede` standing for what lies before it.
ByteSet last(const Node& n, const ByteSet& precede) {
  switch (n.kind) {
    case Node::Kind::Bytes:
      // Of a character beyond ASCII, the last byte is a continuation byte: the set holds them all.
      return n.bytes;
    case Node::Kind::Zero:
    case Node::Kind::LineEnd:
    case Node::Kind::Ahead:
    case Node::Kind::Behind:
      return precede;
    case Node::Kind::Unknown:
      return ByteSet::all();
    case Node::Kind::Concat: {
      ByteSet s = precede;
      for (const auto& k : n.kids) s = last(k, s);
      return s;
    }
    case Node::Kind::Alt: {
      ByteSet s;
      for (const auto& k : n.kids) s = s | last(k, precede);
      return s;
    }
    case Node::Kind::Repeat: {
      const Node& x = n.kids[0];
      ByteSet s = last(x, precede | last(x, ByteSet::all()));
      return n.min == 0 ? s | precede : s;
    }
  }
  return ByteSet::all();
}

// The conditions for `n` to match at a position with `follow` the conditions of what comes after.
Cond start(const Node& n, const Cond& follow) {
  switch (n.kind) {
    case Node::Kind::Bytes:
      return {n.bytes, ByteSet::all(), false};
    case Node::Kind::Zero:
      // `(?!\w)`: no letter, digit or `_` here.
      if (n.not_word_ahead) return {follow.first & ascii_complement(word_set()), follow.before, follow.at_end};
      return follow;
    case Node::Kind::LineEnd:
      // Before a newline or at the end of the subject.
      return {follow.first & of("\n"), follow.before, follow.at_end};
    case Node::Kind::Unknown:
      return {};
    case Node::Kind::Behind:
      return {follow.first, follow.before & last(n.kids[0], ByteSet::all()), follow.at_end};
    case Node::Kind::Ahead: {
      Cond y = start(n.kids[0], Cond{});
      return {y.first & follow.first, y.before & follow.before, y.at_end && follow.at_end};
    }
    case Node::Kind::Concat: {
      Cond c = follow;
      for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) c = start(*it, c);
      return c;
    }
    case Node::Kind::Alt: {
      Cond c{ByteSet(), ByteSet(), false};
      for (const auto& k : n.kids) c = join(c, start(k, follow));
      return c;
    }
    case Node::Kind::Repeat: {
      const Node& x = n.kids[0];
      Cond c = start(x, join(follow, start(x, Cond{})));
      return n.min == 0 ? join(c, follow) : c;
    }
  }
  return {};
}

// Whether `n` can match the empty text, and whether what it matches is of bounded length.
bool nullable(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Bytes:
    case Node::Kind::Unknown:
      return false;
    case Node::Kind::Zero:
    case Node::Kind::LineEnd:
    case Node::Kind::Ahead:
    case Node::Kind::Behind:
      return true;
    case Node::Kind::Concat:
      return std::all_of(n.kids.begin(), n.kids.end(), nullable);
    case Node::Kind::Alt:
      return std::any_of(n.kids.begin(), n.kids.end(), nullable);
    case Node::Kind::Repeat:
      return n.min == 0 || nullable(n.kids[0]);
  }
  return false;
}
bool bounded(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Bytes:
    case Node::Kind::Zero:
    case Node::Kind::LineEnd:
    case Node::Kind::Ahead:
    case Node::Kind::Behind:
      return true;
    case Node::Kind::Unknown:
      return false;
    case Node::Kind::Concat:
    case Node::Kind::Alt:
      return std::all_of(n.kids.begin(), n.kids.end(), bounded);
    case Node::Kind::Repeat:
      return n.max >= 0 && bounded(n.kids[0]);
  }
  return false;
}

// Whether a match of `n` may open with an optional part of unbounded length (`\s*`, say), or
// be empty: then no character at a fixed distance from its start is known to be there.
bool loose_head(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Bytes:
    case Node::Kind::Unknown:
      return false;
    case Node::Kind::Zero:
    case Node::Kind::LineEnd:
    case Node::Kind::Ahead:
    case Node::Kind::Behind:
      return true;
    case Node::Kind::Concat:
      for (const auto& k : n.kids) {
        if (!nullable(k)) return loose_head(k);
        if (!bounded(k)) return true;
      }
      return true;
    case Node::Kind::Alt:
      return std::any_of(n.kids.begin(), n.kids.end(), loose_head);
    case Node::Kind::Repeat:
      return n.min == 0 || loose_head(n.kids[0]);
  }
  return true;
}

// Literal text a match needs. `exact`: every string the part can match, when there are few;
// `required`: strings one of which every match holds (in the text it consumes or, for a
// look-ahead, the text after it); none known when `required` is empty.
struct Literals {
  bool exact_known = false;
  std::vector<std::string> exact;
  std::vector<std::string> required;
};

constexpr size_t kMaxStrings = 8;
constexpr size_t kMaxLength = 32;

// How much a required set rules out: longer strings first, then fewer of them.
long score(const std::vector<std::string>& set) {
  if (set.empty()) return 0;
  size_t shortest = SIZE_MAX;
  for (const auto& x : set) shortest = std::min(shortest, x.size());
  if (shortest == 0) return 0;
  return static_cast<long>(std::min<size_t>(shortest, 8) * 16 - set.size());
}

void consider(std::vector<std::string>& best, const std::vector<std::string>& candidate) {
  if (score(candidate) > score(best)) best = candidate;
}

Literals zero_width() {
  Literals l;
  l.exact_known = true;
  l.exact = {""};
  return l;
}

Literals literals(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Bytes: {
      Literals l;
      std::vector<std::string> chars;
      for (int c = 0; c < 256 && chars.size() <= 4; ++c) {
        if (n.bytes.has(static_cast<unsigned char>(c))) chars.emplace_back(1, static_cast<char>(c));
      }
      if (chars.size() <= 4 && !n.bytes.has(0x80)) {
        l.exact_known = true;
        l.exact = chars;
        l.required = chars;
      }
      return l;
    }
    case Node::Kind::Zero:
    case Node::Kind::LineEnd:
    case Node::Kind::Behind:
      return zero_width();
    case Node::Kind::Ahead: {
      // Zero width where it stands, but what it looks at lies in the text after the start.
      Literals l = zero_width();
      l.required = literals(n.kids[0]).required;
      return l;
    }
    case Node::Kind::Unknown:
      return {};
    case Node::Kind::Concat: {
      Literals out;
      std::vector<std::string> run = {""};  // the product of the exact parts since the last other one
      bool all_exact = true;
      auto close_run = [&] { consider(out.required, run); };
      for (const auto& k : n.kids) {
        Literals l = literals(k);
        consider(out.required, l.required);
        if (!l.exact_known) {
          all_exact = false;
          close_run();
          run = {""};
          continue;
        }
        std::vector<std::string> product;
        bool fits = run.size() * l.exact.size() <= kMaxStrings;
        for (const auto& a : run) {
          for (const auto& b : l.exact) {
            if (!fits || a.size() + b.size() > kMaxLength) {
              fits = false;
              break;
            }
            product.push_back(a + b);
          }
        }
        if (!fits) {
          all_exact = false;
          close_run();
          run = l.exact.size() <= kMaxStrings ? l.exact : std::vector<std::string>{""};
          continue;
        }
        run = std::move(product);
      }
      close_run();
      if (all_exact) {
        out.exact_known = true;
        out.exact = run;
      }
      return out;
    }
    case Node::Kind::Alt: {
      Literals out;
      out.exact_known = true;
      bool required = true;
      for (const auto& k : n.kids) {
        Literals l = literals(k);
        if (l.exact_known && out.exact_known && out.exact.size() + l.exact.size() <= kMaxStrings) {
          out.exact.insert(out.exact.end(), l.exact.begin(), l.exact.end());
        } else {
          out.exact_known = false;
          out.exact.clear();
        }
        if (score(l.required) == 0 || out.required.size() + l.required.size() > kMaxStrings) required = false;
        if (required) out.required.insert(out.required.end(), l.required.begin(), l.required.end());
      }
      if (!required) out.required.clear();
      if (out.exact_known) consider(out.required, out.exact);
      return out;
    }
    case Node::Kind::Repeat: {
      Literals out;
      if (n.min >= 1) out.required = literals(n.kids[0]).required;
      return out;
    }
  }
  return {};
}

// Rewrites that keep a pattern's matches on text without bytes from 0x80 on (beyond ASCII the
// reader cannot tell character classes apart), gathered by `rewrites`:
//  - a greedy repeat of one character becomes possessive when what follows it cannot start with a
//    character it takes, so that the matcher never gives those back one by one;
//  - an alternation whose alternatives begin with words becomes a tree of their common beginnings
//    when the order in which they are tried does not matter: in a negative look-ahead, or where
//    at most one can lead to a match at a position (words alone, or single characters that are
//    not letters, digits or `_`, followed by what cannot start with a letter, digit or `_`). The
//    matcher then reads each character once rather than once per word.
// Each is keyed by where it stands in the pattern; one met more than once (a copy in an
// interval's alternatives) counts only if it holds at every copy.
struct Rewrites {
  std::vector<std::pair<int, bool>> quants;
  std::vector<std::pair<std::pair<size_t, size_t>, bool>> trees;
  bool any_order = true;  // whether negative look-aheads may try their alternatives in any order
};

// Whether at most one alternative of `alt` (with branches) can match at a position, when what
// follows it has the conditions `follow`, or is a word boundary (`bounded`).
bool exclusive(const Node& alt, const Cond& follow, bool bounded) {
  for (const auto& b : alt.branches) {
    if (b.rest_end > b.rest_begin && !(b.word.empty() && b.one_other)) return false;
  }
  ByteSet word = word_set();
  return bounded || ((follow.first.w[0] & word.w[0]) == 0 && (follow.first.w[1] & word.w[1]) == 0);
}

// `existing`: `n` lies in a negative look-ahead, where only whether some way to match exists
// counts (nothing between committing to the first way found).
void rewrites(const Node& n, const Cond& follow, Rewrites& found, bool existing = false) {
  if (n.commits) existing = false;
  switch (n.kind) {
    case Node::Kind::Concat: {
      std::vector<Cond> after(n.kids.size());
      Cond c = follow;
      for (size_t i = n.kids.size(); i-- > 0;) {
        after[i] = c;
        c = start(n.kids[i], c);
      }
      for (size_t i = 0; i < n.kids.size(); ++i) {
        const Node& k = n.kids[i];
        if (k.kind == Node::Kind::Alt && !k.branches.empty()) {
          // `\b` after a word: what follows is not a letter, digit or `_`.
          bool bounded = false;
          for (size_t j = i + 1; j < n.kids.size() && n.kids[j].kind == Node::Kind::Zero && !bounded; ++j) {
            bounded = n.kids[j].boundary;
          }
          bool ok = (existing && !k.commits) || exclusive(k, after[i], bounded);
          found.trees.push_back({{k.branches_begin, k.branches_end}, ok});
          for (const auto& a : k.kids) rewrites(a, after[i], found, existing);
          continue;
        }
        rewrites(k, after[i], found, existing);
      }
      return;
    }
    case Node::Kind::Alt:
      if (!n.branches.empty()) found.trees.push_back({{n.branches_begin, n.branches_end}, existing});
      for (const auto& k : n.kids) rewrites(k, follow, found, existing);
      return;
    case Node::Kind::Ahead:
      rewrites(n.kids[0], Cond{}, found);
      return;
    case Node::Kind::Zero:
      // Only whether some alternative of a negative look-ahead matches counts, not which.
      for (const auto& h : n.hidden) rewrites(h, Cond{}, found, found.any_order);
      return;
    case Node::Kind::Repeat: {
      const Node& x = n.kids[0];
      if (n.quant >= 0) {
        bool ok = n.max < 0 && x.kind == Node::Kind::Bytes && (x.bytes.w[0] & follow.first.w[0]) == 0 &&
                  (x.bytes.w[1] & follow.first.w[1]) == 0;
        found.quants.emplace_back(n.quant, ok);
      }
      rewrites(x, join(follow, start(x, Cond{})), found, existing);
      return;
    }
    default:
      return;  // look-behinds are left as they are
  }
}

// The keys that hold at every copy, in order.
template <typename K>
std::vector<K> holding(std::vector<std::pair<K, bool>> found) {
  std::sort(found.begin(), found.end());
  std::vector<K> out;
  for (size_t i = 0; i < found.size();) {
    size_t j = i;
    bool ok = true;
    for (; j < found.size() && found[j].first == found[i].first; ++j) ok = ok && found[j].second;
    if (ok) out.push_back(found[i].first);
    i = j;
  }
  return out;
}

// The alternation with branches whose alternatives begin at `begin`, if any.
const Node* alternation_at(const Node& n, size_t begin) {
  if (n.kind == Node::Kind::Alt && !n.branches.empty() && n.branches_begin == begin) return &n;
  for (const auto& k : n.kids) {
    if (const Node* a = alternation_at(k, begin)) return a;
  }
  for (const auto& h : n.hidden) {
    if (const Node* a = alternation_at(h, begin)) return a;
  }
  return nullptr;
}

// Alternatives (a word, then the rest as written; sorted, without repeats) as a tree of the words'
// common beginnings, written so that it may be followed by more of a sequence, unless it is the
// whole of a group (`whole`).
std::string word_tree(const std::vector<std::pair<std::string_view, std::string_view>>& alts, bool whole = false) {
  bool empty = false;
  std::vector<std::string> parts;
  for (size_t i = 0; i < alts.size();) {
    if (alts[i].first.empty()) {
      if (alts[i].second.empty()) {
        empty = true;
      } else {
        parts.emplace_back(alts[i].second);
      }
      ++i;
      continue;
    }
    size_t j = i;
    std::vector<std::pair<std::string_view, std::string_view>> rest;
    for (; j < alts.size() && !alts[j].first.empty() && alts[j].first[0] == alts[i].first[0]; ++j) {
      rest.emplace_back(alts[j].first.substr(1), alts[j].second);
    }
    parts.push_back(alts[i].first[0] + word_tree(rest));
    i = j;
  }
  if (parts.empty()) return {};
  if (parts.size() == 1 && !empty) return parts[0];
  std::string body;
  for (const auto& p : parts) {
    if (!body.empty()) body += '|';
    body += p;
  }
  if (parts.size() == 1 && parts[0].size() == 1) return body + "?";
  if (whole && !empty) return body;
  return "(?:" + body + ")" + (empty ? "?" : "");
}

}  // namespace

bool rewrite_for_ascii(std::string_view pattern, std::string& out) {
  Node root;
  Reader reader(pattern);
  if (!reader.read(root)) return false;
  Rewrites found;
  // What a back-reference or a conditional reads may depend on which alternative matched.
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\' && (is_ascii_digit(pattern[i + 1]) || pattern[i + 1] == 'k' || pattern[i + 1] == 'g')) {
      found.any_order = false;
    }
    if (pattern.compare(i, 3, "(?(") == 0) found.any_order = false;
    if (pattern[i] == '\\') ++i;
  }
  rewrites(root, Cond{}, found);
  // Edits in order: text from `begin` to `end` replaced.
  struct Edit {
    size_t begin, end;
    std::string text;
  };
  std::vector<Edit> edits;
  std::vector<std::pair<size_t, size_t>> trees = holding(found.trees);
  for (int q : holding(found.quants)) {
    // One in a tree is rewritten with the tree's alternatives, as written.
    auto at = static_cast<size_t>(q);
    if (std::none_of(trees.begin(), trees.end(), [&](auto t) { return t.first <= at && at < t.second; })) {
      edits.push_back({at + 1, at + 1, "+"});
    }
  }
  for (auto [b, e] : trees) {
    const Node* alt = alternation_at(root, b);
    if (!alt) continue;
    std::vector<std::pair<std::string_view, std::string_view>> alts;
    for (const auto& br : alt->branches) {
      alts.emplace_back(br.word, pattern.substr(br.rest_begin, br.rest_end - br.rest_begin));
    }
    std::sort(alts.begin(), alts.end());
    alts.erase(std::unique(alts.begin(), alts.end()), alts.end());
    edits.push_back({b, e, word_tree(alts, true)});
  }
  if (edits.empty()) return false;
  std::sort(edits.begin(), edits.end(), [](const Edit& x, const Edit& y) { return x.begin < y.begin; });
  out.clear();
  size_t from = 0;
  for (const auto& e : edits) {
    out.append(pattern.substr(from, e.begin - from));
    out += e.text;
    from = e.end;
  }
  out.append(pattern.substr(from));
  return out != pattern;
}

StartFilter start_filter(std::string_view pattern) {
  StartFilter out;
  Node root;
  Reader reader(pattern);
  if (!reader.read(root)) return out;
  Cond c = start(root, Cond{});
  out.first = c.first;
  out.before = c.before;
  out.at_end = c.at_end;
  out.required = literals(root).required;
  out.loose = loose_head(root);
  return out;
}

namespace {

constexpr size_t npos = std::string_view::npos;

bool posix_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"alpha", "alnum", "digit", "upper", "lower", "space", "blank",
                                                "xdigit", "word", "punct", "cntrl", "print", "graph", "ascii"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The end of the bracketed class whose `[` is at `i`, or npos where the class is not read with
// certainty.
size_t class_end(std::string_view s, size_t i) {
  ++i;
  if (i < s.size() && s[i] == '^') ++i;
  if (i < s.size() && s[i] == ']') ++i;  // a first `]` is literal
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == ']') {
      return i + 1;
    } else if (c == '[' && i + 1 < s.size() && s[i + 1] == ':') {
      size_t close = s.find(":]", i + 2);
      if (close == npos) return npos;
      std::string_view name = s.substr(i + 2, close - i - 2);
      if (!name.empty() && name[0] == '^') name.remove_prefix(1);
      if (!posix_name(name)) return npos;
      i = close + 2;
    } else if (c == '[') {
      i = class_end(s, i);
      if (i == npos) return npos;
    } else {
      ++i;
    }
  }
  return npos;
}

// A one-character atom of the run at `i`, moved past: \w, \d, or a bracketed class of plain
// characters, ranges of letters or digits, class escapes and bracket names only.
bool class_atom(std::string_view s, size_t& i) {
  if (s.substr(i, 2) == "\\w" || s.substr(i, 2) == "\\d") {
    i += 2;
    return true;
  }
  if (i >= s.size() || s[i] != '[') return false;
  size_t j = i + 1;
  bool any = false;
  while (j < s.size()) {
    char c = s[j];
    auto uc = static_cast<unsigned char>(c);
    if (c == ']') {
      if (!any) return false;
      i = j + 1;
      return true;
    }
    if (c == '[') {
      if (j + 1 >= s.size() || s[j + 1] != ':') return false;
      size_t close = s.find(":]", j + 2);
      if (close == npos || !posix_name(s.substr(j + 2, close - j - 2))) return false;
      j = close + 2;
    } else if (c == '\\') {
      if (j + 1 >= s.size()) return false;
      char e = s[j + 1];
      if (e != 'w' && e != 'd' && (vorn::base::is_ascii_alnum(e) || static_cast<unsigned char>(e) >= 0x80)) return false;
      j += 2;
    } else if (c == '^' || c == '-' || c == '&' || uc >= 0x80 || uc < 0x20) {
      return false;
    } else if (j + 2 < s.size() && s[j + 1] == '-') {
      char hi = s[j + 2];
      bool letters = (vorn::base::is_ascii_lower(c) && vorn::base::is_ascii_lower(hi)) ||
                     (vorn::base::is_ascii_upper(c) && vorn::base::is_ascii_upper(hi)) ||
                     (is_ascii_digit(c) && is_ascii_digit(hi));
      if (!letters || hi < c) return false;
      j += 3;
    } else {
      ++j;
    }
    any = true;
  }
  return false;
}

// A literal character (plain or escaped punctuation) at `i`, moved past.
bool single_char(std::string_view s, size_t& i, char& c) {
  if (i >= s.size()) return false;
  c = s[i];
  auto uc = static_cast<unsigned char>(c);
  if (c == '\\') {
    if (i + 1 >= s.size()) return false;
    c = s[i + 1];
    uc = static_cast<unsigned char>(c);
    if (uc >= 0x80 || uc < 0x20 || vorn::base::is_ascii_alnum(c)) return false;
    i += 2;
    return true;
  }
  if (uc >= 0x80 || uc < 0x20 || std::string_view("[](){}|*+?.^$").find(c) != npos) return false;
  ++i;
  return true;
}

}  // namespace

bool run_start(std::string_view s, RunStart& out) {
  size_t i = 0;
  int groups = 0;  // plain groups open around the run
  for (;;) {
    if (s.substr(i, 3) == "(?:") {
      i += 3;
    } else if (i + 1 < s.size() && s[i] == '(' && s[i + 1] != '?' && s[i + 1] != '*') {
      i += 1;
    } else {
      break;
    }
    ++groups;
  }
  std::string optional;
  for (;;) {
    size_t j = i;
    char c;
    if (!single_char(s, j, c) || j >= s.size() || s[j] != '?') break;
    if (j + 1 < s.size() && (s[j + 1] == '?' || s[j + 1] == '+')) return false;
    optional += c;
    i = j + 1;
  }
  size_t x_begin = i;
  if (!class_atom(s, i)) return false;
  out.x = std::string(s.substr(x_begin, i - x_begin));
  if (i < s.size() && s[i] == '+') {
    out.y = out.x;
  } else {
    size_t y_begin = i;
    if (!class_atom(s, i)) return false;
    out.y = std::string(s.substr(y_begin, i - y_begin));
    if (i >= s.size() || (s[i] != '*' && s[i] != '+')) return false;
  }
  ++i;
  // Greedy only: a lazy or possessive run, or an interval after it, is not followed here.
  if (i < s.size() && (s[i] == '?' || s[i] == '+' || s[i] == '{')) return false;
  // The rest: no alternative at the level of the run's groups or outside them, those groups not
  // repeated, and nothing that reads the match's start.
  int depth = 0;  // groups opened after the run
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      char e = s[i + 1];
      if (is_ascii_digit(e) || e == 'k' || e == 'g' || e == 'G' || e == 'K') return false;
      i += 2;
    } else if (c == '[') {
      i = class_end(s, i);
      if (i == npos) return false;
    } else if (c == '(') {
      if (i + 1 < s.size() && s[i + 1] == '*') return false;
      if (i + 1 < s.size() && s[i + 1] == '?') {
        char k = i + 2 < s.size() ? s[i + 2] : '\0';
        if (k == '#') {
          i = s.find(')', i);
          if (i == npos) return false;
          ++i;
          continue;
        }
        bool known = k == ':' || k == '=' || k == '!' || k == '>' || k == '<' || k == '\'' ||
                     (k == 'P' && i + 3 < s.size() && s[i + 3] == '<');
        if (!known) return false;  // conditionals, absence and option groups
      }
      ++depth;
      ++i;
    } else if (c == ')') {
      ++i;
      if (depth > 0) {
        --depth;
        continue;
      }
      if (groups == 0) return false;
      --groups;
      if (i < s.size() && std::string_view("*+?{").find(s[i]) != npos) return false;
    } else if (c == '|') {
      if (depth == 0) return false;
      ++i;
    } else {
      ++i;
    }
  }
  if (groups != 0 || depth != 0) return false;
  out.x_last = start_filter(out.x).first;
  out.y_first = start_filter(out.y).first;
  for (char c : optional) {
    if (out.y_first.has(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool without_unused_groups(std::string_view s, const std::vector<bool>& used, std::string& out,
                           std::vector<int>& kept) {
  out.clear();
  out.reserve(s.size() + 16);
  kept.assign(1, 0);
  int group = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      char e = s[i + 1];
      if (is_ascii_digit(e) || e == 'k' || e == 'g') return false;  // numbered references
      out.append(s, i, 2);
      i += 2;
    } else if (c == '[') {
      size_t end = class_end(s, i);
      if (end == npos) return false;
      out.append(s, i, end - i);
      i = end;
    } else if (c == '(' && i + 1 < s.size() && s[i + 1] == '?') {
      char k = i + 2 < s.size() ? s[i + 2] : '\0';
      if (k == '#') {
        size_t close = s.find(')', i);
        if (close == npos) return false;
        out.append(s, i, close + 1 - i);
        i = close + 1;
        continue;
      }
      bool plain = k == ':' || k == '=' || k == '!' || k == '>' || k == '~' ||
                   (k == '<' && i + 3 < s.size() && (s[i + 3] == '=' || s[i + 3] == '!'));
      if (!plain) return false;  // named groups, conditionals, options
      out.append(s, i, 3);
      i += 3;
    } else if (c == '(') {
      if (i + 1 < s.size() && s[i + 1] == '*') return false;
      ++group;
      if (static_cast<size_t>(group) < used.size() && used[static_cast<size_t>(group)]) {
        kept.push_back(group);
        out += '(';
      } else {
        out += "(?:";
      }
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return true;
}

bool StartFilter::may_match(std::string_view text, size_t pos) const {
  if (required.empty()) return true;
  std::string_view rest = text.substr(std::min(pos, text.size()));
  for (const auto& r : required) {
    if (rest.find(r) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace vorn::text::textmate

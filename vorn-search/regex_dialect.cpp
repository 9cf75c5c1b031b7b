/*
 * Turns a search pattern into text for RE2 in one left-to-right pass. The main loop looks at the
 * next character and hands it to a parser, which moves the shared position forward, appends to the
 * output and, at the top level, records an atom for the literal finders. Classes, properties and
 * Perl escapes are worked out as ICU sets first and then written as code-point ranges, so RE2 does
 * not have to know their syntax. A parser that fails sets the error text and returns false, and
 * that ends the whole translation. Output, flags and counters pile up in the translator, so one
 * object serves one run. The free functions at the end repair a pattern's text and return nothing
 * when there was nothing to change.
 */
#include "vorn-search/regex_dialect.hpp"

#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/uset.h>

#include <cstdio>
#include <mutex>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "vorn-search/grep_regex.hpp"

namespace vorn::search {
namespace dialect {
namespace {

using icu::UnicodeString;

constexpr UChar32 kMaxCodePoint = 0x10FFFF;
// Open groups and open classes count together against this limit. Groups are kept on a vector, but
// nested classes are real recursion, so this also bounds the call stack.
constexpr int kNestLimit = 250;
// The written expression as the compiler takes it: a class such as \pL
// becomes thousands of ranges, and compiling the text costs time in
// proportion, with no way to stop it half-way.
constexpr size_t kMaxTranslatedBytes = 4u << 20;
// The same bound on the text a counted repetition would write out: `a{1000}`
// costs the compiler as much as a thousand letters.
// A dot is eight instructions, its text one byte: it weighs eight.
constexpr uint64_t kMaxExpandedBytes = 4u << 20;
// A run of plain characters counts once: `abc(d)` is four nodes, for `abc`, `(`, `d` and `)`.
constexpr size_t kMaxNodes = 250000;
// A class nothing can match.
constexpr const char* kNever = "[^\\x00-\\x{10FFFF}]";

// The perl classes under Unicode rules, built once.
struct PerlSets {
  UnicodeSet digit, word, space;
};

// Function-local statics filled under call_once: the first caller pays for the build, and callers
// on other threads wait until it is done. Later calls only read the sets.
const PerlSets& unicode_perl_sets() {
  static PerlSets sets;
  static std::once_flag once;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    sets.digit.applyPattern(UnicodeString(u"[\\p{Nd}]"), status);
    // ICU calls do nothing when handed a status that already failed, so each pattern starts from a
    // fresh one.
    status = U_ZERO_ERROR;
    sets.word.applyPattern(UnicodeString(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"), status);
    status = U_ZERO_ERROR;
    sets.space.applyPattern(UnicodeString(u"[\\p{White_Space}]"), status);
  });
  return sets;
}

// Takes the lower-case letter only; negation is left to the caller, which has to fold case first.
// Without the `u` flag the sets are plain ASCII, where tab to carriage return also covers newline,
// vertical tab and form feed.
UnicodeSet perl_set(char kind, bool unicode) {
  UnicodeSet set;
  if (unicode) {
    const PerlSets& sets = unicode_perl_sets();
    switch (kind) {
      case 'd': set = sets.digit; break;
      case 'w': set = sets.word; break;
      default: set = sets.space; break;
    }
    return set;
  }
  switch (kind) {
    case 'd': set.add('0', '9'); break;
    case 'w': set.add('0', '9').add('A', 'Z').add('a', 'z').add('_'); break;
    default: set.add('\t', '\r').add(' '); break;
  }
  return set;
}

// Adds to `out` rather than replacing it. An unknown name leaves `out` untouched and returns
// false, which lets the class parser read the bracket as a nested class instead.
bool ascii_class(std::string_view name, UnicodeSet& out) {
  if (name == "alnum") out.add('0', '9').add('A', 'Z').add('a', 'z');
  else if (name == "alpha") out.add('A', 'Z').add('a', 'z');
  else if (name == "ascii") out.add(0, 0x7F);
  else if (name == "blank") out.add('\t').add(' ');
  else if (name == "cntrl") out.add(0, 0x1F).add(0x7F);
  else if (name == "digit") out.add('0', '9');
  else if (name == "graph") out.add('!', '~');
  else if (name == "lower") out.add('a', 'z');
  else if (name == "print") out.add(' ', '~');
  else if (name == "punct") out.add('!', '/').add(':', '@').add('[', '`').add('{', '~');
  else if (name == "space") out.add('\t', '\r').add(' ');
  else if (name == "upper") out.add('A', 'Z');
  else if (name == "word") out.add('0', '9').add('A', 'Z').add('a', 'z').add('_');
  else if (name == "xdigit") out.add('0', '9').add('A', 'F').add('a', 'f');
  else return false;
  return true;
}

using vorn::base::utf8::append_utf8;

void append_hex_escape(std::string& out, UChar32 cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
  out += buf;
}

using base::is_ascii_alnum;

}  // namespace

// Callers check at_end() first; nothing here guards against reading past the pattern.
UChar32 Translator::next_char() {
  auto d = base::utf8::decode_at(p_, i_);
  i_ += d.len;
  return static_cast<UChar32>(d.cp);
}

// Does nothing unless the `x` flag is on. A comment stops at its newline, which the next turn of
// the outer loop skips as white space. The class parser calls this too, so under `x` blanks inside
// brackets are dropped as well.
void Translator::skip_insignificant() {
  if (!flags_.x) return;
  while (!at_end()) {
    char c = p_[i_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i_;
    } else if (c == '#') {
      while (!at_end() && p_[i_] != '\n') ++i_;
    } else {
      break;
    }
  }
}

// Letters, digits, `_` and non-ASCII characters are written as they are; the rest become hex
// escapes so that RE2 cannot read them as operators: `\.` comes out as `\x{2E}`. Case folding is
// not done here, since the `i` flag itself is passed on to RE2. In line mode a newline can match
// nothing, yet can_match_newline is still set.
void Translator::emit_literal(UChar32 cp) {
  if (cp == '\n') {
    can_match_newline = true;
    if (line_mode_) {
      out += kNever;
      return;
    }
  }
  if (is_ascii_alnum(cp) || cp == '_' || cp >= 0x80) append_utf8(out, cp);
  else append_hex_escape(out, cp);
}

void Translator::emit_set(UnicodeSet set) {
  // Case closure can add multi-character strings, which a range list cannot express, and
  // surrogates are not characters in UTF-8 text. Both go before the ranges are counted, so a set
  // left empty becomes the class that never matches.
  set.removeAllStrings();
  set.remove(0xD800, 0xDFFF);
  if (set.contains('\n')) {
    can_match_newline = true;
    if (line_mode_) set.remove('\n');
  }
  int32_t ranges = set.getRangeCount();
  if (ranges == 0) {
    out += kNever;
    return;
  }
  // A set of one character is written without brackets: `[.]` becomes `\x{2E}`, while `[a-c]`
  // becomes `[\x{61}-\x{63}]`.
  if (ranges == 1 && set.getRangeStart(0) == set.getRangeEnd(0)) {
    UChar32 cp = set.getRangeStart(0);
    if (is_ascii_alnum(cp) || cp == '_' || cp >= 0x80) append_utf8(out, cp);
    else append_hex_escape(out, cp);
    return;
  }
  out += '[';
  for (int32_t r = 0; r < ranges; ++r) {
    UChar32 lo = set.getRangeStart(r);
    UChar32 hi = set.getRangeEnd(r);
    append_hex_escape(out, lo);
    if (hi != lo) {
      out += '-';
      append_hex_escape(out, hi);
    }
  }
  out += ']';
}

// Entered with the position just after the letter. Without braces exactly 2, 4 or 8 digits are
// read for `x`, `u` and `U`, so `\x414` is `A` (4*16+1 = 65) followed by a literal `4`. With
// braces the number of digits is free.
bool Translator::parse_hex(char kind, UChar32& cp) {
  size_t start = i_;
  size_t fixed = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
  using base::hex_digit_value;
  uint64_t value = 0;
  if (!at_end() && p_[i_] == '{') {
    ++i_;
    size_t digits = 0;
    while (!at_end() && p_[i_] != '}') {
      int v = hex_digit_value(p_[i_]);
      if (v < 0) return fail("invalid hexadecimal digit", i_);
      value = value * 16 + v;
      // Checked on every digit, because the braced form has no length limit and the value would
      // otherwise overflow.
      if (value > kMaxCodePoint) return fail("invalid Unicode scalar value", start);
      ++i_;
      ++digits;
    }
    if (at_end()) return fail("unclosed hexadecimal escape", start);
    ++i_;
    if (digits == 0) return fail("empty hexadecimal literal", start);
  } else {
    for (size_t k = 0; k < fixed; ++k) {
      if (at_end()) return fail("incomplete hexadecimal escape", start);
      int v = hex_digit_value(p_[i_]);
      if (v < 0) return fail("invalid hexadecimal digit", i_);
      value = value * 16 + v;
      ++i_;
    }
  }
  // The fixed form is checked for size only here, as eight digits can exceed the last code point.
  // Surrogates are refused in both forms.
  if (value > kMaxCodePoint || (value >= 0xD800 && value <= 0xDFFF)) {
    return fail("invalid Unicode scalar value", start);
  }
  cp = static_cast<UChar32>(value);
  return true;
}

bool Translator::parse_property(bool negated, UnicodeSet& set) {
  size_t start = i_;
  std::string name;
  if (at_end()) return fail("incomplete Unicode class", start);
  if (p_[i_] == '{') {
    size_t close = p_.find('}', i_);
    if (close == std::string_view::npos) return fail("unclosed Unicode class", start);
    name.assign(p_.substr(i_ + 1, close - i_ - 1));
    i_ = close + 1;
  } else {
    UChar32 c = next_char();
    append_utf8(name, c);
  }
  // Each negation flips the same flag, so `\P{^L}` is `\p{L}` again.
  if (!name.empty() && name[0] == '^') {
    negated = !negated;
    name.erase(0, 1);
  }
  std::string query;
  // Both `:` and `!=` are rewritten to `=`, the latter flipping the negation: `sc!=Greek` is
  // looked up as `sc=Greek` and then complemented. Other punctuation is refused, so a name cannot
  // close the ICU pattern early and add syntax of its own.
  for (size_t k = 0; k < name.size(); ++k) {
    char c = name[k];
    if (c == '!' && k + 1 < name.size() && name[k + 1] == '=') {
      negated = !negated;
      query += '=';
      ++k;
    } else if (c == ':') {
      query += '=';
    } else if (is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' ' || c == '=' ||
               c == '.') {
      query += c;
    } else {
      return fail("Unicode property not found", start);
    }
  }
  if (query.empty()) return fail("Unicode property not found", start);
  UErrorCode status = U_ZERO_ERROR;
  set.applyPattern(UnicodeString::fromUTF8("[\\p{" + query + "}]"), status);
  if (U_FAILURE(status)) return fail("Unicode property not found", start);
  // Folding must come before the complement. For `\P{Lu}` under `i`, the closure of Lu takes in
  // `a` as well as `A`, and the complement drops both; complementing first would keep `a`, and
  // folding would then bring `A` back.
  if (flags_.i) {
    set.closeOver(USET_CASE_INSENSITIVE);
    set.removeAllStrings();
  }
  if (negated) set.complement(0, kMaxCodePoint);
  return true;
}

// A backslash sequence inside or outside a class that stands for one
// character or a set. Returns false with `error` set on a bad escape.
bool Translator::parse_class_escape(UnicodeSet& set, bool& single, UChar32& cp) {
  size_t start = i_;
  ++i_;  // the backslash
  if (at_end()) return fail("incomplete escape sequence", start);
  char c = p_[i_];
  single = false;
  switch (c) {
    case 'd': case 'D': case 'w': case 'W': case 's': case 'S': {
      ++i_;
      // Setting bit 0x20 lower-cases the letter, `D` (0x44) to `d` (0x64). Upper-case letters sort
      // below `a`, which is how the negated forms are told apart a few lines down.
      set = perl_set(static_cast<char>(c | 0x20), flags_.u);
      if (flags_.i) {
        set.closeOver(USET_CASE_INSENSITIVE);
        set.removeAllStrings();
      }
      if (c < 'a') set.complement(0, kMaxCodePoint);
      return true;
    }
    case 'p': case 'P':
      ++i_;
      return parse_property(c == 'P', set);
    case 'x': case 'u': case 'U':
      ++i_;
      single = true;
      return parse_hex(c, cp);
    case 'n': cp = '\n'; break;
    case 't': cp = '\t'; break;
    case 'r': cp = '\r'; break;
    case 'f': cp = '\f'; break;
    case 'v': cp = '\v'; break;
    case 'a': cp = 0x07; break;
    default:
      if (c >= '0' && c <= '9') return fail("backreferences are not supported", start);
      if (static_cast<unsigned char>(c) < 0x80 && !is_ascii_alnum(c) && c != '_' && c >= ' ' && c != 0x7F) {
        cp = c;
        break;
      }
      return fail("unrecognized escape sequence", start);
  }
  ++i_;
  single = true;
  return true;
}

// Adds items to `result` until a closing `]` or a doubled `&&`, `--` or `~~`, and leaves the
// position on it for parse_class to consume. `first` is true only right after the opening bracket,
// where such a character is an ordinary member: `[]a]` holds `]` and `a`.
bool Translator::parse_class_union(UnicodeSet& result, bool first) {
  bool first_item = first;
  for (;;) {
    skip_insignificant();
    if (at_end()) return fail("unclosed character class", i_);
    char c = p_[i_];
    if (c == ']' && !first_item) return true;
    if (!first_item && i_ + 1 < p_.size() && p_[i_ + 1] == c && (c == '&' || c == '-' || c == '~')) return true;
    first_item = false;
    if (c == '[') {
      // Only a known name between `[:` and `:]` is taken here. Anything else falls through and is
      // parsed as a nested class starting at the same bracket.
      if (i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
        size_t close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          std::string_view name = p_.substr(i_ + 2, close - i_ - 2);
          bool negated = !name.empty() && name[0] == '^';
          if (negated) name.remove_prefix(1);
          UnicodeSet set;
          if (ascii_class(name, set)) {
            if (flags_.i) {
              set.closeOver(USET_CASE_INSENSITIVE);
              set.removeAllStrings();
            }
            if (negated) set.complement(0, kMaxCodePoint);
            result.addAll(set);
            i_ = close + 2;
            continue;
          }
        }
      }
      UnicodeSet nested;
      if (!parse_class(nested)) return false;
      result.addAll(nested);
      continue;
    }
    UnicodeSet set;
    bool single = true;
    UChar32 lo = 0;
    if (c == '\\') {
      if (!parse_class_escape(set, single, lo)) return false;
    } else {
      lo = next_char();
    }
    if (!single) {
      result.addAll(set);
      continue;
    }
    skip_insignificant();
    // A hyphen makes a range only when more than `]` or another hyphen follows. In `[a-]` it is a
    // member on the next turn, and in `[a--b]` it begins a set difference.
    if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']' && p_[i_ + 1] != '-') {
      size_t range_at = i_;
      ++i_;
      skip_insignificant();
      if (at_end()) return fail("unclosed character class", i_);
      UChar32 hi = 0;
      if (p_[i_] == '\\') {
        UnicodeSet unused;
        bool hi_single = true;
        if (!parse_class_escape(unused, hi_single, hi)) return false;
        if (!hi_single) return fail("invalid range boundary", range_at);
      } else if (p_[i_] == '[') {
        return fail("invalid range boundary", range_at);
      } else {
        hi = next_char();
      }
      if (hi < lo) return fail("invalid character class range", range_at);
      result.add(lo, hi);
    } else {
      result.add(lo);
    }
  }
}

// Operators apply strictly left to right, with no precedence: `[a-z&&[^m]--x]` starts with a to z,
// loses `m` and then loses `x`. The depth counter is lowered only on success, since a failure ends
// the translation anyway.
bool Translator::parse_class(UnicodeSet& result) {
  size_t start = i_;
  ++i_;  // '['
  if (++class_depth_ + depth_ > kNestLimit) return fail("exceeds the nesting limit", start);
  bool negated = false;
  if (!at_end() && p_[i_] == '^') {
    negated = true;
    ++i_;
  }
  UnicodeSet acc;
  if (!parse_class_union(acc, true)) return false;
  for (;;) {
    skip_insignificant();
    if (at_end()) return fail("unclosed character class", start);
    if (p_[i_] == ']') {
      ++i_;
      break;
    }
    char op = p_[i_];
    // The union parser succeeds only at `]` or at a doubled operator, so two characters can be
    // skipped without another check.
    i_ += 2;
    UnicodeSet rhs;
    if (!parse_class_union(rhs, false)) return false;
    if (op == '&') {
      acc.retainAll(rhs);
    } else if (op == '-') {
      acc.removeAll(rhs);
    } else {
      // Symmetric difference. The common part is saved before `acc` grows: for `[a-d~~c-f]` it is
      // c and d, the union is a to f, and a, b, e, f remain.
      UnicodeSet both(acc);
      both.retainAll(rhs);
      acc.addAll(rhs);
      acc.removeAll(both);
    }
  }
  // Fold, then negate, as for properties: `[^k]` under `i` must shut out `K` too.
  if (flags_.i) {
    acc.closeOver(USET_CASE_INSENSITIVE);
    acc.removeAllStrings();
  }
  if (negated) acc.complement(0, kMaxCodePoint);
  --class_depth_;
  result = acc;
  return true;
}

// Reads flag letters from `start` up to ')' or ':'; fills the RE2 part.
bool Translator::parse_flags(size_t start, Flags& flags, std::string& re2_flags, char& terminator) {
  bool negate = false;
  bool any = false;
  std::string on, off;
  for (;;) {
    if (at_end()) return fail("unclosed group", start);
    char c = p_[i_++];
    if (c == ')' || c == ':') {
      // `(?)` is refused as empty and `(?-)` as a dangling negation, while `(?:` is the ordinary
      // group without flags.
      if (!any && !negate && c == ')') return fail("empty flag group", start);
      if (negate && off.empty() && !any) return fail("dangling flag negation", start);
      terminator = c;
      break;
    }
    if (c == '-') {
      if (negate) return fail("repeated flag negation", start);
      negate = true;
      continue;
    }
    bool value = !negate;
    switch (c) {
      case 'i': flags.i = value; break;
      case 'm': flags.m = value; break;
      case 's': flags.s = value; break;
      case 'U': flags.U = value; break;
      case 'x': flags.x = value; break;
      case 'u': flags.u = value; break;
      case 'R': break;
      default: return fail("unrecognized flag", i_ - 1);
    }
    any = true;
    // Only flags RE2 has to act on are written out. `x` and `u` take effect in this parser and `R`
    // is accepted without effect, so `(?ix-s)` leaves here as `i-s`.
    if (c == 'i' || c == 'm' || c == 's' || c == 'U') (negate ? off : on) += c;
  }
  re2_flags = on;
  if (!off.empty()) re2_flags += "-" + off;
  return true;
}

bool Translator::parse_group_open() {
  size_t start = i_;
  ++i_;  // '('
  if (!at_end() && p_[i_] == '?') {
    ++i_;
    std::string_view rest = p_.substr(i_);
    // Tested before group names, because `(?<=` and `(?<!` also begin with `<`.
    if (rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") || rest.starts_with("<!")) {
      return fail("look-around is not supported", start);
    }
    if (rest.starts_with("P<") || rest.starts_with("<")) {
      i_ += rest[0] == 'P' ? 2 : 1;
      size_t close = p_.find('>', i_);
      if (close == std::string_view::npos) return fail("unclosed capture group name", start);
      std::string_view name = p_.substr(i_, close - i_);
      if (name.empty()) return fail("empty capture group name", start);
      for (size_t k = 0; k < name.size(); ++k) {
        char c = name[k];
        bool ok = is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '[' || c == ']' ||
                  static_cast<unsigned char>(c) >= 0x80;
        if (!ok || (k == 0 && c >= '0' && c <= '9')) return fail("invalid capture group name", start);
      }
      i_ = close + 1;
      stack_.push_back(flags_);
      out += keep_names_ ? "(?P<" + std::string(name) + ">" : std::string("(");
    } else {
      Flags flags = flags_;
      std::string re2_flags;
      char terminator = 0;
      if (!parse_flags(start, flags, re2_flags, terminator)) return false;
      // `(?i)` opens no group: it changes the current flags until the enclosing group closes, and
      // nothing is pushed. The main loop notices this by comparing the stack size before and
      // after.
      if (terminator == ')') {
        flags_ = flags;
        if (!re2_flags.empty()) out += "(?" + re2_flags + ")";
        return true;
      }
      stack_.push_back(flags_);
      flags_ = flags;
      out += "(?" + re2_flags + ":";
    }
  } else {
    stack_.push_back(flags_);
    out += '(';
  }
  if (++depth_ + class_depth_ > kNestLimit) return fail("exceeds the nesting limit", start);
  return true;
}

// Writes a repetition and charges for the copies it stands for. The item repeated is the one
// `item_` marks, so that mark must still be the last item's when this is called.
bool Translator::parse_repetition(char op) {
  size_t start = i_;
  int min = 0;
  if (op == '{') {
    // Only counted forms reach here: the brace repair escaped the rest.
    size_t k = i_ + 1;
    uint64_t n = 0;
    size_t digits = 0;
    while (k < p_.size() && p_[k] >= '0' && p_[k] <= '9') {
      // Both counts stop growing at 2^30, so a long row of digits cannot overflow.
      n = std::min<uint64_t>(n * 10 + (p_[k] - '0'), 1u << 30);
      ++k;
      ++digits;
    }
    size_t close = p_.find('}', k);
    if (digits == 0 || close == std::string_view::npos) {
      // A brace that is not a repetition stands for itself.
      ++i_;
      emit_literal('{');
      push_atom(Atom{true, '{', flags_.i, false});
      return true;
    }
    uint64_t most = n;
    if (k < close && p_[k] == ',') {
      uint64_t m = 0;
      size_t max_digits = 0;
      for (size_t q = k + 1; q < close && p_[q] >= '0' && p_[q] <= '9'; ++q, ++max_digits) {
        m = std::min<uint64_t>(m * 10 + (p_[q] - '0'), 1u << 30);
      }
      // An open-ended `{2,}` is weighed as three copies, `{2,5}` as five.
      most = max_digits == 0 ? n + 1 : std::max(n, m);
    }
    for (size_t q = k; q < close; ++q) {
      if (!(p_[q] == ',' || (p_[q] >= '0' && p_[q] <= '9'))) return fail("invalid repetition", start);
    }
    out.append(p_.substr(i_, close + 1 - i_));
    i_ = close + 1;
    min = static_cast<int>(n);
    if (most > 1) {
      // The weight is the item's text, with the repetition just written, plus the extra already
      // charged inside it. `a{1000}` is 7 bytes and adds 7*999 = 6993. Because inner extra is
      // included, nested repetitions multiply, as they do in the compiler.
      uint64_t weight = (out.size() - item_.at) + (extra_ - item_.extra);
      extra_ = std::min<uint64_t>(extra_ + weight * (most - 1), uint64_t{1} << 62);
      if (out.size() + extra_ > kMaxExpandedBytes) {
        error = kTooLarge;
        return false;
      }
    }
  } else {
    out += op;
    ++i_;
    min = op == '+' ? 1 : 0;
  }
  // A lazy mark is consumed here; left in place, the main loop would take it for another
  // repetition.
  if (!at_end() && p_[i_] == '?') {
    out += '?';
    ++i_;
  }
  after_repeat_ = true;
  // An item that may be absent cannot serve as a required literal, so the `b` of `ab*` loses that
  // status. In `ab+` it stays a literal but ends its run.
  if (depth_ == 0 && !atoms.empty()) {
    Atom& last = atoms.back();
    if (min == 0) {
      last.literal = false;
      top_other = true;
    } else {
      last.ends_run = true;
    }
  }
  return true;
}

bool Translator::parse_escape_outside() {
  size_t start = i_;
  if (i_ + 1 < p_.size()) {
    char c = p_[i_ + 1];
    switch (c) {
      case 'b': case 'B':
        i_ += 2;
        out += '\\';
        out += c;
        push_other();
        return true;
      // RE2 has no one-sided word boundary, so both are written as `\b`, which matches at either
      // edge of a word.
      case '<': case '>':
        i_ += 2;
        out += "\\b";
        push_other();
        return true;
      case 'A': case 'z':
        i_ += 2;
        text_anchor = true;
        // In line mode the ends of the text become the ends of a line. The `m` is scoped to this
        // one anchor, so it holds whatever flags surround it and does not leak out.
        if (line_mode_) out += c == 'A' ? "(?m:^)" : "(?m:$)";
        else out += c == 'A' ? "\\A" : "\\z";
        push_other();
        return true;
      default: break;
    }
  }
  UnicodeSet set;
  bool single = true;
  UChar32 cp = 0;
  if (!parse_class_escape(set, single, cp)) return false;
  (void)start;
  if (single) {
    emit_literal(cp);
    push_atom(Atom{true, cp, flags_.i, false});
  } else {
    emit_set(std::move(set));
    push_other();
  }
  return true;
}

// Takes one item per turn. The size limits and the token are tested before the item is read, and
// the token only on every 64th turn to keep its cost low.
bool Translator::run() {
  for (size_t steps = 1;; ++steps) {
    skip_insignificant();
    if (at_end()) break;
    if (out.size() > kMaxTranslatedBytes || out.size() + extra_ > kMaxExpandedBytes) {
      error = kTooLarge;
      return false;
    }
    if (token && steps % 64 == 0) {
      if (auto message = token->check_message()) {
        error = *message;
        return false;
      }
    }
    char c = p_[i_];
    bool repeat = c == '*' || c == '+' || c == '?' || c == '{';
    // `a+b` is written `a+(?:)b`. This has to precede the mark below, so that the separator is not
    // counted in the next item's weight.
    if (after_repeat_ && !repeat) {
      out += "(?:)";
      after_repeat_ = false;
    }
    // A repetition keeps the mark of the item before it, and `)` gets its group's mark back from
    // `opens_`, so in `(ab){3}` the whole group is weighed and not just `b`.
    if (!repeat && c != ')') item_ = Mark{out.size(), extra_};
    bool plain = !repeat && c != '(' && c != ')' && c != '|' && c != '[' && c != '.' && c != '^' && c != '$' && c != '\\';
    if (!(plain && last_plain_) && ++nodes_ > kMaxNodes) {
      error = kTooLarge;
      return false;
    }
    last_plain_ = plain;
    switch (c) {
      case '(': {
        size_t open = stack_.size();
        if (!parse_group_open()) return false;
        if (stack_.size() > open) opens_.push_back(item_);
        break;
      }
      case ')':
        if (stack_.empty()) return fail("unopened group", i_);
        if (!opens_.empty()) {
          item_ = opens_.back();
          opens_.pop_back();
        }
        // Flags set inside a group end with it: in `(?i:a)b` the `b` is recorded as
        // case-sensitive.
        flags_ = stack_.back();
        stack_.pop_back();
        --depth_;
        out += ')';
        ++i_;
        push_other();
        break;
      case '|':
        // For `ab|cd` this stores 2, the index of `c`. Bars inside groups are not recorded, as the
        // atoms there are not either.
        if (depth_ == 0) branch_starts.push_back(atoms.size());
        out += '|';
        ++i_;
        break;
      case '*': case '+': case '?': case '{':
        if (!parse_repetition(c)) return false;
        break;
      case '[': {
        UnicodeSet set;
        if (!parse_class(set)) return false;
        emit_set(std::move(set));
        push_other();
        break;
      }
      case '.':
        ++i_;
        if (flags_.s) can_match_newline = true;
        // In line mode a dot must not cross lines even under `s`, so the flag is switched off
        // around this one dot.
        out += (flags_.s && line_mode_) ? "(?-s:.)" : ".";
        // One byte of text plus 7 makes the weight of eight. The item's mark was taken before
        // this, so a repetition of the dot multiplies the 7 as well.
        extra_ += 7;
        push_other();
        break;
      case '^': case '$':
        ++i_;
        if (!flags_.m) {
          text_anchor = true;
          if (line_mode_) out += c == '^' ? "(?m:^)" : "(?m:$)";
          else out += c;
        } else {
          out += c;
        }
        push_other();
        break;
      case '\\':
        if (!parse_escape_outside()) return false;
        break;
      // A lone `]` or `}` also lands here and is a literal, written as a hex escape.
      default: {
        UChar32 cp = next_char();
        emit_literal(cp);
        push_atom(Atom{true, cp, flags_.i, false});
        break;
      }
    }
  }
  if (!stack_.empty()) return fail("unclosed group", p_.size());
  return true;
}

}  // namespace dialect

// Escapes braces that do not form a count, so `${x}` becomes `$\{x\}` while `a{2,3}` stays. `{,5}`
// has no lower count and is escaped. Classes need no tracking, since `\{` means the same inside
// brackets.
std::optional<std::string> escape_stray_braces(std::string_view p) {
  if (p.find_first_of("{}") == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(p.size() + 8);
  bool changed = false;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        out += c;
        ++i;
        continue;
      }
      char e = p[i + 1];
      out += c;
      out += e;
      i += 2;
      // These escapes own the braces after them, so `\p{L}` is copied whole. If the brace is never
      // closed, the rest of the pattern is copied unchanged.
      if ((e == 'P' || e == 'p' || e == 'u' || e == 'x') && i < p.size() && p[i] == '{') {
        size_t close = p.find('}', i);
        if (close == std::string_view::npos) {
          out.append(p.substr(i));
          break;
        }
        out.append(p.substr(i, close + 1 - i));
        i = close + 1;
      }
      continue;
    }
    if (c == '{') {
      size_t k = i + 1;
      size_t digits = 0;
      while (k < p.size() && p[k] >= '0' && p[k] <= '9') {
        ++k;
        ++digits;
      }
      bool counted = false;
      if (digits > 0 && k < p.size()) {
        if (p[k] == '}') {
          counted = true;
        } else if (p[k] == ',') {
          ++k;
          while (k < p.size() && p[k] >= '0' && p[k] <= '9') ++k;
          counted = k < p.size() && p[k] == '}';
        }
      }
      if (counted) {
        out.append(p.substr(i, k + 1 - i));
        i = k + 1;
        continue;
      }
      out += "\\{";
      changed = true;
      ++i;
      continue;
    }
    if (c == '}') {
      out += "\\}";
      changed = true;
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

// Makes every unescaped parenthesis literal: `foo(bar)` becomes `foo\(bar\)`. Existing escape
// pairs are copied together, so `\(` is not escaped twice.
std::optional<std::string> escape_parentheses(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  bool changed = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      out += c;
      out += p[++i];
    } else if (c == '(' || c == ')') {
      out += '\\';
      out += c;
      changed = true;
    } else {
      out += c;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// Runs with default flags, where only `u` is on, outside line mode and with group names kept. On
// failure the caller gets the translator's error text.
base::Result<std::string> translate_regex(std::string_view pattern) {
  dialect::Translator t(pattern, dialect::Flags{}, false, true);
  if (!t.run()) return base::fail(t.error);
  return std::move(t.out);
}

}  // namespace vorn::search

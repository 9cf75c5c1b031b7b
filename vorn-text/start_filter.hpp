#pragma once
// Where a grammar pattern can start matching: a byte test read from the pattern's source, so that
// a search skips the positions it cannot match at without running the matcher there.
//
// For a position p of a subject, a match that starts at p needs the byte at p in `first` (or, at
// the end, `at_end`) and the byte before p (if p is not 0) in `before`. Both sets are wide: they
// hold every byte the pattern might accept there, every byte from 0x80 on (whose characters are
// left to the matcher), and everything after a construct the reader does not follow closely
// (back-references, conditionals, Unicode properties). A pattern that could not be read at all
// filters nothing.
//
// Besides, `required` may list strings one of which every match needs in the text from where
// the search starts (in what the match consumes, or what a look-ahead of it reads).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::text::textmate {

struct ByteSet {
  uint64_t w[4] = {0, 0, 0, 0};
  bool has(unsigned char c) const { return (w[c >> 6] >> (c & 63)) & 1; }
  void add(unsigned char c) { w[c >> 6] |= uint64_t(1) << (c & 63); }
  bool full() const { return (w[0] & w[1] & w[2] & w[3]) == ~uint64_t(0); }
  static ByteSet all() {
    ByteSet s;
    for (auto& x : s.w) x = ~uint64_t(0);
    return s;
  }
};

struct StartFilter {
  ByteSet first = ByteSet::all();
  ByteSet before = ByteSet::all();
  bool at_end = true;  // whether a match may start at the end of the subject
  // Whether the sets exclude anything (otherwise every position is a candidate).
  std::vector<std::string> required;  // empty: nothing known
  // Whether a match may open with an optional part of unbounded length (`\s*`, say), or be empty
  // (true for a pattern that could not be read).
  bool loose = true;
  bool useful() const { return !first.full() || !before.full() || !at_end || !required.empty(); }
  // Whether a search from `pos` could find anything, as far as `required` tells.
  bool may_match(std::string_view text, size_t pos) const;
  bool admits(std::string_view text, size_t p) const {
    return (p >= text.size() ? at_end : first.has(static_cast<unsigned char>(text[p]))) &&
           (p == 0 || before.has(static_cast<unsigned char>(text[p - 1])));
  }
};

// The filter of a pattern in the default (Ruby) syntax of the matcher, UTF-8.
StartFilter start_filter(std::string_view pattern);

// A pattern whose every match begins with a run: one character of a class X, then characters of a
// class Y (`X Y*`, `X Y+`, or `X+` where Y is X), perhaps after optional single characters that Y
// does not hold, all in plain groups that hold no alternatives and are not repeated; and nothing
// in the pattern reads where its match began (no back-references, subroutine calls, conditionals,
// absence or option groups, \G or \K). When such a pattern matches at p, with a character of Y
// at p right after one of X, it matches at the character before p too (X takes that one, Y the
// run from p as before, the rest the same text), so no search that starts before p finds its
// first match at p: the matcher may skip such positions, as long as the search does not start
// at one.
struct RunStart {
  std::string x, y;  // the two classes as the pattern writes them
  // Every byte that can end a character of X, and every byte that can start one of Y (wide: a
  // byte outside them rules the position out, one inside says nothing).
  ByteSet x_last, y_first;
};

// Whether `pattern` (as for start_filter) is such a pattern, with its classes in `out`.
bool run_start(std::string_view pattern, RunStart& out);

// `pattern` (as for start_filter) into `out`, rewritten to find the same matches with less work on
// text whose bytes are all below 0x80 (beyond ASCII the reader cannot tell character classes
// apart): greedy `*` and `+` of single characters made possessive wherever what follows cannot
// start with a character they take, so that the matcher does not give those back one by one; and
// alternations of plain words that at most one can match at a position (what follows cannot
// start with a letter, digit or `_`) written as a tree of their common beginnings, so that it
// reads each character once rather than once per word. False when nothing changes.
bool rewrite_for_ascii(std::string_view pattern, std::string& out);

// `pattern` (as for start_filter, compiled with every plain group capturing) into `out` with the
// capturing groups whose numbers `used` does not hold (index: group number) made non-capturing:
// the same matches, with fewer captures to record; `kept` gets the original number of each group
// left capturing, in order, 0 (the whole match) first. False, leaving every group as it is, for a
// pattern whose groups are not read with certainty or whose numbering something in it relies on
// (back-references, subroutine calls, conditionals, named groups, option groups).
bool without_unused_groups(std::string_view pattern, const std::vector<bool>& used, std::string& out,
                           std::vector<int>& kept);

}  // namespace vorn::text::textmate

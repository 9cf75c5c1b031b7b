#pragma once
// The one place where the interpreter compiles regular expressions: a
// per-thread cache of compiled expressions with a backtracking limit, so a
// pathological expression ends with an error instead of hanging.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolv-core/error.hpp"

namespace tolv {

// Byte offsets [start, end) of each group; group 0 is the whole match.
struct RegexMatch {
  std::vector<std::optional<std::pair<size_t, size_t>>> groups;
};

// What the caller knows of a text's encoding. Unless told that it is valid
// UTF-8, a match checks the text from its start to the end before matching
// character by character, so a caller that matches one long text at many
// starts says so once and keeps the whole run linear.
enum class TextUtf8 : bool { Unknown, Valid };

class Regex {
 public:
  virtual ~Regex() = default;
  // Whether the expression matches somewhere in the text (anchors in the
  // expression decide how much of the text it must cover).
  virtual Result<bool> is_match(std::string_view text, TextUtf8 utf8 = TextUtf8::Unknown) const = 0;
  // The first match at or after `start`, with its groups.
  virtual Result<std::optional<RegexMatch>> find(std::string_view text, size_t start = 0,
                                                 TextUtf8 utf8 = TextUtf8::Unknown) const = 0;
  virtual size_t group_count() const = 0;
  // Ends of the longest (or shortest) match that starts exactly at `start`
  // (as if the expression were anchored there), found without backtracking,
  // so its cost is bounded by the text length times the expression size.
  // Not for expressions holding back references or the negation callouts
  // that translated `!(...)` patterns use (see `uses_callouts`).
  virtual Result<std::optional<size_t>> match_end_at(std::string_view text, size_t start, bool longest,
                                                     TextUtf8 utf8 = TextUtf8::Unknown) const = 0;
  // The same matcher searching from `start` (or, when anchored, only at
  // it): the leftmost match and, there, its longest (or shortest) end.
  virtual Result<std::optional<std::pair<size_t, size_t>>> dfa_find(std::string_view text, size_t start,
                                                                    bool anchored, bool longest,
                                                                    TextUtf8 utf8 = TextUtf8::Unknown) const = 0;
  // Whether the expression carries the callouts of negated extended globs.
  virtual bool uses_callouts() const = 0;
};

// Compile failures are InvalidRegexError; match-time failures (the
// backtracking limit) are RegexError. Texts that are not valid UTF-8 are
// matched byte by byte; valid ones character by character, unless `bytes`
// asks for every text to be matched byte by byte (the C locale).
Result<std::shared_ptr<const Regex>> compile_regex_cached(std::string_view source, bool case_insensitive,
                                                          bool multiline, bool bytes = false);

// The steps one match may take before it fails with RegexError.
inline constexpr uint32_t kRegexMatchLimit = 1'000'000;

// The text with every character that is special in an expression escaped,
// so the result matches exactly the text.
std::string escape_regex_literal(std::string_view text);

// Where the POSIX bracket expression opening at ere[open] == '[' ends (one
// past its `]`), as the translation below reads it; an error for one that
// does not close or does not translate.
Result<size_t> ere_bracket_end(std::string_view ere, size_t open, bool bytes = false);

// Translates a POSIX extended regular expression (the right side of `=~`)
// into an expression for compile_regex_cached that matches what the shell's
// reference matches in the C locale: `^`/`$` anchor at the whole text only,
// `.` and negated brackets match a newline, backslash is literal inside
// brackets, `\<` `\>` `\b` `\B` `\w` `\W` `\s` `\S` are word and space
// tests, and stacked repetitions (`a**`, `a+?`) repeat the repetition.
// Groups keep their numbers. Expressions the reference rejects (`*a`, `a{`,
// `[[:foo:]]`, `[z-a]`, a trailing backslash, an unclosed `(` or `[`) fail
// with InvalidRegexError. One known difference stays: alternatives are tried
// leftmost-first, so `(a|ab)(c|bcd)` against "abcd" reports "abc" where the
// reference reports the longest "abcd". With `bytes`, every byte of the
// expression is one character, as in the C locale (for a matcher compiled
// with `bytes`).
Result<std::string> posix_ere_to_regex(std::string_view ere, bool bytes = false);

// When a POSIX extended expression is only text (special characters
// escaped), with at most a `^` before and a `$` after it, a matcher that
// searches for that text: it takes text of any length, where a compiled
// expression has a size limit. None for any other expression, and for a
// case-insensitive one with characters beyond ASCII.
std::shared_ptr<const Regex> literal_ere_matcher(std::string_view ere, bool case_insensitive);

// For a POSIX extended expression of many alternatives without groups of
// their own, all in one group (with a `^` before it and a `$` after it, or
// not), or ungrouped: a matcher without the size limit of one compiled
// expression. Alternatives of plain text (escaped as above) are looked up
// as words, the others compiled in parts; the leftmost match wins, the
// longest of those found there. None when the expression has another shape
// or a part fails to compile.
std::shared_ptr<const Regex> alternatives_ere_matcher(std::string_view ere, bool case_insensitive, bool bytes);

// The text with a backslash before every character special in a POSIX
// extended expression, for the quoted parts of a `=~` operand.
std::string escape_ere_literal(std::string_view text);

// Appends one character (UTF-8) as a member of a bracket class in the
// regular-expression source: punctuation escaped, newline and backquote as
// escapes.
void append_class_member(std::string& out, std::string_view c);

}  // namespace tolv

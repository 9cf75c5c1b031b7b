#pragma once
// Shell patterns (case, [[ == ]], ${v#pat}, pathname expansion): translated
// to regular expressions and matched through the compile cache.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolv-core/error.hpp"

namespace tolv {

struct ExecutionParameters;

class Interpreter;

struct PatternPiece {
  enum class Kind : uint8_t { Pattern, Literal } kind = Kind::Pattern;
  std::string text;
};

struct Pattern {
  std::vector<PatternPiece> pieces;
  bool enable_extended_globbing = false;
  bool multiline = false;
  bool case_insensitive = false;
  // Every byte is one character (the C locale); otherwise UTF-8 text is
  // read character by character.
  bool bytes = false;

  static Pattern from_text(std::string text);  // one Pattern piece
  bool is_empty() const;
  // Whether any Pattern piece holds unescaped glob syntax.
  bool has_glob_syntax() const;
  // What the pattern means as plain text: backslash escapes of the Pattern
  // pieces removed, Literal pieces as they are.
  std::string literal_text() const;
  // The regular-expression source; anchors at the start and end of the whole
  // text, never of a line inside it.
  Result<std::string> to_regex_str(bool anchor_start, bool anchor_end) const;
  // Whole-text match.
  Result<bool> exactly_matches(std::string_view text) const;
  // Byte length of the shortest (or longest) prefix of the text that the
  // whole pattern matches; none when no prefix matches. Lengths fall on
  // character boundaries.
  Result<std::optional<size_t>> match_prefix(std::string_view text, bool longest) const;
  // Byte offset where the shortest (or longest) matching suffix starts.
  Result<std::optional<size_t>> match_suffix(std::string_view text, bool longest) const;
  // The leftmost match at or after `from`, longest at that position:
  // [start, end) byte offsets. `utf8`, whether the text is valid UTF-8, saves
  // reading all of it again when one text is searched from place to place.
  Result<std::optional<std::pair<size_t, size_t>>> find_longest(std::string_view text, size_t from,
                                                                std::optional<bool> utf8 = std::nullopt) const;
};

// Whether matching `text` with the pattern must read every byte as one
// character: in a locale that is not multibyte, once the text or the
// pattern holds a byte beyond ASCII, and in any locale when the text is not
// UTF-8. On ASCII both readings agree, so the locale is not looked up then.
bool reads_bytes(const Interpreter& shell, const Pattern& pattern, std::string_view text);

// Pathname expansion of one pattern against the file system. Relative
// patterns are resolved against the interpreter's working directory and
// yield relative paths. Only existing paths are returned, sorted byte-wise
// as whole texts; an empty result means nothing matched (the caller applies
// nullglob and failglob). A pattern without glob syntax comes back as its
// literal_text(), untouched by the file system. Honours dotglob,
// nocaseglob, globstar, extglob and globskipdots from the interpreter's
// options (and the pattern's own extglob and case flags), and matches bytes
// when the interpreter's locale is not a multibyte one.
// With the parameters of a run, the walk stops when the run is cancelled
// (Interrupted), and the paths one step of it holds are bounded by the
// interpreter's capture limit (TooMuchData).
Result<std::vector<std::string>> expand_pathname_pattern(const Interpreter& shell, const Pattern& pattern,
                                                         const ExecutionParameters* params = nullptr);

}  // namespace tolv

#pragma once
// The search regex of grep, search and hasMatch: our own front end over RE2.
//
// The front end (regex_dialect.hpp) parses the accepted dialect (Unicode-aware perl classes,
// Unicode properties, nested classes with set operations, inline flags
// including x and u) and writes a pattern RE2 understands, with every class
// spelled out as explicit code-point ranges. It also works out whether the
// expression can match "\n" and which literal every match must contain, so
// that the line searcher can skip most of a buffer with a byte scan.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.hpp"
#include "base/result.hpp"

namespace re2 {
class RE2;
}

namespace vorn::search {

// Finds a fixed byte string; positions marked as folded compare ASCII
// letters without regard to case.
class LiteralFinder {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  // `folded[i]` true: byte i is an ASCII letter matched in either case.
  LiteralFinder(std::string needle, std::string folded);
  size_t find(const char* data, size_t size) const;
  size_t size() const { return needle_.size(); }
  const std::string& needle() const { return needle_; }
  // Some letter matches in either case.
  bool folds() const { return mask_.find('\x20') != std::string::npos; }
  bool folds_at(size_t i) const { return mask_[i] != 0; }
  bool equal_at(const char* p) const;

 private:
  friend class LiteralScan;
  std::string needle_;  // folded letters stored in lower case
  std::string mask_;    // 0x20 at folded letters, else 0
  size_t rare1_ = 0;
  size_t rare2_ = 0;
};

// Finds the earliest place where any of several literals starts: every match
// of an alternation holds one of its branches' literals.
class LiteralScan {
 public:
  static constexpr size_t npos = LiteralFinder::npos;
  // Past this many literals the candidate test passes too often to beat the
  // regex program itself.
  static constexpr size_t kMaxLiterals = 64;
  explicit LiteralScan(std::vector<LiteralFinder> literals);
  ~LiteralScan();
  size_t find(const char* data, size_t size) const;
  const std::vector<LiteralFinder>& literals() const { return literals_; }

  // The candidate test for a few literals, one bit of a byte each: for each
  // of up to three bytes of the literals, at the same offset in each, two
  // tables of sixteen entries, indexed by the byte's low and high half, hold
  // the literals that may have that half there.
  static constexpr size_t kPackedLiterals = 8;
  static constexpr size_t kPackedWidth = 3;
  static constexpr size_t kMaxOffset = 16;
  struct Packed {
    size_t width = 0;   // bytes tested
    size_t offset = 0;  // where in every literal they begin
    uint8_t lo[kPackedWidth][16] = {};
    uint8_t hi[kPackedWidth][16] = {};
  };
  // The candidate test for more literals: a window of up to four bytes of
  // each literal, where its bytes are rarest, hashed to one bit of a table;
  // the text's windows at every position are hashed the same way. The
  // literals are kept in bins by the hash's high bits.
  static constexpr unsigned kHashBits = 17;
  static constexpr unsigned kBinShift = 7;
  struct Hashed {
    size_t width = 0;       // bytes in a window
    size_t max_offset = 0;  // of a window in its literal
    uint32_t mask = 0;      // the window's bytes
    uint64_t fold = 0;      // ORed into the text's bytes
    uint64_t bits[(size_t{1} << kHashBits) / 64] = {};
    std::vector<uint8_t> offsets;  // each literal's window
    std::vector<uint32_t> first;   // where each bin begins in `order`
    std::vector<uint32_t> order;   // literal indices, bin by bin
  };

 private:
  std::vector<LiteralFinder> literals_;
  std::unique_ptr<LiteralFinder> prefix_;  // the bytes every literal begins with, when enough
  std::unique_ptr<Packed> packed_;
  std::unique_ptr<Hashed> hashed_;
};

// When a literal's hits fail the full test this often and this densely, one
// scan with the full program beats testing line after line.
constexpr size_t kDenseMisses = 64;
constexpr size_t kDenseBytesPerMiss = 2048;

class GrepRegex {
 public:
  GrepRegex();
  ~GrepRegex();
  GrepRegex(const GrepRegex&) = delete;
  GrepRegex& operator=(const GrepRegex&) = delete;

  // True when some match of the expression, as written, contains "\n".
  bool can_match_newline() const { return can_match_newline_; }
  // One unanchored test over all of `text` as a single text.
  bool matches_anywhere(std::string_view text) const;
  // The program the line searcher runs: it never matches "\n"; when the
  // written expression can, anchors are turned into line anchors so that a
  // scan over the buffer equals testing every line on its own.
  const re2::RE2& line_program() const { return *line_; }
  // Literals one of which every line match contains (null when there are
  // none worth using).
  const LiteralScan* prefilter() const { return prefilter_.get(); }
  // A prefilter hit alone decides the line: no need to run the program.
  bool literal_decides() const { return literal_decides_; }

 private:
  friend struct GrepRegexBuilder;
  std::shared_ptr<re2::RE2> whole_;
  std::shared_ptr<re2::RE2> line_;  // the same program when no match can hold "\n"
  std::unique_ptr<LiteralScan> prefilter_;
  bool can_match_newline_ = false;
  bool literal_decides_ = false;
};

// The longest pattern compiled; a longer one is refused at once.
constexpr size_t kMaxPatternBytes = 1u << 20;

// Compiles `pattern`; failures read "Regex error: {}". The translation gives
// way when `token` fires (failing with the token's message); the final
// compile, bounded by the size limits, runs to its end.
base::Result<std::shared_ptr<const GrepRegex>> build_grep_regex(std::string_view pattern, bool ignore_case,
                                                                bool multiline, const base::AbortToken& token = {});

// The dialect written as RE2 syntax for callers that compile programs of
// their own (the output minimizer's filters): case-sensitive, "^" and "$" at
// the ends of the text, named groups kept. Fails with the front end's text.
base::Result<std::string> translate_regex(std::string_view pattern);

// The two repairs, exposed for tests. Each returns nothing when it escaped nothing.
std::optional<std::string> escape_stray_braces(std::string_view pattern);
std::optional<std::string> escape_parentheses(std::string_view pattern);

}  // namespace vorn::search

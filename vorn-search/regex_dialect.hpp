#pragma once
// The front end of the search regex: parses the accepted dialect and writes
// it as a pattern RE2 understands, every class spelled out as explicit
// code-point ranges. On the way it notes what the literal finders need: the
// expression's top-level atoms and branches, whether it can match "\n", and
// its anchors.
#include <unicode/uniset.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.hpp"

namespace vorn::search::dialect {

using icu::UnicodeSet;

// What a translation or a compile reports when the program would be too large.
inline constexpr const char* kTooLarge = "compiled regex exceeds the size limit";

struct Flags {
  bool i = false;
  bool m = false;
  bool s = false;
  bool U = false;
  bool x = false;
  bool u = true;
};

// One top-level element of the expression, for literal extraction.
struct Atom {
  bool literal = false;
  UChar32 cp = 0;
  bool ci = false;
  bool ends_run = false;  // repeated at least once: the run may not continue past it
};

class Translator {
 public:
  Translator(std::string_view pattern, Flags base, bool line_mode, bool keep_names = false)
      : p_(pattern), flags_(base), line_mode_(line_mode), keep_names_(keep_names) {}

  bool run();

  // Tested every few atoms: a translation gives way when it fires.
  const base::AbortToken* token = nullptr;
  std::string out;
  std::string error;
  bool can_match_newline = false;
  bool text_anchor = false;      // ^ $ \A \z that anchor at the text's ends
  bool top_other = false;        // something other than literals at the top level
  std::vector<Atom> atoms;
  std::vector<size_t> branch_starts;  // where each top-level branch after the first begins in `atoms`

 private:
  bool at_end() const { return i_ >= p_.size(); }
  bool fail(std::string what, size_t at) {
    error = what + " at position " + std::to_string(at);
    return false;
  }
  UChar32 next_char();  // decodes one UTF-8 character at i_ and advances
  void skip_insignificant();
  bool parse_group_open();
  bool parse_flags(size_t start, Flags& flags, std::string& re2_flags, char& terminator);
  bool parse_repetition(char op);
  bool parse_escape_outside();
  // Class atoms: either a single character (`single` set) or a set.
  bool parse_class_escape(UnicodeSet& set, bool& single, UChar32& cp);
  bool parse_class(UnicodeSet& result);
  bool parse_class_union(UnicodeSet& result, bool first);
  bool parse_property(bool negated, UnicodeSet& set);
  bool parse_hex(char kind, UChar32& cp);
  void emit_literal(UChar32 cp);
  void emit_set(UnicodeSet set);  // `set` is final: folded and negated already
  void push_atom(Atom a) {
    if (depth_ == 0) {
      atoms.push_back(a);
      if (!a.literal) top_other = true;
    }
  }
  void push_other() { push_atom(Atom{}); }

  std::string_view p_;
  size_t i_ = 0;
  Flags flags_;
  bool line_mode_;
  bool keep_names_;  // named groups stay named (RE2 then checks the name)
  std::vector<Flags> stack_;
  int depth_ = 0;
  int class_depth_ = 0;
  // What the expression weighs once its counted repetitions are written out:
  // the text so far plus `extra_`, the copies a repetition adds. A mark is
  // where an item's text begins and the extra weight before it.
  struct Mark {
    size_t at = 0;
    uint64_t extra = 0;
  };
  uint64_t extra_ = 0;
  // Items the compiler holds apart (a run of plain letters is one): its
  // passes over the expression give up past a million visits.
  size_t nodes_ = 0;
  bool last_plain_ = false;
  Mark item_;                // the last item, the one a repetition applies to
  std::vector<Mark> opens_;  // the groups still open
  // The last thing written was a repetition: the compiler merges a repeated
  // item with a like neighbour into one counted repetition, at a cost that
  // grows with the square of the run, so an empty group stands between them.
  bool after_repeat_ = false;
};

}  // namespace vorn::search::dialect

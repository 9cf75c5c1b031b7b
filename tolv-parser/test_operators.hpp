#pragma once
// The operators of test, [ and [[ ]]: one table that the parsers of both
// and the evaluator read.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolv::parser {

enum class UnaryPredicate : uint8_t {
  FileExists,               // -e, -a
  BlockSpecialFile,         // -b
  CharacterSpecialFile,     // -c
  Directory,                // -d
  RegularFile,              // -f
  SetGroupId,               // -g
  SymbolicLink,             // -h, -L
  StickyBit,                // -k
  NamedPipe,                // -p
  Readable,                 // -r
  NonEmptyFile,             // -s
  Terminal,                 // -t
  SetUserId,                // -u
  Writable,                 // -w
  Executable,               // -x
  OwnedByEffectiveGroup,    // -G
  ModifiedSinceLastRead,    // -N
  OwnedByEffectiveUser,     // -O
  Socket,                   // -S
  ShellOptionEnabled,       // -o
  VariableSet,              // -v
  VariableIsNameRef,        // -R
  StringIsEmpty,            // -z
  StringIsNonEmpty,         // -n
};

enum class BinaryPredicate : uint8_t {
  SameFile,         // -ef
  NewerThan,        // -nt
  OlderThan,        // -ot
  StringsEqual,     // = ==
  StringsNotEqual,  // !=
  LeftSortsBefore,  // <
  LeftSortsAfter,   // >
  IntEqual,         // -eq
  IntNotEqual,      // -ne
  IntLess,          // -lt
  IntLessOrEqual,   // -le
  IntGreater,       // -gt
  IntGreaterOrEqual,  // -ge
  PatternMatch,     // == with a pattern ([[ ]] only)
  PatternNoMatch,
  RegexMatch,       // =~ ([[ ]] only)
};

enum class IntComparison : uint8_t { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual };

// The predicate a unary operator names (-a is -e, -L is -h).
std::optional<UnaryPredicate> find_unary_test_operator(std::string_view op);
// The predicate a binary operator names; =~ only in [[ ]] (`conditional`).
// (= and == name StringsEqual: [[ ]] matches a pattern with them.)
std::optional<BinaryPredicate> find_binary_test_operator(std::string_view op, bool conditional = false);
// The text of a unary operator as trace lines show it ("-L" reads as "-h").
std::string_view unary_test_operator_text(UnaryPredicate p);
// The integer comparison an operator (-eq, -ne, ...) names.
std::optional<IntComparison> integer_comparison_operator(std::string_view op);

}  // namespace tolv::parser

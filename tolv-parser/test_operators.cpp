/*
 * Translates operator text into predicate enums, and unary predicates back into text, by walking
 * two constant tables from the top. Text that names no operator gives an empty optional instead of
 * an error, so the test parser can probe any argument with these lookups. The integer comparisons
 * also have a decoder of their own, which reads the letters directly and yields a separate enum.
 */
#include "tolv-parser/test_operators.hpp"

#include <utility>

namespace tolv::parser {

namespace {

// The first text of each predicate is the one shown.
constexpr std::pair<std::string_view, UnaryPredicate> kUnaryTestOperators[] = {
    {"-e", UnaryPredicate::FileExists},
    {"-a", UnaryPredicate::FileExists},
    {"-b", UnaryPredicate::BlockSpecialFile},
    {"-c", UnaryPredicate::CharacterSpecialFile},
    {"-d", UnaryPredicate::Directory},
    {"-f", UnaryPredicate::RegularFile},
    {"-g", UnaryPredicate::SetGroupId},
    {"-h", UnaryPredicate::SymbolicLink},
    {"-L", UnaryPredicate::SymbolicLink},
    {"-k", UnaryPredicate::StickyBit},
    {"-p", UnaryPredicate::NamedPipe},
    {"-r", UnaryPredicate::Readable},
    {"-s", UnaryPredicate::NonEmptyFile},
    {"-t", UnaryPredicate::Terminal},
    {"-u", UnaryPredicate::SetUserId},
    {"-w", UnaryPredicate::Writable},
    {"-x", UnaryPredicate::Executable},
    {"-G", UnaryPredicate::OwnedByEffectiveGroup},
    {"-N", UnaryPredicate::ModifiedSinceLastRead},
    {"-O", UnaryPredicate::OwnedByEffectiveUser},
    {"-S", UnaryPredicate::Socket},
    {"-o", UnaryPredicate::ShellOptionEnabled},
    {"-v", UnaryPredicate::VariableSet},
    {"-R", UnaryPredicate::VariableIsNameRef},
    {"-z", UnaryPredicate::StringIsEmpty},
    {"-n", UnaryPredicate::StringIsNonEmpty},
};

// PatternMatch and PatternNoMatch have no row here, so a lookup by text never returns them.
constexpr std::pair<std::string_view, BinaryPredicate> kBinaryTestOperators[] = {
    {"-ef", BinaryPredicate::SameFile},        {"-nt", BinaryPredicate::NewerThan},
    {"-ot", BinaryPredicate::OlderThan},       {"=", BinaryPredicate::StringsEqual},
    {"==", BinaryPredicate::StringsEqual},     {"!=", BinaryPredicate::StringsNotEqual},
    {"<", BinaryPredicate::LeftSortsBefore},   {">", BinaryPredicate::LeftSortsAfter},
    {"-eq", BinaryPredicate::IntEqual},        {"-ne", BinaryPredicate::IntNotEqual},
    {"-lt", BinaryPredicate::IntLess},         {"-le", BinaryPredicate::IntLessOrEqual},
    {"-gt", BinaryPredicate::IntGreater},      {"-ge", BinaryPredicate::IntGreaterOrEqual},
    {"=~", BinaryPredicate::RegexMatch},
};

}  // namespace

std::optional<UnaryPredicate> find_unary_test_operator(std::string_view op) {
  for (const auto& [text, p] : kUnaryTestOperators)
    if (op == text) return p;
  return std::nullopt;
}

std::optional<BinaryPredicate> find_binary_test_operator(std::string_view op, bool conditional) {
  // The condition groups as (not RegexMatch, or conditional) before the "?". Hence "=~" with
  // conditional false gives the same empty result as an unknown operator, and every other row
  // ignores the flag.
  for (const auto& [text, p] : kBinaryTestOperators)
    if (op == text) return p != BinaryPredicate::RegexMatch || conditional ? std::optional(p) : std::nullopt;
  return std::nullopt;
}

// Row order decides the answer where two texts share a predicate: FileExists yields "-e" because
// that row precedes "-a". The view points at a string literal, so it stays valid for the whole
// run. A value without a row gives an empty view.
std::string_view unary_test_operator_text(UnaryPredicate p) {
  for (const auto& [text, q] : kUnaryTestOperators)
    if (q == p) return text;
  return {};
}

// The six are all "-" and two letters: told apart by the letters alone,
// without a walk of the whole operator table.
std::optional<IntComparison> integer_comparison_operator(std::string_view op) {
  // The length test comes first, which keeps the index reads below in range for empty or short
  // text.
  if (op.size() != 3 || op[0] != '-') return std::nullopt;
  // "-lt" goes to the 'l' case and its 't' selects Less. File operators of the same shape drop out
  // on the last letter: "-ef" reaches the 'e' case but has no 'q', and "-nt" reaches 'n' but has
  // no 'e', so both end as nullopt.
  switch (op[1]) {
    case 'e':
      if (op[2] == 'q') return IntComparison::Equal;
      break;
    case 'n':
      if (op[2] == 'e') return IntComparison::NotEqual;
      break;
    case 'l':
      if (op[2] == 't') return IntComparison::Less;
      if (op[2] == 'e') return IntComparison::LessOrEqual;
      break;
    case 'g':
      if (op[2] == 't') return IntComparison::Greater;
      if (op[2] == 'e') return IntComparison::GreaterOrEqual;
      break;
    default: break;
  }
  return std::nullopt;
}

}  // namespace tolv::parser

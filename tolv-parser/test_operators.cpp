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
  for (const auto& [text, p] : kBinaryTestOperators)
    if (op == text) return p != BinaryPredicate::RegexMatch || conditional ? std::optional(p) : std::nullopt;
  return std::nullopt;
}

std::string_view unary_test_operator_text(UnaryPredicate p) {
  for (const auto& [text, q] : kUnaryTestOperators)
    if (q == p) return text;
  return {};
}

std::optional<IntComparison> integer_comparison_operator(std::string_view op) {
  switch (find_binary_test_operator(op).value_or(BinaryPredicate::SameFile)) {
    case BinaryPredicate::IntEqual: return IntComparison::Equal;
    case BinaryPredicate::IntNotEqual: return IntComparison::NotEqual;
    case BinaryPredicate::IntLess: return IntComparison::Less;
    case BinaryPredicate::IntLessOrEqual: return IntComparison::LessOrEqual;
    case BinaryPredicate::IntGreater: return IntComparison::Greater;
    case BinaryPredicate::IntGreaterOrEqual: return IntComparison::GreaterOrEqual;
    default: return std::nullopt;
  }
}

}  // namespace tolv::parser

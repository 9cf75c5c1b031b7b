/*
 * Turns the argument strings of a test command into a shared tree of TestExpr nodes. Up to four
 * arguments are settled mainly by their number and fixed positions; longer lists, and four
 * arguments that fit no fixed form, go through recursive descent, where or_expr calls and_expr,
 * that calls not_expr, and primary reads the operands. The descent functions share one cursor, i_,
 * and its bound, end_, which must both be set before or_expr starts. A syntax problem is thrown as
 * TestFail from any depth, and parse_test_expression turns it into a ParseError result.
 */
#include "tolv-parser/test_expr.hpp"
#include "tolv-parser/test_operators.hpp"

#include <algorithm>
#include <array>

namespace tolv::parser {
namespace {

struct TestFail {
  std::string message;
};

TestRef leaf(TestExpr::Kind k, std::string op = {}, std::string l = {}, std::string r = {}) {
  auto n = std::make_shared<TestExpr>();
  n->kind = k;
  n->op = std::move(op);
  n->left = std::move(l);
  n->right = std::move(r);
  return n;
}

TestRef node(TestExpr::Kind k, TestRef a, TestRef b = nullptr) {
  auto n = std::make_shared<TestExpr>();
  n->kind = k;
  n->a = std::move(a);
  n->b = std::move(b);
  return n;
}

// Blanks, an optional sign and decimal digits, then blanks.
bool is_decimal_number(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  // Counting the digits rejects a lone sign or a string of blanks. " -5 " passes, while "5x" stops
  // at the x before the end and fails.
  size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return digits > 0 && i == t.size();
}

class TestParser {
 public:
  explicit TestParser(const std::vector<std::string>& args) : v_(args) {}

  TestRef parse() {
    if (v_.empty()) return leaf(TestExpr::Kind::Empty);
    TestRef e = by_count(0, v_.size());
    return e;
  }

 private:
  // Held by reference, so the argument vector must outlive the parser. The finished tree owns
  // copies of the strings.
  const std::vector<std::string>& v_;
  size_t i_ = 0;
  int depth_ = 0;

  [[noreturn]] void fail(std::string m) { throw TestFail{std::move(m)}; }

  // The fixed rules for one to four arguments; longer forms are parsed by precedence.
  TestRef by_count(size_t from, size_t n) {
    const auto& a = v_;
    switch (n) {
      // A lone argument is a plain string even when it is "!" or "-f".
      case 1: return leaf(TestExpr::Kind::String, {}, a[from]);
      case 2:
        if (a[from] == "!") return node(TestExpr::Kind::Not, leaf(TestExpr::Kind::String, {}, a[from + 1]));
        if (is_test_unary_operator(a[from])) return leaf(TestExpr::Kind::Unary, a[from], a[from + 1]);
        fail(a[from] + ": unary operator expected");
      case 3:
        // The middle operator is tried first, so `! = x` compares the string "!" with "x", and `(
        // = )` compares the two parentheses.
        if (is_test_binary_operator(a[from + 1]))
          return leaf(TestExpr::Kind::Binary, a[from + 1], a[from], a[from + 2]);
        if (a[from + 1] == "-a" || a[from + 1] == "-o")
          return node(a[from + 1] == "-a" ? TestExpr::Kind::And : TestExpr::Kind::Or,
                      leaf(TestExpr::Kind::String, {}, a[from]), leaf(TestExpr::Kind::String, {}, a[from + 2]));
        if (a[from] == "!") return node(TestExpr::Kind::Not, by_count(from + 1, 2));
        if (a[from] == "(" && a[from + 2] == ")")
          return node(TestExpr::Kind::Group, leaf(TestExpr::Kind::String, {}, a[from + 1]));
        fail(a[from + 1] + ": binary operator expected");
      case 4:
        if (a[from] == "!") return node(TestExpr::Kind::Not, by_count(from + 1, 3));
        if (a[from] == "(" && a[from + 3] == ")") return node(TestExpr::Kind::Group, by_count(from + 1, 2));
        // Four arguments such as `-n x -a y` match neither form above and get the precedence
        // parse: And of Unary -n x and String y.
        [[fallthrough]];
      default: {
        i_ = from;
        end_ = from + n;
        TestRef e = or_expr();
        // The descent stops at the first argument it cannot attach. In `a = b c d` the comparison
        // takes three, and "c" is reported.
        if (i_ != end_) fail(v_[i_] + ": unexpected argument");
        return e;
      }
    }
  }

  size_t end_ = 0;

  bool at(std::string_view t) const { return i_ < end_ && v_[i_] == t; }

  TestRef or_expr() {
    TestRef l = and_expr();
    while (at("-o")) {
      ++i_;
      // Folding into l makes chains group to the left: `a -o b -o c` becomes Or(Or(a, b), c).
      l = node(TestExpr::Kind::Or, l, and_expr());
    }
    return l;
  }

  TestRef and_expr() {
    TestRef l = not_expr();
    while (at("-a")) {
      ++i_;
      l = node(TestExpr::Kind::And, l, not_expr());
    }
    return l;
  }

  TestRef not_expr() {
    // Both repeated "!" and nested parentheses pass through here, so this one counter bounds the
    // recursion of the whole descent.
    if (++depth_ > 1000) fail("expression too deep");
    if (at("!")) {
      ++i_;
      TestRef r = node(TestExpr::Kind::Not, not_expr());
      --depth_;
      return r;
    }
    TestRef r = primary();
    --depth_;
    return r;
  }

  TestRef primary() {
    if (i_ >= end_) fail("argument expected");
    // An opening parenthesis always opens a group here (as in bash), even
    // when a binary operator follows it.
    if (at("(")) {
      ++i_;
      TestRef e = or_expr();
      if (!at(")")) fail("`)' expected");
      ++i_;
      return node(TestExpr::Kind::Group, e);
    }
    // a binary test wins when the next argument is a binary operator
    if (i_ + 2 < end_ && is_test_binary_operator(v_[i_ + 1])) {
      TestRef r = leaf(TestExpr::Kind::Binary, v_[i_ + 1], v_[i_], v_[i_ + 2]);
      i_ += 3;
      return r;
    }
    // -t takes the next argument only when it is a number; alone it asks
    // about standard output.
    if (v_[i_] == "-t" && !(i_ + 1 < end_ && is_decimal_number(v_[i_ + 1]))) {
      ++i_;
      return leaf(TestExpr::Kind::Unary, "-t", "1");
    }
    // A unary operator in last place has no operand and falls through to a plain string, as "-f"
    // does in `x = y -a -f`.
    if (is_test_unary_operator(v_[i_]) && i_ + 1 < end_) {
      TestRef r = leaf(TestExpr::Kind::Unary, v_[i_], v_[i_ + 1]);
      i_ += 2;
      return r;
    }
    return leaf(TestExpr::Kind::String, {}, v_[i_++]);
  }
};

}  // namespace

bool is_test_unary_operator(std::string_view w) { return find_unary_test_operator(w).has_value(); }

bool is_test_binary_operator(std::string_view w) { return find_binary_test_operator(w).has_value(); }

vorn::base::Result<TestRef, ParseError> parse_test_expression(const std::vector<std::string>& args) {
  try {
    TestParser p(args);
    return p.parse();
  } catch (const TestFail& f) {
    ParseError e;
    e.message = f.message;
    return vorn::base::err(std::move(e));
  }
}

}  // namespace tolv::parser

/*
 * Checks the arithmetic evaluator in two ways: against the output of a real bash run, and against
 * fixed values, error kinds and messages. Most tests build an interpreter, give it the variables
 * from setup, evaluate expression texts and then read variables back to see which side effects
 * took place. Expressions within a test share one interpreter, so their order matters. Later tests
 * cover unset names, associative keys, namerefs, computed values, the evaluator hook across copies
 * and moves, and the limits on nesting and text length.
 */
#include "tolv-core/arithmetic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolv-core/interpreter.hpp"
#include "tolv-core/tests/shell_fixture.hpp"

namespace tolv {
namespace {

// The variables both shells start from; arrays are set the same way below.
constexpr const char* kSetup = "x=3 y=4 s='x+1' e= z=010 h=0x1f n=-5 big=9223372036854775807; a=(10 20 30)";

// Must give the same values as kSetup, or the comparison with bash would start from different
// states. An ASSERT here leaves only the function it stands in, so the calling test goes on after
// a failure.
void setup(Interpreter& shell) {
  auto set = [&](const char* name, const char* value) {
    ASSERT_TRUE(shell.env
                    .update_or_add(name, AssignedValue::make_scalar(value), UpdateAdjustment::Standard,
                                   ScopeFilter::AnyScope, ScopeType::Global)
                    .ok());
  };
  set("x", "3");
  set("y", "4");
  set("s", "x+1");
  set("e", "");
  set("z", "010");
  set("h", "0x1f");
  set("n", "-5");
  set("big", "9223372036854775807");
  ASSERT_TRUE(shell.env
                  .update_or_add("a", AssignedValue::make_array({{{}, "10"}, {{}, "20"}, {{}, "30"}}),
                                 UpdateAdjustment::Standard, ScopeFilter::AnyScope, ScopeType::Global)
                  .ok());
}

// The marker tells an unset variable from one that is set but empty, which the checks on skipped
// assignments rely on.
std::string text_of(Interpreter& shell, const char* name) { return shell.env.get_str(name, nullptr).value_or("<unset>"); }

// Each expression is evaluated in order on one interpreter and in one bash
// run, so assignments made by earlier lines are seen by later ones.
TEST(Arithmetic, MatchesBashOnATableOfExpressions) {
  // Each entry must succeed in bash and print one line. Moving an entry can change later results:
  // from "w = 5" to "w ^= 3" w goes 5, 7, -3, 9, 4, 0, 0, 0, 0, 9, 10, and "w = x = 8" sets the x
  // that the increments after it count from.
  const std::vector<std::string> exprs = {
      // literals and bases
      "0", "42", "017", "0x1F", "0X1f", "0x", "2#101", "8#17", "16#ff", "36#Zz", "64#@_", "64#aA", "10#08",
      "9223372036854775807", "9223372036854775808", "99999999999999999999", "0x7fffffffffffffff + 1", "", "  7  ",
      // unary, wrapping and sign
      "-5", "+5", "- -5", "--5", "++5", "!0", "!7", "~0", "~5", "-(-9223372036854775807-1)", "!!x",
      // arithmetic operators
      "7 + 3", "7 - 10", "6 * 7", "-7 / 2", "-7 % 2", "7 % -3", "(-9223372036854775807-1) / -1",
      "(-9223372036854775807-1) % -1", "big + 1", "big * 2", "2 ** 10", "2 ** 63", "2 ** 64", "3 ** 40",
      "0 ** 0", "-2 ** 2", "2 ** 3 ** 2", "(-3) ** 3", "1 << 3", "1 << 63", "1 << 64", "1 << -1", "-8 >> 1",
      "-1 >> 63", "5 >> 65",
      // comparison, bitwise, logical
      "3 < 4", "4 <= 3", "5 > 3 > 1", "3 >= 3", "4 == 4 != 0", "1 != 2", "5 & 3 | 8 ^ 1", "6 ^ 3", "0 && 1",
      "2 && 3", "0 || 0", "0 || -1", "1 && 0 || 1", "1 < 2 ? 3 : 4", "0 ? 1 : 2 ? 3 : 4", "1 ? 2, 3 : 4",
      "(1 + 2) * 3", "1, 2, 3",
      // two plain numbers summed or multiplied, and texts that only look like that
      "12 - 5", "0 + 0", " 7*6 ", "\t3 -\t4", "999999999999999999 * 99", "999999999999999999 + 999999999999999999",
      "017 + 1", "5 - -1", "5 + +1", "2 * 3 + 1",
      // variables, nested values, arrays
      "x", "x + y * 2", "s", "s * 2", "e + 1", "unset_name + 1", "z", "h", "n * n", "a", "a[1]", "a[x - 2]",
      "a[-1]", "a[5]", "a[1] + a[2]", "x[0]", "x[1]",
      // assignments and increments (state carries over)
      "w = 5", "w", "w += 2", "w -= 10", "w *= -3", "w /= 2", "w %= 4", "w <<= 4", "w >>= 1", "w &= 6", "w |= 9",
      "w ^= 3", "w = x = 8", "x", "x++", "x", "++x", "x--", "--x", "x", "-- x", "x++ + ++x", "x = 1, x + 1",
      "a[1] = 7", "a[1]", "a[1] += 5", "a[1]++", "a[1]", "a[-1] = 99", "a[2]", "i = 0", "a[i++] += 1", "i",
      "a[0]", "b = a[0] * 2", "q ? (r = 1) : 2", "1 || (r = 5)", "0 && (r = 5)", "1 ? 2 : (t = 3)", "r + t",
      "u = 7, u * u", "s = 2 + 3", "s",
  };
  std::string script = std::string(kSetup) + "\n";
  for (const auto& e : exprs) script += "echo \"$(( " + e + " ))\"\n";
  std::string expected = testing::bash_output(script);

  Interpreter shell;
  setup(shell);
  std::string got;
  for (const auto& e : exprs) {
    auto r = evaluate_arithmetic(shell, e);
    if (!r.ok()) {
      // A failure takes up a line like a result does, so the lines after it still pair with their
      // own expressions.
      got += "error(" + e + "): " + r.error().message() + "\n";
      continue;
    }
    got += std::to_string(*r) + "\n";
  }
  while (!got.empty() && got.back() == '\n') got.pop_back();

  // Compare line by line so a mismatch names its expression.
  std::vector<std::string> want, have;
  for (auto* out : {&expected, &got}) {
    auto& lines = out == &expected ? want : have;
    size_t start = 0;
    // The <= keeps an empty last piece: "1\n2" gives two lines and an empty text gives one. After
    // the last piece start is size + 1, which ends the loop.
    while (start <= out->size()) {
      size_t nl = out->find('\n', start);
      if (nl == std::string::npos) nl = out->size();
      lines.push_back(out->substr(start, nl - start));
      start = nl + 1;
    }
  }
  // The counts are checked before the loop indexes both lists; an expression that prints nothing
  // in bash would otherwise shift each later pair.
  ASSERT_EQ(want.size(), exprs.size()) << "bash output:\n" << expected;
  ASSERT_EQ(have.size(), exprs.size()) << got;
  for (size_t i = 0; i < exprs.size(); ++i) EXPECT_EQ(have[i], want[i]) << "$(( " << exprs[i] << " ))";
  // r and t appear only in assignments on branches that must be skipped, such as "1 || (r = 5)",
  // so they stay unset while "r + t" reads them as 0.
  EXPECT_EQ(text_of(shell, "r"), "<unset>");
  EXPECT_EQ(text_of(shell, "t"), "<unset>");
}

TEST(Arithmetic, ErrorsCarryTheirKindAndMessage) {
  struct Case {
    const char* expr;
    ArithmeticErrorKind kind;
    const char* message;
  };
  // The message quotes the text that failed to parse, which need not be the whole expression: "a[1
  // 2]" reports the subscript "1 2", and "fb" reports its value "foo bar".
  const Case cases[] = {
      {"7 / 0", ArithmeticErrorKind::DivideByZero, "division by zero"},
      {"7 % 0", ArithmeticErrorKind::DivideByZero, "division by zero"},
      {"x /= 0", ArithmeticErrorKind::DivideByZero, "division by zero"},
      {"2 ** -1", ArithmeticErrorKind::NegativeExponent, "exponent less than 0"},
      {"1 +", ArithmeticErrorKind::ParseError, "failed to parse expression: 1 +"},
      {"3 4", ArithmeticErrorKind::ParseError, "failed to parse expression: 3 4"},
      {"08", ArithmeticErrorKind::ParseError, "failed to parse expression: 08"},
      {"2#102", ArithmeticErrorKind::ParseError, "failed to parse expression: 2#102"},
      {"65#1", ArithmeticErrorKind::ParseError, "failed to parse expression: 65#1"},
      {"10#", ArithmeticErrorKind::ParseError, "failed to parse expression: 10#"},
      {"1.5", ArithmeticErrorKind::ParseError, "failed to parse expression: 1.5"},
      {"x **= 2", ArithmeticErrorKind::ParseError, "failed to parse expression: x **= 2"},
      {"1 = 2", ArithmeticErrorKind::ParseError, "failed to parse expression: 1 = 2"},
      {"a[1 2]", ArithmeticErrorKind::ParseError, "failed to parse expression: 1 2"},
      {"fb", ArithmeticErrorKind::ParseError, "failed to parse expression: foo bar"},
      {"self", ArithmeticErrorKind::RecursionLimitExceeded, "expression recursion level exceeded"},
      {"ro = 2", ArithmeticErrorKind::FailedToUpdateEnvironment, "failed to update environment"},
      {"ro++", ArithmeticErrorKind::FailedToUpdateEnvironment, "failed to update environment"},
  };
  Interpreter shell;
  setup(shell);
  auto set = [&](const char* name, const char* value) {
    ASSERT_TRUE(shell.env
                    .update_or_add(name, AssignedValue::make_scalar(value), UpdateAdjustment::Standard,
                                   ScopeFilter::AnyScope, ScopeType::Global)
                    .ok());
  };
  set("fb", "foo bar");
  set("self", "self");
  set("ro", "1");
  // The flag is set after the value, because an update of a readonly variable is refused, as the
  // "ro" cases expect.
  shell.env.get_mut("ro")->readonly = true;
  for (const auto& c : cases) {
    // Every case runs twice on the same shell: once for the bare arithmetic error, once through
    // the wrapper that turns it into a non-fatal EvalError with a prefix. A new case must
    // therefore fail the same way the second time.
    auto r = evaluate_arithmetic_text(shell, c.expr);
    ASSERT_FALSE(r.ok()) << c.expr << " gave " << *r;
    EXPECT_EQ(r.error().kind, c.kind) << c.expr;
    EXPECT_EQ(r.error().message(), c.message) << c.expr;
    auto wrapped = evaluate_arithmetic(shell, c.expr);
    ASSERT_FALSE(wrapped.ok());
    EXPECT_EQ(wrapped.error().kind(), ErrorKind::EvalError);
    EXPECT_EQ(wrapped.error().message(), std::string("arithmetic evaluation error: ") + c.message);
    EXPECT_FALSE(wrapped.error().fatal());
  }
  EXPECT_EQ(text_of(shell, "ro"), "1");

  // bash complains about an empty subscript but reads it as 0; it is an
  // error here.
  auto empty = evaluate_arithmetic_text(shell, "a[] + 1");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, ArithmeticErrorKind::ParseError);

  // An error stops evaluation; assignments made before it stay.
  auto r = evaluate_arithmetic(shell, "k = 4, k / 0, k = 9");
  // The comma runs its parts from left to right, so k = 4 is stored before the division fails and
  // k = 9 is not reached.
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(text_of(shell, "k"), "4");

  // Every case above also fails under bash (each in its own subshell).
  std::string script = "x=3; a=(1 2); fb='foo bar'; self=self; readonly ro=1\n";
  // The subshell confines the error, so the script goes on to the next case. The ':' discards the
  // value, leaving just "ok" or "fail" on the output.
  for (const auto& c : cases) script += std::string("( : $(( ") + c.expr + " )) ) 2>/dev/null && echo ok || echo fail\n";
  std::string expected;
  for (size_t i = 0; i < std::size(cases); ++i) expected += i ? "\nfail" : "fail";
  EXPECT_EQ(testing::bash_output(script), expected);
}

TEST(Arithmetic, NounsetRejectsUnsetNamesButNotMissingElements) {
  Interpreter shell;
  setup(shell);
  shell.options.nounset = true;
  for (const char* e : {"nope + 1", "nope++", "nope += 1", "s2", "nope[0]"}) {
    // s2 is itself set, to "missing * 2"; the unset name shows up only when that value is
    // evaluated in turn, and the message checked below names "missing", not s2.
    if (std::string(e) == "s2") {
      ASSERT_TRUE(shell.env
                      .update_or_add("s2", AssignedValue::make_scalar("missing * 2"), UpdateAdjustment::Standard,
                                     ScopeFilter::AnyScope, ScopeType::Global)
                      .ok());
    }
    auto r = evaluate_arithmetic(shell, e);
    ASSERT_FALSE(r.ok()) << e;
    EXPECT_EQ(r.error().kind(), ErrorKind::ExpandingUnsetVariable) << e;
    EXPECT_TRUE(r.error().fatal()) << e;
  }
  EXPECT_EQ(evaluate_arithmetic(shell, "s2").error().message(), "expanding unset variable: missing");
  // a exists, so its missing element reads as 0 and the sum is 1. The next two pass since && skips
  // its right side and a plain assignment does not read the old value, unlike "nope += 1" above.
  EXPECT_EQ(*evaluate_arithmetic(shell, "a[7] + 1"), 1);
  EXPECT_EQ(*evaluate_arithmetic(shell, "0 && nope"), 0);
  EXPECT_EQ(*evaluate_arithmetic(shell, "fresh = 2"), 2);
}

TEST(Arithmetic, AssociativeArraysAreKeyedByTheSubscriptText) {
  Interpreter shell;
  ASSERT_TRUE(shell.env.add("m", ShellVariable(ShellValue(AssociativeMap{{"foo", "5"}})), ScopeType::Global).ok());
  EXPECT_EQ(*evaluate_arithmetic(shell, "m[foo] * 2"), 10);
  // The key is the text "1+1", not the computed 2 that an indexed array would use.
  EXPECT_EQ(*evaluate_arithmetic(shell, "m[1+1] = 9"), 9);
  // A missing key counts as 0; the postfix form returns that old value and stores 1.
  EXPECT_EQ(*evaluate_arithmetic(shell, "m[x y]++"), 0);
  EXPECT_EQ(*evaluate_arithmetic(shell, "m[ z ] += 4"), 4);
  // Looking at the stored map shows the exact keys: the blanks in " z " are kept, and no key "2"
  // or "z" has appeared.
  const auto& map = std::get<AssociativeMap>(shell.env.get("m")->second->value.storage());
  EXPECT_EQ(map, (AssociativeMap{{" z ", "4"}, {"1+1", "9"}, {"foo", "5"}, {"x y", "1"}}));
}

TEST(Arithmetic, ReadsThroughNamerefsAndDynamicValues) {
  Interpreter shell;
  setup(shell);
  ShellVariable ref(std::string("x"));
  ref.treat_as_nameref = true;
  ASSERT_TRUE(shell.env.add("ref", std::move(ref), ScopeType::Global).ok());
  EXPECT_EQ(*evaluate_arithmetic(shell, "ref * 2"), 6);
  // The assignment goes through the reference, so x changes, as the next line checks.
  EXPECT_EQ(*evaluate_arithmetic(shell, "ref = 11"), 11);
  EXPECT_EQ(text_of(shell, "x"), "11");

  ShellValue::Dynamic dyn;
  // The getter returns an expression, not a number; 42 shows that its text is evaluated like any
  // variable's value.
  dyn.getter = [](InterpreterAccess*) { return ShellValue(std::string("6*7")); };
  ASSERT_TRUE(shell.env.add("DYN", ShellVariable(ShellValue(std::move(dyn))), ScopeType::Global).ok());
  EXPECT_EQ(*evaluate_arithmetic(shell, "DYN + 0"), 42);
}

TEST(Arithmetic, InterpreterHookEvaluatesIntegerVariablesAndFollowsCopies) {
  Interpreter shell;
  setup(shell);
  // A new interpreter comes with its evaluator hook already set; the integer variable below is
  // given this hook by pointer.
  ASSERT_TRUE(shell.arithmetic);
  ShellVariable counter;
  counter.treat_as_integer = true;
  ASSERT_TRUE(shell.env.add("cnt", std::move(counter), ScopeType::Global).ok());
  const IntegerEvaluator* eval = &shell.arithmetic;
  ASSERT_TRUE(shell.env
                  .update_or_add("cnt", AssignedValue::make_scalar("x * y + 1"), UpdateAdjustment::Standard,
                                 ScopeFilter::AnyScope, ScopeType::Global, eval)
                  .ok());
  // The stored text is the result, 3 * 4 + 1, and not the expression that was assigned.
  EXPECT_EQ(text_of(shell, "cnt"), "13");

  // A copy evaluates against its own variables, the original is untouched.
  Interpreter copy = shell;
  // The hook has to work on the interpreter that holds it. Were the copy's hook still tied to the
  // original, x would become 100 in shell instead.
  ASSERT_TRUE(copy.arithmetic("x = 100").ok());
  EXPECT_EQ(text_of(copy, "x"), "100");
  EXPECT_EQ(text_of(shell, "x"), "3");
  // Copy assignment and move must rebind the hook as well: x goes from 100 to 101 in assigned and
  // then to 102 in moved, while copy keeps 100.
  Interpreter assigned;
  assigned = copy;
  ASSERT_TRUE(assigned.arithmetic("x += 1").ok());
  EXPECT_EQ(text_of(assigned, "x"), "101");
  EXPECT_EQ(text_of(copy, "x"), "100");
  Interpreter moved = std::move(assigned);
  ASSERT_TRUE(moved.arithmetic("x += 1").ok());
  EXPECT_EQ(text_of(moved, "x"), "102");

  // A custom evaluator survives copies as it is.
  shell.arithmetic = [](std::string_view) -> Result<int64_t> { return int64_t(7); };
  Interpreter copy2 = shell;
  EXPECT_EQ(*copy2.arithmetic("1"), 7);
}

// A function of its own so that the test below can hand it to on_shell_stack. A failed ASSERT
// returns from here.
void deep_value_chains_stop_at_the_limit() {
  Interpreter shell;
  // v0 = ~~...~v1 (300 operators deep), v1 the same, ...: each value is a
  // deep tree and a new level of nesting; the total must stop cleanly.
  std::string ops(300, '~');
  for (int i = 0; i < 1100; ++i) {
    std::string value = ops + "v" + std::to_string(i + 1);
    ASSERT_TRUE(shell.env
                    .update_or_add("v" + std::to_string(i), AssignedValue::make_scalar(value),
                                   UpdateAdjustment::Standard, ScopeFilter::AnyScope, ScopeType::Global)
                    .ok());
  }
  auto r = evaluate_arithmetic_text(shell, "v0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ArithmeticErrorKind::RecursionLimitExceeded);

  // 1000 plain levels are within the limit.
  Interpreter chain;
  // The last value, c999, is "c1000+1" with c1000 unset and read as 0. Each of the 1000 levels
  // adds 1, so c0 gives 1000.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(chain.env
                    .update_or_add("c" + std::to_string(i), AssignedValue::make_scalar("c" + std::to_string(i + 1) + "+1"),
                                   UpdateAdjustment::Standard, ScopeFilter::AnyScope, ScopeType::Global)
                    .ok());
  }
  EXPECT_EQ(*evaluate_arithmetic(chain, "c0"), 1000);
}

TEST(Arithmetic, DeepValueChainsStopAtTheLimitWithoutExhaustingTheStack) {
  testing::on_shell_stack(deep_value_chains_stop_at_the_limit);
}

TEST(Arithmetic, LongOperatorChainsEvaluateAndOverlongTextsFail) {
  Interpreter shell;
  setup(shell);
  // Chains far longer than the nesting of evaluation frames, with
  // short-circuits and an error at the end.
  struct Case {
    std::string unit;
    std::string tail;
    int64_t value;
  };
  const size_t n = 20'000;
  // The order of rows matters: "-x" needs x still at 3, before ",x++" raises it. The last x++
  // returns the value before its own step, 3 + 19999 = 20002. In the final row && binds tighter
  // than ||, so the leading 1 already decides the result and neither k=9 nor the 0 is evaluated.
  const Case cases[] = {
      {"+1", "", 20'001},
      {"-x", "", 1 - 3 * 20'000},
      {",x++", "", 3 + 20'000 - 1},
      {"&&1", "||(k=7)", 1},
      {"&&0", "||(k=8)", 1},
      {"||(k=9)", "&&0", 1},
  };
  for (const auto& c : cases) {
    std::string text = "1";
    for (size_t i = 0; i < n; ++i) text += c.unit;
    text += c.tail;
    auto r = evaluate_arithmetic_text(shell, text);
    ASSERT_TRUE(r.ok()) << c.unit << ": " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.unit;
  }
  // Only the "&&0" row reaches its assignment; k=7 and k=9 sit behind operators that
  // short-circuit.
  EXPECT_EQ(text_of(shell, "k"), "8");
  std::string sum = "1";
  for (size_t i = 0; i < n; ++i) sum += "+1";
  // The division binds to the last 1 alone, so the error arises at the far end of the chain.
  auto failing = evaluate_arithmetic_text(shell, sum + "/0");
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().kind, ArithmeticErrorKind::DivideByZero);

  // A text past the limit that follows the capture limit fails before it is parsed.
  shell.capture_limit = size_t{1} << 20;
  // Here the text limit is the capture limit divided by 256: 1048576 / 256 = 4096.
  ASSERT_EQ(arithmetic_text_limit(shell), 4096u);
  // 4095 blanks and one digit make exactly 4096 characters, which still pass. One more blank
  // changes nothing but the length, so the failure below can come only from the limit.
  std::string at_limit(4095, ' ');
  at_limit += "1";
  EXPECT_EQ(*evaluate_arithmetic_text(shell, at_limit), 1);
  auto over = evaluate_arithmetic_text(shell, " " + at_limit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, ArithmeticErrorKind::TooMuchData);
  EXPECT_EQ(over.error().message(), "too much data");
}

}  // namespace
}  // namespace tolv

/*
 * Evaluates shell conditionals in two ways. For [[ ]], a recursive walk over the parsed tree
 * expands each operand when its node is reached, so a side that && or || skips is not expanded at
 * all. For test and [, argument texts that are already expanded first try a three-word shortcut
 * and are otherwise parsed into a tree and walked. Both walks hand unary operators to one helper,
 * which answers variable tests here and passes the others to the predicate layer. Failures come
 * back as errors in the Result, distinct from a false answer, and a completed regular expression
 * search also stores its groups in BASH_REMATCH.
 */
#include "tolv-core/conditional.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include "tolv-core/arithmetic.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/expansion.hpp"
#include "tolv-core/extendedtests.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "base/utf8.hpp"
#include "tolv-core/patterns.hpp"
#include "tolv-core/quoting.hpp"
#include "tolv-core/regex.hpp"
#include "tolv-parser/test_expr.hpp"

namespace tolv {

namespace {

using parser::CondExpr;
using parser::TestExpr;

// An error of the conditional itself whose status is not the one its kind
// would give (bash ends an unusable regular expression with status 2).
Error conditional_error(std::string message, uint8_t status) {
  return Error::builtin_text("[[", std::move(message), status);
}

std::optional<IntComparison> integer_comparison(std::string_view op) { return parser::integer_comparison_operator(op); }

bool compare_integers(int64_t l, int64_t r, IntComparison c) {
  switch (c) {
    case IntComparison::Equal: return l == r;
    case IntComparison::NotEqual: return l != r;
    case IntComparison::Less: return l < r;
    case IntComparison::LessOrEqual: return l <= r;
    case IntComparison::Greater: return l > r;
    case IntComparison::GreaterOrEqual: return l >= r;
  }
  // Reached only if the value matches none of the cases above.
  return false;
}

// Variables are answered here (subscripts need arithmetic, which the
// shared predicate layer cannot run); everything else there.
Result<bool> evaluate_unary(Interpreter& shell, ExecutionParameters& params, UnaryPredicate p,
                            std::string_view operand, bool expand_key) {
  switch (p) {
    case UnaryPredicate::VariableSet:
      // The check wants the bare name: for "a[3]" find gives 1 and "a" is passed, while without a
      // bracket find gives npos and substr keeps the whole operand.
      warn_if_circular_reference(shell, params, operand.substr(0, operand.find('[')));
      return test_variable_is_set(shell, operand, false, expand_key);
    case UnaryPredicate::VariableIsNameRef: return test_variable_is_set(shell, operand, true, expand_key);
    default: return evaluate_unary_test_predicate(p, operand, shell, params);
  }
}

Status assign_rematch(Interpreter& shell, std::vector<ArrayElement> elements) {
  return shell.env.update_or_add("BASH_REMATCH", AssignedValue::make_array(std::move(elements)),
                                 UpdateAdjustment::Standard, ScopeFilter::AnyScope, ScopeType::Global);
}

// ---------------------------------------------------------------------------
// [[ ]]

class ExtendedTestWalk {
 public:
  ExtendedTestWalk(Interpreter& shell, ExecutionParameters& params) : shell_(shell), params_(params) {}

  // Recursive over the node kinds. A failed Result ends the walk at once and is passed up
  // unchanged, so neither "!" nor "||" can turn an error into a true answer.
  Result<bool> eval(const CondExpr& e) {
    switch (e.kind) {
      case CondExpr::Kind::And: {
        auto l = eval_child(e.left);
        // An error and a false left side both stop here, before the right side is expanded, so
        // command substitutions on that side do not run.
        if (!l || !*l) return l;
        return eval_child(e.right);
      }
      case CondExpr::Kind::Or: {
        auto l = eval_child(e.left);
        if (!l || *l) return l;
        return eval_child(e.right);
      }
      case CondExpr::Kind::Not: {
        // A negated test shows its "!" in the trace; two cancel out, and
        // the tests inside a negated group or list show none.
        const bool shown = e.left && e.left->kind != CondExpr::Kind::Group && e.left->kind != CondExpr::Kind::And &&
                           e.left->kind != CondExpr::Kind::Or && !trace_negated_;
        // The flag holds only while the child runs and is restored before the error check, so a
        // failure cannot leave it changed. For ! ! -n x, the outer node sets it to true, the inner
        // one finds it true and sets false, and -n x is traced without a "!".
        const bool outer = std::exchange(trace_negated_, shown);
        auto r = eval_child(e.left);
        trace_negated_ = outer;
        if (!r) return r;
        return !*r;
      }
      case CondExpr::Kind::Group: {
        // Tests inside the parentheses start with no "!" to show; the outer value is put back
        // whether the group succeeds or fails.
        const bool outer = std::exchange(trace_negated_, false);
        auto r = eval_child(e.left);
        trace_negated_ = outer;
        return r;
      }
      case CondExpr::Kind::Word: {
        auto text = operand(e.word);
        if (!text) return fail(text.error());
        if (tracing()) trace("-n " + shown_operand(*text));
        // A lone word is the same test as -n, which is also how the trace writes it.
        return !text->empty();
      }
      case CondExpr::Kind::Unary: return unary(e);
      case CondExpr::Kind::Binary: return binary(e);
    }
    return fail(Error::with_text(ErrorKind::InternalError, "unknown conditional expression"));
  }

 private:
  Interpreter& shell_;
  ExecutionParameters& params_;
  bool trace_negated_ = false;  // the test being run sits right under a "!"

  // Turns a missing child into an internal error instead of following a null link, so the cases in
  // eval can pass their child links on unchecked.
  Result<bool> eval_child(const parser::CondRef& e) {
    if (!e) return fail(Error::with_text(ErrorKind::InternalError, "incomplete conditional expression"));
    return eval(*e);
  }

  // Each call runs the word's expansions afresh, side effects included. The tests below therefore
  // call it once per word and use the same text for both the trace and the comparison.
  Result<std::string> operand(const parser::Word& w) { return expand_word_to_text(shell_, params_, w.text, true); }

  // Trace lines are only built while xtrace is on.
  bool tracing() const { return shell_.options.xtrace; }
  // One test of the expression, as "[[ test ]]".
  void trace(const std::string& test) {
    trace_command(shell_, params_, std::string("[[ ") + (trace_negated_ ? "! " : "") + test + " ]]");
  }
  // Operands are traced as they are, except that an empty one shows as ''.
  static std::string shown_operand(const std::string& text) { return text.empty() ? "''" : text; }

  Result<bool> unary(const CondExpr& e) {
    // The operator is checked before the operand is expanded, so an unknown one fails with status
    // 2 and causes no side effects.
    auto p = parse_unary_predicate(e.op);
    if (!p) return fail(conditional_error(e.op + ": unary operator expected", 2));
    auto text = operand(e.word);
    if (!text) return fail(text.error());
    if (tracing()) trace(std::string(unary_predicate_text(*p)) + " " + shown_operand(*text));
    // Passing false keeps an associative key from being expanded a second time; a "$" produced by
    // the first expansion must stay plain text.
    return evaluate_unary(shell_, params_, *p, *text, false);
  }

  // Pattern, regular expression and integer operators branch off first because they treat their
  // operands in their own way. Everything else expands both words, left before right, then traces
  // and compares them. An operator nobody knows is refused only at the end, after its operands
  // have been expanded and traced.
  Result<bool> binary(const CondExpr& e) {
    const std::string& op = e.op;
    if (op == "==" || op == "=" || op == "!=") return pattern_match(e, op == "!=");
    if (op == "=~") return regex_match(e);
    if (auto cmp = integer_comparison(op)) return integer_compare(e, *cmp);

    auto left = operand(e.word);
    if (!left) return fail(left.error());
    auto right = operand(e.word2);
    if (!right) return fail(right.error());
    if (tracing()) trace(shown_operand(*left) + " " + op + " " + shown_operand(*right));
    // The order is by unsigned byte value, without regard to the locale: "B" (66) sorts before "a"
    // (97), and "10" < "9" is true because these are texts, not numbers.
    if (op == "<") return std::string_view(*left) < std::string_view(*right);
    if (op == ">") return std::string_view(*left) > std::string_view(*right);
    auto p = parse_binary_predicate(op);
    if (!p) return fail(conditional_error(op + ": binary operator expected", 2));
    return evaluate_binary_test_predicate(*p, *left, *right, shell_);
  }

  // The left word becomes plain text and the right one a pattern whose pieces keep literal text
  // apart from pattern text. Both operators run the same match, and only a successful result is
  // flipped for !=.
  Result<bool> pattern_match(const CondExpr& e, bool negate) {
    auto left = operand(e.word);
    if (!left) return fail(left.error());
    auto pattern = expand_word_to_pattern(shell_, params_, e.word2.text);
    if (!pattern) return fail(pattern.error());
    // bash matches the right side as if extglob were on.
    pattern->enable_extended_globbing = true;
    pattern->case_insensitive = shell_.options.nocasematch;
    pattern->multiline = true;
    if (tracing()) {
      // Rebuilt from the pattern rather than by expanding the word again,
      // which would run its command substitutions twice.
      // Quoted text shows each of its characters after a backslash.
      std::string shown;
      for (const auto& piece : pattern->pieces) {
        if (piece.kind != PatternPiece::Kind::Literal) {
          shown += piece.text;
          continue;
        }
        // (each byte of it where characters are single bytes)
        const bool multibyte = text_is_multibyte(shell_);
        for (size_t i = 0; i < piece.text.size(); ++i) {
          // In a multibyte locale a UTF-8 continuation byte (10xxxxxx, so masking with 0xC0 leaves
          // 0x80) gets no backslash of its own. The two bytes C3 A9 of one character then show as
          // a backslash, C3, A9; in a single-byte locale each of them gets a backslash.
          if (!multibyte || (static_cast<unsigned char>(piece.text[i]) & 0xC0) != 0x80) shown += '\\';
          shown += piece.text[i];
        }
      }
      if (shown.empty()) shown = "''";
      trace(shown_operand(*left) + " " + e.op + " " + shown);
    }
    // The choice between bytes and characters depends on the pattern and on the left text, so it
    // can be made only once both are known, and it must be in place before the match runs.
    pattern->bytes = reads_bytes(shell_, *pattern, *left);
    auto m = pattern->exactly_matches(*left);
    if (!m) return fail(m.error());
    // Works as an exclusive or: a match under != is true != true, hence false, and no match under
    // != is false != true, hence true.
    return *m != negate;
  }

  // Expands the right word into pieces, joins them into one POSIX expression, translates and
  // compiles that, searches the left text and stores the groups. BASH_REMATCH is assigned in the
  // last step only, so every error before it leaves the old value in place.
  Result<bool> regex_match(const CondExpr& e) {
    auto left = operand(e.word);
    if (!left) return fail(left.error());
    WordExpander expander(shell_, params_);
    // Braces, stars and brackets belong to the expression here. Brace expansion would turn a{1,2}
    // into the two words a1 and a2, and pathname expansion could replace [a-z]* with file names.
    expander.disable_brace_expansion = true;
    expander.disable_pathname_expansion = true;
    auto expansion = expander.basic_expand(e.word2.text);
    if (!expansion) return fail(expansion.error());
    // Quoted parts match themselves; unquoted parts are expression text.
    std::string ere;
    for (size_t f = 0; f < expansion->fields.size(); ++f) {
      // The expansion can yield several fields, but the expression is one text: the fields "a" and
      // "b" become "a b".
      if (f) ere += ' ';
      for (const auto& piece : expansion->fields[f].pieces) {
        // Splittable marks text that came from outside quotes. With "a."b+ on the right side, the
        // quoted dot is escaped and matches just a dot, while the + keeps its meaning as an
        // operator.
        if (piece.splittable) ere += piece.text;
        else ere += escape_ere_literal(piece.text);
      }
    }
    if (tracing()) {
      // Built from the pieces before escaping, so the trace shows the expanded text itself;
      // reusing the expansion also avoids running its substitutions again.
      std::string shown;
      for (size_t f = 0; f < expansion->fields.size(); ++f) {
        if (f) shown += ' ';
        for (const auto& piece : expansion->fields[f].pieces) shown += piece.text;
      }
      trace(shown_operand(*left) + " =~ " + shown_operand(shown));
    }
    // On ASCII, bytes and characters agree: the locale is looked up only
    // for other texts.
    const bool bytes = (!vorn::base::utf8::is_ascii(*left) || !vorn::base::utf8::is_ascii(ere)) &&
                       !text_is_multibyte(shell_);
    // A failed translation is put into the same kind of Result as a failed compilation, so the
    // fallback and the error handling below serve both.
    auto source = posix_ere_to_regex(ere, bytes);
    auto re = source ? compile_regex_cached(*source, shell_.options.nocasematch, false, bytes)
                     : Result<std::shared_ptr<const Regex>>(fail(source.error()));
    // An expression too large to compile may still be plain text.
    if (!re && re.error().kind() == ErrorKind::InvalidRegexError) {
      // The plain-text matcher is tried first, then the one for alternatives. If neither accepts
      // the expression, re still holds its first error, and that is what gets reported.
      if (auto literal = literal_ere_matcher(ere, shell_.options.nocasematch)) re = std::move(literal);
      else if (auto words = alternatives_ere_matcher(ere, shell_.options.nocasematch, bytes)) re = std::move(words);
    }
    if (!re) {
      // bash ends the command with status 2 and leaves BASH_REMATCH alone.
      if (re.error().kind() == ErrorKind::Unimplemented) return fail(re.error());
      return fail(conditional_error(re.error().message(), 2));
    }
    auto found = (*re)->find(*left);
    // There are two layers: found says whether the search could run at all, *found whether it
    // matched. A search can fail even though the expression compiled.
    if (!found) {
      if (found.error().kind() == ErrorKind::InvalidRegexError) return fail(conditional_error(found.error().message(), 2));
      return fail(found.error());
    }
    std::vector<ArrayElement> elements;
    if (*found) {
      // A group is a pair of start and end offsets into the left text: 2 and 5 give substr(2, 3).
      // A group that took no part in the match still adds an empty string, so the groups after it
      // keep their numbers.
      for (const auto& g : (*found)->groups)
        elements.push_back(ArrayElement{std::nullopt, g ? left->substr(g->first, g->second - g->first) : std::string()});
    }
    // Runs without a match too, with no elements, so the groups of an earlier test do not linger.
    auto assigned = assign_rematch(shell_, std::move(elements));
    if (!assigned) return fail(assigned.error());
    return found->has_value();
  }

  Result<bool> integer_compare(const CondExpr& e, IntComparison cmp) {
    // The trace shows the operands as expanded, before their arithmetic.
    auto left = operand(e.word);
    if (!left) return fail(left.error());
    auto right = operand(e.word2);
    if (!right) return fail(right.error());
    if (tracing()) trace(shown_operand(*left) + " " + e.op + " " + shown_operand(*right));
    // Operands are whole arithmetic expressions, unlike those of test: [[ 2+3 -eq 5 ]] compares 5
    // with 5. The left one is evaluated first, so an assignment inside it is visible to the right
    // one.
    auto l = evaluate_arithmetic_command(shell_, *left);
    if (!l) return fail(l.error());
    auto r = evaluate_arithmetic_command(shell_, *right);
    if (!r) return fail(r.error());
    return compare_integers(*l, *r, cmp);
  }
};

// ---------------------------------------------------------------------------
// test / [

struct TestReject {
  // The message without a command name in front; it reaches the caller through the diagnostic
  // argument of execute_test_command.
  std::string detail;
};

// Walks a tree whose operands are finished texts, so it neither expands words nor traces. When it
// refuses an expression, the returned error carries only its kind and the message stays in reject.
// Nothing clears reject, so each evaluation needs a new object.
class TestWalk {
 public:
  TestWalk(Interpreter& shell, ExecutionParameters& params) : shell_(shell), params_(params) {}

  std::optional<TestReject> reject;

  Result<bool> eval(const TestExpr& e) {
    switch (e.kind) {
      case TestExpr::Kind::Empty: return false;
      case TestExpr::Kind::String: return !e.left.empty();
      // Both sides are evaluated: bash refuses a bad integer operand on
      // either side of -a / -o even when the other side decides.
      case TestExpr::Kind::And:
      case TestExpr::Kind::Or: {
        auto l = eval_child(e.a);
        if (!l) return l;
        auto r = eval_child(e.b);
        if (!r) return r;
        return e.kind == TestExpr::Kind::And ? (*l && *r) : (*l || *r);
      }
      case TestExpr::Kind::Not: {
        auto r = eval_child(e.a);
        if (!r) return r;
        return !*r;
      }
      case TestExpr::Kind::Group: return eval_child(e.a);
      case TestExpr::Kind::Unary: {
        auto p = parse_unary_predicate(e.op);
        if (!p) return rejected(e.op + ": unary operator expected");
        return evaluate_unary(shell_, params_, *p, e.left, true);
      }
      case TestExpr::Kind::Binary: {
        auto p = parse_binary_predicate(e.op);
        if (!p) return rejected(e.op + ": binary operator expected");
        // Checked before the comparison runs, left operand first: for 9a -eq b the message names
        // 9a.
        if (integer_comparison(e.op)) {
          // bash refuses what is not a decimal integer instead of calling it false.
          for (const std::string* t : {&e.left, &e.right})
            if (!parse_test_integer(*t)) return rejected(*t + ": integer expression expected");
        }
        return evaluate_binary_test_predicate(*p, e.left, e.right, shell_);
      }
    }
    return fail(Error::with_text(ErrorKind::InternalError, "unknown test expression"));
  }

  Result<bool> rejected(std::string detail) {
    reject = TestReject{std::move(detail)};
    return fail(ErrorKind::TestCommandParseError);
  }

 private:
  Interpreter& shell_;
  ExecutionParameters& params_;

  Result<bool> eval_child(const parser::TestRef& e) {
    if (!e) return fail(Error::with_text(ErrorKind::InternalError, "incomplete test expression"));
    return eval(*e);
  }
};

}  // namespace

Result<bool> execute_extended_test_command(Interpreter& shell, ExecutionParameters& params, const CondExpr& expr) {
  ExtendedTestWalk walk(shell, params);
  return walk.eval(expr);
}

// With no place for a diagnostic, a malformed expression is reported by its error kind alone.
Result<bool> execute_test_command(Interpreter& shell, ExecutionParameters& params,
                                  const std::vector<std::string>& args) {
  return execute_test_command(shell, params, args, nullptr);
}

std::optional<bool> three_word_test(std::string_view left, std::string_view op, std::string_view right) {
  // Three words with a binary operator in the middle always compare the
  // outer two. The forms loops test most are answered here; anything that
  // could fail (a word that is no integer) takes the full path.
  if (op == "=" || op == "==") return left == right;
  if (op == "!=") return left != right;
  if (auto cmp = integer_comparison(op)) {
    auto l = parse_test_integer(left);
    // The right word is parsed only if the left one is an integer. If either is not, control falls
    // through to nullopt, and the full walk then produces the message. For 7 -lt 10 both parse and
    // 7 < 10 is true.
    auto r = l ? parse_test_integer(right) : std::nullopt;
    if (l && r) return compare_integers(*l, *r, *cmp);
  }
  return std::nullopt;
}

Result<bool> execute_test_command(Interpreter& shell, ExecutionParameters& params,
                                  const std::vector<std::string>& args, std::string* diagnostic) {
  if (args.size() == 3) {
    // The condition asks whether there is an answer, not whether it is true: a false answer also
    // returns here, and only nullopt goes on to the parser.
    if (auto answer = three_word_test(args[0], args[1], args[2])) return *answer;
  }
  auto tree = parser::parse_test_expression(args);
  if (!tree) {
    if (diagnostic) *diagnostic = tree.error().message;
    return fail(ErrorKind::TestCommandParseError);
  }
  TestWalk walk(shell, params);
  auto r = walk.eval(**tree);
  // Only a refused expression has a detail text. Other errors, such as one from a bad subscript,
  // leave the diagnostic untouched and travel in r.
  if (!r && walk.reject && diagnostic) *diagnostic = walk.reject->detail;
  return r;
}

// Splits off a subscript, answers positional parameters, follows name references and finally looks
// up one element. Unknown and invalid names are simply false; errors arise only from evaluating an
// index or expanding a key.
Result<bool> test_variable_is_set(Interpreter& shell, std::string_view operand, bool require_nameref,
                                  bool expand_key) {
  std::string_view name = operand;
  std::optional<std::string_view> subscript;
  // For "a[3]" open is 1 and the size 4, so the subscript is the 4 - 1 - 2 = 1 character "3". An
  // operand that starts with "[" is not split and fails the name check below.
  if (size_t open = operand.find('['); open != std::string_view::npos && open > 0 && operand.back() == ']') {
    name = operand.substr(0, open);
    subscript = operand.substr(open + 1, operand.size() - open - 2);
  }
  if (name.empty()) return false;
  // Positional parameters: $0 always exists, $N when there are N of them.
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Positional parameters are neither references nor arrays, so -R 1 and -v 1[0] are false.
    if (require_nameref || subscript) return false;
    uint64_t n = read_unsigned_index(name);
    return n == 0 || n <= shell.current_positional_parameters().size();
  }
  if (!is_valid_variable_name(name)) return false;

  std::string current(name);
  const ShellVariable* var = nullptr;
  // The limit of 16 lookups ends a cycle such as a to b to a. In that case var is null after the
  // loop, since it is cleared after each reference followed, and the name counts as not set.
  for (int hops = 0; hops < 16; ++hops) {
    auto found = shell.env.get(current);
    if (!found) return false;
    var = found->second;
    // Answers for the name itself on the first lookup, without following it: a reference counts
    // even if its target does not exist, but not while it has no value.
    if (require_nameref) return var->treat_as_nameref && !var->value.is_unset();
    if (!var->treat_as_nameref) break;
    auto target = var->value.to_text_static();
    if (!target || target->empty()) return false;
    // A reference to an array element: its subscript stands in for ours.
    if (size_t open = target->find('['); open != std::string::npos && target->back() == ']' && !subscript) {
      std::string inner = target->substr(open + 1, target->size() - open - 2);
      current = target->substr(0, open);
      // For a reference to "arr[2]" this asks about "arr[2]" itself. The key is not expanded,
      // whatever the caller asked for, because it is taken as the reference stores it.
      auto resolved = test_variable_is_set(shell, current + "[" + inner + "]", false);
      return resolved;
    }
    current = *target;
    var = nullptr;
  }
  if (!var || var->value.is_unset()) return false;

  const ShellValue& value = var->value;
  // An associative array takes "@" and "*" as keys like any other.
  if (subscript && (*subscript == "@" || *subscript == "*") && !value.is_assoc()) {
    // An indexed array needs at least one element. A scalar or computed value got this far because
    // it is set, so @ and * are true for it.
    if (value.is_indexed()) return !std::get<IndexedArray>(value.storage()).empty();
    return true;
  }
  // A computed variable counts as set without running its getter.
  if (value.is_dynamic() && !subscript) return true;
  // A bare array name stands for its element 0, as $a stands for ${a[0]}; for an associative array
  // that is the key "0".
  std::string index = subscript ? std::string(*subscript) : std::string("0");
  if (value.is_assoc() && subscript && expand_key) {
    auto key = expand_name_string_key(shell, index);
    if (!key) return fail(key.error());
    index = std::move(*key);
  } else if (!value.is_assoc()) {
    // Plain digits skip the arithmetic. Something like i+1 or -1 is evaluated, and the result
    // replaces the index text.
    bool plain = !index.empty() && std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (subscript && !plain) {
      auto n = evaluate_arithmetic(shell, index);
      if (!n) return fail(subscript_error(n.error()));
      index = std::to_string(*n);
    }
    if (value.is_indexed()) {
      auto resolved = resolve_index(std::get<IndexedArray>(value.storage()), index);
      if (!resolved) return false;  // a negative index before the first element
      index = std::to_string(*resolved);
    }
  }
  InterpreterAccess access(shell);
  auto element = value.get_at(index, &access);
  // A failed lookup counts as not set; a successful one still holds an empty optional when there
  // is no such element.
  if (!element) return false;
  return element->has_value();
}

}  // namespace tolv

#include "tolv-core/arithmetic.hpp"

#include <limits>
#include <optional>

#include "base/lru.hpp"
#include "tolv-core/builtin_api.hpp"
#include "tolv-core/expansion.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"

namespace tolv {
namespace {

using parser::ArithBinary;
using parser::ArithExpr;
using parser::ArithRef;
using parser::ArithTarget;
using parser::ArithUnary;
using Kind = ArithExpr::Kind;
using vorn::base::err;

// Nesting of variable values evaluated as expressions ("x=y+1").
constexpr uint32_t kMaxNesting = 1024;
// Evaluation frames in all: keeps values that nest deep expressions inside
// deep variable chains from exhausting a thread's stack.
constexpr uint32_t kMaxFrames = 4000;
// Longer texts are parsed each time rather than kept in the parse cache.
constexpr size_t kCachedTextSize = 4096;

ArithmeticError make_error(ArithmeticErrorKind kind, std::string text = {}) { return {kind, std::move(text)}; }

// ---------------------------------------------------------------------------
// Parse cache: loops evaluate the same few texts over and over.

using ParseCache = vorn::base::LruCache<std::string, ArithRef>;

ParseCache& parse_cache() {
  thread_local ParseCache cache{128};
  return cache;
}

// A value that is a plain decimal number ("42", "-7"), read without parsing.
// A leading zero means octal, so such values take the full path.
bool plain_decimal(std::string_view t, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (!t.empty() && t[0] == '-') {
    neg = true;
    i = 1;
  }
  size_t n = t.size() - i;
  if (n == 0 || n > 18) return false;
  if (t[i] == '0' && n > 1) return false;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

int64_t wrap_add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrap_sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wrap_mul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

// `a + b`, `a - b` or `a * b` of two plain decimal numbers (no sign, no
// leading zero), blanks around them allowed: what a counter such as
// $(( $1 - 1 )) reads once its references are replaced. Evaluated without
// the parser or its cache; false for any other text.
bool plain_sum_or_product(std::string_view t, int64_t& out) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  };
  auto number = [&](int64_t& v) {
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    const size_t n = i - start;
    if (n == 0 || n > 18 || (t[start] == '0' && n > 1)) return false;
    v = 0;
    for (size_t k = start; k < i; ++k) v = v * 10 + (t[k] - '0');
    return true;
  };
  int64_t a = 0, b = 0;
  blanks();
  if (!number(a)) return false;
  blanks();
  if (i >= t.size()) return false;
  const char op = t[i++];
  if (op != '+' && op != '-' && op != '*') return false;
  blanks();
  if (!number(b)) return false;
  blanks();
  if (i != t.size()) return false;
  out = op == '+' ? wrap_add(a, b) : op == '-' ? wrap_sub(a, b) : wrap_mul(a, b);
  return true;
}

ArithmeticResult<int64_t> apply_binary(ArithBinary op, int64_t a, int64_t b) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  switch (op) {
    case ArithBinary::Power: {
      if (b < 0) return err(make_error(ArithmeticErrorKind::NegativeExponent));
      uint64_t base = static_cast<uint64_t>(a), result = 1;
      for (uint64_t e = static_cast<uint64_t>(b); e; e >>= 1) {
        if (e & 1) result *= base;
        base *= base;
      }
      return static_cast<int64_t>(result);
    }
    case ArithBinary::Multiply: return wrap_mul(a, b);
    case ArithBinary::Divide:
      if (b == 0) return err(make_error(ArithmeticErrorKind::DivideByZero));
      if (a == kMin && b == -1) return kMin;
      return a / b;
    case ArithBinary::Modulo:
      if (b == 0) return err(make_error(ArithmeticErrorKind::DivideByZero));
      if (b == -1) return int64_t(0);
      return a % b;
    case ArithBinary::Comma: return b;
    case ArithBinary::Add: return wrap_add(a, b);
    case ArithBinary::Subtract: return wrap_sub(a, b);
    // Only the count's low six bits matter, as on the hardware bash runs on.
    case ArithBinary::ShiftLeft: return static_cast<int64_t>(static_cast<uint64_t>(a) << (b & 63));
    case ArithBinary::ShiftRight: return a >> (b & 63);
    case ArithBinary::Less: return int64_t(a < b);
    case ArithBinary::LessEqual: return int64_t(a <= b);
    case ArithBinary::Greater: return int64_t(a > b);
    case ArithBinary::GreaterEqual: return int64_t(a >= b);
    case ArithBinary::Equal: return int64_t(a == b);
    case ArithBinary::NotEqual: return int64_t(a != b);
    case ArithBinary::BitAnd: return a & b;
    case ArithBinary::BitXor: return a ^ b;
    case ArithBinary::BitOr: return a | b;
    case ArithBinary::LogicalAnd: return int64_t(a != 0 && b != 0);
    case ArithBinary::LogicalOr: return int64_t(a != 0 || b != 0);
  }
  return int64_t(0);
}

// A resolved assignment target: the variable's name (namerefs followed) and,
// for an element, the key it is stored under. Resolved once per operation,
// so `a[i++] += 2` moves `i` once, as in bash.
// The error of a subscript's evaluation, marked as met in a subscript.
ArithmeticError subscript_error(ArithmeticResult<int64_t>&& r) {
  ArithmeticError e = std::move(r).error();
  e.in_subscript = true;
  return e;
}

struct Slot {
  std::string name;
  const ShellVariable* var = nullptr;  // as found when resolved
  bool element = false;
  // `a[@]` or `a[*]` of an indexed array: reads as 0, takes no value.
  bool whole_array = false;
  // Named through a cycle of references: reads as 0, keeps no value.
  bool circular = false;
  std::string key;
};

class Evaluator {
 public:
  explicit Evaluator(Interpreter& shell) : shell_(shell), access_(shell) {}

  ArithmeticResult<int64_t> eval(const ArithExpr& e, uint32_t depth) {
    if (++frames_ > kMaxFrames) return err(make_error(ArithmeticErrorKind::RecursionLimitExceeded));
    auto r = eval_node(e, depth);
    --frames_;
    return r;
  }

  ArithmeticResult<int64_t> eval_text(std::string_view text, uint32_t depth) {
    int64_t v;
    if (plain_decimal(text, v)) return v;
    auto parsed = parse_arithmetic_cached(text, arithmetic_text_limit(shell_));
    if (!parsed.ok()) return err(std::move(parsed).error());
    const ArithExpr& e = **parsed;
    if (e.kind == Kind::Number) return e.value;
    if (depth + 1 > kMaxNesting) return err(make_error(ArithmeticErrorKind::RecursionLimitExceeded));
    return eval(e, depth + 1);
  }

 private:
  Interpreter& shell_;
  InterpreterAccess access_;
  uint32_t frames_ = 0;
  uint32_t noeval_ = 0;  // inside an operand that is cut short

  ArithmeticResult<int64_t> eval_node(const ArithExpr& e, uint32_t depth) {
    switch (e.kind) {
      case Kind::Number: return e.value;
      case Kind::Variable: return eval_variable(e, depth);
      case Kind::Unary: {
        auto v = eval(*e.a, depth);
        if (!v.ok()) return v;
        switch (e.unary) {
          case ArithUnary::Plus: return *v;
          case ArithUnary::Minus: return wrap_sub(0, *v);
          case ArithUnary::BitNot: return ~*v;
          case ArithUnary::LogicalNot: return int64_t(*v == 0);
        }
        return *v;
      }
      case Kind::Binary: {
        if (e.a->kind == Kind::Binary && e.a->a->kind == Kind::Binary) return eval_chain(e, depth);
        auto a = eval(*e.a, depth);
        if (!a.ok()) return a;
        if (e.binary == ArithBinary::LogicalAnd && *a == 0) return skipped(*e.b, 0);
        if (e.binary == ArithBinary::LogicalOr && *a != 0) return skipped(*e.b, 1);
        auto b = eval(*e.b, depth);
        if (!b.ok()) return b;
        return binary(e.binary, *a, *b);
      }
      case Kind::Conditional: {
        auto c = eval(*e.a, depth);
        if (!c.ok()) return c;
        // The branch not taken is read all the same, in its place.
        if (*c == 0) {
          auto skip = skipped(*e.b, 0);
          if (!skip.ok()) return skip;
          return eval(*e.c, depth);
        }
        auto v = eval(*e.b, depth);
        if (!v.ok()) return v;
        auto skip = skipped(*e.c, 0);
        if (!skip.ok()) return skip;
        return v;
      }
      case Kind::Error: return err(make_error(ArithmeticErrorKind::ParseError, e.message));
      case Kind::Assign:
      case Kind::CompoundAssign:
      case Kind::PreIncrement:
      case Kind::PreDecrement:
      case Kind::PostIncrement:
      case Kind::PostDecrement: return eval_assignment(e, depth);
    }
    return int64_t(0);
  }

  // The value of an operator whose operand `e` is cut short: `value`. The
  // operand is still read without effects (variables read as 0, nothing is
  // stored, a zero divisor counts as 1), and fails as it would in bash: on a
  // parse failure or a negative exponent.
  ArithmeticResult<int64_t> skipped(const ArithExpr& e, int64_t value) {
    if (e.has_error) return err(make_error(ArithmeticErrorKind::ParseError, parser::arithmetic_error_message(e)));
    if (e.kind == Kind::Number || e.kind == Kind::Variable) return value;
    ++noeval_;
    auto r = eval(e, 0);
    --noeval_;
    if (!r.ok()) return r;
    return value;
  }

  ArithmeticResult<int64_t> binary(ArithBinary op, int64_t a, int64_t b) const {
    if (noeval_ && b == 0 && (op == ArithBinary::Divide || op == ArithBinary::Modulo)) b = 1;
    return apply_binary(op, a, b);
  }

  // A chain of left-associative operators ("1+1+...+1", "a,b,...") nests to
  // the left as deep as it is long: its left spine is walked with a loop,
  // in the order that recursion would take.
  [[gnu::noinline]] ArithmeticResult<int64_t> eval_chain(const ArithExpr& top, uint32_t depth) {
    std::vector<const ArithExpr*> spine;
    const ArithExpr* leaf = &top;
    for (; leaf->kind == Kind::Binary; leaf = leaf->a.get()) spine.push_back(leaf);
    auto acc = eval(*leaf, depth);
    for (auto it = spine.rbegin(); it != spine.rend() && acc.ok(); ++it) {
      const ArithExpr& e = **it;
      if (e.binary == ArithBinary::LogicalAnd && *acc == 0) {
        acc = skipped(*e.b, 0);
        continue;
      }
      if (e.binary == ArithBinary::LogicalOr && *acc != 0) {
        acc = skipped(*e.b, 1);
        continue;
      }
      auto b = eval(*e.b, depth);
      if (!b.ok()) return b;
      acc = binary(e.binary, *acc, *b);
    }
    return acc;
  }

  // Kept out of eval_node so the frames of deep recursion stay small.
  [[gnu::noinline]] ArithmeticResult<int64_t> eval_variable(const ArithExpr& e, uint32_t depth) {
    if (noeval_) return int64_t(0);
    // A plain variable that holds a decimal number (a counter) is read in place.
    if (!e.target.has_index()) {
      if (auto found = shell_.env.get(e.target.name); found && !found->second->treat_as_nameref) {
        if (const auto* stored = std::get_if<std::string>(&found->second->value.storage())) {
          int64_t v = 0;
          if (stored->empty()) return int64_t(0);
          if (plain_decimal(*stored, v)) return v;
        }
      }
    }
    auto slot = resolve(e.target, depth);
    if (!slot.ok()) return err(std::move(slot).error());
    return read(*slot, depth);
  }

  [[gnu::noinline]] ArithmeticResult<int64_t> eval_assignment(const ArithExpr& e, uint32_t depth) {
    if (noeval_) {
      switch (e.kind) {
        case Kind::Assign: return eval(*e.a, depth);
        case Kind::CompoundAssign: {
          auto v = eval(*e.a, depth);
          if (!v.ok()) return v;
          return binary(e.binary, 0, *v);
        }
        case Kind::PreIncrement: return int64_t(1);
        case Kind::PreDecrement: return int64_t(-1);
        default: return int64_t(0);
      }
    }
    switch (e.kind) {
      case Kind::Assign: {
        // A plain assignment evaluates its right side before the target's
        // subscript: `a[i++]=i` stores the old `i`.
        auto v = eval(*e.a, depth);
        if (!v.ok()) return v;
        auto slot = resolve(e.target, depth);
        if (!slot.ok()) return err(std::move(slot).error());
        return write(*slot, *v);
      }
      case Kind::CompoundAssign: {
        // The target is read before the right side is evaluated, as in bash.
        auto slot = resolve(e.target, depth);
        if (!slot.ok()) return err(std::move(slot).error());
        auto old = read(*slot, depth);
        if (!old.ok()) return old;
        if (slot->circular) warn_circular(slot->name);
        auto v = eval(*e.a, depth);
        if (!v.ok()) return v;
        auto r = apply_binary(e.binary, *old, *v);
        if (!r.ok()) return r;
        return write(*slot, *r);
      }
      case Kind::PreIncrement:
      case Kind::PreDecrement:
      case Kind::PostIncrement:
      case Kind::PostDecrement: {
        auto slot = resolve(e.target, depth);
        if (!slot.ok()) return err(std::move(slot).error());
        auto old = read(*slot, depth);
        if (!old.ok()) return old;
        if (slot->circular) warn_circular(slot->name);
        bool up = e.kind == Kind::PreIncrement || e.kind == Kind::PostIncrement;
        int64_t next = up ? wrap_add(*old, 1) : wrap_sub(*old, 1);
        auto w = write(*slot, next);
        if (!w.ok()) return w;
        return (e.kind == Kind::PreIncrement || e.kind == Kind::PreDecrement) ? next : *old;
      }
      default: break;
    }
    return int64_t(0);
  }

  // Where the evaluator's warnings go.
  void warn_circular(std::string_view name) {
    ExecutionParameters outer;
    warn_if_circular_reference(shell_, shell_.arithmetic_params ? *shell_.arithmetic_params : outer, name);
  }

  const ShellVariable* lookup(std::string& name, bool* circular = nullptr) {
    auto found = shell_.env.get(name);
    if (!found || !found->second->treat_as_nameref) return found ? found->second : nullptr;
    VariableEnvironment::NamerefEnd end = shell_.env.follow_nameref(name);
    if (end.circular || end.global) warn_circular(name);
    if (circular) *circular = end.circular;
    auto var = shell_.env.get_followed(name);
    // A reference that names the global variable keeps its own name, so
    // that assignments through it go on reaching the global one.
    if (!end.global && !end.circular) name = std::move(end.name);
    return var ? var->second : nullptr;
  }

  ArithmeticResult<Slot> resolve(const ArithTarget& t, uint32_t depth) {
    Slot slot;
    slot.name = t.name;
    const ShellVariable* var = lookup(slot.name, &slot.circular);
    slot.var = var;
    std::optional<std::string> subscript;
    if (!t.has_index()) {
      // A reference to an array element reads and assigns that element.
      if (!var || !var->treat_as_nameref) return slot;
      auto element = shell_.env.nameref_element(t.name);
      if (!element) return slot;
      slot.name = std::move(element->first);
      auto found = shell_.env.get(slot.name);
      var = slot.var = found ? found->second : nullptr;
      subscript = std::move(element->second);
    }
    slot.element = true;
    if (subscript) {
      if (var && var->value.keyed_by_text()) {
        // The subscript a reference holds is expanded each time it is used.
        auto key = expand_name_string_key(shell_, *subscript);
        if (!key.ok()) return err(make_error(ArithmeticErrorKind::FailedToExpandExpression, key.error().message()));
        slot.key = std::move(*key);
        return slot;
      }
      auto idx = eval_text(*subscript, depth);
      if (!idx.ok()) return err(subscript_error(std::move(idx)));
      slot.key = std::to_string(*idx);
      return slot;
    }
    if (var && var->value.keyed_by_text()) {
      // Associative arrays are keyed by the subscript as written, expanded when it holds
      // expansions or quoting (the text of a variable or of `let`: "h[$k]").
      if (t.index_text.find_first_of("\\$`'\"") == std::string::npos) {
        slot.key = t.index_text;
        return slot;
      }
      auto key = expand_name_string_key(shell_, t.index_text);
      if (!key.ok()) return err(make_error(ArithmeticErrorKind::FailedToExpandExpression, key.error().message()));
      slot.key = std::move(*key);
      return slot;
    }
    if (!t.index && (t.index_text == "@" || t.index_text == "*")) {
      // Only a complaint, as in bash: the element reads as 0 and the evaluation goes on.
      ExecutionParameters outer;
      const ExecutionParameters& params = shell_.arithmetic_params ? *shell_.arithmetic_params : outer;
      (void)params.stderr_(shell_.open_files).write_all("error: " + slot.name + "[" + t.index_text +
                                                        "]: bad array subscript\n");
      slot.whole_array = true;
      return slot;
    }
    if (!t.index) {
      // A subscript holding an expansion (a variable whose text is `a[$(echo 2)]`) is expanded
      // before it is read.
      if (t.index_text.find_first_of("$`") != std::string::npos) {
        ExecutionParameters params;
        auto v = expand_and_evaluate_arithmetic(shell_, params, t.index_text, false);
        if (v.ok()) {
          slot.key = std::to_string(*v);
          return slot;
        }
      }
      ArithmeticError e = make_error(ArithmeticErrorKind::ParseError, t.index_text);
      e.in_subscript = true;
      return err(std::move(e));
    }
    auto idx = eval(*t.index, depth);
    if (!idx.ok()) return err(subscript_error(std::move(idx)));
    slot.key = std::to_string(*idx);
    return slot;
  }

  void complain_subscript(const std::string& name) {
    ExecutionParameters outer;
    const ExecutionParameters& params = shell_.arithmetic_params ? *shell_.arithmetic_params : outer;
    (void)params.stderr_(shell_.open_files).write_all("error: " + name + ": bad array subscript\n");
  }

  ArithmeticResult<int64_t> read(const Slot& slot, uint32_t depth) {
    if (slot.whole_array) return int64_t(0);
    const ShellVariable* var = slot.var;
    if (!var && slot.element) {
      // evaluating the subscript may have created it ("a[a[1]=2]")
      auto found = shell_.env.get(slot.name);
      if (found) var = found->second;
    }
    // bash reports an unset variable under nounset (an array declared without a value included,
    // even when an element of it is read), but not a missing element of an array that has one.
    if (!var || var->value.is_unset()) {
      if (shell_.options.nounset) return err(make_error(ArithmeticErrorKind::ExpandingUnsetVariable, slot.name));
      if (slot.element && slot.key.starts_with('-')) complain_subscript(slot.name);
      return int64_t(0);
    }
    if (!slot.element) {
      // A stored decimal is read in place; anything else is evaluated from
      // a copy, since evaluating it may assign to this very variable.
      if (const auto* stored = std::get_if<std::string>(&var->value.storage())) {
        int64_t v = 0;
        if (stored->empty()) return int64_t(0);
        if (plain_decimal(*stored, v)) return v;
      }
    }
    std::optional<std::string> text;
    if (slot.element) {
      auto r = var->value.get_at(slot.key, &access_);
      // A negative subscript before the first element reads as 0, as in
      // bash, which only complains.
      if (!r.ok()) {
        complain_subscript(slot.name);
        return int64_t(0);
      }
      text = std::move(*r);
    } else {
      text = var->value.to_text(&access_);
    }
    if (!text || text->empty()) return int64_t(0);
    return eval_text(*text, depth);
  }

  ArithmeticResult<int64_t> write(const Slot& slot, int64_t value) {
    if (slot.whole_array) return value;
    if (slot.circular) {
      warn_circular(slot.name);
      return value;
    }
    std::string text = std::to_string(value);
    Status st = slot.element ? shell_.env.update_or_add_array_element(slot.name, slot.key, text, ScopeFilter::AnyScope,
                                                                      ScopeType::Global)
                             : shell_.env.update_or_add(slot.name, AssignedValue::make_scalar(text),
                                                        UpdateAdjustment::Standard, ScopeFilter::AnyScope,
                                                        ScopeType::Global);
    if (!st.ok()) {
      // A state grown to its bound is no fault of the expression.
      if (st.error().kind() == ErrorKind::TooMuchData) return err(make_error(ArithmeticErrorKind::TooMuchData));
      return err(make_error(ArithmeticErrorKind::FailedToUpdateEnvironment));
    }
    return value;
  }
};

// The evaluator `Interpreter::arithmetic` holds by default. It evaluates
// the values of integer variables and the subscripts of array elements
// being assigned, whose failures unwind to the top level, as in bash.
struct DefaultEvaluator {
  Interpreter* shell;
  Result<int64_t> operator()(std::string_view text) const {
    auto r = evaluate_arithmetic(*shell, text);
    if (!r.ok()) return fail(subscript_error(std::move(r).error()));
    return r;
  }
};

}  // namespace

std::string ArithmeticError::message() const {
  switch (kind) {
    case ArithmeticErrorKind::DivideByZero: return "division by zero";
    case ArithmeticErrorKind::NegativeExponent: return "exponent less than 0";
    case ArithmeticErrorKind::FailedToTokenizeExpression: return "failed to tokenize expression";
    case ArithmeticErrorKind::FailedToExpandExpression: return "failed to expand expression: " + text;
    case ArithmeticErrorKind::FailedToAccessArray: return "failed to access array";
    case ArithmeticErrorKind::FailedToUpdateEnvironment: return "failed to update environment";
    case ArithmeticErrorKind::ParseError: return "failed to parse expression: " + text;
    case ArithmeticErrorKind::ExpandingUnsetVariable: return "expanding unset variable: " + text;
    case ArithmeticErrorKind::RecursionLimitExceeded: return "expression recursion level exceeded";
    case ArithmeticErrorKind::TooMuchData: return "too much data";
  }
  return "arithmetic error";
}

Error ArithmeticError::to_error() const {
  if (kind == ArithmeticErrorKind::ExpandingUnsetVariable) {
    return Error::with_text(ErrorKind::ExpandingUnsetVariable, text).set_fatal();
  }
  Error e = Error::with_text(ErrorKind::EvalError, message());
  if (in_subscript) return e.set_abandons_top_command();
  return e.set_abandons_command();
}

Error subscript_error(Error e) {
  if (!e.fatal()) e.set_abandons_top_command();
  return e;
}

Error ArithmeticError::to_command_error() const {
  Error e = to_error();
  if (!in_subscript) e.set_abandons_command(false);
  return e;
}

ArithmeticResult<parser::ArithRef> parse_arithmetic_cached(std::string_view text, size_t most) {
  // A parsed expression takes a few hundred bytes a token: a text past
  // `most` fails instead of growing the host by that much, and a long one
  // is not kept for later.
  if (text.size() > most) return err(make_error(ArithmeticErrorKind::TooMuchData));
  ParseCache& cache = parse_cache();
  if (auto* hit = cache.get(text)) return *hit;
  auto parsed = parser::parse_arithmetic_partial(text);
  if (!parsed.ok()) return err(make_error(ArithmeticErrorKind::ParseError, std::string(text)));
  if (text.size() <= kCachedTextSize) cache.put(std::string(text), *parsed);
  return std::move(*parsed);
}

size_t arithmetic_text_limit(const Interpreter& shell) {
  return std::max<size_t>(shell.capture_limit / 256, 4096);
}

ArithmeticResult<int64_t> evaluate_parsed_arithmetic(Interpreter& shell, const parser::ArithExpr& expr,
                                                     uint32_t depth) {
  Evaluator ev(shell);
  return ev.eval(expr, depth);
}

ArithmeticResult<int64_t> evaluate_arithmetic_text(Interpreter& shell, std::string_view expanded_text) {
  Evaluator ev(shell);
  int64_t v;
  if (plain_decimal(expanded_text, v) || plain_sum_or_product(expanded_text, v)) return v;
  auto parsed = parse_arithmetic_cached(expanded_text, arithmetic_text_limit(shell));
  if (!parsed.ok()) return err(std::move(parsed).error());
  return ev.eval(**parsed, 0);
}

Result<int64_t> evaluate_arithmetic(Interpreter& shell, std::string_view expanded_text) {
  auto r = evaluate_arithmetic_text(shell, expanded_text);
  if (!r.ok()) return fail(r.error().to_error());
  return *r;
}

Result<int64_t> evaluate_arithmetic_command(Interpreter& shell, std::string_view expanded_text) {
  auto r = evaluate_arithmetic_text(shell, expanded_text);
  if (!r.ok()) return fail(r.error().to_command_error());
  return *r;
}

void install_arithmetic_evaluator(Interpreter& shell) { shell.arithmetic = DefaultEvaluator{&shell}; }

void rebind_arithmetic_evaluator(Interpreter& shell) {
  if (auto* ev = shell.arithmetic.target<DefaultEvaluator>()) ev->shell = &shell;
}

}  // namespace tolv

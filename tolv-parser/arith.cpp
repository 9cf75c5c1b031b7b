/*
 * Reads shell arithmetic into a tree of nodes by precedence climbing, and prints such a tree back
 * with parentheses where the binding powers call for them. One cursor moves over the text: the
 * operator loop asks for a unary operand, that for a postfix form, that for a primary, and a
 * parenthesis or subscript starts the loop again. A failure travels as an exception, and frames
 * holding a half-built node add it to the partial tree on the way up. The two entry points differ
 * in whether they hand out that tree. Parser and printer share the binding powers, so a change
 * there moves both.
 */
#include "tolv-parser/arith.hpp"

#include "tolv-parser/parser.hpp"

namespace tolv::parser {
namespace {

struct ArithFail {
  size_t offset;
  std::string message;
  // What was read before the failure, ending in an Error node; null until a
  // frame that built something catches the failure.
  ArithRef partial;
};

// expr() and unary() each count one level, so a parenthesis costs two: 255 nested pairs around a
// number parse, and a 256th goes over the limit. Without it, deep input could exhaust the call
// stack.
constexpr int kMaxExpressionDepth = 512;

// Binding power of binary operators (higher binds tighter).
int precedence(ArithBinary op) {
  switch (op) {
    case ArithBinary::Comma: return 1;
    case ArithBinary::LogicalOr: return 4;
    case ArithBinary::LogicalAnd: return 5;
    case ArithBinary::BitOr: return 6;
    case ArithBinary::BitXor: return 7;
    case ArithBinary::BitAnd: return 8;
    case ArithBinary::Equal: case ArithBinary::NotEqual: return 9;
    case ArithBinary::Less: case ArithBinary::LessEqual: case ArithBinary::Greater: case ArithBinary::GreaterEqual:
      return 10;
    case ArithBinary::ShiftLeft: case ArithBinary::ShiftRight: return 11;
    case ArithBinary::Add: case ArithBinary::Subtract: return 12;
    case ArithBinary::Multiply: case ArithBinary::Divide: case ArithBinary::Modulo: return 13;
    case ArithBinary::Power: return 14;
  }
  return 0;
}
constexpr int kAssignPrec = 2;
constexpr int kCondPrec = 3;
constexpr int kUnaryPrec = 15;
constexpr int kPostfixPrec = 16;

class ArithParser {
 public:
  explicit ArithParser(std::string_view s) : s_(s) {}

  ArithRef parse_all() {
    skip();
    // Blank text counts as 0; primary() would fail on it.
    if (i_ >= s_.size()) return number(0);
    ArithRef e = expr(0);
    skip();
    // expr() stops at whatever cannot continue the expression, so leftovers are found here: "1 2"
    // fails at the 2, with the 1 kept as already read.
    if (i_ < s_.size())
      fail_after(e, "syntax error in expression (error token is \"" + std::string(s_.substr(i_)) + "\")");
    return e;
  }

  // The partial expression of a failure: `f.partial`, or the Error node.
  ArithRef partial_of(ArithFail& f) const {
    if (f.partial) return f.partial;
    auto n = std::make_shared<ArithExpr>();
    n->kind = ArithExpr::Kind::Error;
    n->has_error = true;
    n->message = std::string(s_);
    return n;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  // Counts the open expr() and unary() frames. A throw does not wind it back, which the subscript
  // code in primary() relies on.
  int depth_ = 0;

  [[noreturn]] void fail(std::string m) const { throw ArithFail{i_, std::move(m), nullptr}; }

  // Fails after `done` was read whole: `done` is evaluated, then the failure.
  [[noreturn]] void fail_after(ArithRef done, std::string m) const {
    ArithFail f{i_, std::move(m), nullptr};
    // The comma node holds the finished part on its left and the failure on its right, so the good
    // part comes first in order of evaluation.
    auto n = std::make_shared<ArithExpr>();
    n->kind = ArithExpr::Kind::Binary;
    n->binary = ArithBinary::Comma;
    n->a = std::move(done);
    n->b = partial_of(f);
    n->has_error = true;
    f.partial = std::move(n);
    throw f;
  }

  // Parses an operand of `n` into `slot`; on failure the partial operand goes
  // there and `n` becomes the partial expression.
  template <typename Parse>
  void operand(const std::shared_ptr<ArithExpr>& n, ArithRef& slot, Parse&& parse) {
    // In "1 + 2 *" the frame of "*" catches first and makes 2 * Error the partial; the frame of
    // "+" then takes that as its right side and passes on 1 + (2 * Error). The bare throw keeps
    // the same exception object, so the change is seen further up.
    try {
      slot = parse();
    } catch (ArithFail& f) {
      slot = partial_of(f);
      n->has_error = true;
      f.partial = n;
      throw;
    }
  }

  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(std::string_view t) {
    skip();
    if (s_.substr(i_, t.size()) == t) {
      i_ += t.size();
      return true;
    }
    return false;
  }
  char peek_char() {
    skip();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  static ArithRef number(int64_t v) {
    auto n = std::make_shared<ArithExpr>();
    n->value = v;
    return n;
  }

  // Binary operator at the cursor (not consumed); false when none.
  bool peek_binary(ArithBinary& op, size_t& len) {
    skip();
    std::string_view r = s_.substr(i_);
    // "++" or "--" before a name reads as an increment wherever it stands,
    // so after an operand ("5--y") it is no operator.
    if (r.size() > 2 && (r.substr(0, 2) == "++" || r.substr(0, 2) == "--")) {
      // "5--3" passes this test because a digit follows: the first "-" becomes the operator and
      // unary() takes the second, giving 5 - -3.
      size_t j = 2;
      while (j < r.size() && (r[j] == ' ' || r[j] == '\t' || r[j] == '\n' || r[j] == '\r')) ++j;
      if (j < r.size() && ((r[j] >= 'a' && r[j] <= 'z') || (r[j] >= 'A' && r[j] <= 'Z') || r[j] == '_')) return false;
    }
    struct Op { std::string_view t; ArithBinary b; };
    // The first match wins, so longer operators must come first: with "<" ahead of "<<", "1 << 2"
    // would read as a less-than followed by a stray "<".
    static constexpr Op ops[] = {
        {"**", ArithBinary::Power}, {"<<", ArithBinary::ShiftLeft}, {">>", ArithBinary::ShiftRight},
        {"<=", ArithBinary::LessEqual}, {">=", ArithBinary::GreaterEqual}, {"==", ArithBinary::Equal},
        {"!=", ArithBinary::NotEqual}, {"&&", ArithBinary::LogicalAnd}, {"||", ArithBinary::LogicalOr},
        {"*", ArithBinary::Multiply}, {"/", ArithBinary::Divide}, {"%", ArithBinary::Modulo},
        {",", ArithBinary::Comma}, {"+", ArithBinary::Add}, {"-", ArithBinary::Subtract},
        {"<", ArithBinary::Less}, {">", ArithBinary::Greater}, {"&", ArithBinary::BitAnd},
        {"^", ArithBinary::BitXor}, {"|", ArithBinary::BitOr},
    };
    // The "=" test covers two-character operators too: "<<=" is left to peek_assign(). "<" and ">"
    // meet no "=" here, because "<=" and ">=" match earlier.
    for (const auto& o : ops) {
      if (r.substr(0, o.t.size()) == o.t) {
        // "x += 1" is an assignment, not an addition
        if (r.size() > o.t.size() && r[o.t.size()] == '=' && o.b != ArithBinary::Equal &&
            o.b != ArithBinary::NotEqual && o.b != ArithBinary::LessEqual && o.b != ArithBinary::GreaterEqual &&
            o.b != ArithBinary::LogicalAnd && o.b != ArithBinary::LogicalOr && o.b != ArithBinary::Comma &&
            o.b != ArithBinary::Less && o.b != ArithBinary::Greater)
          return false;
        op = o.b;
        len = o.t.size();
        return true;
      }
    }
    return false;
  }

  // Compound assignment operator at the cursor: "+=" ... "<<=" or "=".
  bool peek_assign(std::optional<ArithBinary>& op, size_t& len) {
    skip();
    std::string_view r = s_.substr(i_);
    struct Op { std::string_view t; ArithBinary b; };
    static constexpr Op ops[] = {
        // no "**=": bash has no such operator
        {"<<=", ArithBinary::ShiftLeft}, {">>=", ArithBinary::ShiftRight},
        {"*=", ArithBinary::Multiply}, {"/=", ArithBinary::Divide}, {"%=", ArithBinary::Modulo},
        {"+=", ArithBinary::Add}, {"-=", ArithBinary::Subtract}, {"&=", ArithBinary::BitAnd},
        {"^=", ArithBinary::BitXor}, {"|=", ArithBinary::BitOr},
    };
    for (const auto& o : ops) {
      if (r.substr(0, o.t.size()) == o.t) {
        op = o.b;
        len = o.t.size();
        return true;
      }
    }
    // A lone "=" is plain assignment, marked by an empty `op`; "==" is left to peek_binary().
    if (!r.empty() && r[0] == '=' && (r.size() < 2 || r[1] != '=')) {
      op.reset();
      len = 1;
      return true;
    }
    return false;
  }

  // Folds operators that bind at least as tightly as min_prec into `left` and leaves a weaker one
  // at the cursor for the caller's loop. In "1 * 2 + 3" the right side of "*" is read with 14, so
  // the "+" (12) goes back to the outer loop.
  ArithRef expr(int min_prec) {
    if (++depth_ > kMaxExpressionDepth) fail("expression recursion level exceeded");
    ArithRef left = unary();
    for (;;) {
      // assignment (right associative, only on a variable target)
      std::optional<ArithBinary> aop;
      size_t alen = 0;
      // The min_prec test keeps "a + b = 3" from assigning to b: the right side of "+" is read
      // with 13, so the "=" is left over and parse_all() rejects it.
      if (min_prec <= kAssignPrec && left->kind == ArithExpr::Kind::Variable && peek_assign(aop, alen)) {
        i_ += alen;
        auto n = std::make_shared<ArithExpr>();
        n->kind = aop ? ArithExpr::Kind::CompoundAssign : ArithExpr::Kind::Assign;
        if (aop) n->binary = *aop;
        n->target = left->target;
        // Reading the right side at the same power nests "a = b = 3" as a = (b = 3), while a comma
        // (1) ends it: "a = 1, 2" is (a = 1), 2.
        operand(n, n->a, [&] { return expr(kAssignPrec); });
        left = n;
        continue;
      }
      skip();
      // The condition is everything folded so far: in "a || b ? c : d" the right side of "||" is
      // read with 5 and cannot take the "?", so a || b is tested.
      if (min_prec <= kCondPrec && peek_char() == '?') {
        ++i_;
        auto n = std::make_shared<ArithExpr>();
        n->kind = ArithExpr::Kind::Conditional;
        n->a = left;
        operand(n, n->b, [&] { return expr(0); });
        if (!eat(":")) {
          ArithFail f{i_, "`:' expected for conditional expression", nullptr};
          n->c = partial_of(f);
          n->has_error = true;
          f.partial = n;
          throw f;
        }
        // The last branch accepts another conditional, so chains nest to the right, but no
        // assignment: "a ? b : c = 1" leaves "= 1" unread.
        operand(n, n->c, [&] { return expr(kCondPrec); });
        left = n;
        continue;
      }
      ArithBinary op;
      size_t len;
      if (!peek_binary(op, len)) break;
      int p = precedence(op);
      if (p < min_prec) break;
      i_ += len;
      auto n = std::make_shared<ArithExpr>();
      n->kind = ArithExpr::Kind::Binary;
      n->binary = op;
      // Filled in before the right side is read, because a failure there publishes `n` as the
      // partial expression.
      n->a = left;
      // One more than p groups equal operators to the left: in "9 - 3 - 2" the first "-" reads its
      // right side with 13 and gets only the 3, giving (9 - 3) - 2. Power passes its own 14, so "2
      // ** 3 ** 2" is 2 ** (3 ** 2).
      operand(n, n->b, [&] { return expr(op == ArithBinary::Power ? p : p + 1); });
      left = n;
    }
    --depth_;
    return left;
  }

  // Consumes `op` when a name follows it (blanks allowed in between).
  bool increment_ahead(std::string_view op) {
    skip();
    if (s_.substr(i_, op.size()) != op) return false;
    size_t j = i_ + op.size();
    while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t' || s_[j] == '\n' || s_[j] == '\r')) ++j;
    if (j >= s_.size()) return false;
    char c = s_[j];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
    i_ += op.size();
    return true;
  }

  // A subscripted name passes, being a Variable node too. "++x++" fails, since its operand comes
  // back as a PostIncrement.
  ArithTarget target_of(const ArithRef& e, const char* what) {
    if (e->kind != ArithExpr::Kind::Variable) fail(std::string("attempted ") + what + " of non-variable");
    return e->target;
  }

  ArithRef unary() {
    if (++depth_ > kMaxExpressionDepth) fail("expression recursion level exceeded");
    skip();
    ArithRef out;
    // "++" and "--" increment only a following name; "--1" is "- -1", as in bash
    if (increment_ahead("++")) {
      auto n = std::make_shared<ArithExpr>();
      n->kind = ArithExpr::Kind::PreIncrement;
      n->target = target_of(unary(), "pre-increment");
      out = n;
    } else if (increment_ahead("--")) {
      auto n = std::make_shared<ArithExpr>();
      n->kind = ArithExpr::Kind::PreDecrement;
      n->target = target_of(unary(), "pre-decrement");
      out = n;
    } else {
      char c = peek_char();
      if (c == '-' || c == '+' || c == '!' || c == '~') {
        ++i_;
        auto n = std::make_shared<ArithExpr>();
        n->kind = ArithExpr::Kind::Unary;
        n->unary = c == '-' ? ArithUnary::Minus : c == '+' ? ArithUnary::Plus : c == '!' ? ArithUnary::LogicalNot
                                                                                        : ArithUnary::BitNot;
        operand(n, n->a, [&] { return unary(); });
        out = n;
      } else {
        out = postfix();
      }
    }
    --depth_;
    return out;
  }

  ArithRef postfix() {
    ArithRef p = primary();
    // After anything but a variable the signs stay for the operator loop, so "5++3" is 5 + +3.
    if (p->kind == ArithExpr::Kind::Variable) {
      if (eat("++")) {
        auto n = std::make_shared<ArithExpr>();
        n->kind = ArithExpr::Kind::PostIncrement;
        n->target = p->target;
        return n;
      }
      if (eat("--")) {
        auto n = std::make_shared<ArithExpr>();
        n->kind = ArithExpr::Kind::PostDecrement;
        n->target = p->target;
        return n;
      }
    }
    return p;
  }

  // Offset of the "]" that closes the "[" at `open`, or npos.
  size_t matching_bracket(size_t open) const {
    // In "a[b[1]]" the level goes 1, 2, 1, 0 from the first "[", so the last "]" is the match.
    int level = 0;
    for (size_t j = open; j < s_.size(); ++j) {
      // A quoted bracket (from an expansion's result) is part of the subscript.
      if (s_[j] == '\\') {
        ++j;
        continue;
      }
      if (s_[j] == '[') ++level;
      if (s_[j] == ']' && --level == 0) return j;
    }
    return std::string_view::npos;
  }

  // 99 is above every base that parse_number() accepts, so a second "#" among the digits fails its
  // range check.
  static int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
    if (c == '@') return 62;
    if (c == '_') return 63;
    return 99;
  }

  ArithRef primary() {
    skip();
    if (i_ >= s_.size()) fail("syntax error: operand expected (error token is \"\")");
    char c = s_[i_];
    if (c == '(') {
      ++i_;
      ArithRef e = expr(0);
      if (!eat(")"))
        fail_after(e, "missing `)' (error token is \"" + std::string(s_.substr(std::min(i_, s_.size()))) + "\")");
      // Parentheses leave no node of their own; print() puts them back from the binding powers.
      return e;
    }
    if (c >= '0' && c <= '9') return parse_number();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      size_t j = i_;
      while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) ++j;
      auto n = std::make_shared<ArithExpr>();
      n->kind = ArithExpr::Kind::Variable;
      n->target.name = std::string(s_.substr(i_, j - i_));
      i_ = j;
      if (i_ < s_.size() && s_[i_] == '[') {
        // The subscript is kept as written too: an associative array uses it
        // as a key, which need not parse as an expression ("m[a b]").
        size_t open = i_;
        size_t close = matching_bracket(open);
        if (close == std::string_view::npos) fail("bad array subscript");
        std::string_view inner = s_.substr(open + 1, close - open - 1);
        // parse_all() reads blank text as 0, so without this check "a[ ]" would mean a[0].
        if (inner.find_first_not_of(" \t\n\r") == std::string_view::npos) fail("bad array subscript");
        n->target.index_text = std::string(inner);
        ArithParser sub(inner);
        // Starting at the current depth keeps nested subscripts from restarting the count at 0.
        sub.depth_ = depth_;
        try {
          n->target.index = sub.parse_all();
        } catch (const ArithFail&) {
          // A subscript that does not parse is no error, as it may be a key, but running over the
          // depth limit is passed on. The count left behind by the throw tells the two apart.
          if (sub.depth_ > kMaxExpressionDepth) throw;
          n->target.index = nullptr;
        }
        i_ = close + 1;
      }
      return n;
    }
    fail("syntax error: operand expected (error token is \"" + std::string(s_.substr(i_)) + "\")");
  }

  ArithRef parse_number() {
    size_t start = i_;
    size_t j = i_;
    // Takes the whole run of letters and digits first, so "12ab" is one bad number and not 12
    // followed by a name.
    while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '#' || s_[j] == '@' ||
                             s_[j] == '_'))
      ++j;
    std::string_view t = s_.substr(i_, j - i_);
    i_ = j;
    uint64_t v = 0;
    int base = 10;
    std::string_view digits = t;
    size_t hash = t.find('#');
    if (hash != std::string_view::npos) {
      base = 0;
      for (char d : t.substr(0, hash)) {
        if (d < '0' || d > '9') { base = -1; break; }
        base = base * 10 + (d - '0');
        // Stops before a long run of digits could overflow the int.
        if (base > 64) break;
      }
      if (base < 2 || base > 64) {
        i_ = start;
        fail("invalid arithmetic base (error token is \"" + std::string(t) + "\")");
      }
      digits = t.substr(hash + 1);
      if (digits.empty()) {
        i_ = start;
        fail("invalid integer constant (error token is \"" + std::string(t) + "\")");
      }
    } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      base = 16;
      digits = t.substr(2);
    } else if (t.size() > 1 && t[0] == '0') {
      // "017" is 1 * 8 + 7 = 15, and "08" fails below because 8 is no octal digit. A lone "0"
      // stays decimal.
      base = 8;
      digits = t.substr(1);
    }
    for (char d : digits) {
      int dv = digit_value(d);
      // Up to base 36 both cases mean the same, so "16#F" is 15; above that "A" keeps the 36 from
      // digit_value().
      if (base <= 36 && d >= 'A' && d <= 'Z') dv = d - 'A' + 10;
      if (dv >= base) {
        i_ = start;
        fail("value too great for base (error token is \"" + std::string(t) + "\")");
      }
      // Unsigned arithmetic wraps where signed overflow would be undefined: 18446744073709551615
      // comes out as -1.
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(dv);
    }
    return number(static_cast<int64_t>(v));
  }
};

void print(const ArithExpr& e, int ctx, std::string& out);

void print_target(const ArithTarget& t, std::string& out) {
  out.append(t.name);
  // A parsed subscript is printed anew, so "a[i+1]" becomes "a[i + 1]"; one that did not parse
  // keeps its written text.
  if (t.index) {
    out.push_back('[');
    print(*t.index, 0, out);
    out.push_back(']');
  } else if (t.has_index()) {
    out.push_back('[');
    out.append(t.index_text);
    out.push_back(']');
  }
}

// ctx: the least binding power the context accepts without parentheses.
void print(const ArithExpr& e, int ctx, std::string& out) {
  auto wrap = [&](int prec, auto&& body) {
    // An Add (12) under a Multiply, which asks for at least 13, gets parentheses; a Multiply under
    // an Add does not.
    bool paren = prec < ctx;
    if (paren) out.push_back('(');
    body();
    if (paren) out.push_back(')');
  };
  switch (e.kind) {
    case ArithExpr::Kind::Number:
      if (e.value < 0) {
        wrap(kUnaryPrec, [&] { out.append(std::to_string(e.value)); });
      } else {
        out.append(std::to_string(e.value));
      }
      return;
    case ArithExpr::Kind::Variable: print_target(e.target, out); return;
    case ArithExpr::Kind::Unary:
      wrap(kUnaryPrec, [&] {
        out.push_back(e.unary == ArithUnary::Minus ? '-' : e.unary == ArithUnary::Plus ? '+'
                      : e.unary == ArithUnary::LogicalNot                            ? '!'
                                                                                     : '~');
        // keep "- -x" and "+ +x" from reading as increments
        const ArithExpr& a = *e.a;
        bool sign = e.unary == ArithUnary::Minus || e.unary == ArithUnary::Plus;
        // A negative number clashes too, as its text starts with a sign: Minus over -5 prints as
        // "- -5".
        bool clash = sign && ((a.kind == ArithExpr::Kind::Unary &&
                               (a.unary == ArithUnary::Minus || a.unary == ArithUnary::Plus)) ||
                              a.kind == ArithExpr::Kind::PreIncrement || a.kind == ArithExpr::Kind::PreDecrement ||
                              (a.kind == ArithExpr::Kind::Number && a.value < 0));
        if (clash) out.push_back(' ');
        print(a, kUnaryPrec, out);
      });
      return;
    case ArithExpr::Kind::Binary: {
      int p = precedence(e.binary);
      wrap(p, [&] {
        // Mirrors the grouping in expr(): the side that would regroup when read again gets the
        // higher ctx. "1 - (2 - 3)" keeps its parentheses, as the right side has ctx 13, while "(1
        // - 2) - 3" prints as "1 - 2 - 3".
        bool right = e.binary == ArithBinary::Power;
        print(*e.a, right ? p + 1 : p, out);
        if (e.binary == ArithBinary::Comma) {
          out.append(", ");
        } else {
          out.push_back(' ');
          out.append(arith_binary_text(e.binary));
          out.push_back(' ');
        }
        print(*e.b, right ? p : p + 1, out);
      });
      return;
    }
    case ArithExpr::Kind::Conditional:
      wrap(kCondPrec, [&] {
        // A conditional used as the condition needs parentheses; in the middle even a comma goes
        // bare, since "?" and ":" enclose it.
        print(*e.a, kCondPrec + 1, out);
        out.append(" ? ");
        print(*e.b, 0, out);
        out.append(" : ");
        print(*e.c, kCondPrec, out);
      });
      return;
    case ArithExpr::Kind::Assign:
    case ArithExpr::Kind::CompoundAssign:
      wrap(kAssignPrec, [&] {
        print_target(e.target, out);
        out.push_back(' ');
        if (e.kind == ArithExpr::Kind::CompoundAssign) out.append(arith_binary_text(e.binary));
        out.append("= ");
        print(*e.a, kAssignPrec, out);
      });
      return;
    case ArithExpr::Kind::PreIncrement: out.append("++"); print_target(e.target, out); return;
    case ArithExpr::Kind::PreDecrement: out.append("--"); print_target(e.target, out); return;
    case ArithExpr::Kind::PostIncrement: print_target(e.target, out); out.append("++"); return;
    case ArithExpr::Kind::PostDecrement: print_target(e.target, out); out.append("--"); return;
    case ArithExpr::Kind::Error: out.append(e.message); return;
  }
}

}  // namespace

const char* arith_binary_text(ArithBinary op) {
  switch (op) {
    case ArithBinary::Power: return "**";
    case ArithBinary::Multiply: return "*";
    case ArithBinary::Divide: return "/";
    case ArithBinary::Modulo: return "%";
    case ArithBinary::Comma: return ",";
    case ArithBinary::Add: return "+";
    case ArithBinary::Subtract: return "-";
    case ArithBinary::ShiftLeft: return "<<";
    case ArithBinary::ShiftRight: return ">>";
    case ArithBinary::Less: return "<";
    case ArithBinary::LessEqual: return "<=";
    case ArithBinary::Greater: return ">";
    case ArithBinary::GreaterEqual: return ">=";
    case ArithBinary::Equal: return "==";
    case ArithBinary::NotEqual: return "!=";
    case ArithBinary::BitAnd: return "&";
    case ArithBinary::BitXor: return "^";
    case ArithBinary::BitOr: return "|";
    case ArithBinary::LogicalAnd: return "&&";
    case ArithBinary::LogicalOr: return "||";
  }
  return "?";
}

ArithResult parse_arithmetic(std::string_view text) {
  try {
    ArithParser p(text);
    return p.parse_all();
  } catch (const ArithFail& f) {
    return vorn::base::err(make_parse_error(text, f.offset, f.message));
  }
}

ArithResult parse_arithmetic_partial(std::string_view text) {
  try {
    ArithParser p(text);
    return p.parse_all();
  } catch (ArithFail& f) {
    // Null when the failure met no half-built node, as with a lone ")"; the caller then gets the
    // plain error.
    if (f.partial) return f.partial;
    return vorn::base::err(make_parse_error(text, f.offset, f.message));
  }
}

const std::string& arithmetic_error_message(const ArithExpr& e) {
  const ArithExpr* n = &e;
  while (n->kind != ArithExpr::Kind::Error) {
    // One failure ends a parse, so a failing node has a single marked child, and following the
    // marks leads down to the Error node. The returned reference points into the tree and is valid
    // only while the tree lives.
    if (n->a && n->a->has_error) n = n->a.get();
    else if (n->b && n->b->has_error) n = n->b.get();
    else if (n->c && n->c->has_error) n = n->c.get();
    else break;
  }
  return n->message;
}

std::string print_arithmetic(const ArithExpr& e) {
  std::string out;
  // Nothing binds looser than 0, so the outermost expression gets no parentheses.
  print(e, 0, out);
  return out;
}

}  // namespace tolv::parser

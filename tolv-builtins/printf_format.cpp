#include "tolv-builtins/printf_format.hpp"
#include "base/ascii.hpp"
#include "base/time_zone.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "tolv-core/quoting.hpp"
#include "tolv-parser/escapes.hpp"

namespace tolv::builtins {

namespace {

using vorn::base::hex_digit_value;
using vorn::base::is_ascii_digit;
using vorn::base::is_c_space;
using vorn::base::is_octal_digit;

using vorn::base::utf8::append_utf8;

using tolv::parser::decode_escape;
using tolv::parser::EscapeDialect;

// ---------------------------------------------------------------------------
// Numbers

struct Diag {
  std::vector<std::string>* lines;
  bool* error;
  bool multibyte = true;  // the locale reads UTF-8 characters
  void report(const std::string& arg, const char* what, bool is_error) {
    lines->push_back(arg + ": " + what);
    if (is_error) *error = true;
  }
};

// A character constant: 'X or "X gives X's code point (its first byte in
// the C locale).
std::optional<uint64_t> char_constant(std::string_view a, bool multibyte) {
  if (a.empty() || (a[0] != '\'' && a[0] != '"')) return std::nullopt;
  if (a.size() == 1) return 0;  // a quote alone is the empty character
  if (!multibyte) return static_cast<unsigned char>(a[1]);
  return vorn::base::utf8::value_at(a, 1);
}

// Reads an integer argument; `is_unsigned` takes negatives modulo 2^64.
uint64_t read_integer(const std::string* arg, bool is_unsigned, Diag& d) {
  if (!arg || arg->empty()) return 0;
  std::string_view a = *arg;
  if (auto c = char_constant(a, d.multibyte)) return *c;
  size_t i = 0;
  while (i < a.size() && is_c_space(a[i])) ++i;
  bool neg = false;
  if (i < a.size() && (a[i] == '+' || a[i] == '-')) neg = a[i++] == '-';
  unsigned base = 10;
  if (i + 1 < a.size() && a[i] == '0' && (a[i + 1] == 'x' || a[i + 1] == 'X') && i + 2 < a.size() &&
      hex_digit_value(a[i + 2]) >= 0) {
    base = 16;
    i += 2;
  } else if (i < a.size() && a[i] == '0') {
    base = 8;
  }
  size_t start = i;
  unsigned __int128 mag = 0;
  bool overflow = false;
  for (; i < a.size(); ++i) {
    int v = hex_digit_value(a[i]);
    if (v < 0 || static_cast<unsigned>(v) >= base) break;
    mag = mag * base + v;
    if (mag > std::numeric_limits<uint64_t>::max()) overflow = true;
  }
  if (i == start) {
    d.report(*arg, "expected a numeric value", true);
    return 0;
  }
  uint64_t result;
  if (is_unsigned) {
    if (overflow) {
      d.report(*arg, "Numerical result out of range", false);
      result = std::numeric_limits<uint64_t>::max();
    } else {
      result = static_cast<uint64_t>(mag);
    }
    // Out of range the largest value stands, whatever the sign.
    if (neg && !overflow) result = ~result + 1;
  } else {
    const unsigned __int128 max_pos = std::numeric_limits<int64_t>::max();
    if (overflow || (!neg && mag > max_pos) || (neg && mag > max_pos + 1)) {
      d.report(*arg, "Numerical result out of range", false);
      result = neg ? static_cast<uint64_t>(std::numeric_limits<int64_t>::min())
                   : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    } else {
      result = neg ? static_cast<uint64_t>(-static_cast<int64_t>(mag == max_pos + 1 ? 0 : mag)) : static_cast<uint64_t>(mag);
      if (neg && mag == max_pos + 1) result = static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
    }
  }
  if (i < a.size()) d.report(*arg, "value not completely converted", true);
  return result;
}

// An exact number: digits × 10^exp10 (digits without leading zeros; empty is zero).
struct Decimal {
  bool neg = false;
  enum class Kind : uint8_t { Finite, Inf, Nan } kind = Kind::Finite;
  std::string digits;
  int64_t exp10 = 0;
  std::string source;  // the text as read, for %a
};

void strip_leading_zeros(std::string& s) {
  size_t k = s.find_first_not_of('0');
  s.erase(0, k == std::string::npos ? s.size() : k);
}

// digits = digits * m + add (decimal string arithmetic).
void mul_add(std::string& digits, unsigned m, unsigned add) {
  unsigned carry = add;
  for (size_t k = digits.size(); k-- > 0;) {
    unsigned v = (digits[k] - '0') * m + carry;
    digits[k] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry) {
    digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

// Binary exponents beyond this are taken as overflow or underflow.
constexpr int64_t kMaxBinaryExponent = 20000;

// The value becomes the long double nearest to it, as bash converts it
// before formatting: "%.1f" of 0.05 rounds the binary value, which lies just
// above the half, up. Past the long double range a value becomes infinite,
// below it zero or the nearest subnormal, with a warning that leaves the
// status alone.
void snap_to_long_double(Decimal& r, const std::string& arg, Diag& d) {
  if (r.kind != Decimal::Kind::Finite || r.digits.empty()) return;
  std::string text = r.digits + "e" + std::to_string(r.exp10);
  errno = 0;
  long double ld = std::strtold(text.c_str(), nullptr);
  if (errno == ERANGE) d.report(arg, "Numerical result out of range", false);
  if (std::isinf(ld)) {
    r.kind = Decimal::Kind::Inf;
    r.digits.clear();
    r.exp10 = 0;
    return;
  }
  if (ld == 0.0L) {
    r.digits.clear();
    r.exp10 = 0;
    return;
  }
  if (!std::isfinite(ld)) return;
  // 99 significant digits are far beyond what a conversion asks to see
  // after the point; a large value keeps every digit before it.
  const int significant = static_cast<int>(std::max<int64_t>(98, r.exp10 + static_cast<int64_t>(r.digits.size()) + 2));
  std::string buf(static_cast<size_t>(significant) + 32, '\0');
  buf.resize(static_cast<size_t>(std::snprintf(buf.data(), buf.size(), "%.*Le", significant, ld)));
  std::string_view t = buf;
  size_t e = t.find('e');
  if (e == std::string_view::npos) return;
  std::string digits;
  for (char c : t.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int64_t exp10 = std::strtoll(buf.c_str() + e + 1, nullptr, 10) - static_cast<int64_t>(digits.size() - 1);
  strip_leading_zeros(digits);
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exp10;
  }
  if (digits.empty()) return;
  r.digits = std::move(digits);
  r.exp10 = exp10;
}

Decimal read_float(const std::string* arg, Diag& d) {
  Decimal r;
  if (!arg || arg->empty()) return r;
  std::string_view a = *arg;
  r.source = *arg;
  if (auto c = char_constant(a, d.multibyte)) {
    r.digits = std::to_string(*c);
    strip_leading_zeros(r.digits);
    return r;
  }
  size_t i = 0;
  while (i < a.size() && is_c_space(a[i])) ++i;
  if (i < a.size() && (a[i] == '+' || a[i] == '-')) r.neg = a[i++] == '-';
  auto lower_match = [&](std::string_view word) {
    if (a.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(a[i + k])) != word[k]) return false;
    return true;
  };
  if (lower_match("infinity") || lower_match("inf")) {
    r.kind = Decimal::Kind::Inf;
    i += lower_match("infinity") ? 8 : 3;
  } else if (lower_match("nan")) {
    r.kind = Decimal::Kind::Nan;
    i += 3;
  } else if (i + 1 < a.size() && a[i] == '0' && (a[i + 1] == 'x' || a[i + 1] == 'X')) {
    size_t k = i + 2;
    std::string digits = "0";
    int64_t bexp = 0;
    bool any = false, point = false;
    for (; k < a.size(); ++k) {
      if (a[k] == '.' && !point) {
        point = true;
        continue;
      }
      int v = hex_digit_value(a[k]);
      if (v < 0) break;
      mul_add(digits, 16, v);
      if (point) bexp -= 4;
      any = true;
    }
    if (!any) {
      // "0x" alone reads as the number 0 followed by text.
      i += 1;
      if (i < a.size()) d.report(*arg, "value not completely converted", true);
      return r;
    }
    i = k;
    if (i < a.size() && (a[i] == 'p' || a[i] == 'P')) {
      size_t e = i + 1;
      bool eneg = false;
      if (e < a.size() && (a[e] == '+' || a[e] == '-')) eneg = a[e++] == '-';
      if (e < a.size() && is_ascii_digit(a[e])) {
        int64_t ev = 0;
        while (e < a.size() && is_ascii_digit(a[e])) {
          ev = std::min<int64_t>(ev * 10 + (a[e] - '0'), 1000000000);
          ++e;
        }
        bexp += eneg ? -ev : ev;
        i = e;
      }
    }
    strip_leading_zeros(digits);
    if (!digits.empty()) {
      if (bexp > kMaxBinaryExponent) {
        d.report(*arg, "Numerical result out of range", false);
        r.kind = Decimal::Kind::Inf;
      } else if (bexp < -kMaxBinaryExponent) {
        d.report(*arg, "Numerical result out of range", false);
        digits.clear();
      } else if (bexp >= 0) {
        for (int64_t k2 = 0; k2 < bexp; ++k2) mul_add(digits, 2, 0);
      } else {
        for (int64_t k2 = 0; k2 < -bexp; ++k2) mul_add(digits, 5, 0);
        r.exp10 = bexp;
      }
    }
    r.digits = digits;
  } else {
    std::string digits;
    int64_t exp10 = 0;
    bool any = false, point = false;
    size_t k = i;
    for (; k < a.size(); ++k) {
      if (a[k] == '.' && !point) {
        point = true;
        continue;
      }
      if (!is_ascii_digit(a[k])) break;
      digits += a[k];
      if (point) --exp10;
      any = true;
    }
    if (!any) {
      d.report(*arg, "expected a numeric value", true);
      return Decimal{};
    }
    i = k;
    if (i < a.size() && (a[i] == 'e' || a[i] == 'E')) {
      size_t e = i + 1;
      bool eneg = false;
      if (e < a.size() && (a[e] == '+' || a[e] == '-')) eneg = a[e++] == '-';
      if (e < a.size() && is_ascii_digit(a[e])) {
        int64_t ev = 0;
        while (e < a.size() && is_ascii_digit(a[e])) {
          ev = std::min<int64_t>(ev * 10 + (a[e] - '0'), 4000000000000000000LL);
          ++e;
        }
        exp10 += eneg ? -ev : ev;
        i = e;
      }
    }
    // Trailing zeros move into the exponent.
    strip_leading_zeros(digits);
    while (!digits.empty() && digits.back() == '0') {
      digits.pop_back();
      ++exp10;
    }
    r.digits = digits;
    r.exp10 = digits.empty() ? 0 : exp10;
  }
  if (i < a.size()) d.report(*arg, "value not completely converted", true);
  snap_to_long_double(r, *arg, d);
  return r;
}

// Rounds digits×10^exp10 to a multiple of 10^at, half to even. Returns the
// integer q with value ≈ q×10^at.
std::string round_at(const std::string& digits, int64_t exp10, int64_t at) {
  if (digits.empty()) return "0";
  int64_t shift = exp10 - at;  // value = digits × 10^shift × 10^at
  if (shift >= 0) return digits + std::string(static_cast<size_t>(shift), '0');
  int64_t cut = -shift;
  std::string q, rem;
  if (cut >= static_cast<int64_t>(digits.size())) {
    q = "0";
    rem = std::string(static_cast<size_t>(cut - static_cast<int64_t>(digits.size())), '0') + digits;
  } else {
    q = digits.substr(0, digits.size() - cut);
    rem = digits.substr(digits.size() - cut);
  }
  bool up = false;
  if (!rem.empty()) {
    if (rem[0] > '5') {
      up = true;
    } else if (rem[0] == '5') {
      bool beyond = rem.find_first_not_of('0', 1) != std::string::npos;
      up = beyond || ((q.back() - '0') % 2 == 1);
    }
  }
  if (up) mul_add(q, 1, 1);
  strip_leading_zeros(q);
  return q.empty() ? "0" : q;
}

struct FloatText {
  std::string body;  // without sign
  bool ok = true;
};

// Fixed notation with `prec` digits after the point.
FloatText fixed(const Decimal& v, int64_t prec, bool alt) {
  int64_t int_digits = v.digits.empty() ? 1 : static_cast<int64_t>(v.digits.size()) + v.exp10;
  if (int_digits + prec > static_cast<int64_t>(kMaxFormattedLength)) return {"", false};
  std::string q = round_at(v.digits, v.exp10, -prec);
  if (static_cast<int64_t>(q.size()) <= prec) q.insert(0, static_cast<size_t>(prec + 1 - q.size()), '0');
  std::string out = q.substr(0, q.size() - prec);
  if (prec > 0 || alt) out += '.';
  out += q.substr(q.size() - prec);
  return {out};
}

// Rounds to `sig` significant digits: the digits and the decimal exponent of the first.
std::pair<std::string, int64_t> significant(const Decimal& v, int64_t sig) {
  if (v.digits.empty()) return {std::string(static_cast<size_t>(sig), '0'), 0};
  int64_t x = static_cast<int64_t>(v.digits.size()) - 1 + v.exp10;
  std::string q = round_at(v.digits, v.exp10, x - sig + 1);
  if (static_cast<int64_t>(q.size()) > sig) {  // carried into a new digit
    ++x;
    q.pop_back();
  }
  return {q, x};
}

FloatText exponent(const Decimal& v, int64_t prec, bool alt, bool upper) {
  if (prec + 1 > static_cast<int64_t>(kMaxFormattedLength)) return {"", false};
  auto [q, x] = significant(v, prec + 1);
  std::string out(1, q[0]);
  if (prec > 0 || alt) out += '.';
  out += q.substr(1);
  out += upper ? 'E' : 'e';
  out += x < 0 ? '-' : '+';
  std::string ex = std::to_string(x < 0 ? -x : x);
  if (ex.size() < 2) ex.insert(0, "0");
  return {out + ex};
}

FloatText general(const Decimal& v, int64_t prec, bool alt, bool upper) {
  int64_t p = prec == 0 ? 1 : prec;
  int64_t x = v.digits.empty() ? 0 : significant(v, p).second;
  FloatText t = (p > x && x >= -4) ? fixed(v, p - 1 - x, alt) : exponent(v, p - 1, alt, upper);
  if (!t.ok || alt) return t;
  // Without '#', trailing zeros of the fraction go, and a bare point.
  size_t epos = t.body.find_first_of("eE");
  std::string mant = t.body.substr(0, epos), rest = epos == std::string::npos ? "" : t.body.substr(epos);
  if (mant.find('.') != std::string::npos) {
    while (!mant.empty() && mant.back() == '0') mant.pop_back();
    if (!mant.empty() && mant.back() == '.') mant.pop_back();
  }
  return {mant + rest};
}

// ---------------------------------------------------------------------------
// The cursor over the arguments

struct Cursor {
  const std::vector<std::string>& args;  // without the format
  size_t next = 0;
  size_t past_highest = 0;  // one past the highest position taken in this batch; 0 for none
  size_t batch_start = 0;
  bool consumed = false;
  bool multibyte = true;  // the locale reads UTF-8 characters (%q)
  const std::optional<std::string>* time_zone = nullptr;  // the shell's exported TZ

  const std::string* take(const std::optional<size_t>& position) {
    size_t idx;
    if (position) {
      idx = batch_start + *position - 1;
      past_highest = std::max(past_highest, idx + 1);
    } else {
      idx = next++;
    }
    consumed = true;
    return idx < args.size() ? &args[idx] : nullptr;
  }
};

bool padded(std::string& out, std::string_view text, int64_t width, bool left, char fill, std::string& err,
            size_t insert_at = 0) {
  size_t w = width < 0 ? 0 : static_cast<size_t>(width);
  if (w <= text.size()) {
    out += text;
    return true;
  }
  size_t pad = w - text.size();
  if (pad > kMaxFormattedLength) {
    err = "formatting width too large";
    return false;
  }
  if (left) {
    out += text;
    out.append(pad, ' ');
  } else if (fill == '0') {
    out += text.substr(0, insert_at);
    out.append(pad, '0');
    out += text.substr(insert_at);
  } else {
    out.append(pad, ' ');
    out += text;
  }
  return true;
}

std::string integer_digits(uint64_t v, unsigned base, bool upper) {
  if (v == 0) return "0";
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v) {
    s.insert(s.begin(), set[v % base]);
    v /= base;
  }
  return s;
}

enum class Step : uint8_t { Ok, StopAll, OutputError, FormatError };

}  // namespace

// ---------------------------------------------------------------------------
// Parsing

FormatParse parse_printf_format(std::string_view f, bool multibyte) {
  FormatParse r;
  std::string lit;
  auto flush = [&] {
    if (lit.empty()) return;
    FormatPiece p;
    p.bytes = std::move(lit);
    r.pieces.push_back(std::move(p));
    lit.clear();
  };
  size_t i = 0;
  const size_t n = f.size();
  while (i < n) {
    char c = f[i];
    if (c == '\\') {
      auto step = decode_escape(f, i, EscapeDialect::Format, multibyte, lit);
      if (step.warning) {
        flush();
        FormatPiece p;
        p.kind = FormatPiece::Kind::Warning;
        p.bytes = std::move(*step.warning);
        r.pieces.push_back(std::move(p));
      }
      if (step.stop) {
        flush();
        FormatPiece p;
        p.kind = FormatPiece::Kind::Stop;
        r.pieces.push_back(std::move(p));
      }
      i = step.next;
      continue;
    }
    if (c != '%') {
      lit += c;
      ++i;
      continue;
    }
    if (i + 1 < n && f[i + 1] == '%') {
      lit += '%';
      i += 2;
      continue;
    }
    size_t start = i + 1, k = start;
    // The conversions before a bad one still run: the error ends the output
    // there, as it would when met while printing.
    auto invalid = [&](size_t upto) {
      flush();
      r.error = "%" + std::string(f.substr(start, std::min(upto, n) - start)) + ": invalid conversion specification";
      return r;
    };
    ConversionSpec s;
    auto read_number = [&](size_t& p) -> std::optional<int64_t> {
      if (p >= n || !is_ascii_digit(f[p])) return std::nullopt;
      int64_t v = 0;
      while (p < n && is_ascii_digit(f[p])) {
        v = std::min<int64_t>(v * 10 + (f[p] - '0'), int64_t(1) << 40);
        ++p;
      }
      return v;
    };
    // bash has no numbered arguments: the digits of "%2$s" are a width and
    // the `$` an unknown conversion.
    {
      size_t p = k;
      auto num = read_number(p);
      if (num && p < n && f[p] == '$') return invalid(p + 1);
    }
    for (; k < n; ++k) {
      char fl = f[k];
      if (fl == '-') s.left = true;
      else if (fl == '+') s.plus = true;
      else if (fl == ' ') s.space = true;
      else if (fl == '#') s.alt = true;
      else if (fl == '0') s.zero = true;
      else if (fl == '\'') {}
      else break;
    }
    // "*" or "*N$" at k: the argument that gives a width or precision.
    // False (with the offset to report) when N is 0.
    size_t bad_at = 0;
    auto read_star = [&](ConversionSpec::Amount& kind, size_t& arg) -> bool {
      ++k;
      // Digits after the star are no argument number: the conversion
      // letter is looked for right there.
      (void)arg;
      (void)bad_at;
      kind = ConversionSpec::Amount::NextArg;
      return true;
    };
    if (k < n && f[k] == '*') {
      if (!read_star(s.width_kind, s.width_arg)) return invalid(bad_at);
    } else if (auto num = read_number(k)) {
      s.width_kind = ConversionSpec::Amount::Number;
      s.width = *num;
    }
    if (k < n && f[k] == '.') {
      ++k;
      if (k < n && f[k] == '*') {
        if (!read_star(s.precision_kind, s.precision_arg)) return invalid(bad_at);
      } else {
        s.precision_kind = ConversionSpec::Amount::Number;
        s.precision = read_number(k).value_or(0);
      }
    }
    while (k < n && (f[k] == 'h' || f[k] == 'l' || f[k] == 'L' || f[k] == 'j' || f[k] == 'z' || f[k] == 't')) ++k;
    if (k >= n) return invalid(n);
    if (f[k] == '(') {
      // %(strftime-format)T, as bash has it.
      size_t close = f.find(')', k + 1);
      if (close == std::string_view::npos || close + 1 >= n || f[close + 1] != 'T') {
        // Without its ")T" the conversion is written out as far as the "("
        // and the format goes on right after it.
        flush();
        FormatPiece w;
        w.kind = FormatPiece::Kind::Warning;
        w.bytes = "warning: `" + std::string(close != std::string_view::npos && close + 1 < n ? f.substr(close + 1, 1) : std::string_view()) +
                  "': invalid time format specification";
        r.pieces.push_back(std::move(w));
        lit += f.substr(i, k + 1 - i);
        i = k + 1;
        continue;
      }
      s.conversion = 'T';
      s.time_format = std::string(f.substr(k + 1, close - k - 1));
      flush();
      FormatPiece p;
      p.kind = FormatPiece::Kind::Conversion;
      p.spec = s;
      r.pieces.push_back(std::move(p));
      i = close + 2;
      continue;
    }
    char conv = f[k];
    const std::string_view valid = "csbqQdiuoxXfFeEgGaAn";
    if (valid.find(conv) == std::string_view::npos) return invalid(k + 1);
    // A flag or precision a conversion has no use for is ignored.
    s.conversion = conv;
    flush();
    FormatPiece p;
    p.kind = FormatPiece::Kind::Conversion;
    p.spec = s;
    r.pieces.push_back(std::move(p));
    i = k + 1;
  }
  flush();
  return r;
}

// ---------------------------------------------------------------------------
// Formatting

namespace {

// The width and precision of a conversion, from the format or from the
// arguments (a negative width from an argument left-aligns).
struct Field {
  int64_t width = 0;
  bool left = false;
  std::optional<int64_t> prec;
};

Field read_field(const ConversionSpec& s, Cursor& cur, Diag& diag) {
  Field f;
  f.left = s.left;
  if (s.width_kind == ConversionSpec::Amount::Number) {
    f.width = s.width;
  } else if (s.width_kind != ConversionSpec::Amount::None) {
    auto pos = s.width_kind == ConversionSpec::Amount::Arg ? std::optional<size_t>(s.width_arg) : std::nullopt;
    int64_t w = static_cast<int64_t>(read_integer(cur.take(pos), false, diag));
    if (w < 0) {
      f.left = true;
      w = w == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -w;
    }
    f.width = w;
  }
  if (s.precision_kind == ConversionSpec::Amount::Number) {
    f.prec = s.precision;
  } else if (s.precision_kind != ConversionSpec::Amount::None) {
    auto pos = s.precision_kind == ConversionSpec::Amount::Arg ? std::optional<size_t>(s.precision_arg) : std::nullopt;
    int64_t p = static_cast<int64_t>(read_integer(cur.take(pos), false, diag));
    f.prec = p < 0 ? std::optional<int64_t>() : std::optional<int64_t>(p);
  }
  return f;
}

// Where a conversion writes: the text of this pass over the format, padded
// to the field, and the error text.
struct FieldOut {
  std::string& out;
  std::string& err;
  const Field& field;

  Step pad(std::string_view text, char fill, size_t insert_at = 0) const {
    return padded(out, text, field.width, field.left, fill, err, insert_at) ? Step::Ok : Step::OutputError;
  }
  // `text` cut to the precision, as %s takes it.
  std::string_view cut(std::string_view text) const {
    const auto& prec = field.prec;
    return prec && static_cast<size_t>(*prec) < text.size() ? text.substr(0, static_cast<size_t>(*prec)) : text;
  }
};

// %b: the argument with its escapes decoded.
Step convert_escapes(const std::string* arg, bool multibyte, Diag& diag, const FieldOut& to) {
  std::string decoded;
  bool stop = false;
  std::string_view t = arg ? std::string_view(*arg) : std::string_view();
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '\\') {
      decoded += t[i++];
      continue;
    }
    auto step = decode_escape(t, i, EscapeDialect::PercentB, multibyte, decoded);
    if (step.warning) diag.lines->push_back(std::move(*step.warning));
    if (step.stop) {
      stop = true;
      break;
    }
    i = step.next;
  }
  // The decoded text takes the precision and width as %s would (a
  // zero flag still pads with blanks); \c ends everything after it.
  Step padded_step = to.pad(to.cut(decoded), ' ');
  return padded_step == Step::Ok && stop ? Step::StopAll : padded_step;
}

// %(...)T: a time, in the shell's exported TZ when it has one.
Step convert_time(const ConversionSpec& s, const std::string* arg, const Cursor& cur, Diag& diag,
                  const FieldOut& to) {
  int64_t when = arg ? static_cast<int64_t>(read_integer(arg, false, diag)) : -1;
  time_t t = (when == -1 || when == -2) ? std::time(nullptr) : static_cast<time_t>(when);
  vorn::base::ZonedTime zoned;
  struct tm tm {};
  if (cur.time_zone && cur.time_zone->has_value()) {
    vorn::base::local_time_in_zone(t, **cur.time_zone, zoned);
  } else {
    localtime_r(&t, &zoned.tm);
  }
  tm = zoned.tm;
  // As in bash, the text has 127 bytes at most: a longer one prints nothing.
  char buf[128];
  // An empty format prints the time of day as the locale writes it.
  size_t len = std::strftime(buf, sizeof buf, s.time_format.empty() ? "%X" : s.time_format.c_str(), &tm);
  return to.pad(to.cut(std::string_view(buf, len)), ' ');
}

// %n, %c, %s, %b, %(...)T, %q and %Q.
Step convert_text(const ConversionSpec& s, const std::string* arg, const Cursor& cur, Diag& diag, PrintfSink& sink,
                  const FieldOut& to) {
  const auto& prec = to.field.prec;
  switch (s.conversion) {
    case 'n':
      // The bytes this pass over the format has produced so far go into
      // the variable the argument names; without one, nothing happens.
      if (arg && !arg->empty() && !sink.store_count(*arg, to.out.size(), to.err)) return Step::FormatError;
      return Step::Ok;
    case 'c': {
      std::string text(1, (arg && !arg->empty()) ? (*arg)[0] : '\0');
      return to.pad(text, ' ');
    }
    case 's': return to.pad(to.cut(arg ? std::string_view(*arg) : std::string_view()), ' ');
    case 'b': return convert_escapes(arg, cur.multibyte, diag, to);
    case 'T': return convert_time(s, arg, cur, diag, to);
    default: {  // %q and %Q
      // %Q applies the precision to the argument before quoting it, %q to
      // the quoted text.
      const bool upper_q = s.conversion == 'Q';
      std::string_view raw = arg ? std::string_view(*arg) : std::string_view();
      if (upper_q) raw = to.cut(raw);
      std::string text = quote_for_reuse(raw, QuoteOptions{false, QuoteStyle::Backslash, cur.multibyte});
      if (!upper_q && prec && static_cast<size_t>(*prec) < text.size()) text.resize(static_cast<size_t>(*prec));
      return to.pad(text, ' ');
    }
  }
}

// %d, %i, %u, %o, %x and %X.
Step convert_integer(const ConversionSpec& s, const std::string* arg, Diag& diag, const FieldOut& to) {
  const char conv = s.conversion;
  const auto& prec = to.field.prec;
  const bool is_signed = conv == 'd' || conv == 'i';
  uint64_t raw = read_integer(arg, !is_signed, diag);
  bool neg = is_signed && static_cast<int64_t>(raw) < 0;
  uint64_t mag = neg ? ~raw + 1 : raw;
  unsigned base = (conv == 'o') ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
  std::string digits = integer_digits(mag, base, conv == 'X');
  if (prec) {
    if (*prec == 0 && mag == 0) digits.clear();
    if (static_cast<int64_t>(digits.size()) < *prec) {
      if (static_cast<size_t>(*prec) > kMaxFormattedLength) {
        to.err = "formatting width too large";
        return Step::OutputError;
      }
      digits.insert(0, static_cast<size_t>(*prec) - digits.size(), '0');
    }
  }
  std::string prefix;
  if (is_signed) {
    if (neg) prefix = "-";
    else if (s.plus) prefix = "+";
    else if (s.space) prefix = " ";
  }
  if (s.alt && conv == 'o' && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
  if (s.alt && (conv == 'x' || conv == 'X') && mag != 0) prefix += conv == 'x' ? "0x" : "0X";
  char fill = (s.zero && !to.field.left && !prec) ? '0' : ' ';
  return to.pad(prefix + digits, fill, prefix.size());
}

// %f, %F, %e, %E, %g, %G, %a and %A.
Step convert_float(const ConversionSpec& s, const std::string* arg, Diag& diag, const FieldOut& to) {
  const char conv = s.conversion;
  const auto& prec = to.field.prec;
  const bool left = to.field.left;
  Decimal v = read_float(arg, diag);
  const bool upper = conv == 'F' || conv == 'E' || conv == 'G' || conv == 'A';
  std::string sign = v.neg ? "-" : s.plus ? "+" : s.space ? " " : "";
  if (v.kind != Decimal::Kind::Finite) {
    std::string body = v.kind == Decimal::Kind::Inf ? (upper ? "INF" : "inf") : (upper ? "NAN" : "nan");
    return to.pad(sign + body, ' ');
  }
  if (conv == 'a' || conv == 'A') {
    // Hexadecimal notation of the value as a long double.
    long double ld = v.source.empty() ? 0.0L : std::strtold(v.source.c_str(), nullptr);
    if (v.digits.empty()) ld = v.neg ? -0.0L : 0.0L;
    std::string fmt = "%";
    if (s.plus) fmt += '+';
    if (s.space) fmt += ' ';
    if (s.alt) fmt += '#';
    if (prec) fmt += "." + std::to_string(std::min<int64_t>(*prec, 4096));
    fmt += upper ? "LA" : "La";
    char buf[8192];
    std::snprintf(buf, sizeof buf, fmt.c_str(), ld);
    std::string text = buf;
    size_t digits_at = text.find_first_of("xX");
    return to.pad(text, (s.zero && !left) ? '0' : ' ', digits_at == std::string::npos ? 0 : digits_at + 1);
  }
  int64_t p = prec.value_or(6);
  FloatText t = (conv == 'f' || conv == 'F') ? fixed(v, p, s.alt)
                : (conv == 'e' || conv == 'E') ? exponent(v, p, s.alt, upper)
                                                : general(v, p, s.alt, upper);
  if (!t.ok) {
    to.err = "formatting width too large";
    return Step::OutputError;
  }
  return to.pad(sign + t.body, (s.zero && !left) ? '0' : ' ', sign.size());
}

Step convert(const ConversionSpec& s, Cursor& cur, Diag& diag, PrintfSink& sink, std::string& out,
             std::string& err) {
  const Field field = read_field(s, cur, diag);
  const char conv = s.conversion;
  const std::string* arg = cur.take(s.position);
  // A width or precision written in the format beyond what an int holds
  // makes the conversion print nothing (%b pads as far as it can).
  constexpr int64_t int_max = std::numeric_limits<int>::max();
  if (conv != 'b' && ((s.width_kind == ConversionSpec::Amount::Number && field.width > int_max) ||
                      (s.precision_kind == ConversionSpec::Amount::Number && field.prec && *field.prec > int_max)))
    return Step::Ok;
  const FieldOut to{out, err, field};
  switch (conv) {
    case 'n':
    case 'c':
    case 's':
    case 'b':
    case 'T':
    case 'q':
    case 'Q': return convert_text(s, arg, cur, diag, sink, to);
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': return convert_integer(s, arg, diag, to);
    default: return convert_float(s, arg, diag, to);
  }
}

}  // namespace

PrintfOutcome format_printf_output(const std::vector<std::string>& words, PrintfSink& sink, bool multibyte,
                                   const std::optional<std::string>& time_zone) {
  PrintfOutcome outcome;
  if (words.empty()) {
    outcome.failure = PrintfOutcome::Failure::Formatting;
    outcome.message = "missing operand";
    return outcome;
  }
  // A format that fails to parse is still followed up to the failing
  // place, once, before the error ends the output.
  auto parsed = parse_printf_format(words[0], multibyte);
  std::vector<std::string> args(words.begin() + 1, words.end());
  Cursor cur{args, 0, 0, 0, false, multibyte, &time_zone};
  Diag diag{&outcome.diagnostics, &outcome.numeric_error, multibyte};
  std::string err;
  size_t reported = 0;
  auto report_diagnostics = [&] {
    if (reported == outcome.diagnostics.size()) return;
    sink.diagnose(std::vector<std::string>(outcome.diagnostics.begin() + static_cast<std::ptrdiff_t>(reported),
                                           outcome.diagnostics.end()));
    reported = outcome.diagnostics.size();
  };
  for (;;) {
    cur.consumed = false;
    std::string out;
    bool stop_all = false;
    for (const auto& piece : parsed.pieces) {
      if (piece.kind == FormatPiece::Kind::Bytes) {
        out += piece.bytes;
        continue;
      }
      if (piece.kind == FormatPiece::Kind::Stop) {
        stop_all = true;
        break;
      }
      if (piece.kind == FormatPiece::Kind::Warning) {
        outcome.diagnostics.push_back(piece.bytes);
        continue;
      }
      Step st = convert(piece.spec, cur, diag, sink, out, err);
      if (st == Step::StopAll) {
        stop_all = true;
        break;
      }
      if (st != Step::Ok) {
        std::string ignored;
        report_diagnostics();
        sink.write(out, ignored);
        outcome.failure = st == Step::OutputError ? PrintfOutcome::Failure::Output : PrintfOutcome::Failure::Formatting;
        outcome.message = st == Step::OutputError ? err : "printf formatting error: " + err;
        return outcome;
      }
    }
    report_diagnostics();
    if (!sink.write(out, err)) {
      outcome.failure = PrintfOutcome::Failure::Output;
      outcome.message = err;
      return outcome;
    }
    if (parsed.error && !stop_all) {
      outcome.failure = PrintfOutcome::Failure::Formatting;
      outcome.message = "printf parsing error: " + *parsed.error;
      return outcome;
    }
    if (stop_all || args.empty() || !cur.consumed) break;
    size_t next_start = std::max(cur.next, cur.past_highest);
    if (cur.batch_start >= args.size() || next_start >= args.size()) break;
    cur.batch_start = next_start;
    cur.next = next_start;
    cur.past_highest = 0;
  }
  return outcome;
}

}  // namespace tolv::builtins

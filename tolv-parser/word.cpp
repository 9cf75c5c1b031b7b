/*
 * Splits one shell word, or a here-document body, into typed pieces and parses the inside of
 * ${...} into an operator with its operands. parse_word runs a WordParser, which walks the text
 * from left to right; its helpers take an offset, append pieces to the output list and return the
 * offset where reading continues. Ends of quotes and nested expansions come from scan_end, so
 * command and arithmetic bodies are stored as text and not parsed here. Double-quoted strings are
 * split again into child pieces, while ${...} operands remain strings. Errors inside the walker
 * travel as a WordFail exception that parse_word turns into an error result, whereas
 * parse_parameter_expr returns its errors directly.
 */
#include "tolv-parser/word.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "tolv-parser/parser.hpp"

namespace tolv::parser {
namespace {

constexpr size_t npos = std::string_view::npos;

// Thrown by WordParser::fail and caught in parse_word, so it does not leave this file. The offset
// counts from the start of the word being parsed.
struct WordFail {
  size_t offset;
  std::string message;
};

using vorn::base::is_alnum_or_underscore;
using vorn::base::is_alpha_or_underscore;
using vorn::base::is_ascii_digit;
// Callers test for digits first, because 1 to 9 are positional parameters and only a lone 0 is
// special.
inline bool is_special_param(char c) {
  return c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!' || c == '0';
}

// Finds the end of the ${...} operand that stops at one of `stops` at the
// top nesting level; quotes and nested expansions are skipped whole.
// In `arithmetic` text, brackets and parentheses nest (a[a[0]]) and a ':'
// that closes a '?' belongs to the conditional operator, not to the caller.
size_t find_top_level(std::string_view s, size_t i, std::string_view stops, const ParseSettings& st,
                      bool arithmetic = false) {
  int nested = 0;      // arithmetic: open '[' and '('
  int conditions = 0;  // arithmetic: '?' waiting for its ':'
  while (i < s.size()) {
    char c = s[i];
    if (arithmetic) {
      if (c == '[' || c == '(') {
        ++nested;
        ++i;
        continue;
      }
      // A closing bracket at depth zero is not consumed here, so it can still match a stop. For
      // "a[a[0]]" searched from offset 2 with stop ']', the bracket at 5 closes the inner one and
      // the bracket at 6 is returned, giving the subscript "a[0]".
      if ((c == ']' || c == ')') && nested > 0) {
        --nested;
        ++i;
        continue;
      }
      if (nested == 0 && c == '?') ++conditions;
      // With "x:y?1:2:3" searched from offset 2, the colon at 5 pairs with the '?' and is passed
      // over, and the one at 7 is returned. The offset is then "y?1:2" and the length "3".
      if (nested == 0 && c == ':' && conditions > 0) {
        --conditions;
        ++i;
        continue;
      }
    }
    if (nested == 0 && stops.find(c) != npos) return i;
    switch (c) {
      // Skips the escaped character too, so the pattern in "x/a\/b/c" is "a\/b", with its
      // backslash kept. This may step past the end, which the loop condition covers.
      case '\\': i += 2; continue;
      case '\'': {
        // An unclosed quote swallows the rest of the text, so the search ends with npos and the
        // caller sees an operand without a separator. The double quote and backquote cases below
        // behave the same way.
        size_t e = scan_end(ScanWhat::SingleQuote, s, i + 1, st);
        i = e == npos ? s.size() : e;
        continue;
      }
      case '"': {
        size_t e = scan_end(ScanWhat::DoubleQuote, s, i + 1, st);
        i = e == npos ? s.size() : e;
        continue;
      }
      case '`': {
        size_t e = scan_end(ScanWhat::Backquote, s, i + 1, st);
        i = e == npos ? s.size() : e;
        continue;
      }
      case '$': {
        // This scan starts on the '$' itself, unlike the quote scans, which start behind the
        // opening character. Taking at least i + 1 keeps the loop moving if the scan ends where it
        // began.
        size_t e = scan_end(ScanWhat::Dollar, s, i, st);
        i = e == npos ? s.size() : std::max(e, i + 1);
        continue;
      }
      default: ++i;
    }
  }
  return npos;
}

// Keeps a view of the text and a reference to the options, so both must outlive the parser;
// parse_word creates and uses it within one call. Offsets passed between the methods index s_,
// also for nested ranges, so child pieces have spans relative to the whole word.
class WordParser {
 public:
  WordParser(std::string_view s, const WordParseOptions& o) : s_(s), o_(o), colon_tilde_(o.tilde_after_colon) {}

  WordPieces parse() {
    WordPieces out;
    size_t i = 0;
    if (o_.settings.expand_tilde && o_.tilde_at_start && !o_.heredoc) {
      // A recognised prefix consumes at least the '~', so a result of 0 can only mean that the
      // word does not start with one.
      i = maybe_tilde(0, out);
      if (i == 0 && o_.tilde_in_assignment_words && !o_.settings.posix) {
        size_t eq = assignment_prefix_end();
        if (eq != npos) {
          // For "a=~/x" the prefix end is 2: "a=" goes out as text first to keep the pieces in
          // source order, then the tilde is tried at offset 2. If none is there, parsing simply
          // resumes at 2 and the text grows onto this piece.
          append_text(out, s_.substr(0, eq), 0, eq);
          // Lets later colons introduce tildes as well, so both directories in "PATH=~/a:~/b" get
          // a Tilde piece.
          colon_tilde_ = true;
          i = maybe_tilde(eq, out);
        }
      }
    }
    parse_unquoted(i, s_.size(), out);
    return out;
  }

 private:
  std::string_view s_;
  const WordParseOptions& o_;
  bool colon_tilde_;

  // The offset after "name=", "name+=" or "name[subscript]=" opening the
  // word, all unquoted; npos when the word does not start so.
  size_t assignment_prefix_end() const {
    if (s_.empty() || !is_alpha_or_underscore(s_[0])) return npos;
    size_t i = 1;
    while (i < s_.size() && is_alnum_or_underscore(s_[i])) ++i;
    if (i < s_.size() && s_[i] == '[') {
      // The subscript ends at the first ']' and may not be empty. For "a[1]+=v" close is 3, the
      // '+' at 4 is stepped over, the '=' is found at 5 and the result is 6.
      size_t close = s_.find(']', i + 1);
      if (close == npos || close == i + 1) return npos;
      for (size_t k = i + 1; k < close; ++k) {
        char c = s_[k];
        if (c == '\\' || c == '\'' || c == '"' || c == '`') return npos;
      }
      i = close + 1;
    }
    if (i < s_.size() && s_[i] == '+') ++i;
    if (i >= s_.size() || s_[i] != '=') return npos;
    return i + 1;
  }

  [[noreturn]] void fail(size_t at, std::string msg) const { throw WordFail{at, std::move(msg)}; }

  // Joins new text to the previous piece only when that is Text and ends exactly where the new
  // text starts. Callers can therefore add a run bit by bit and still produce one piece. After a
  // dropped line continuation the offsets do not touch, so a new piece begins and each span still
  // matches its text.
  static void append_text(WordPieces& out, std::string_view t, size_t start, size_t end) {
    if (!out.empty() && out.back().kind == WordPiece::Kind::Text && out.back().span.end == start) {
      out.back().text.append(t);
      out.back().span.end = static_cast<uint32_t>(end);
      return;
    }
    WordPiece p;
    p.kind = WordPiece::Kind::Text;
    p.text = std::string(t);
    p.span = Span{static_cast<uint32_t>(start), static_cast<uint32_t>(end)};
    out.push_back(std::move(p));
  }

  // The span passed in covers the whole construct with its delimiters, while the text is usually
  // just what lies between them.
  static WordPiece piece(WordPiece::Kind k, std::string text, size_t start, size_t end) {
    WordPiece p;
    p.kind = k;
    p.text = std::move(text);
    p.span = Span{static_cast<uint32_t>(start), static_cast<uint32_t>(end)};
    return p;
  }

  // A tilde prefix at i: "~" and the unquoted characters up to '/' or ':'
  // (in any word, as in bash). Returns where parsing goes on.
  size_t maybe_tilde(size_t i, WordPieces& out) {
    // When there is no valid prefix, i comes back unchanged and nothing has been appended, so the
    // caller can read the same characters as ordinary text. The early returns below must keep to
    // this, which is why the piece is pushed only at the very end.
    if (i >= s_.size() || s_[i] != '~') return i;
    size_t j = i + 1;
    while (j < s_.size() && s_[j] != '/' && s_[j] != ':') {
      char c = s_[j];
      if (c == '\\' || c == '\'' || c == '"' || c == '$' || c == '`') return i;  // quoted: no tilde prefix
      ++j;
    }
    std::string_view rest = s_.substr(i + 1, j - i - 1);
    TildePrefix t;
    auto all_digits = [](std::string_view v) {
      return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (rest.empty()) {
      t.kind = TildeKind::Home;
    } else if (rest == "+") {
      t.kind = TildeKind::Plus;
    } else if (rest == "-") {
      // Digits are tested before user names, since a name may itself contain digits and '-'. "~-4"
      // becomes a directory stack entry with minus set and number 4, while "~-x" falls through to
      // the user branch.
      t.kind = TildeKind::Minus;
    } else if (all_digits(rest) || ((rest[0] == '+' || rest[0] == '-') && all_digits(rest.substr(1)))) {
      t.kind = TildeKind::DirStack;
      t.plus = rest[0] == '+';
      t.minus = rest[0] == '-';
      std::string_view digits = (t.plus || t.minus) ? rest.substr(1) : rest;
      uint64_t n = 0;
      for (char c : digits) {
        // Checked before multiplying, so n stays at or below 10^13 + 9 and cannot overflow 64
        // bits. A longer number makes the whole prefix ordinary text instead of an error.
        if (n > 1'000'000'000'000ULL) return i;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      t.number = n;
    } else {
      // Bytes from 0x80 up are accepted so that UTF-8 names pass. Another character, such as the
      // '*' in "~a*b", means this is no prefix.
      bool ok = std::all_of(rest.begin(), rest.end(), [](char c) {
        return is_alnum_or_underscore(c) || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
      });
      if (!ok) return i;
      t.kind = TildeKind::User;
      t.user = std::string(rest);
    }
    WordPiece p = piece(WordPiece::Kind::Tilde, std::string(s_.substr(i, j - i)), i, j);
    p.tilde = std::move(t);
    out.push_back(std::move(p));
    return j;
  }

  // Returns the offset just past the closing delimiter, which is why callers subtract it again
  // when they cut out the body. An unclosed construct is reported at the end of the text, where
  // the missing delimiter was noticed; what is the delimiter named in the message.
  size_t end_of(ScanWhat w, size_t i, const char* what) const {
    size_t e = scan_end(w, s_, i, o_.settings);
    if (e == npos) fail(s_.size(), std::string("unexpected EOF while looking for matching `") + what + "'");
    return e;
  }

  // Handles both ordinary words and here-document bodies. In a here-document, quotes, process
  // substitution and colon tildes are switched off, while '$', backquotes and line continuations
  // still work.
  void parse_unquoted(size_t i, size_t end, WordPieces& out) {
    while (i < end) {
      char c = s_[i];
      if (c == '\\') {
        // A backslash with nothing after it has no character to escape and stays as literal text.
        if (i + 1 >= end) {
          append_text(out, "\\", i, i + 1);
          ++i;
          continue;
        }
        if (s_[i + 1] == '\n') {  // line continuation: nothing
          i += 2;
          continue;
        }
        // In a here-document a backslash escapes just '$', a backquote or another backslash;
        // before anything else both characters are literal. This comes after the newline test, so
        // continuations are removed there too.
        if (o_.heredoc && !(s_[i + 1] == '$' || s_[i + 1] == '`' || s_[i + 1] == '\\')) {
          append_text(out, s_.substr(i, 2), i, i + 2);
          i += 2;
          continue;
        }
        out.push_back(piece(WordPiece::Kind::Escape, std::string(s_.substr(i, 2)), i, i + 2));
        i += 2;
        continue;
      }
      if (!o_.heredoc && c == '\'') {
        size_t e = end_of(ScanWhat::SingleQuote, i + 1, "'");
        // The length leaves out both quotes: for 'ab' at offset 0, e is 4 and two characters
        // remain.
        out.push_back(piece(WordPiece::Kind::SingleQuoted, std::string(s_.substr(i + 1, e - i - 2)), i, e));
        i = e;
        continue;
      }
      if (!o_.heredoc && c == '"') {
        size_t e = end_of(ScanWhat::DoubleQuote, i + 1, "\"");
        WordPiece p = piece(WordPiece::Kind::DoubleQuoted, {}, i, e);
        // The range excludes both quotes, so the nested walk does not meet the closing one.
        // Children go into the piece's own list.
        parse_double_quoted(i + 1, e - 1, p.pieces);
        out.push_back(std::move(p));
        i = e;
        continue;
      }
      if (c == '$') {
        i = parse_dollar(i, out, false);
        continue;
      }
      if (c == '`') {
        i = parse_backquote(i, out);
        continue;
      }
      if (!o_.heredoc && (c == '<' || c == '>') && i + 1 < end && s_[i + 1] == '(') {
        size_t e = end_of(ScanWhat::CommandSubst, i + 2, ")");
        // Drops the two opening characters and the closing parenthesis: for "<(ls)x" e is 5 and
        // the two characters from offset 2 are "ls".
        WordPiece p = piece(WordPiece::Kind::ProcessSubst, std::string(s_.substr(i + 2, e - i - 3)), i, e);
        p.write = c == '>';
        out.push_back(std::move(p));
        i = e;
        continue;
      }
      if (!o_.heredoc && c == ':' && colon_tilde_ && o_.settings.expand_tilde && i + 1 < end &&
          s_[i + 1] == '~') {
        // The colon is emitted before the tilde is tried, to keep source order. If the tilde is
        // rejected, the loop resumes on the '~' and it joins this text.
        append_text(out, ":", i, i + 1);
        i = maybe_tilde(i + 1, out);
        continue;
      }
      // plain run
      size_t j = i + 1;
      // The run takes the character at i without testing it, so the outer loop advances even on a
      // '<' that opens no substitution. Stopping at '<', '>' and ':' lets the branches above look
      // at them, and append_text joins the parts again.
      while (j < end) {
        char d = s_[j];
        if (d == '\\' || d == '$' || d == '`') break;
        if (!o_.heredoc && (d == '\'' || d == '"' || d == '<' || d == '>' || d == ':')) break;
        ++j;
      }
      append_text(out, s_.substr(i, j - i), i, j);
      i = j;
    }
  }

  void parse_double_quoted(size_t i, size_t end, WordPieces& out) {
    while (i < end) {
      char c = s_[i];
      if (c == '\\' && i + 1 < end) {
        char n = s_[i + 1];
        if (n == '\n') {
          i += 2;
          continue;
        }
        // Only these four characters can be escaped inside double quotes. Before another one the
        // backslash is kept, so \x stays two characters of text.
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          out.push_back(piece(WordPiece::Kind::Escape, std::string(s_.substr(i, 2)), i, i + 2));
        } else {
          append_text(out, s_.substr(i, 2), i, i + 2);
        }
        i += 2;
        continue;
      }
      if (c == '$') {
        i = parse_dollar(i, out, true);
        continue;
      }
      if (c == '`') {
        i = parse_backquote(i, out, !o_.heredoc);
        continue;
      }
      size_t j = i + 1;
      while (j < end && s_[j] != '\\' && s_[j] != '$' && s_[j] != '`') ++j;
      append_text(out, s_.substr(i, j - i), i, j);
      i = j;
    }
  }

  // Inside double quotes, \" is one of the escapes the backquotes remove.
  size_t parse_backquote(size_t i, WordPieces& out, bool in_dq = false) {
    size_t e = end_of(ScanWhat::Backquote, i + 1, "`");
    std::string cmd;
    // The closing backquote is at e - 1, and both bounds keep it out of the command. One level of
    // escaping is removed, which is how nested backquotes reach the inner command; a backslash
    // before any other character is left for that command's own parsing.
    for (size_t k = i + 1; k + 1 < e; ++k) {
      if (s_[k] == '\\' && k + 2 < e &&
          (s_[k + 1] == '$' || s_[k + 1] == '`' || s_[k + 1] == '\\' || (in_dq && s_[k + 1] == '"'))) {
        cmd.push_back(s_[++k]);
        continue;
      }
      cmd.push_back(s_[k]);
    }
    out.push_back(piece(WordPiece::Kind::BackquoteSubst, std::move(cmd), i, e));
    return e;
  }

  // Chooses the expansion by the character after the '$' and returns the offset behind it. The
  // '\0' used at the end of the text matches no branch, so a final '$' ends up as literal text.
  // Inside double quotes, $' and $" do not open a quoted string.
  size_t parse_dollar(size_t i, WordPieces& out, bool in_dq) {
    char n = i + 1 < s_.size() ? s_[i + 1] : '\0';
    // Line continuations after the '$' are gone before the expansion is read: `$\<newline>x` is $x.
    if (n == '\\' && i + 2 < s_.size() && s_[i + 2] == '\n') {
      size_t k = i + 1;
      while (k + 1 < s_.size() && s_[k] == '\\' && s_[k + 1] == '\n') k += 2;
      // Only continuations followed the '$', so it is literal, with a span that covers them.
      if (k >= s_.size()) {
        append_text(out, "$", i, k);
        return k;
      }
      const size_t before = out.size();
      // This works although s_[k - 1] is a newline and not a '$', because the method looks only at
      // what follows i; keep it so. For a '$', a continuation and x, k is 3, the call gets 2 and
      // its piece spans 2..4. The next line moves the start back to 0.
      size_t e = parse_dollar(k - 1, out, in_dq);  // reads from the character after the continuations
      if (out.size() > before) out[before].span.start = static_cast<uint32_t>(i);
      return e;
    }
    if (!in_dq && !o_.heredoc && n == '\'') {
      size_t e = end_of(ScanWhat::AnsiQuote, i + 2, "'");
      out.push_back(piece(WordPiece::Kind::AnsiC, std::string(s_.substr(i + 2, e - i - 3)), i, e));
      return e;
    }
    if (!in_dq && !o_.heredoc && n == '"') {
      size_t e = end_of(ScanWhat::DoubleQuote, i + 2, "\"");
      WordPiece p = piece(WordPiece::Kind::LocaleQuoted, {}, i, e);
      parse_double_quoted(i + 2, e - 1, p.pieces);
      out.push_back(std::move(p));
      return e;
    }
    if (n == '(') {
      // Line continuations may split the "$((" and "))" of an arithmetic expansion.
      size_t open = i + 2;
      while (open + 1 < s_.size() && s_[open] == '\\' && s_[open + 1] == '\n') open += 2;
      if (open < s_.size() && s_[open] == '(') {
        // Calls scan_end directly because a failed scan is no error here: text opening with "$(("
        // may also be a command substitution whose command starts with a parenthesis. On npos,
        // control falls through to that reading.
        size_t e = scan_end(ScanWhat::Arith, s_, open + 1, o_.settings);
        if (e != npos) {
          // Moves from the last ')' back over continuations to the first one. In "$((1+2))" e is
          // 8, close starts at 7 and ends at 6, and the three characters from offset 3 are "1+2".
          size_t close = e - 1;
          while (close >= 2 && s_[close - 1] == '\n' && s_[close - 2] == '\\') close -= 2;
          --close;
          out.push_back(piece(WordPiece::Kind::Arithmetic, std::string(s_.substr(open + 1, close - open - 1)), i, e));
          return e;
        }
      }
      size_t e = end_of(ScanWhat::CommandSubst, i + 2, ")");
      out.push_back(piece(WordPiece::Kind::CommandSubst, std::string(s_.substr(i + 2, e - i - 3)), i, e));
      return e;
    }
    if (n == '[') {
      // $[ expr ]: arithmetic expansion in its older spelling.
      size_t e = end_of(ScanWhat::ArithBracket, i + 2, "]");
      out.push_back(piece(WordPiece::Kind::Arithmetic, std::string(s_.substr(i + 2, e - i - 3)), i, e));
      return e;
    }
    if (n == '{') {
      size_t e = end_of(in_dq ? ScanWhat::ParamBraceInDq : ScanWhat::ParamBrace, i + 2, "}");
      std::string_view inner = s_.substr(i + 2, e - i - 3);
      // Line continuations inside the name and operator are dropped (the
      // operand's own are handled as it expands).
      std::string joined;
      // Only the part before the first quote, '$' or backquote is searched for continuations, and
      // without one the view into s_ is used as it stands. For example, x, a continuation and
      // ":-d" are parsed as "x:-d".
      if (size_t head = inner.find_first_of("'\"$`"); inner.substr(0, head).find("\\\n") != npos) {
        if (head == npos) head = inner.size();
        for (size_t k = 0; k < head; ++k) {
          if (inner[k] == '\\' && k + 1 < inner.size()) {
            if (inner[k + 1] != '\n') joined.append(inner.substr(k, 2));
            ++k;
            continue;
          }
          joined.push_back(inner[k]);
        }
        joined.append(inner.substr(head));
        // From here inner views joined, so joined has to live until the expression is parsed. The
        // expression copies its parts into strings and does not depend on it afterwards.
        inner = joined;
      }
      auto r = parse_parameter_expr(inner);
      // The error offset counts from the start of inner, so it is shifted past the "${". The clamp
      // keeps it at or before the closing brace at e - 1.
      if (!r) fail(i + 2 + std::min<size_t>(r.error().offset, e - i - 3), r.error().message);
      auto expr = std::make_shared<ParameterExpr>(std::move(r).value());
      WordPiece p = piece(WordPiece::Kind::Parameter, {}, i, e);
      p.param = std::move(expr);
      out.push_back(std::move(p));
      return e;
    }
    ParameterExpr expr;
    size_t e = i + 1;
    // Without braces only one digit belongs to the parameter: "$10" is $1 followed by the text
    // "0".
    if (is_ascii_digit(n)) {
      expr.param.kind = n == '0' ? ParameterRef::Kind::Special : ParameterRef::Kind::Positional;
      expr.param.special = n == '0' ? '0' : 0;
      expr.param.number = static_cast<uint64_t>(n - '0');
      e = i + 2;
    } else if (is_special_param(n)) {
      expr.param.kind = ParameterRef::Kind::Special;
      expr.param.special = n;
      expr.param.concatenate = n == '*';
      e = i + 2;
    } else if (is_alpha_or_underscore(n)) {
      size_t j = i + 1;
      // Collected character by character because continuations may split the name, so the source
      // range can be longer than the name. A continuation is skipped only if another name
      // character follows; otherwise it is left to the calling loop. A '[' ends the name, so a
      // subscript needs braces.
      std::string name;
      for (;;) {
        if (j < s_.size() && is_alnum_or_underscore(s_[j])) {
          name.push_back(s_[j++]);
        } else if (j + 2 < s_.size() && s_[j] == '\\' && s_[j + 1] == '\n' && is_alnum_or_underscore(s_[j + 2])) {
          j += 2;  // a line continuation inside the name
        } else {
          break;
        }
      }
      expr.param.kind = ParameterRef::Kind::Named;
      expr.param.name = std::move(name);
      e = j;
    } else {
      // Nothing that starts an expansion follows, so the '$' stands for itself.
      append_text(out, "$", i, i + 1);
      return i + 1;
    }
    WordPiece p = piece(WordPiece::Kind::Parameter, {}, i, e);
    p.param = std::make_shared<ParameterExpr>(std::move(expr));
    out.push_back(std::move(p));
    return e;
  }
};

// Parameter of ${...}: at s[i]; fills ref and returns the offset after it, or npos.
size_t parse_param_ref(std::string_view s, size_t i, ParameterRef& ref) {
  if (i >= s.size()) return npos;
  char c = s[i];
  if (is_ascii_digit(c)) {
    size_t j = i;
    uint64_t n = 0;
    while (j < s.size() && is_ascii_digit(s[j])) {
      // Same bound as for tilde numbers, but here a number that is too large makes the
      // substitution bad.
      if (n > 1'000'000'000'000ULL) return npos;
      n = n * 10 + static_cast<uint64_t>(s[j] - '0');
      ++j;
    }
    // Braces take the whole run of digits, so "10" is positional parameter 10. Only a single 0 is
    // the special parameter.
    if (j == i + 1 && c == '0') {
      ref.kind = ParameterRef::Kind::Special;
      ref.special = '0';
    } else {
      ref.kind = ParameterRef::Kind::Positional;
      ref.number = n;
    }
    return j;
  }
  if (is_special_param(c)) {
    ref.kind = ParameterRef::Kind::Special;
    ref.special = c;
    ref.concatenate = c == '*';
    return i + 1;
  }
  if (!is_alpha_or_underscore(c)) return npos;
  size_t j = i;
  while (j < s.size() && is_alnum_or_underscore(s[j])) ++j;
  ref.name = std::string(s.substr(i, j - i));
  ref.kind = ParameterRef::Kind::Named;
  if (j < s.size() && s[j] == '[') {
    // Subscripts are searched as arithmetic text so that nested brackets do not end them early.
    // Without a closing bracket the parameter is invalid.
    size_t k = find_top_level(s, j + 1, "]", ParseSettings{}, true);
    if (k == npos) return npos;
    std::string_view idx = s.substr(j + 1, k - j - 1);
    if (idx.empty()) return npos;  // "${a[]}" is a bad substitution
    // Only the bare characters select all elements. With quotes around the '@', the subscript is
    // kept as an ordinary index.
    if (idx == "@" || idx == "*") {
      ref.kind = ParameterRef::Kind::AllElements;
      ref.concatenate = idx == "*";
    } else {
      ref.kind = ParameterRef::Kind::Indexed;
      ref.index = std::string(idx);
    }
    return k + 1;
  }
  return j;
}

}  // namespace

// Writes the parameter in one fixed spelling, whatever the source looked like: numbered and
// special ones without braces, such as $10, and named ones with them.
std::string ParameterRef::display() const {
  switch (kind) {
    case Kind::Positional: return "$" + std::to_string(number);
    case Kind::Special: return std::string("$") + special;
    case Kind::Named: return "${" + name + "}";
    case Kind::Indexed: return "${" + name + "[" + index + "]}";
    case Kind::AllElements: return "${" + name + (concatenate ? "[*]}" : "[@]}");
  }
  // Reached only if kind holds none of the listed values.
  return {};
}

bool WordPiece::operator==(const WordPiece& o) const {
  // Spans are left out, so pieces from different places compare equal when their content matches.
  if (kind != o.kind || text != o.text || pieces != o.pieces || !(tilde == o.tilde) || write != o.write) return false;
  // Requires the expression to be present on both sides or on neither, which lets the next line
  // dereference both. Expressions are compared by content, not by pointer.
  if (!param != !o.param) return false;
  return !param || *param == *o.param;
}

// Takes the text between the braces and tries the forms in a fixed order: length, then the '!'
// forms, then a parameter with an optional operator. The order matters, because '#' and '!' are
// also parameters themselves. Text that fits no form is a "bad substitution" error.
vorn::base::Result<ParameterExpr, ParseError> parse_parameter_expr(std::string_view s) {
  auto bad = [&](size_t at) {
    return vorn::base::err(make_parse_error(s, at, "bad substitution"));
  };
  ParameterExpr e;
  e.braced = true;
  size_t i = 0;
  if (s.empty()) return bad(0);
  // ${#} ${#p} and ${#...op}
  if (s[0] == '#' && s.size() > 1) {
    ParameterRef ref;
    size_t j = parse_param_ref(s, 1, ref);
    if (j == s.size()) {
      e.op = ParamOp::Length;
      e.param = ref;
      return e;
    }
  }
  // ${!-word}, ${!:+word}, ${!%pattern} and the like operate on $! itself.
  const bool operates_on_bang = s.size() > 1 && std::string_view(":-+=%/^,").find(s[1]) != std::string_view::npos;
  if (s[0] == '!' && s.size() > 1 && !operates_on_bang) {
    // ${!prefix*} ${!prefix@}
    size_t j = 1;
    while (j < s.size() && is_alnum_or_underscore(s[j])) ++j;
    // The '*' or '@' must be the last character. In "!pre@Q" it is not, so that goes on as an
    // indirect parameter with a transform.
    if (j > 1 && is_alpha_or_underscore(s[1]) && j + 1 == s.size() && (s[j] == '*' || s[j] == '@')) {
      e.op = ParamOp::PrefixNames;
      e.prefix = std::string(s.substr(1, j - 1));
      e.concatenate = s[j] == '*';
      return e;
    }
    // ${!name[@]} ${!name[*]}
    ParameterRef ref;
    // Also only a trial: "!arr[0]" uses up the text but is a single element, so it is parsed again
    // below as an indirect reference.
    size_t k = parse_param_ref(s, 1, ref);
    if (k == s.size() && ref.kind == ParameterRef::Kind::AllElements) {
      e.op = ParamOp::ArrayKeys;
      e.param = ref;
      e.concatenate = ref.concatenate;
      return e;
    }
    e.indirect = true;
    i = 1;
  }
  size_t j = parse_param_ref(s, i, e.param);
  if (j == npos) return bad(i);
  i = j;
  if (i == s.size()) {
    e.op = ParamOp::Plain;
    return e;
  }
  auto rest = [&](size_t from) { return std::string(s.substr(from)); };
  char c = s[i];
  char n = i + 1 < s.size() ? s[i + 1] : '\0';
  if (c == ':' && (n == '-' || n == '=' || n == '?' || n == '+')) {
    e.colon = true;
    // Steps onto the operator, so that rest(i + 1) is the operand with or without the colon. In
    // "x:-d" i becomes 2 and the operand is "d".
    ++i;
    c = n;
  }
  switch (c) {
    case '-': e.op = ParamOp::UseDefault; e.word = rest(i + 1); return e;
    case '=': e.op = ParamOp::AssignDefault; e.word = rest(i + 1); return e;
    case '?': e.op = ParamOp::ErrorIfUnset; e.word = rest(i + 1); return e;
    case '+': e.op = ParamOp::UseAlternative; e.word = rest(i + 1); return e;
    default: break;
  }
  if (e.colon) return bad(i);
  if (c == ':') {
    if (i + 1 == s.size()) return bad(i);
    e.op = ParamOp::Substring;
    // Finds the colon between offset and length: for "x:1:2" it is at 3, giving "1" and "2".
    // Colons inside a nested ${...} or belonging to a conditional are passed over. Without a
    // separator word2 stays unset, which differs from an empty length.
    size_t k = find_top_level(s, i + 1, ":", ParseSettings{}, true);
    if (k == npos) {
      e.word = rest(i + 1);
    } else {
      e.word = std::string(s.substr(i + 1, k - i - 1));
      e.word2 = rest(k + 1);
    }
    return e;
  }
  if (c == '#') {
    e.op = n == '#' ? ParamOp::RemoveLargestPrefix : ParamOp::RemoveSmallestPrefix;
    e.word = rest(i + (n == '#' ? 2 : 1));
    return e;
  }
  if (c == '%') {
    e.op = n == '%' ? ParamOp::RemoveLargestSuffix : ParamOp::RemoveSmallestSuffix;
    e.word = rest(i + (n == '%' ? 2 : 1));
    return e;
  }
  if (c == '^' || c == ',' || c == '~') {
    bool all = n == c;
    e.op = c == '^'   ? (all ? ParamOp::UppercaseAll : ParamOp::UppercaseFirst)
           : c == ',' ? (all ? ParamOp::LowercaseAll : ParamOp::LowercaseFirst)
                      : (all ? ParamOp::ToggleAll : ParamOp::ToggleFirst);
    // Without a pattern the word is set to an empty string, not left unset.
    e.word = rest(i + (all ? 2 : 1));
    return e;
  }
  if (c == '/') {
    e.op = ParamOp::Replace;
    size_t k = i + 1;
    if (n == '/') { e.replace = ReplaceKind::All; ++k; }
    else if (n == '#') { e.replace = ReplaceKind::Prefix; ++k; }
    else if (n == '%') { e.replace = ReplaceKind::Suffix; ++k; }
    // A '/' that begins the pattern of `//` is the pattern's own: ${x////c} replaces each '/'.
    const size_t from = e.replace == ReplaceKind::All && k < s.size() && s[k] == '/' ? k + 1 : k;
    // Not an arithmetic search, so brackets and '?' in the pattern have no effect on it. In
    // "x////c" k is 3 and the search starts at 4, where it finds the separator at once: the
    // pattern is "/" and the replacement "c".
    size_t sep = find_top_level(s, from, "/", ParseSettings{});
    // No second slash leaves word2 unset, while "x/a/" sets it to an empty string.
    if (sep == npos) {
      e.word = rest(k);
    } else {
      e.word = std::string(s.substr(k, sep - k));
      e.word2 = rest(sep + 1);
    }
    return e;
  }
  if (c == '@') {
    // An unknown operator is only an error when the parameter has a
    // value, so it is kept (as a zero operator) for the expansion to judge.
    static constexpr std::string_view ops = "UuLQEPAKak";
    e.op = ParamOp::Transform;
    // Exactly one character must follow the '@': "x@Q" keeps Q, but "x@QQ" and "x@" store zero.
    e.transform = i + 2 == s.size() && n != '\0' && ops.find(n) != npos ? n : '\0';
    return e;
  }
  // Text is left over after a complete parameter, as in "x!y", and the error points at the first
  // such character.
  return bad(i);
}

// Returns either the complete list of pieces or an error; pieces gathered before a failure are
// discarded. Only WordFail is caught, so other exceptions, such as a failed allocation, reach the
// caller.
WordResult parse_word(std::string_view text, const WordParseOptions& options) {
  try {
    WordParser p(text, options);
    return p.parse();
  } catch (const WordFail& f) {
    return vorn::base::err(make_parse_error(text, f.offset, f.message));
  }
}

// Removes quoting in a single pass and expands nothing, so a '$' is copied like any other
// character. It has no way to report an error, so unclosed quotes simply run to the end of the
// text.
std::string unquote_literal(std::string_view w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (c == '\\' && i + 1 < w.size()) {
      out.push_back(w[++i]);
    } else if (c == '\'') {
      size_t e = w.find('\'', i + 1);
      // For an unclosed quote e becomes the size, which takes in the remaining text and ends the
      // outer loop.
      if (e == npos) e = w.size();
      out.append(w.substr(i + 1, e - i - 1));
      i = e;
    } else if (c == '"') {
      // The inner loop stops on the closing quote, and the outer loop's increment then steps over
      // it.
      ++i;
      while (i < w.size() && w[i] != '"') {
        // The backslash is dropped only before these four characters; otherwise it is copied and
        // the next character follows in the next round.
        if (w[i] == '\\' && i + 1 < w.size() &&
            (w[i + 1] == '"' || w[i + 1] == '\\' || w[i + 1] == '$' || w[i + 1] == '`')) ++i;
        out.push_back(w[i]);
        ++i;
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tolv::parser

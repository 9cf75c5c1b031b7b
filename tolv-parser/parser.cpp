#include "tolv-parser/parser.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "tolv-parser/test_operators.hpp"

namespace tolv::parser {
namespace {

// Thrown inside the parser only; the entry points turn it into a ParseError.
struct Fail {
  size_t offset;
  std::string message;
  bool conditional = false;
  // The text ended inside a quote or expansion, or inside [[ ]].
  bool at_eof = false;
  // A syntax error inside $( ) (not its running into the end of the text).
  bool in_substitution = false;
  // An operator inside name=( ... ): bash fails the command (with the rest
  // of its line) and reads on.
  bool in_compound_assignment = false;
};

// Nesting beyond this is refused instead of exhausting the stack.
constexpr int kMaxNestingDepth = 1000;

enum class Tok : uint8_t {
  Word, Newline, End, Semi, DSemi, SemiAnd, DSemiAnd, Amp, AndAnd, Pipe, OrOr, PipeAmp, LParen, RParen, Redirect,
};

struct Token {
  Tok kind = Tok::End;
  size_t start = 0, end = 0;  // whole token, including a descriptor prefix
  // Redirect only:
  RedirectKind rk = RedirectKind::Read;
  bool strip_tabs = false;
  bool append = false;
  bool close_or_move = false;
  std::optional<int> fd;
  std::string fd_var;
};

using vorn::base::is_space_or_tab;
inline bool is_meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}
using vorn::base::is_alnum_or_underscore;
using vorn::base::is_alpha_or_underscore;
using vorn::base::is_ascii_digit;

bool is_list_terminator_word(std::string_view w) {
  return w == "then" || w == "else" || w == "elif" || w == "fi" || w == "do" || w == "done" || w == "esac" ||
         w == "}";
}

// Texts that alias expansion put newlines into, with those newlines' offsets.
// Held weakly: an entry whose text is gone no longer matches any text.
struct AliasNewlineRegistry {
  std::mutex mutex;
  std::vector<std::pair<std::weak_ptr<const std::string>, std::vector<uint32_t>>> entries;
  std::atomic<bool> any{false};

  static AliasNewlineRegistry& get() {
    static auto* registry = new AliasNewlineRegistry;  // never destroyed: used until exit
    return *registry;
  }

  void note(const std::shared_ptr<const std::string>& text, std::vector<uint32_t> offsets) {
    std::lock_guard lock(mutex);
    std::erase_if(entries, [](const auto& e) { return e.first.expired(); });
    entries.emplace_back(text, std::move(offsets));
    any.store(true, std::memory_order_release);
  }

  std::vector<uint32_t> find(const std::shared_ptr<const std::string>& text) {
    if (!text || !any.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(mutex);
    for (const auto& [weak, offsets] : entries)
      if (weak.lock() == text) return offsets;
    return {};
  }
};

class Parser {
 public:
  Parser(std::string_view src, size_t pos, const ParseSettings& st, bool comsub, int depth,
         std::shared_ptr<const std::string> owner = nullptr, const AliasLookup* aliases = nullptr)
      : src_(src), pos_(pos), st_(st), comsub_(comsub), depth_(depth), owner_(std::move(owner)), aliases_(aliases) {
    if (depth_ > kMaxNestingDepth) throw Fail{pos, "nesting too deep"};
    if (aliases_ && !*aliases_) aliases_ = nullptr;
    if (aliases_) alias_newlines_ = AliasNewlineRegistry::get().find(owner_);
  }

  // One complete command (a list ending at a newline or the end), with the
  // here-documents of its line; null at the end of the text.
  ListRef next_command() {
    skip_newlines();
    // An alias whose text is only newlines leaves no command on its line.
    while (expand_aliases_here()) skip_newlines();
    if (peek(true).kind == Tok::End) return nullptr;
    ListRef list = parse_list(true);
    Token t = peek(false);
    if (t.kind == Tok::Newline) {
      advance(t);
    } else if (t.kind == Tok::End) {
      finish_pending_heredocs_at_end();
    } else {
      unexpected(t);
    }
    return list;
  }

  // The text as parsed so far: alias expansion may have replaced words.
  const std::shared_ptr<const std::string>& owner() const { return owner_; }
  // Whether a here-document ran to the end of the text without its delimiter.
  bool heredoc_cut_off() const { return heredoc_cut_off_; }
  // Here-documents that the end of the text (or of a substitution) cut
  // off: this text's own and those of the substitutions in it.
  const std::vector<CutOffHereDoc>& cut_off_heredocs() const { return cut_off_; }

  // The error at an offset into the text as parsed so far; newlines that
  // came from alias texts stay on the line of the alias's name.
  ParseError error_for(const Fail& f) const {
    ParseError e = make_parse_error(src_, f.offset, f.message);
    const size_t at = std::min<size_t>(f.offset, src_.size());
    e.line -= static_cast<uint32_t>(
        std::count_if(alias_newlines_.begin(), alias_newlines_.end(), [&](uint32_t nl) { return nl < at; }));
    e.conditional = f.conditional;
    e.at_eof = f.at_eof;
    e.in_substitution = f.in_substitution;
    return e;
  }

  std::vector<ListRef> parse_program() {
    std::vector<ListRef> out;
    skip_newlines();
    for (;;) {
      Token t = peek(true);
      if (t.kind == Tok::End) break;
      if (comsub_ && t.kind == Tok::RParen) break;
      out.push_back(parse_list(true));
      t = peek(false);
      if (t.kind == Tok::Newline) {
        skip_newlines();
      } else if (t.kind == Tok::End || (comsub_ && t.kind == Tok::RParen)) {
        break;
      } else {
        unexpected(t);
      }
    }
    finish_pending_heredocs_at_end();
    return out;
  }

  // After parse_program in command-substitution mode: position of the ')'.
  size_t close_paren_end() {
    Token t = peek(false);
    if (t.kind != Tok::RParen)
      throw Fail{src_.size(), "unexpected EOF while looking for matching `)'", false, t.kind == Tok::End};
    return t.end;
  }

  size_t pos() const { return pos_; }

  size_t scan(ScanWhat what, size_t i) const {
    switch (what) {
      case ScanWhat::Dollar: return skip_dollar(i);
      case ScanWhat::SingleQuote: return skip_single_quote(i);
      case ScanWhat::AnsiQuote: return skip_ansi_quote(i);
      case ScanWhat::DoubleQuote: return skip_double_quote(i);
      case ScanWhat::Backquote: return skip_backquote(i);
      case ScanWhat::CommandSubst: return skip_comsub(i);
      case ScanWhat::ParenGroup: return skip_paren_group(i);
      case ScanWhat::Arith: return skip_arith(i);
      case ScanWhat::ParamBrace: return skip_param_brace(i);
      case ScanWhat::ParamBraceInDq: return skip_param_brace(i, true);
      case ScanWhat::ArithBracket: return skip_balanced(i, '[', ']');
    }
    return i;
  }

 private:
  std::string_view src_;
  size_t pos_;
  ParseSettings st_;
  bool comsub_;
  int depth_;
  std::shared_ptr<const std::string> owner_;
  std::vector<std::shared_ptr<HereDocBody>> pending_;
  const AliasLookup* aliases_ = nullptr;
  // Aliases whose replacement text is still being read (an alias is not
  // expanded inside itself), with the offset where that text ends and
  // whether it ends in a blank. Each one's text lies inside the ones below.
  struct ActiveAlias {
    std::string name;
    size_t end;
    bool blank;
  };
  std::vector<ActiveAlias> active_aliases_;
  size_t alias_expansions_ = 0;
  // Newlines that alias texts brought into owner_ (see alias_newlines()).
  std::vector<uint32_t> alias_newlines_;
  bool heredoc_cut_off_ = false;
  mutable std::vector<CutOffHereDoc> cut_off_;
  struct ComsubEnd {
    size_t end;
    std::optional<Fail> failure;
  };
  using ComsubEnds = std::unordered_map<size_t, ComsubEnd>;
  mutable std::shared_ptr<ComsubEnds> comsub_ends_;
  // Texts replaced by alias expansion, kept alive for views into them.
  std::vector<std::shared_ptr<const std::string>> retired_;
  // When set, the bodies [start, end) of the $'…' quotes scanned.
  mutable std::vector<std::pair<size_t, size_t>>* ansi_quotes_ = nullptr;

  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth, size_t pos) : d(depth) {
      if (++d > kMaxNestingDepth) throw Fail{pos, "nesting too deep"};
    }
    ~DepthGuard() { --d; }
  };

  char at(size_t i) const { return i < src_.size() ? src_[i] : '\0'; }
  bool eof(size_t i) const { return i >= src_.size(); }

  [[noreturn]] void unexpected(const Token& t) {
    std::string text;
    switch (t.kind) {
      case Tok::End:
        throw Fail{t.start, "syntax error: unexpected end of file"};
      case Tok::Newline: text = "newline"; break;
      default: text = std::string(src_.substr(t.start, t.end - t.start)); break;
    }
    throw Fail{t.start, "syntax error near unexpected token `" + text + "'"};
  }

  // ---- low-level scanning -------------------------------------------------

  // Skips blanks, escaped newlines and a comment; stops at a newline or token.
  size_t skip_space(size_t i) const {
    for (;;) {
      char c = at(i);
      if (is_space_or_tab(c)) { ++i; continue; }
      if (c == '\\' && at(i + 1) == '\n') { i += 2; continue; }
      if (c == '#') {
        while (!eof(i) && src_[i] != '\n') ++i;
        continue;
      }
      return i;
    }
  }

  // An unclosed quote is reported where it opens, as the reference shell does.
  size_t skip_single_quote(size_t i) const {  // i after the opening quote
    size_t e = src_.find('\'', i);
    if (e == std::string_view::npos) {
      throw Fail{i > 0 ? i - 1 : 0, "unexpected EOF while looking for matching `''", false, true};
    }
    return e + 1;
  }

  size_t skip_ansi_quote(size_t i) const {  // i after $'
    size_t start = i;
    while (!eof(i)) {
      if (src_[i] == '\\') { i += 2; continue; }
      if (src_[i] == '\'') {
        if (ansi_quotes_) ansi_quotes_->push_back({start, i});
        return i + 1;
      }
      ++i;
    }
    throw Fail{start >= 2 ? start - 2 : 0, "unexpected EOF while looking for matching `''", false, true};
  }

  size_t skip_double_quote(size_t i) const {  // i after the opening quote
    const size_t open = i > 0 ? i - 1 : 0;
    while (!eof(i)) {
      char c = src_[i];
      if (c == '\\') { i += 2; continue; }
      if (c == '"') return i + 1;
      if (c == '$') { i = skip_dollar(i, true); continue; }
      if (c == '`') { i = skip_backquote(i + 1); continue; }
      ++i;
    }
    throw Fail{open, "unexpected EOF while looking for matching `\"'", false, true};
  }

  size_t skip_backquote(size_t i) const {  // i after the opening backquote
    const size_t open = i > 0 ? i - 1 : 0;
    while (!eof(i)) {
      char c = src_[i];
      if (c == '\\') { i += 2; continue; }
      if (c == '`') return i + 1;
      ++i;
    }
    throw Fail{open, "unexpected EOF while looking for matching ``'", false, true};
  }

  // Skips to the bracket that closes an already opened one, stepping over
  // quotes and expansions: i after the opening bracket.
  size_t skip_balanced(size_t i, char open, char close) const {
    int depth = 1;
    while (!eof(i)) {
      char c = src_[i];
      switch (c) {
        case '\\': i += 2; continue;
        case '\'': i = skip_single_quote(i + 1); continue;
        case '"': i = skip_double_quote(i + 1); continue;
        case '`': i = skip_backquote(i + 1); continue;
        case '$': i = skip_dollar(i); continue;
        default:
          if (c == open) {
            ++depth;
          } else if (c == close && --depth == 0) {
            return i + 1;
          }
          ++i;
      }
    }
    throw Fail{src_.size(), std::string("unexpected EOF while looking for matching `") + close + "'", false, true};
  }

  // ${ ... }: i after "${". A plain '{' inside does not nest: the first
  // unquoted '}' ends the expansion, as in bash.
  // In POSIX mode a single quote inside a double-quoted ${ ... } is an ordinary character, unless
  // the operator is one that takes a pattern (# % / ^ ,).
  size_t skip_param_brace(size_t i, bool in_dq = false) const {
    if (!(in_dq && st_.posix)) return skip_balanced(i, '\0', '}');
    static constexpr std::string_view kOps = "#%^,~:-=?+/";
    enum { Param, Op, Word, Pattern } state = Param;
    const size_t start = i;
    while (!eof(i)) {
      char c = src_[i];
      if (state == Param && i > start && (c == '%' || c == '#' || c == '/' || c == '^' || c == ',')) {
        state = Pattern;
      } else if (state == Param && kOps.find(c) != std::string_view::npos) {
        state = Op;
      } else if (state == Op && kOps.find(c) == std::string_view::npos) {
        state = Word;
      }
      switch (c) {
        case '\\': i += 2; continue;
        case '\'':
          if (state == Pattern) {
            i = skip_single_quote(i + 1);
            continue;
          }
          ++i;
          continue;
        case '"': i = skip_double_quote(i + 1); continue;
        case '`': i = skip_backquote(i + 1); continue;
        case '$': i = skip_dollar(i, true); continue;
        case '}': return i + 1;
        default: ++i;
      }
    }
    throw Fail{src_.size(), "unexpected EOF while looking for matching `}'", false, true};
  }

  // $( ... ): i after "$(". Parses the inner program to find its end. A
  // token is lexed more than once (peeked, then taken), so the ends found
  // are remembered for the whole text: without that, each level of nested
  // substitutions would multiply the work of the levels inside it.
  size_t skip_comsub(size_t i) const {
    if (!comsub_ends_) comsub_ends_ = std::make_shared<ComsubEnds>();
    // While $'…' quotes are being collected every substitution is read again.
    if (auto it = comsub_ends_->find(i); !ansi_quotes_ && it != comsub_ends_->end()) {
      if (it->second.failure) throw *it->second.failure;
      return it->second.end;
    }
    Parser sub(src_, i, st_, true, depth_ + 1);
    sub.comsub_ends_ = comsub_ends_;
    sub.ansi_quotes_ = ansi_quotes_;
    try {
      sub.parse_program();
      for (const auto& h : sub.cut_off_) note_cut_off(h);
      size_t end = sub.close_paren_end();
      (*comsub_ends_)[i] = ComsubEnd{end, std::nullopt};
      return end;
    } catch (Fail& f) {
      if (!f.at_eof) f.in_substitution = true;
      (*comsub_ends_)[i] = ComsubEnd{0, f};
      throw;
    }
  }

  // Balanced arithmetic text: i after "((". Returns the offset after "))",
  // or npos when the parentheses do not close as "))".
  size_t skip_arith(size_t i) const {
    int depth = 0;
    while (!eof(i)) {
      char c = src_[i];
      switch (c) {
        case '\\': i += 2; continue;
        case '\'': i = skip_single_quote(i + 1); continue;
        case '"': i = skip_double_quote(i + 1); continue;
        case '`': i = skip_backquote(i + 1); continue;
        case '$': i = skip_dollar(i); continue;
        case '(': ++depth; ++i; continue;
        case ')':
          if (depth == 0) return at(i + 1) == ')' ? i + 2 : std::string_view::npos;
          --depth;
          ++i;
          continue;
        default: ++i;
      }
    }
    throw Fail{src_.size(), "unexpected EOF while looking for matching `)'", false, true};
  }

  // i at '$'. Returns the offset after the construct.
  size_t skip_dollar(size_t i, bool in_dq = false) const {
    char n = at(i + 1);
    if (n == '\'' && !in_dq) return skip_ansi_quote(i + 2);
    if (n == '"' && !in_dq) return skip_double_quote(i + 2);
    if (n == '{') return skip_param_brace(i + 2, in_dq);
    if (n == '[') return skip_balanced(i + 2, '[', ']');
    if (n == '(') {
      if (at(i + 2) == '(') {
        size_t e = skip_arith(i + 3);
        if (e != std::string_view::npos) return e;
      }
      return skip_comsub(i + 2);
    }
    return i + 1;
  }

  // Pattern group or process substitution body: i after '('.
  size_t skip_paren_group(size_t i) const { return skip_balanced(i, '(', ')'); }

  // Compound array value: i after '('.
  size_t skip_array_value(size_t i) const {
    for (;;) {
      i = skip_space(i);
      char c = at(i);
      if (eof(i)) throw Fail{src_.size(), "unexpected EOF while looking for matching `)'"};
      if (c == '\n') { ++i; continue; }
      if (c == ')') return i + 1;
      if (is_meta(c) && !((c == '<' || c == '>') && at(i + 1) == '(')) {
        Fail f{i, "syntax error near unexpected token `" + std::string(src_.substr(i, 1)) + "'"};
        f.in_compound_assignment = true;
        throw f;
      }
      size_t next = scan_word(i, false, false);
      // A word that consumes nothing would loop here for ever.
      if (next <= i) {
        Fail f{i, "syntax error near unexpected token `" + std::string(src_.substr(i, 1)) + "'"};
        f.in_compound_assignment = true;
        throw f;
      }
      i = next;
    }
  }

  // The `]` that closes the subscript opened at i, or npos. Blanks, quotes
  // and expansions may sit inside; a newline may not.
  size_t subscript_close(size_t i) const {
    size_t k = i + 1;
    int depth = 1;
    while (!eof(k)) {
      char c = src_[k];
      if (c == '\\') { k += 2; continue; }
      if (c == '\'') { k = skip_single_quote(k + 1); continue; }
      if (c == '"') { k = skip_double_quote(k + 1); continue; }
      if (c == '$') { k = skip_dollar(k); continue; }
      if (c == '`') { k = skip_backquote(k + 1); continue; }
      if (c == '\n') return std::string_view::npos;
      if (c == '[') ++depth;
      if (c == ']' && --depth == 0) return k;
      ++k;
    }
    return std::string_view::npos;
  }

  // Length of a name[...]= / name+= / name= prefix at i, or 0.
  size_t assignment_prefix(size_t i) const {
    if (!is_alpha_or_underscore(at(i))) return 0;
    size_t j = i;
    while (is_alnum_or_underscore(at(j))) ++j;
    if (at(j) == '[') {
      size_t close = subscript_close(j);
      if (close == std::string_view::npos) return 0;
      j = close + 1;
    }
    if (at(j) == '+' && at(j + 1) == '=') return j + 2 - i;
    if (at(j) == '=') return j + 1 - i;
    return 0;
  }

  // Scans one word from i; returns its end. `assign_ok` lets name=( ... )
  // and name[sub with blanks]= belong to the word.
  size_t scan_word(size_t i, bool assign_ok, bool cond) const {
    size_t start = i;
    bool extglob = st_.extglob || cond;
    if (assign_ok) {
      size_t p = assignment_prefix(i);
      if (p > 0) {
        i += p;
        if (at(i) == '(') return skip_array_value(i + 1);
      }
    }
    while (!eof(i)) {
      char c = src_[i];
      switch (c) {
        case '\\':
          i = std::min(src_.size(), i + 2);
          continue;
        case '\'': i = skip_single_quote(i + 1); continue;
        case '"': i = skip_double_quote(i + 1); continue;
        case '`': i = skip_backquote(i + 1); continue;
        case '$': i = skip_dollar(i); continue;
        case '<':
        case '>':
          if (at(i + 1) == '(' && !st_.posix) {
            i = skip_comsub(i + 2);
            continue;
          }
          return i;
        case '(':
          if (extglob && i > start) {
            char p = src_[i - 1];
            if (p == '?' || p == '*' || p == '+' || p == '@' || p == '!') {
              i = skip_paren_group(i + 1);
              continue;
            }
          }
          return i;
        default:
          if (is_meta(c)) return i;
          ++i;
      }
    }
    return i;
  }

  // ---- tokens ------------------------------------------------------------

  Token lex(size_t i, bool assign_ok) const {
    i = skip_space(i);
    Token t;
    t.start = i;
    if (eof(i)) {
      t.kind = Tok::End;
      t.end = i;
      return t;
    }
    char c = src_[i];
    auto op = [&](Tok k, size_t len) {
      t.kind = k;
      t.end = i + len;
      return t;
    };
    auto redir = [&](size_t j, RedirectKind rk, size_t len) {
      t.kind = Tok::Redirect;
      t.rk = rk;
      t.end = j + len;
      return t;
    };
    // A descriptor prefix: digits or {name} directly before < or >.
    size_t j = i;
    if (is_ascii_digit(c)) {
      while (is_ascii_digit(at(j))) ++j;
      if (at(j) == '<' || at(j) == '>') {
        std::string_view num = src_.substr(i, j - i);
        long v = 0;
        for (char d : num) {
          v = v * 10 + (d - '0');
          if (v > 2147483647L) { v = -1; break; }
        }
        if (v >= 0) t.fd = static_cast<int>(v);
        if (v < 0) j = i;  // too large: a plain word
      } else {
        j = i;
      }
    } else if (c == '{' && !st_.posix && is_alpha_or_underscore(at(i + 1))) {
      size_t k = i + 1;
      while (is_alnum_or_underscore(at(k))) ++k;
      if (at(k) == '[') {  // {name[index]}: an array element receives the number
        int depth = 0;
        size_t m = k;
        for (; m < src_.size(); ++m) {
          char ch = src_[m];
          if (ch == ' ' || ch == '\t' || ch == '\n') break;
          if (ch == '[') ++depth;
          if (ch == ']' && --depth == 0) break;
        }
        if (m < src_.size() && src_[m] == ']' && m > k + 1) k = m + 1;
      }
      if (at(k) == '}' && (at(k + 1) == '<' || at(k + 1) == '>')) {
        t.fd_var = std::string(src_.substr(i + 1, k - i - 1));
        j = k + 1;
      }
    }
    char d = at(j);
    if (j != i || d == '<' || d == '>') {
      if (d == '<') {
        if (at(j + 1) == '(' && j == i && !st_.posix) {
          t.kind = Tok::Word;
          t.end = scan_word(i, false, false);
          return t;
        }
        if (at(j + 1) == '<') {
          if (at(j + 2) == '<') return redir(j, RedirectKind::HereString, 3);
          if (at(j + 2) == '-') {
            t.strip_tabs = true;
            return redir(j, RedirectKind::HereDoc, 3);
          }
          return redir(j, RedirectKind::HereDoc, 2);
        }
        if (at(j + 1) == '&') return redir(j, RedirectKind::DuplicateInput, 2);
        if (at(j + 1) == '>') return redir(j, RedirectKind::ReadWrite, 2);
        return redir(j, RedirectKind::Read, 1);
      }
      if (d == '>') {
        if (at(j + 1) == '(' && j == i && !st_.posix) {
          t.kind = Tok::Word;
          t.end = scan_word(i, false, false);
          return t;
        }
        if (at(j + 1) == '>') return redir(j, RedirectKind::Append, 2);
        if (at(j + 1) == '&') return redir(j, RedirectKind::DuplicateOutput, 2);
        if (at(j + 1) == '|') return redir(j, RedirectKind::Clobber, 2);
        return redir(j, RedirectKind::Write, 1);
      }
    }
    switch (c) {
      case '\n': return op(Tok::Newline, 1);
      case ';':
        if (at(i + 1) == ';') return at(i + 2) == '&' ? op(Tok::DSemiAnd, 3) : op(Tok::DSemi, 2);
        if (at(i + 1) == '&') return op(Tok::SemiAnd, 2);
        return op(Tok::Semi, 1);
      case '&':
        if (at(i + 1) == '&') return op(Tok::AndAnd, 2);
        // A line continuation may split the operator.
        if (size_t j = past_continuations(i + 1); j > i + 1 && at(j) == '&') return op(Tok::AndAnd, j + 1 - i);
        if (at(i + 1) == '>') {
          t.fd.reset();
          if (at(i + 2) == '>') {
            t.append = true;
            return redir(i, RedirectKind::OutputAndError, 3);
          }
          return redir(i, RedirectKind::OutputAndError, 2);
        }
        return op(Tok::Amp, 1);
      case '|':
        if (at(i + 1) == '|') return op(Tok::OrOr, 2);
        if (size_t j = past_continuations(i + 1); j > i + 1 && at(j) == '|') return op(Tok::OrOr, j + 1 - i);
        if (at(i + 1) == '&') return op(Tok::PipeAmp, 2);
        return op(Tok::Pipe, 1);
      case '(': return op(Tok::LParen, 1);
      case ')': return op(Tok::RParen, 1);
      default: break;
    }
    t.kind = Tok::Word;
    t.end = scan_word(i, assign_ok, false);
    return t;
  }

  Token peek(bool assign_ok) const { return lex(pos_, assign_ok); }

  std::string_view text(const Token& t) const { return src_.substr(t.start, t.end - t.start); }

  bool is_word(const Token& t, std::string_view w) const {
    if (t.kind != Tok::Word) return false;
    std::string_view s = text(t);
    return s == w || (s.find("\\\n") != std::string_view::npos && joined_lines(s) == w);
  }

  // A word with its line continuations taken out: a reserved word split by
  // them (`i\<newline>f`) is still one.
  static std::string joined_lines(std::string_view s) {
    std::string joined;
    for (size_t k = 0; k < s.size(); ++k) {
      if (s[k] == '\\' && k + 1 < s.size() && s[k + 1] == '\n') {
        ++k;
        continue;
      }
      joined.push_back(s[k]);
    }
    return joined;
  }

  // The offset after any line continuations at i.
  size_t past_continuations(size_t i) const {
    while (at(i) == '\\' && at(i + 1) == '\n') i += 2;
    return i;
  }

  void advance(const Token& t) {
    pos_ = t.end;
    if (t.kind == Tok::Newline) read_heredocs();
  }

  void skip_newlines() {
    for (;;) {
      Token t = peek(false);
      if (t.kind != Tok::Newline) return;
      advance(t);
    }
  }

  // The text of a word as it is kept. With the charset known, each $'…'
  // quote outside backquotes has its \u and \U escapes decoded now, into
  // octal escapes of the bytes they stand for (or, for a character a
  // single-byte locale lacks, into the escape's own text): the word then
  // expands alike in any locale, as one read in that locale does.
  std::string word_text(size_t start, size_t end) const {
    std::string_view t = src_.substr(start, end - start);
    if (st_.charset == ParseSettings::Charset::Unknown || ansi_quotes_ || t.find("$'") == std::string_view::npos ||
        (t.find("\\u") == std::string_view::npos && t.find("\\U") == std::string_view::npos))
      return std::string(t);
    std::vector<std::pair<size_t, size_t>> quotes;
    ansi_quotes_ = &quotes;
    try {
      for (size_t i = start; i < end;) {
        switch (src_[i]) {
          case '\\': i += 2; break;
          case '\'': i = skip_single_quote(i + 1); break;
          case '"': i = skip_double_quote(i + 1); break;
          case '`': i = skip_backquote(i + 1); break;
          case '$': i = skip_dollar(i); break;
          default: ++i;
        }
      }
    } catch (const Fail&) {
      quotes.clear();
    }
    ansi_quotes_ = nullptr;
    std::sort(quotes.begin(), quotes.end());
    quotes.erase(std::unique(quotes.begin(), quotes.end()), quotes.end());
    std::string out;
    size_t at = start;
    for (auto [qs, qe] : quotes) {
      if (qs < at || qe > end) continue;
      out.append(src_.substr(at, qs - at));
      decode_unicode_escapes(out, src_.substr(qs, qe - qs), st_.charset == ParseSettings::Charset::Utf8);
      at = qe;
    }
    out.append(src_.substr(at, end - at));
    return out;
  }

  // Copies the body of a $'…' quote with its \u and \U escapes decoded,
  // stepping over the other escapes as the expansion reads them.
  static void decode_unicode_escapes(std::string& out, std::string_view body, bool utf8) {
    using vorn::base::hex_digit_value;
    const size_t n = body.size();
    for (size_t i = 0; i < n;) {
      if (body[i] != '\\' || i + 1 >= n) {
        out += body[i++];
        continue;
      }
      char e = body[i + 1];
      if (e == 'c') {
        // \c takes the next character, and a second backslash after "\c\".
        size_t j = std::min(n, i + 3);
        if (i + 2 < n && body[i + 2] == '\\' && j < n && body[j] == '\\') ++j;
        out.append(body.substr(i, j - i));
        i = j;
        continue;
      }
      if (e != 'u' && e != 'U') {
        out.append(body.substr(i, 2));
        i += 2;
        continue;
      }
      size_t limit = e == 'u' ? 4 : 8;
      size_t k = i + 2;
      uint32_t value = 0;
      while (k < n && k - (i + 2) < limit && hex_digit_value(body[k]) >= 0) value = value * 16 + static_cast<uint32_t>(hex_digit_value(body[k++]));
      if (k == i + 2) {
        out.append(body.substr(i, 2));
        i += 2;
        continue;
      }
      std::string bytes;
      if (!utf8 && value > 0x7F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, value > 0xFFFF ? "\\\\U%08X" : "\\\\u%04X", value);
        out += buf;
      } else {
        vorn::base::utf8::append_utf8_any(bytes, value);
        for (unsigned char b : bytes) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", b);
          out += buf;
        }
      }
      i = k;
    }
  }

  Word make_word(const Token& t) const {
    Word w;
    w.text = word_text(t.start, t.end);
    w.span = Span{static_cast<uint32_t>(t.start), static_cast<uint32_t>(t.end)};
    return w;
  }

  Span span_from(size_t start) const {
    return Span{static_cast<uint32_t>(start), static_cast<uint32_t>(pos_)};
  }

  // ---- here-documents ----------------------------------------------------

  void read_heredocs() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& h : pending) {
      size_t body_start = pos_;
      std::string body;
      bool done = false;
      while (!eof(pos_)) {
        size_t line_end = heredoc_line_end(pos_, !h->quoted);
        std::string_view line = src_.substr(pos_, line_end - pos_);
        size_t next = line_end < src_.size() ? line_end + 1 : src_.size();
        if (h->strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        std::string_view cmp = line;
        std::string joined;
        if (!h->quoted && cmp.find("\\\n") != std::string_view::npos) {
          // The delimiter is compared with the line after its continuations are joined.
          joined = remove_line_continuations(cmp);
          cmp = joined;
        }
        if (cmp == h->delimiter) {
          h->span = Span{static_cast<uint32_t>(body_start), static_cast<uint32_t>(pos_)};
          pos_ = next;
          done = true;
          break;
        }
        // Inside $( ... ) a line that starts with the delimiter and goes on to a ')' ends the body
        // as the end of the text would; the substitution's text goes on after the delimiter.
        if (!h->delimiter.empty() && line.substr(0, h->delimiter.size()) == h->delimiter &&
            ((comsub_ && line.find(')', h->delimiter.size()) != std::string_view::npos) ||
             (st_.substitution_body && line_end >= src_.size()))) {
          h->span = Span{static_cast<uint32_t>(body_start), static_cast<uint32_t>(pos_)};
          h->terminated = false;
          heredoc_cut_off_ = true;
          warn_cut_off(*h, body_start);
          pos_ = static_cast<size_t>(line.data() - src_.data()) + h->delimiter.size();
          done = true;
          break;
        }
        // A last line cut off by the end of the text still ends with a newline.
        body.append(line);
        body.push_back('\n');
        pos_ = next;
      }
      if (!done) {
        h->span = Span{static_cast<uint32_t>(body_start), static_cast<uint32_t>(pos_)};
        h->terminated = false;
        heredoc_cut_off_ = true;
        warn_cut_off(*h, body_start);
      }
      h->text = std::move(body);
    }
  }

  // The end of the here-document line starting at i: in a body that is
  // expanded, a backslash before the newline continues the line.
  size_t heredoc_line_end(size_t i, bool continues) const {
    for (;;) {
      size_t nl = src_.find('\n', i);
      if (nl == std::string_view::npos) return src_.size();
      if (!continues) return nl;
      size_t j = nl;
      while (j > i && src_[j - 1] == '\\') --j;
      if ((nl - j) % 2 == 0) return nl;
      i = nl + 1;
    }
  }

  static std::string remove_line_continuations(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        if (text[i + 1] != '\n') out.push_back(text[i]), out.push_back(text[i + 1]);
        ++i;
        continue;
      }
      out.push_back(text[i]);
    }
    return out;
  }

  void finish_pending_heredocs_at_end() {
    for (auto& h : pending_) {
      h->span = Span{static_cast<uint32_t>(pos_), static_cast<uint32_t>(pos_)};
      h->terminated = false;
      heredoc_cut_off_ = true;
      warn_cut_off(*h, pos_);
    }
    pending_.clear();
  }

  // The line of an offset of the text; newlines from alias texts do not count.
  size_t line_at(size_t at) const {
    at = std::min(at, src_.size());
    auto nl = static_cast<size_t>(std::count(src_.begin(), src_.begin() + static_cast<ptrdiff_t>(at), '\n'));
    nl -= static_cast<size_t>(
        std::count_if(alias_newlines_.begin(), alias_newlines_.end(), [&](uint32_t n) { return n < at; }));
    return nl + 1;
  }

  // A here-document whose body (from `body_start`) ran to the end: it is
  // counted from the line that its body follows.
  void warn_cut_off(const HereDocBody& h, size_t body_start) const {
    size_t line = line_at(body_start);
    if (body_start > 0 && body_start <= src_.size() && src_[body_start - 1] == '\n') --line;
    note_cut_off(CutOffHereDoc{static_cast<uint32_t>(line), h.delimiter});
  }

  // (A substitution's text may be read more than once.)
  void note_cut_off(CutOffHereDoc h) const {
    auto same = [&](const CutOffHereDoc& o) { return o.line == h.line && o.delimiter == h.delimiter; };
    if (std::none_of(cut_off_.begin(), cut_off_.end(), same)) cut_off_.push_back(std::move(h));
  }

  // ---- aliases -------------------------------------------------------------

  static bool is_alias_name(std::string_view w) {
    if (w.empty()) return false;
    for (char c : w) {
      if (is_meta(c) || c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`' || c == '=' || c == '/' ||
          c == '\n')
        return false;
    }
    return true;
  }

  // Leaves the alias texts that end at or before `at`, innermost first. The
  // word at `at` is checked for an alias after one that ends in a blank only
  // when the last text left is such an alias: `alias w=V V='x '` ends V's
  // text and then w's, so the word after `w` is not checked. Returns that,
  // or nullopt when no text ended.
  std::optional<bool> leave_aliases(size_t at) {
    std::optional<bool> last;
    while (!active_aliases_.empty() && active_aliases_.back().end <= at) {
      last = active_aliases_.back().blank;
      active_aliases_.pop_back();
    }
    return last;
  }

  // Replaces the word at the parse position by its alias text while it
  // names one, as the shell does when it reads a command word: the
  // replacement is read again, so it may hold reserved words, operators or
  // another alias. After an alias that ends in a blank (command_word
  // false), a word past the end of the replacement is checked only while
  // the text left last ends in a blank. Returns whether anything was
  // replaced.
  bool expand_aliases_here(bool command_word = true) {
    if (!aliases_ || !owner_) return false;
    bool any = false;
    for (;;) {
      Token t = peek(true);
      if (t.kind != Tok::Word) return any;
      std::optional<bool> left = leave_aliases(t.start);
      if (!command_word && left && !*left) return any;
      std::string_view w = text(t);
      if (!is_alias_name(w) || is_reserved_word(w, st_.sh_emulation)) return any;
      for (const auto& a : active_aliases_)
        if (a.name == w) return any;
      const std::string* value = (*aliases_)(w);
      if (!value) return any;
      // Bounds against aliases that grow without end.
      if (++alias_expansions_ > 10000 || owner_->size() + value->size() > (size_t{64} << 20))
        throw Fail{t.start, "alias expansion too large"};
      std::string name(w);
      auto grown = std::make_shared<std::string>();
      grown->reserve(owner_->size() + value->size());
      grown->append(*owner_, 0, t.start);
      grown->append(*value);
      grown->append(*owner_, t.end);
      const size_t old_len = t.end - t.start;
      auto shift = [&](size_t at) { return at + value->size() - old_len; };
      for (auto& a : active_aliases_)
        if (a.end > t.start) a.end = shift(a.end);
      const bool trailing_blank = !value->empty() && is_space_or_tab(value->back());
      active_aliases_.push_back(ActiveAlias{std::move(name), t.start + value->size(), trailing_blank});
      if (!alias_newlines_.empty() || value->find('\n') != std::string::npos) {
        std::vector<uint32_t> moved;
        for (uint32_t at : alias_newlines_) moved.push_back(at >= t.end ? static_cast<uint32_t>(shift(at)) : at);
        for (size_t i = 0; i < value->size(); ++i)
          if ((*value)[i] == '\n') moved.push_back(static_cast<uint32_t>(t.start + i));
        std::sort(moved.begin(), moved.end());
        alias_newlines_ = std::move(moved);
        AliasNewlineRegistry::get().note(grown, alias_newlines_);
      }
      retired_.push_back(std::move(owner_));
      owner_ = std::move(grown);
      src_ = *owner_;
      comsub_ends_.reset();  // offsets into the old text
      any = true;
    }
  }

  // ---- grammar -----------------------------------------------------------

  bool at_list_end(const Token& t) const {
    switch (t.kind) {
      case Tok::End: case Tok::RParen: case Tok::DSemi: case Tok::SemiAnd: case Tok::DSemiAnd: return true;
      case Tok::Word: return is_list_terminator_word(text(t)) || (text(t).find("\\\n") != std::string_view::npos && is_list_terminator_word(joined_lines(text(t))));
      default: return false;
    }
  }

  // top: a complete command ending at a newline; otherwise a compound list
  // that runs until a closing reserved word or operator.
  ListRef parse_list(bool top) {
    DepthGuard g(depth_, pos_);
    auto list = std::make_shared<CompoundList>();
    if (!top) skip_newlines();
    size_t start = skip_space(pos_);
    for (;;) {
      // An alias may end the list, or give newlines that end a complete
      // command (or are skipped inside a compound one).
      if (expand_aliases_here() && !top) skip_newlines();
      Token t = peek(true);
      if (at_list_end(t) || t.kind == Tok::Newline) {
        if (list->items.empty()) unexpected(t);
        break;
      }
      ListItem item;
      item.and_or = parse_and_or();
      t = peek(false);
      bool more = false;
      if (t.kind == Tok::Semi || t.kind == Tok::Amp) {
        advance(t);
        item.explicit_separator = true;
        item.separator = t.kind == Tok::Amp ? ListSeparator::Async : ListSeparator::Sequential;
        list->items.push_back(std::move(item));
        Token n = peek(true);
        if (top) {
          more = n.kind != Tok::Newline && n.kind != Tok::End && !(comsub_ && n.kind == Tok::RParen);
        } else {
          if (n.kind == Tok::Newline) skip_newlines();
          more = !at_list_end(peek(true));
        }
      } else if (t.kind == Tok::Newline && !top) {
        list->items.push_back(std::move(item));
        skip_newlines();
        more = !at_list_end(peek(true));
      } else {
        list->items.push_back(std::move(item));
      }
      if (!more) break;
    }
    list->span = Span{static_cast<uint32_t>(start), static_cast<uint32_t>(list_end_of(*list))};
    return list;
  }

  size_t list_end_of(const CompoundList& l) const {
    return l.items.empty() ? pos_ : l.items.back().and_or.span.end;
  }

  AndOrList parse_and_or() {
    AndOrList ao;
    size_t start = skip_space(pos_);
    ao.first = parse_pipeline();
    for (;;) {
      Token t = peek(false);
      if (t.kind != Tok::AndAnd && t.kind != Tok::OrOr) break;
      advance(t);
      skip_newlines();
      ao.rest.emplace_back(t.kind == Tok::AndAnd ? AndOrOp::And : AndOrOp::Or, parse_pipeline());
    }
    ao.span = Span{static_cast<uint32_t>(start),
                   ao.rest.empty() ? ao.first.span.end : ao.rest.back().second.span.end};
    return ao;
  }

  Pipeline parse_pipeline() {
    Pipeline p;
    expand_aliases_here();
    size_t start = skip_space(pos_);
    // Any run of `!` and `time [-p] [--]` prefixes the pipeline: each `!`
    // flips the status, and one report covers however many `time`s, in
    // the portable format if any of them asked for it.
    bool prefixed = false;
    for (;;) {
      if (prefixed) expand_aliases_here();
      prefixed = true;
      Token t = peek(true);
      if (is_word(t, "time")) {
        advance(t);
        if (p.timing == PipelineTiming::None) p.timing = PipelineTiming::Time;
        Token o = peek(false);
        if (is_word(o, "-p")) {
          advance(o);
          p.timing = PipelineTiming::TimePosix;
          o = peek(false);
        }
        if (is_word(o, "--")) {
          advance(o);
          p.timing = PipelineTiming::TimePosix;
        }
        continue;
      }
      if (is_word(t, "!")) {
        advance(t);
        p.negated = !p.negated;
        continue;
      }
      break;
    }
    Token t = peek(true);
    bool empty_ok = p.timing != PipelineTiming::None || p.negated;
    if (empty_ok && (t.kind == Tok::Newline || t.kind == Tok::End || t.kind == Tok::Semi || t.kind == Tok::Amp ||
                     t.kind == Tok::AndAnd || t.kind == Tok::OrOr || t.kind == Tok::RParen || at_list_end(t))) {
      p.span = span_from(start);
      return p;
    }
    p.commands.push_back(parse_command());
    for (;;) {
      t = peek(false);
      if (t.kind != Tok::Pipe && t.kind != Tok::PipeAmp) break;
      advance(t);
      skip_newlines();
      p.pipe_stderr.push_back(t.kind == Tok::PipeAmp);
      // `!` only starts a whole pipeline.
      expand_aliases_here();
      if (Token b = peek(true); is_word(b, "!")) unexpected(b);
      p.commands.push_back(parse_command());
    }
    p.span = Span{static_cast<uint32_t>(start), p.commands.back()->span.end};
    return p;
  }

  CommandRef parse_command() {
    DepthGuard g(depth_, pos_);
    expand_aliases_here();
    Token t = peek(true);
    size_t start = t.start;
    auto finish = [&](Command::Body body) {
      auto c = std::make_shared<Command>();
      c->body = std::move(body);
      parse_trailing_redirections(c->redirections);
      c->span = span_from(start);
      return CommandRef(c);
    };
    if (t.kind == Tok::LParen) {
      if (at(t.start + 1) == '(') {
        size_t e = skip_arith(t.start + 2);
        if (e != std::string_view::npos) {
          ArithCommand a;
          a.expression = std::string(src_.substr(t.start + 2, e - 2 - (t.start + 2)));
          a.expression_span = Span{static_cast<uint32_t>(t.start + 2), static_cast<uint32_t>(e - 2)};
          pos_ = e;
          return finish(std::move(a));
        }
      }
      advance(t);
      Subshell s;
      s.body = parse_list(false);
      expect_close(Tok::RParen, ")");
      return finish(std::move(s));
    }
    if (t.kind == Tok::Word) {
      std::string joined_word;
      std::string_view w = text(t);
      if (w.find("\\\n") != std::string_view::npos) w = joined_word = joined_lines(w);
      if (w == "{") {
        advance(t);
        BraceGroup b;
        b.body = parse_list(false);
        expect_word("}");
        return finish(std::move(b));
      }
      if (w == "if") return finish(parse_if(t));
      if (w == "while" || w == "until") return finish(parse_while(t, w == "until"));
      if (w == "for") return finish(parse_for(t, false));
      if (w == "select") return finish(parse_for(t, true));
      if (w == "case") return finish(parse_case(t));
      if (w == "[[") return finish(parse_cond(t));
      if (w == "function") return parse_function_keyword(t);
      if (w == "coproc") return finish(parse_coproc(t));
      if (is_list_terminator_word(w)) unexpected(t);
      // name ( ) compound-command
      Token n = lex(t.end, false);
      if (n.kind == Tok::LParen && !has_quotes_or_expansions(w)) {
        Token r = lex(n.end, false);
        if (r.kind != Tok::RParen) unexpected(r);
        if (st_.posix && !is_valid_name(w)) throw Fail{t.start, "`" + std::string(w) + "': not a valid identifier"};
        advance(t);
        pos_ = r.end;
        return parse_function_body(start, make_word(t), false, true);
      }
    }
    if (t.kind != Tok::Word && t.kind != Tok::Redirect) unexpected(t);
    return parse_simple(start);
  }

  bool has_quotes_or_expansions(std::string_view w) const {
    return w.find_first_of("'\"\\$`") != std::string_view::npos;
  }

  void expect_word(std::string_view w) {
    Token t = peek(true);
    if (!is_word(t, w)) unexpected(t);
    advance(t);
  }

  void expect_close(Tok k, std::string_view) {
    Token t = peek(false);
    if (t.kind != k) unexpected(t);
    advance(t);
  }

  void parse_trailing_redirections(std::vector<Redirection>& out) {
    for (;;) {
      Token t = peek(false);
      if (t.kind != Tok::Redirect) return;
      out.push_back(parse_redirection(t));
    }
  }

  Redirection parse_redirection(const Token& t) {
    advance(t);
    Redirection r;
    r.kind = t.rk;
    r.fd = t.fd;
    r.fd_variable = t.fd_var;
    r.append = t.append || t.rk == RedirectKind::Append;
    Token w = peek(false);
    if (w.kind != Tok::Word) unexpected(w);
    advance(w);
    r.target = make_word(w);
    if (t.rk == RedirectKind::HereDoc) {
      auto h = std::make_shared<HereDocBody>();
      h->strip_tabs = t.strip_tabs;
      h->delimiter = remove_delimiter_quotes(r.target.text, &h->quoted);
      r.heredoc = h;
      pending_.push_back(h);
    }
    r.span = Span{static_cast<uint32_t>(t.start), static_cast<uint32_t>(w.end)};
    return r;
  }

  CommandRef parse_simple(size_t start) {
    SimpleCommand sc;
    bool assign_phase = true;
    bool decl = false;
    for (;;) {
      // The command word after assignments or redirections, and the word
      // after an alias that ends in a blank, may name an alias.
      if (aliases_) {
        std::optional<bool> left = leave_aliases(skip_space(pos_));
        if (sc.words.empty() && (!sc.assignments.empty() || !sc.redirections.empty())) {
          expand_aliases_here();
        } else if (!sc.words.empty() && left.value_or(false)) {
          expand_aliases_here(false);
        }
      }
      Token t = peek(assign_phase || decl);
      if (t.kind == Tok::Redirect) {
        sc.order.emplace_back('r', sc.redirections.size());
        sc.redirections.push_back(parse_redirection(t));
        continue;
      }
      if (t.kind != Tok::Word) break;
      std::string_view w = text(t);
      if ((assign_phase || decl) && assignment_prefix(t.start) > 0) {
        advance(t);
        sc.order.emplace_back('a', sc.assignments.size());
        if (assign_phase) {
          sc.assignments.push_back(make_assignment(t));
        } else {
          // Arguments of declaration builtins stay words; the builtin
          // reads them as assignments.
          sc.order.back() = {'w', static_cast<uint32_t>(sc.words.size())};
          sc.words.push_back(make_word(t));
        }
        continue;
      }
      // eval and let take name=( ... ) as one word too, the text they will read.
      if (sc.words.empty() && assign_phase) {
        decl = is_declaration_builtin(w) || w == "eval" || w == "let";
      }
      advance(t);
      sc.order.emplace_back('w', sc.words.size());
      sc.words.push_back(make_word(t));
      assign_phase = false;
      if (sc.words.size() == 1 && !sc.assignments.empty()) {
        decl = is_declaration_builtin(w) || w == "eval" || w == "let";
      }
    }
    auto c = std::make_shared<Command>();
    c->body = std::move(sc);
    c->span = span_from(start);
    return c;
  }

 public:
  // Splits an assignment word; shared with the array element scanner.
  static void split_assignment(std::string_view w, Assignment& a, size_t base, const Parser* p) {
    size_t j = 0;
    while (j < w.size() && is_alnum_or_underscore(w[j])) ++j;
    a.name = std::string(w.substr(0, j));
    if (j < w.size() && w[j] == '[') {
      // The ']' that closes the subscript: quotes and expansions inside
      // it may hold brackets of their own.
      size_t k = w.size();
      if (p && p->src_.substr(base, w.size()) == w) {
        size_t close = p->subscript_close(base + j);
        if (close != std::string_view::npos && close < base + w.size()) k = close - base;
      }
      if (k == w.size()) {
        int depth = 0;
        for (k = j; k < w.size(); ++k) {
          char c = w[k];
          if (c == '\\') { ++k; continue; }
          if (c == '[') ++depth;
          if (c == ']' && --depth == 0) break;
        }
        k = std::min(k, w.size());  // a trailing backslash steps past the end
      }
      a.index = std::string(w.substr(j + 1, k - j - 1));
      j = k + 1;
    }
    if (j < w.size() && w[j] == '+') {
      a.append = true;
      ++j;
    }
    j = std::min(j + 1, w.size());  // past '='
    a.value.text = std::string(w.substr(j));
    a.value.span = Span{static_cast<uint32_t>(base + j), static_cast<uint32_t>(base + w.size())};
  }

  // The whole text as one assignment word, when it begins like one.
  std::optional<Assignment> whole_text_assignment() {
    if (assignment_prefix(0) == 0) return std::nullopt;
    Token t;
    t.kind = Tok::Word;
    t.start = 0;
    t.end = src_.size();
    return make_assignment(t);
  }

 private:
  Assignment make_assignment(const Token& t) {
    Assignment a;
    a.word = make_word(t);
    a.span = a.word.span;
    split_assignment(text(t), a, t.start, this);
    if (!a.value.text.empty() && a.value.text.front() == '(' &&
        a.value.span.start < src_.size() && src_[a.value.span.start] == '(' &&
        t.end == skip_array_value_end(a.value.span.start)) {
      a.is_array = true;
      a.elements = parse_array_elements(a.value.span.start + 1, t.end - 1);
    }
    return a;
  }

  size_t skip_array_value_end(size_t open) const {
    try {
      return skip_array_value(open + 1);
    } catch (const Fail&) {
      return std::string_view::npos;
    }
  }

  std::vector<ArrayElement> parse_array_elements(size_t i, size_t end) const {
    std::vector<ArrayElement> out;
    for (;;) {
      i = skip_space(i);
      if (i >= end) break;
      if (src_[i] == '\n') { ++i; continue; }
      ArrayElement el;
      // [key]=value: the key may hold blanks and quoted brackets.
      if (src_[i] == '[') {
        size_t close = subscript_close(i);
        if (close != std::string_view::npos && close < end &&
            (at(close + 1) == '=' || (at(close + 1) == '+' && at(close + 2) == '='))) {
          el.append = at(close + 1) == '+';
          size_t vs = close + (el.append ? 3 : 2);
          size_t ve = vs < end ? scan_word(vs, false, false) : vs;
          el.key = std::string(src_.substr(i + 1, close - i - 1));
          el.value.text = std::string(src_.substr(vs, ve - vs));
          el.value.span = Span{static_cast<uint32_t>(vs), static_cast<uint32_t>(ve)};
          out.push_back(std::move(el));
          i = ve;
          continue;
        }
      }
      size_t e = scan_word(i, false, false);
      if (e == i) break;
      std::string_view w = src_.substr(i, e - i);
      size_t eq = std::string_view::npos;
      if (!w.empty() && w[0] == '[') {
        int depth = 0;
        size_t k = 0;
        for (; k < w.size(); ++k) {
          char c = w[k];
          if (c == '\\') { ++k; continue; }
          if (c == '[') ++depth;
          if (c == ']' && --depth == 0) break;
        }
        if (k + 1 < w.size() && w[k + 1] == '=') eq = k + 1;
        else if (k + 2 < w.size() && w[k + 1] == '+' && w[k + 2] == '=') { eq = k + 2; el.append = true; }
        if (eq != std::string_view::npos) el.key = std::string(w.substr(1, k - 1));
      }
      size_t vs = eq == std::string_view::npos ? 0 : eq + 1;
      el.value.text = std::string(w.substr(vs));
      el.value.span = Span{static_cast<uint32_t>(i + vs), static_cast<uint32_t>(e)};
      out.push_back(std::move(el));
      i = e;
    }
    return out;
  }

  // Compound list after "do" / "then" etc.: a list that must be followed
  // by one of the given closing words.
  ListRef list_until(std::initializer_list<std::string_view> closers) {
    ListRef l = parse_list(false);
    Token t = peek(true);
    for (auto c : closers) {
      if (is_word(t, c)) return l;
    }
    unexpected(t);
  }

  IfClause parse_if(const Token& kw) {
    advance(kw);
    IfClause c;
    c.condition = list_until({"then"});
    expect_word("then");
    c.then_body = list_until({"elif", "else", "fi"});
    for (;;) {
      Token t = peek(true);
      if (is_word(t, "elif")) {
        advance(t);
        ElseClause e;
        e.condition = list_until({"then"});
        expect_word("then");
        e.body = list_until({"elif", "else", "fi"});
        c.else_clauses.push_back(std::move(e));
        continue;
      }
      if (is_word(t, "else")) {
        advance(t);
        ElseClause e;
        e.body = list_until({"fi"});
        c.else_clauses.push_back(std::move(e));
        expect_word("fi");
        return c;
      }
      expect_word("fi");
      return c;
    }
  }

  WhileClause parse_while(const Token& kw, bool until) {
    advance(kw);
    WhileClause w;
    w.until = until;
    w.condition = list_until({"do"});
    w.body = parse_do_group();
    return w;
  }

  ListRef parse_do_group() {
    Token t = peek(true);
    if (!is_word(t, "do")) unexpected(t);
    advance(t);
    ListRef body = list_until({"done"});
    expect_word("done");
    return body;
  }

  // for/select body: "do ... done" or (not in POSIX mode) "{ ... }".
  ListRef parse_loop_body() {
    Token t = peek(true);
    if (is_word(t, "{")) {
      advance(t);
      ListRef body = list_until({"}"});
      expect_word("}");
      return body;
    }
    return parse_do_group();
  }

  Command::Body parse_for(const Token& kw, bool select) {
    advance(kw);
    // `for` from an alias that ends in a blank: the name may be an alias.
    if (aliases_ && leave_aliases(skip_space(pos_)).value_or(false)) expand_aliases_here(false);
    Token t = peek(false);
    if (!select && t.kind == Tok::LParen && at(t.start + 1) == '(') {
      size_t e = skip_arith(t.start + 2);
      if (e == std::string_view::npos) unexpected(t);
      ArithFor af;
      af.raw = std::string(src_.substr(t.start + 2, e - 2 - (t.start + 2)));
      // three expressions separated by top-level ';'
      std::vector<std::string> parts;
      std::string cur;
      int depth = 0;
      for (size_t k = 0; k < af.raw.size(); ++k) {
        char c = af.raw[k];
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ';' && depth == 0) {
          parts.push_back(cur);
          cur.clear();
          continue;
        }
        cur.push_back(c);
      }
      parts.push_back(cur);
      if (parts.size() != 3) throw Fail{t.start, "syntax error: arithmetic expression required"};
      // Each part keeps its text from its first non-blank on, trailing
      // blanks included (listings and BASH_COMMAND show them).
      auto trim = [](const std::string& s) -> std::optional<std::string> {
        size_t a = s.find_first_not_of(" \t\n");
        if (a == std::string::npos) return std::nullopt;
        return s.substr(a);
      };
      af.init = trim(parts[0]);
      af.condition = trim(parts[1]);
      af.update = trim(parts[2]);
      pos_ = e;
      Token s = peek(false);
      if (s.kind == Tok::Semi) advance(s);
      skip_newlines();
      af.body = parse_loop_body();
      return af;
    }
    if (t.kind != Tok::Word) unexpected(t);
    ForClause f;
    f.select = select;
    f.variable_word = make_word(t);
    f.variable = f.variable_word.text;
    advance(t);
    // optional: newlines, "in" words, then ';' or newline
    Token n = peek(false);
    if (n.kind == Tok::Semi) {
      advance(n);
      skip_newlines();
    } else {
      skip_newlines();
      n = peek(false);
      if (is_word(n, "in")) {
        advance(n);
        std::vector<Word> words;
        for (;;) {
          Token w = peek(false);
          if (w.kind != Tok::Word) break;
          advance(w);
          words.push_back(make_word(w));
        }
        f.words = std::move(words);
        Token s = peek(false);
        if (s.kind == Tok::Semi || s.kind == Tok::Newline) {
          advance(s);
          skip_newlines();
        } else {
          unexpected(s);
        }
      }
    }
    f.body = parse_loop_body();
    return f;
  }

  CaseClause parse_case(const Token& kw) {
    advance(kw);
    CaseClause c;
    Token w = peek(false);
    if (w.kind != Tok::Word) unexpected(w);
    advance(w);
    c.word = make_word(w);
    skip_newlines();
    Token in = peek(false);
    if (!is_word(in, "in")) unexpected(in);
    advance(in);
    skip_newlines();
    for (;;) {
      Token t = peek(false);
      if (is_word(t, "esac")) {
        advance(t);
        return c;
      }
      CaseItem item;
      if (t.kind == Tok::LParen) {
        item.open_paren = true;
        advance(t);
        t = peek(false);
      }
      for (;;) {
        if (t.kind != Tok::Word) unexpected(t);
        advance(t);
        item.patterns.push_back(make_word(t));
        t = peek(false);
        if (t.kind == Tok::Pipe) {
          advance(t);
          t = peek(false);
          continue;
        }
        break;
      }
      if (t.kind != Tok::RParen) unexpected(t);
      advance(t);
      skip_newlines();
      Token b = peek(true);
      bool has_body = !(b.kind == Tok::DSemi || b.kind == Tok::SemiAnd || b.kind == Tok::DSemiAnd ||
                        is_word(b, "esac"));
      if (has_body) {
        item.body = parse_list(false);
      }
      Token term = peek(false);
      if (term.kind == Tok::DSemi || term.kind == Tok::SemiAnd || term.kind == Tok::DSemiAnd) {
        item.explicit_terminator = true;
        item.terminator = term.kind == Tok::DSemi     ? CaseTerminator::Break
                          : term.kind == Tok::SemiAnd ? CaseTerminator::FallThrough
                                                      : CaseTerminator::Continue;
        advance(term);
        skip_newlines();
        c.items.push_back(std::move(item));
        continue;
      }
      if (is_word(term, "esac")) {
        advance(term);
        c.items.push_back(std::move(item));
        return c;
      }
      unexpected(term);
    }
  }

  CommandRef parse_function_keyword(const Token& kw) {
    size_t start = kw.start;
    advance(kw);
    Token n = peek(false);
    if (n.kind != Tok::Word) unexpected(n);
    advance(n);
    Word name = make_word(n);
    bool parens = false;
    Token p = peek(false);
    if (p.kind == Tok::LParen) {
      // "function f ( list )": without the empty pair the parenthesis
      // opens a subshell body.
      Token r = lex(p.end, false);
      if (r.kind == Tok::RParen) {
        pos_ = r.end;
        parens = true;
      }
    }
    return parse_function_body(start, std::move(name), true, parens);
  }

  CommandRef parse_function_body(size_t start, Word name, bool keyword, bool parens) {
    skip_newlines();
    Token b = peek(true);
    bool compound = b.kind == Tok::LParen ||
                    (b.kind == Tok::Word && (text(b) == "{" || text(b) == "if" || text(b) == "while" ||
                                             text(b) == "until" || text(b) == "for" || text(b) == "select" ||
                                             text(b) == "case" || text(b) == "[["));
    if (!compound) unexpected(b);
    auto def = std::make_shared<FunctionDef>();
    def->name = name.text;
    def->name_word = std::move(name);
    def->keyword = keyword;
    def->parens = parens;
    def->body = parse_command();
    def->source = owner_;
    auto c = std::make_shared<Command>();
    def->span = span_from(start);
    c->span = def->span;
    c->body = FunctionRef(def);
    return c;
  }

  Coproc parse_coproc(const Token& kw) {
    advance(kw);
    Coproc c;
    Token t = peek(true);
    if (t.kind == Tok::Word && !is_reserved_word(text(t))) {
      // "coproc NAME compound" when a compound command follows the name;
      // a NAME that is no identifier fails when the command runs.
      Token n = lex(t.end, false);
      bool compound_next = n.kind == Tok::LParen ||
                           (n.kind == Tok::Word &&
                            (text(n) == "{" || text(n) == "if" || text(n) == "while" || text(n) == "until" ||
                             text(n) == "for" || text(n) == "select" || text(n) == "case" || text(n) == "[["));
      if (compound_next && !(n.kind == Tok::LParen && lex(n.end, false).kind == Tok::RParen)) {
        advance(t);
        c.name = make_word(t);
      }
    }
    if (peek(true).kind == Tok::Newline || peek(true).kind == Tok::End) unexpected(peek(true));
    c.command = parse_command();
    return c;
  }

  // ---- [[ ]] ----------------------------------------------------------------

  struct CondTok {
    enum K { Word, And, Or, Not, LParen, RParen, Close, Newline, End, Other } k;
    size_t start, end;
  };

  // Newlines inside [[ ]] are skipped only where an operand may start.
  CondTok cond_lex(size_t i, bool regex, bool skip_newlines = false) const {
    for (;;) {
      i = skip_space(i);
      if (skip_newlines && at(i) == '\n') { ++i; continue; }
      break;
    }
    CondTok t{CondTok::End, i, i};
    if (eof(i)) return t;
    char c = src_[i];
    if (regex) {
      // The right side of =~: parentheses and '|' belong to the word.
      size_t j = i;
      int depth = 0;
      while (!eof(j)) {
        char d = src_[j];
        if (d == '\\') { j = std::min(src_.size(), j + 2); continue; }
        if (d == '\'') { j = skip_single_quote(j + 1); continue; }
        if (d == '"') { j = skip_double_quote(j + 1); continue; }
        if (d == '$') { j = skip_dollar(j); continue; }
        if (d == '`') { j = skip_backquote(j + 1); continue; }
        if (d == '(') { ++depth; ++j; continue; }
        if (d == ')') {
          if (depth == 0) break;
          --depth;
          ++j;
          continue;
        }
        if (depth == 0 && (d == ' ' || d == '\t' || d == '\n')) break;
        if (depth == 0 && (d == '&' && at(j + 1) == '&')) break;
        if (depth == 0 && (d == '|' && at(j + 1) == '|')) break;
        if (depth == 0 && (d == ';' || d == '&')) break;
        ++j;
      }
      if (j > i) return CondTok{CondTok::Word, i, j};
    }
    if (c == '&' && at(i + 1) == '&') return CondTok{CondTok::And, i, i + 2};
    if (c == '|' && at(i + 1) == '|') return CondTok{CondTok::Or, i, i + 2};
    if (c == '(') return CondTok{CondTok::LParen, i, i + 1};
    if (c == ')') return CondTok{CondTok::RParen, i, i + 1};
    if (c == '<' || c == '>') return CondTok{CondTok::Word, i, i + 1};
    if (c == ';' || c == '&' || c == '|' || c == '\n') return CondTok{CondTok::Other, i, i + 1};
    size_t e = scan_word(i, false, true);
    std::string_view w = src_.substr(i, e - i);
    if (w == "]]") return CondTok{CondTok::Close, i, e};
    if (w == "!") return CondTok{CondTok::Not, i, e};
    return CondTok{CondTok::Word, i, e};
  }

  std::string cond_token_text(const CondTok& t) const {
    std::string tok(src_.substr(t.start, t.end - t.start));
    return tok == "\n" ? "newline" : tok;
  }

  // The newline ending the text counts as its end.
  bool cond_ends_text(const CondTok& t) const {
    return src_.substr(t.start, t.end - t.start) == "\n" && t.end >= src_.size();
  }

  [[noreturn]] void cond_fail(const CondTok& t, const char* what) const {
    if (t.k == CondTok::End) throw Fail{t.start, "unexpected EOF while looking for `]]'", false, true};
    throw Fail{t.start, std::string(what) + " `" + cond_token_text(t) + "'", false, cond_ends_text(t)};
  }

  // A complete term may be followed by newlines (and comments) before the
  // next operator or the closing "]]".
  void cond_skip_newlines() { pos_ = cond_lex(pos_, false, true).start; }

  CondTok cond_peek(bool regex = false, bool nl = false) const { return cond_lex(pos_, regex, nl); }

  Word cond_word(const CondTok& t) const {
    Word w;
    w.text = word_text(t.start, t.end);
    w.span = Span{static_cast<uint32_t>(t.start), static_cast<uint32_t>(t.end)};
    return w;
  }

  CondCommand parse_cond(const Token& kw) {
    advance(kw);
    CondCommand c;
    try {
      // An empty test ("[[ ]]") is a syntax error, as every malformed
      // expression is: nothing empty reaches the evaluator.
      c.expression = cond_or();
      CondTok t = cond_peek();
      if (t.k != CondTok::Close) cond_fail(t, "syntax error in conditional expression: unexpected token");
      pos_ = t.end;
    } catch (Fail& f) {
      f.conditional = true;
      throw;
    }
    return c;
  }

  CondRef cond_or() {
    DepthGuard g(depth_, pos_);
    CondRef l = cond_and();
    for (;;) {
      CondTok t = cond_peek();
      if (t.k != CondTok::Or) return l;
      pos_ = t.end;
      auto n = std::make_shared<CondExpr>();
      n->kind = CondExpr::Kind::Or;
      n->left = l;
      n->right = cond_and();
      l = n;
    }
  }

  CondRef cond_and() {
    CondRef l = cond_term();
    for (;;) {
      CondTok t = cond_peek();
      if (t.k != CondTok::And) return l;
      pos_ = t.end;
      auto n = std::make_shared<CondExpr>();
      n->kind = CondExpr::Kind::And;
      n->left = l;
      n->right = cond_term();
      l = n;
    }
  }

  static bool is_cond_unary(std::string_view w) { return find_unary_test_operator(w).has_value(); }
  static bool is_cond_binary(std::string_view w) { return find_binary_test_operator(w, true).has_value(); }

  CondRef cond_term() {
    DepthGuard g(depth_, pos_);
    CondTok t = cond_peek(false, true);
    auto n = std::make_shared<CondExpr>();
    if (t.k == CondTok::Not) {
      pos_ = t.end;
      n->kind = CondExpr::Kind::Not;
      n->left = cond_term();
      return n;
    }
    if (t.k == CondTok::LParen) {
      pos_ = t.end;
      n->kind = CondExpr::Kind::Group;
      n->left = cond_or();
      CondTok r = cond_peek();
      if (r.k != CondTok::RParen) cond_fail(r, "syntax error in conditional expression: unexpected token");
      pos_ = r.end;
      cond_skip_newlines();
      return n;
    }
    if (t.k != CondTok::Word) cond_fail(t, "unexpected token");
    std::string_view w = src_.substr(t.start, t.end - t.start);
    if (is_cond_unary(w)) {
      CondTok a = cond_lex(t.end, false);
      std::string_view aw = src_.substr(a.start, a.end - a.start);
      // A unary operator takes the next word as its operand whatever it is, a binary operator too
      // ("-f == x" is "-f" of "==", then a stray word); only '<' and '>' are no words here.
      if ((a.k == CondTok::Word && aw != "<" && aw != ">") || a.k == CondTok::Not) {
        pos_ = a.end;
        n->kind = CondExpr::Kind::Unary;
        n->op = std::string(w);
        n->word = cond_word(a);
        cond_skip_newlines();
        return n;
      } else {
        if (a.k == CondTok::End) cond_fail(a, "");
        throw Fail{a.start, "unexpected argument `" + cond_token_text(a) + "' to conditional unary operator", false,
                   cond_ends_text(a)};
      }
    }
    pos_ = t.end;
    Word left = cond_word(t);
    CondTok o = cond_peek();
    if (o.k == CondTok::Word) {
      std::string_view ow = src_.substr(o.start, o.end - o.start);
      if (!is_cond_binary(ow)) cond_fail(o, "conditional binary operator expected, found");
      pos_ = o.end;
      CondTok r = cond_peek(ow == "=~");
      if (r.k != CondTok::Word && !(r.k == CondTok::Not)) {
        if (r.k == CondTok::End) cond_fail(r, "");
        throw Fail{r.start, "unexpected argument `" + cond_token_text(r) + "' to conditional binary operator", false,
                   cond_ends_text(r)};
      }
      pos_ = r.end;
      n->kind = CondExpr::Kind::Binary;
      n->op = std::string(ow);
      n->word = std::move(left);
      n->word2 = cond_word(r);
      cond_skip_newlines();
      return n;
    }
    if (o.k == CondTok::Not) cond_fail(o, "conditional binary operator expected, found");
    if (o.k == CondTok::Other || o.k == CondTok::LParen) {
      throw Fail{o.start, "unexpected token `" + cond_token_text(o) + "', conditional binary operator expected", false,
                 cond_ends_text(o)};
    }
    n->kind = CondExpr::Kind::Word;
    n->word = std::move(left);
    return n;
  }
};

}  // namespace

bool is_valid_name(std::string_view name) {
  if (name.empty() || !is_alpha_or_underscore(name[0])) return false;
  return std::all_of(name.begin(), name.end(), is_alnum_or_underscore<char>);
}

namespace {

// POSIX's reserved words first: sh emulation knows only those.
constexpr std::string_view kReservedWords[] = {"!",    "{",  "}",    "case",  "do",    "done", "elif",   "else",
                                               "esac", "fi", "for",  "if",    "in",    "then", "until",  "while",
                                               "[[",   "]]", "function", "select", "time", "coproc"};
constexpr size_t kPosixReservedWords = 16;

constexpr std::string_view kDeclarationBuiltins[] = {"declare", "typeset", "local", "export", "readonly"};

}  // namespace

std::span<const std::string_view> reserved_words(bool sh_emulation) {
  return std::span<const std::string_view>(kReservedWords).first(sh_emulation ? kPosixReservedWords
                                                                               : std::size(kReservedWords));
}

bool is_reserved_word(std::string_view w, bool sh_emulation) {
  auto words = reserved_words(sh_emulation);
  return std::find(words.begin(), words.end(), w) != words.end();
}

std::span<const std::string_view> declaration_builtins() { return kDeclarationBuiltins; }

bool is_declaration_builtin(std::string_view w) {
  return std::find(std::begin(kDeclarationBuiltins), std::end(kDeclarationBuiltins), w) != std::end(kDeclarationBuiltins);
}

std::string remove_delimiter_quotes(std::string_view w, bool* quoted) {
  std::string out;
  bool q = false;
  char in = 0;  // the quote being inside, if any
  for (size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (in == '\'') {
      if (c == '\'') in = 0;
      else out.push_back(c);
    } else if (c == '\\' && i + 1 < w.size() && w[i + 1] == '\n') {
      // A line continuation is no part of the word, nor quoting.
      ++i;
    } else if (in == '"') {
      if (c == '"') {
        in = 0;
      } else if (c == '\\' && i + 1 < w.size() &&
                 std::string_view("$`\"\\\n").find(w[i + 1]) != std::string_view::npos) {
        out.push_back(w[++i]);
      } else {
        out.push_back(c);
      }
    } else if (c == '\\' && i + 1 < w.size()) {
      q = true;
      out.push_back(w[++i]);
    } else if (c == '\'' || c == '"') {
      q = true;
      in = c;
    } else if (c == '$' && i + 1 < w.size() && (w[i + 1] == '\'' || w[i + 1] == '"')) {
      // $'..' and $".." delimiters: the dollar goes with the quotes
      q = true;
    } else {
      out.push_back(c);
    }
  }
  if (quoted) *quoted = q;
  return out;
}

std::vector<uint32_t> alias_newlines(const std::shared_ptr<const std::string>& text) {
  return AliasNewlineRegistry::get().find(text);
}

ParseError make_parse_error(std::string_view text, size_t offset, std::string message) {
  ParseError e;
  e.message = std::move(message);
  offset = std::min(offset, text.size());
  e.offset = static_cast<uint32_t>(offset);
  e.line = 1 + static_cast<uint32_t>(std::count(text.begin(), text.begin() + offset, '\n'));
  size_t ls = text.rfind('\n', offset == 0 ? std::string_view::npos : offset - 1);
  size_t line_start = (offset == 0 || ls == std::string_view::npos) ? 0 : ls + 1;
  if (offset == 0) line_start = 0;
  e.column = static_cast<uint32_t>(offset - line_start + 1);
  return e;
}

int Redirection::default_fd() const {
  switch (kind) {
    case RedirectKind::Read:
    case RedirectKind::ReadWrite:
    case RedirectKind::DuplicateInput:
    case RedirectKind::HereDoc:
    case RedirectKind::HereString:
      return 0;
    default:
      return 1;
  }
}

std::string ParseError::to_string() const {
  return message + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

size_t scan_end(ScanWhat what, std::string_view text, size_t i, const ParseSettings& settings) {
  try {
    Parser p(text, i, settings, false, 0);
    return p.scan(what, i);
  } catch (const Fail&) {
    return std::string_view::npos;
  }
}

std::optional<Assignment> parse_assignment_word(std::string_view word, const ParseSettings& settings) {
  auto source = std::make_shared<const std::string>(word);
  try {
    Parser p(*source, 0, settings, false, 0, source);
    return p.whole_text_assignment();
  } catch (const Fail&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

ProgramResult parse_program(std::string_view text, const ParseSettings& settings, const AliasLookup* aliases) {
  auto source = std::make_shared<const std::string>(text);
  try {
    Parser p(*source, 0, settings, false, 0, source, aliases);
    try {
      Program prog;
      prog.complete_commands = p.parse_program();
      prog.source = p.owner();
      prog.settings = settings;
      // Function definitions keep the whole text so that each can show its raw form.
      return prog;
    } catch (const Fail& f) {
      return vorn::base::err(p.error_for(f));
    }
  } catch (const Fail& f) {
    return vorn::base::err(make_parse_error(*source, f.offset, f.message));
  } catch (const std::bad_alloc&) {
    return vorn::base::err(make_parse_error(*source, 0, "out of memory"));
  }
}

struct ProgramReader::State {
  std::shared_ptr<const std::string> source;
  size_t pos = 0;
  bool done = false;
};

ProgramReader::ProgramReader(std::string_view text) : state_(std::make_unique<State>()) {
  state_->source = std::make_shared<const std::string>(text);
}

ProgramReader::ProgramReader(std::shared_ptr<const std::string> source, size_t pos)
    : state_(std::make_unique<State>()) {
  state_->source = source ? std::move(source) : std::make_shared<const std::string>();
  state_->pos = std::min(pos, state_->source->size());
}

ProgramReader::~ProgramReader() = default;

vorn::base::Result<std::optional<ProgramReader::Item>, ParseError> ProgramReader::next(const ParseSettings& settings,
                                                                                     const AliasLookup* aliases) {
  State& st = *state_;
  if (st.done) return std::optional<Item>();
  try {
    Parser p(*st.source, st.pos, settings, false, 0, st.source, aliases);
    try {
      ListRef list = p.next_command();
      st.source = p.owner();
      st.pos = p.pos();
      if (!list) {
        st.done = true;
        return std::optional<Item>();
      }
      return std::optional<Item>(
          Item{std::move(list), st.source, st.pos, std::nullopt, p.heredoc_cut_off(), p.cut_off_heredocs()});
    } catch (const Fail& f) {
      if (f.in_compound_assignment && !f.in_substitution && !f.at_eof && !f.conditional) {
        // Only this command fails: reading goes on after the error's line.
        size_t nl = st.source->find('\n', std::min(f.offset, st.source->size()));
        st.pos = nl == std::string::npos ? st.source->size() : nl + 1;
        return std::optional<Item>(Item{nullptr, st.source, st.pos, p.error_for(f), false, {}});
      }
      st.done = true;
      return vorn::base::err(p.error_for(f));
    }
  } catch (const Fail& f) {
    st.done = true;
    return vorn::base::err(make_parse_error(*st.source, f.offset, f.message));
  } catch (const std::bad_alloc&) {
    st.done = true;
    return vorn::base::err(make_parse_error(*st.source, st.pos, "out of memory"));
  }
}

ProgramResult parse_program(std::istream& in, const ParseSettings& settings) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_program(text, settings);
}

}  // namespace tolv::parser

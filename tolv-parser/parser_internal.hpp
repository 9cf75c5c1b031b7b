#pragma once
// The shell-language parser's own declarations, shared by the files of this folder only
// (parser.cpp: the entry points and the grammar; scanner.cpp: quotes, expansions, words and
// tokens; conditional_parser.cpp: [[ ]]). Nothing outside tolv-parser includes this.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/stack_depth.hpp"
#include "tolv-parser/parser.hpp"

namespace tolv::parser::detail {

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
  // The status the error gives whatever the last one was (0: the usual).
  uint8_t status = 0;
};

// Nesting beyond this is refused instead of exhausting the stack.
inline constexpr int kMaxNestingDepth = 1000;

// The parser runs on whatever thread calls it (a host's worker thread may
// have a few megabytes), and a level of nesting can take several kilobytes:
// deep texts stop with "nesting too deep" there too.
using vorn::base::stack_nearly_exhausted;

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

class Parser {
 public:
  Parser(std::string_view src, size_t pos, const ParseSettings& st, bool comsub, int depth,
         std::shared_ptr<const std::string> owner = nullptr, const AliasLookup* aliases = nullptr);

  ListRef next_command();

  // The text as parsed so far: alias expansion may have replaced words.
  const std::shared_ptr<const std::string>& owner() const { return owner_; }
  // Whether a here-document ran to the end of the text without its delimiter.
  bool heredoc_cut_off() const { return heredoc_cut_off_; }
  // Here-documents that the end of the text (or of a substitution) cut
  // off: this text's own and those of the substitutions in it.
  const std::vector<CutOffHereDoc>& cut_off_heredocs() const { return cut_off_; }

  ParseError error_for(const Fail& f) const;
  std::vector<ListRef> parse_program();
  size_t close_paren_end();

  size_t pos() const { return pos_; }

  size_t scan(ScanWhat what, size_t i) const;

 private:
  // The text and its owner change when alias expansion replaces a word, or when a $( )
  // takes in the here-document bodies that follow its line (see take_heredoc_bodies).
  mutable std::string_view src_;
  size_t pos_;
  ParseSettings st_;
  bool comsub_;
  // How deep the constructs being read are nested; the scanner's steps over nested expansions
  // (const) count here too, so that no text can recurse past the limit.
  mutable int depth_;
  mutable std::shared_ptr<const std::string> owner_;
  // Here-documents waiting for their bodies; a $( ) inside a $( ) may hand
  // on those still waiting at its ')' while its text is scanned.
  mutable std::vector<std::shared_ptr<HereDocBody>> pending_;
  // In a $( ): here-documents still waiting for their bodies at its ')'.
  std::vector<std::shared_ptr<HereDocBody>> pending_at_close_;
  // The $( )s (by offset) whose waiting here-documents were handed on to pending_ (a
  // token may be read more than once).
  mutable std::vector<size_t> handed_on_;
  const AliasLookup* aliases_ = nullptr;
  // Aliases whose replacement text is still being read (an alias is not
  // expanded inside itself), with the offset where that text ends and
  // whether it ends in a blank. Each one's text lies inside the ones below.
  struct ActiveAlias {
    std::string name;
    size_t end;
    bool blank;
  };
  mutable std::vector<ActiveAlias> active_aliases_;
  size_t alias_expansions_ = 0;
  // Newlines that alias texts brought into owner_ (see alias_newlines()).
  mutable std::vector<uint32_t> alias_newlines_;
  bool heredoc_cut_off_ = false;
  mutable std::vector<CutOffHereDoc> cut_off_;
  struct ComsubEnd {
    size_t end;
    std::optional<Fail> failure;
  };
  using ComsubEnds = std::unordered_map<size_t, ComsubEnd>;
  mutable std::shared_ptr<ComsubEnds> comsub_ends_;
  // Texts replaced by alias expansion, kept alive for views into them.
  mutable std::vector<std::shared_ptr<const std::string>> retired_;
  // When set, the bodies [start, end) of the $'…' quotes scanned.
  mutable std::vector<std::pair<size_t, size_t>>* ansi_quotes_ = nullptr;

  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth, size_t pos) : d(depth) {
      if (++d > kMaxNestingDepth || stack_nearly_exhausted()) {
        --d;
        throw Fail{pos, "nesting too deep"};
      }
    }
    ~DepthGuard() { --d; }
  };

  char at(size_t i) const { return i < src_.size() ? src_[i] : '\0'; }
  bool eof(size_t i) const { return i >= src_.size(); }

  [[noreturn]] void unexpected(const Token& t);

  // ---- low-level scanning (scanner.cpp) -------------------------------------

  size_t skip_space(size_t i) const;
  size_t skip_single_quote(size_t i) const;
  size_t skip_ansi_quote(size_t i) const;
  size_t skip_double_quote(size_t i) const;
  size_t skip_backquote(size_t i) const;
  size_t skip_quoted(size_t i) const;
  size_t skip_balanced(size_t i, char open, char close) const;
  size_t skip_param_brace(size_t i, bool in_dq = false) const;
  size_t skip_comsub(size_t i) const;
  size_t skip_arith(size_t i, bool split_close = false) const;
  size_t skip_dollar(size_t i, bool in_dq = false) const;
  size_t skip_paren_group(size_t i) const;
  size_t skip_array_value(size_t i) const;
  size_t skip_array_words(size_t i) const;
  size_t subscript_close(size_t i) const;
  size_t assignment_prefix(size_t i) const;
  size_t scan_word(size_t i, bool assign_ok, bool cond) const;

  // ---- tokens (scanner.cpp; advance and skip_newlines: parser.cpp) ----------

  Token lex(size_t i, bool assign_ok) const;
  Token peek(bool assign_ok) const { return lex(pos_, assign_ok); }
  std::string_view text(const Token& t) const { return src_.substr(t.start, t.end - t.start); }
  bool is_word(const Token& t, std::string_view w) const;
  static std::string joined_lines(std::string_view s);
  size_t past_continuations(size_t i) const;
  size_t arith_close(size_t e) const;
  void advance(const Token& t);
  void skip_newlines();
  std::string word_text(size_t start, size_t end) const;
  std::string word_text_unjoined(size_t start, size_t end) const;
  void mark_continuations(size_t i, size_t end, bool in_dq, std::vector<size_t>& cuts) const;
  static void decode_unicode_escapes(std::string& out, std::string_view body, bool utf8);
  Word make_word(const Token& t) const;
  Span span_from(size_t start) const {
    return Span{static_cast<uint32_t>(start), static_cast<uint32_t>(pos_)};
  }

  // ---- here-documents (parser.cpp) ------------------------------------------

  void read_heredocs();
  size_t heredoc_line_end(size_t i, bool continues) const;
  static std::string remove_line_continuations(std::string_view text);
  void finish_pending_heredocs_at_end();
  size_t line_at(size_t at) const;
  void warn_cut_off(const HereDocBody& h, size_t body_start) const;
  void note_cut_off(CutOffHereDoc h) const;
  void note_uncounted_newlines(const std::shared_ptr<const std::string>& text, std::vector<uint32_t> newlines) const;
  void adopt_text(std::shared_ptr<const std::string> text) const;
  bool take_heredoc_bodies(size_t close, const std::vector<std::shared_ptr<HereDocBody>>& docs) const;

  // ---- aliases (parser.cpp) -------------------------------------------------

  static bool is_alias_name(std::string_view w);
  std::optional<bool> leave_aliases(size_t at);
  bool expand_aliases_here(bool command_word = true);

  // ---- grammar (parser.cpp) -------------------------------------------------

  bool at_list_end(const Token& t) const;
  ListRef parse_list(bool top);
  size_t list_end_of(const CompoundList& l) const;
  AndOrList parse_and_or();
  Pipeline parse_pipeline();
  CommandRef parse_command();
  bool has_quotes_or_expansions(std::string_view w) const;
  void expect_word(std::string_view w);
  void expect_close(Tok k, std::string_view);
  void parse_trailing_redirections(std::vector<Redirection>& out);
  Redirection parse_redirection(const Token& t);
  CommandRef parse_simple(size_t start);

 public:
  static void split_assignment(std::string_view w, Assignment& a, size_t base, const Parser* p);
  std::optional<Assignment> whole_text_assignment();

 private:
  Assignment make_assignment(const Token& t);
  size_t skip_array_value_end(size_t open) const;
  std::vector<ArrayElement> parse_array_elements(size_t i, size_t end) const;
  ListRef list_until(std::initializer_list<std::string_view> closers);
  IfClause parse_if(const Token& kw);
  WhileClause parse_while(const Token& kw, bool until);
  ListRef parse_do_group();
  ListRef parse_loop_body();
  Command::Body parse_for(const Token& kw, bool select);
  CaseClause parse_case(const Token& kw);
  CommandRef parse_function_keyword(const Token& kw);
  bool starts_compound(const Token& t) const;
  CommandRef parse_function_body(size_t start, Word name, bool keyword, bool parens);
  Coproc parse_coproc(const Token& kw);

  // ---- [[ ]] (conditional_parser.cpp) ---------------------------------------

  struct CondTok {
    enum K { Word, And, Or, Not, LParen, RParen, Close, Newline, End, Other } k;
    size_t start, end;
  };

  CondTok cond_lex(size_t i, bool regex, bool skip_newlines = false) const;
  std::string cond_text(const CondTok& t) const;
  std::string cond_token_text(const CondTok& t) const;
  bool cond_ends_text(const CondTok& t) const;
  [[noreturn]] void cond_fail(const CondTok& t, const char* what) const;
  void cond_skip_newlines();
  CondTok cond_peek(bool regex = false, bool nl = false) const;
  Word cond_word(const CondTok& t) const;
  CondCommand parse_cond(const Token& kw);
  CondRef cond_or();
  CondRef cond_and();
  static bool is_cond_unary(std::string_view w);
  static bool is_cond_binary(std::string_view w);
  CondRef cond_term();
};

}  // namespace tolv::parser::detail

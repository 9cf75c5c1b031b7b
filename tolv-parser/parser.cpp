#include "tolv-parser/parser.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "base/ascii.hpp"
#include "tolv-parser/escapes.hpp"
#include "tolv-parser/parser_internal.hpp"

namespace tolv::parser {
namespace {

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

}  // namespace

namespace detail {

Parser::Parser(std::string_view src, size_t pos, const ParseSettings& st, bool comsub, int depth,
               std::shared_ptr<const std::string> owner, const AliasLookup* aliases)
    : src_(src), pos_(pos), st_(st), comsub_(comsub), depth_(depth), owner_(std::move(owner)), aliases_(aliases) {
  if (depth_ > kMaxNestingDepth || stack_nearly_exhausted()) throw Fail{pos, "nesting too deep"};
  if (aliases_ && !*aliases_) aliases_ = nullptr;
  alias_newlines_ = AliasNewlineRegistry::get().find(owner_);
}

// One complete command (a list ending at a newline or the end), with the
// here-documents of its line; null at the end of the text.
ListRef Parser::next_command() {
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

// The error at an offset into the text as parsed so far; newlines that
// came from alias texts stay on the line of the alias's name.
ParseError Parser::error_for(const Fail& f) const {
  ParseError e = make_parse_error(src_, f.offset, f.message);
  const size_t at = std::min<size_t>(f.offset, src_.size());
  e.line -= static_cast<uint32_t>(
      std::count_if(alias_newlines_.begin(), alias_newlines_.end(), [&](uint32_t nl) { return nl < at; }));
  e.conditional = f.conditional;
  e.at_eof = f.at_eof;
  e.in_substitution = f.in_substitution;
  e.status = f.status;
  return e;
}

std::vector<ListRef> Parser::parse_program() {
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
  if (comsub_ && !pending_.empty() && peek(false).kind == Tok::RParen) {
    // The caller may give them the lines after the one the ')' is on.
    pending_at_close_ = std::move(pending_);
    pending_.clear();
  }
  finish_pending_heredocs_at_end();
  return out;
}

// After parse_program in command-substitution mode: position of the ')'.
size_t Parser::close_paren_end() {
  Token t = peek(false);
  if (t.kind != Tok::RParen) {
    Fail f{src_.size(), "unexpected EOF while looking for matching `)'", false, t.kind == Tok::End};
    if (f.at_eof) f.status = 2;
    throw f;
  }
  return t.end;
}

void Parser::unexpected(const Token& t) {
  std::string text;
  switch (t.kind) {
    case Tok::End:
      throw Fail{t.start, "syntax error: unexpected end of file"};
    case Tok::Newline: text = "newline"; break;
    default: text = std::string(src_.substr(t.start, t.end - t.start)); break;
  }
  throw Fail{t.start, "syntax error near unexpected token `" + text + "'"};
}

void Parser::advance(const Token& t) {
  pos_ = t.end;
  if (t.kind == Tok::Newline) read_heredocs();
}

// The first ')' of the "))" that ends before e; line continuations may sit between the two.
size_t Parser::arith_close(size_t e) const {
  size_t k = e - 1;
  while (k >= 2 && src_[k - 1] == '\n' && src_[k - 2] == '\\') k -= 2;
  return k - 1;
}

void Parser::skip_newlines() {
  for (;;) {
    Token t = peek(false);
    if (t.kind != Tok::Newline) return;
    advance(t);
  }
}

// ---- here-documents ---------------------------------------------------------

void Parser::read_heredocs() {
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
size_t Parser::heredoc_line_end(size_t i, bool continues) const {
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

std::string Parser::remove_line_continuations(std::string_view text) {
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

void Parser::finish_pending_heredocs_at_end() {
  for (auto& h : pending_) {
    h->span = Span{static_cast<uint32_t>(pos_), static_cast<uint32_t>(pos_)};
    h->terminated = false;
    heredoc_cut_off_ = true;
    warn_cut_off(*h, pos_);
  }
  pending_.clear();
}

// The line of an offset of the text; newlines from alias texts do not count.
size_t Parser::line_at(size_t at) const {
  at = std::min(at, src_.size());
  auto nl = static_cast<size_t>(std::count(src_.begin(), src_.begin() + static_cast<ptrdiff_t>(at), '\n'));
  nl -= static_cast<size_t>(
      std::count_if(alias_newlines_.begin(), alias_newlines_.end(), [&](uint32_t n) { return n < at; }));
  return nl + 1;
}

// A here-document whose body (from `body_start`) ran to the end: it is
// counted from the line that its body follows.
void Parser::warn_cut_off(const HereDocBody& h, size_t body_start) const {
  size_t line = line_at(body_start);
  if (body_start > 0 && body_start <= src_.size() && src_[body_start - 1] == '\n') --line;
  note_cut_off(CutOffHereDoc{static_cast<uint32_t>(line), h.delimiter});
}

// A $( ) that closes on the line of its here-document operators, as in
// `x=$(cat <<E)`, takes their bodies from the lines after that line: they
// are moved into the substitution, before its ')', so that it reads as if
// they had been written there. Only a parser that owns its text does this,
// and only when every body ends with its delimiter. The newline put in
// before the bodies counts as no line.
bool Parser::take_heredoc_bodies(size_t close, const std::vector<std::shared_ptr<HereDocBody>>& docs) const {
  if (comsub_ || !owner_ || src_.data() != owner_->data() || src_.size() != owner_->size()) return false;
  const size_t nl = src_.find('\n', close);
  if (nl == std::string_view::npos) return false;
  Parser reader(src_, nl + 1, st_, false, depth_ + 1);
  for (const auto& h : docs) {
    auto copy = std::make_shared<HereDocBody>(*h);
    copy->text.clear();
    reader.pending_.push_back(std::move(copy));
  }
  reader.read_heredocs();
  if (reader.heredoc_cut_off_) return false;
  const size_t bodies_end = reader.pos_;
  if (bodies_end <= nl + 1 || src_[bodies_end - 1] != '\n') return false;
  const size_t bodies_len = bodies_end - (nl + 1);
  auto moved = std::make_shared<std::string>();
  moved->reserve(src_.size() + 1);
  moved->append(src_.substr(0, close));
  moved->push_back('\n');
  moved->append(src_.substr(nl + 1, bodies_len));
  moved->append(src_.substr(close, nl + 1 - close));
  moved->append(src_.substr(bodies_end));
  auto place = [&](size_t at) -> size_t {
    if (at < close) return at;
    if (at <= nl) return at + 1 + bodies_len;
    if (at < bodies_end) return at - (nl + 1) + close + 1;
    return at + 1;
  };
  for (auto& a : active_aliases_) a.end = place(a.end);
  std::vector<uint32_t> skipped;
  for (uint32_t at : alias_newlines_) skipped.push_back(static_cast<uint32_t>(place(at)));
  skipped.push_back(static_cast<uint32_t>(close));
  std::sort(skipped.begin(), skipped.end());
  note_uncounted_newlines(moved, std::move(skipped));
  adopt_text(std::move(moved));
  if (comsub_ends_) std::erase_if(*comsub_ends_, [&](const auto& e) { return e.first >= close; });
  note_cut_off(CutOffHereDoc{static_cast<uint32_t>(line_at(close)), {}, static_cast<uint32_t>(docs.size())});
  return true;
}

// The newlines of `text` that count as no line (alias texts, a moved here-document's start),
// for this parser and for whoever reads a word of `text` later.
void Parser::note_uncounted_newlines(const std::shared_ptr<const std::string>& text,
                                     std::vector<uint32_t> newlines) const {
  alias_newlines_ = std::move(newlines);
  AliasNewlineRegistry::get().note(text, alias_newlines_);
}

// Reads on in `text`, which replaces the owned text; words already made may still point into
// the old one, which is kept.
void Parser::adopt_text(std::shared_ptr<const std::string> text) const {
  retired_.push_back(std::move(owner_));
  owner_ = std::move(text);
  src_ = *owner_;
}

// (A substitution's text may be read more than once.)
void Parser::note_cut_off(CutOffHereDoc h) const {
  auto same = [&](const CutOffHereDoc& o) { return o.line == h.line && o.delimiter == h.delimiter; };
  if (std::none_of(cut_off_.begin(), cut_off_.end(), same)) cut_off_.push_back(std::move(h));
}

// ---- aliases ----------------------------------------------------------------

bool Parser::is_alias_name(std::string_view w) {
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
std::optional<bool> Parser::leave_aliases(size_t at) {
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
bool Parser::expand_aliases_here(bool command_word) {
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
      note_uncounted_newlines(grown, std::move(moved));
    }
    adopt_text(std::move(grown));
    comsub_ends_.reset();  // offsets into the old text
    any = true;
  }
}

// ---- grammar ----------------------------------------------------------------

bool Parser::at_list_end(const Token& t) const {
  switch (t.kind) {
    case Tok::End: case Tok::RParen: case Tok::DSemi: case Tok::SemiAnd: case Tok::DSemiAnd: return true;
    case Tok::Word: return is_list_terminator_word(text(t)) || (text(t).find("\\\n") != std::string_view::npos && is_list_terminator_word(joined_lines(text(t))));
    default: return false;
  }
}

// top: a complete command ending at a newline; otherwise a compound list
// that runs until a closing reserved word or operator.
ListRef Parser::parse_list(bool top) {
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

size_t Parser::list_end_of(const CompoundList& l) const {
  return l.items.empty() ? pos_ : l.items.back().and_or.span.end;
}

AndOrList Parser::parse_and_or() {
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

Pipeline Parser::parse_pipeline() {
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

CommandRef Parser::parse_command() {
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
    if (size_t open = past_continuations(t.start + 1); at(open) == '(') {
      size_t e = skip_arith(open + 1);
      if (e != std::string_view::npos) {
        ArithCommand a;
        size_t close = arith_close(e);
        a.expression = std::string(src_.substr(open + 1, close - (open + 1)));
        a.expression_span = Span{static_cast<uint32_t>(open + 1), static_cast<uint32_t>(close)};
        pos_ = e;
        return finish(std::move(a));
      }
      // A line continuation between the two closing parentheses leaves them no "))", and no
      // subshell either.
      if (size_t split = skip_arith(open + 1, true); split != std::string_view::npos) {
        throw Fail{arith_close(split) + 1, "syntax error near unexpected token `'"};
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
    // A quoted name, or one with expansions, is refused when the definition runs.
    if (n.kind == Tok::LParen && !parse_assignment_word(w, st_)) {
      Token r = lex(n.end, false);
      if (r.kind != Tok::RParen) unexpected(r);
      if (st_.posix && !is_valid_name(w)) throw Fail{t.start, "`" + std::string(w) + "': not a valid identifier"};
      advance(t);
      pos_ = r.end;
      Word name = make_word(t);
      if (!joined_word.empty()) name.text = joined_word;
      return parse_function_body(start, std::move(name), false, true);
    }
  }
  if (t.kind != Tok::Word && t.kind != Tok::Redirect) unexpected(t);
  return parse_simple(start);
}

bool Parser::has_quotes_or_expansions(std::string_view w) const {
  return w.find_first_of("'\"\\$`") != std::string_view::npos;
}

void Parser::expect_word(std::string_view w) {
  Token t = peek(true);
  if (!is_word(t, w)) unexpected(t);
  advance(t);
}

void Parser::expect_close(Tok k, std::string_view) {
  Token t = peek(false);
  if (t.kind != k) unexpected(t);
  advance(t);
}

void Parser::parse_trailing_redirections(std::vector<Redirection>& out) {
  for (;;) {
    Token t = peek(false);
    if (t.kind != Tok::Redirect) return;
    out.push_back(parse_redirection(t));
  }
}

Redirection Parser::parse_redirection(const Token& t) {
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

CommandRef Parser::parse_simple(size_t start) {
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
    std::string joined_word;
    std::string_view w = text(t);
    if (w.find("\\\n") != std::string_view::npos) w = joined_word = joined_lines(w);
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

// Splits an assignment word; shared with the array element scanner.
void Parser::split_assignment(std::string_view w, Assignment& a, size_t base, const Parser* p) {
  // Line continuations may sit anywhere before the value.
  auto past_continuations = [&](size_t k) {
    while (k + 1 < w.size() && w[k] == '\\' && w[k + 1] == '\n') k += 2;
    return k;
  };
  size_t j = 0;
  a.name.clear();
  while (j < w.size() && is_alnum_or_underscore(w[j])) {
    a.name.push_back(w[j]);
    j = past_continuations(j + 1);
  }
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
    j = past_continuations(k + 1);
  }
  if (j < w.size() && w[j] == '+') {
    a.append = true;
    j = past_continuations(j + 1);
  }
  j = std::min(j + 1, w.size());  // past '='
  if (size_t k = past_continuations(j); k < w.size() && w[k] == '(') j = k;
  a.value.text = std::string(w.substr(j));
  a.value.span = Span{static_cast<uint32_t>(base + j), static_cast<uint32_t>(base + w.size())};
}

// The whole text as one assignment word, when it begins like one.
std::optional<Assignment> Parser::whole_text_assignment() {
  if (assignment_prefix(0) == 0) return std::nullopt;
  Token t;
  t.kind = Tok::Word;
  t.start = 0;
  t.end = src_.size();
  return make_assignment(t);
}

Assignment Parser::make_assignment(const Token& t) {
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

size_t Parser::skip_array_value_end(size_t open) const {
  try {
    return skip_array_value(open + 1);
  } catch (const Fail&) {
    return std::string_view::npos;
  }
}

std::vector<ArrayElement> Parser::parse_array_elements(size_t i, size_t end) const {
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
ListRef Parser::list_until(std::initializer_list<std::string_view> closers) {
  ListRef l = parse_list(false);
  Token t = peek(true);
  for (auto c : closers) {
    if (is_word(t, c)) return l;
  }
  unexpected(t);
}

IfClause Parser::parse_if(const Token& kw) {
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

WhileClause Parser::parse_while(const Token& kw, bool until) {
  advance(kw);
  WhileClause w;
  w.until = until;
  w.condition = list_until({"do"});
  w.body = parse_do_group();
  return w;
}

ListRef Parser::parse_do_group() {
  Token t = peek(true);
  if (!is_word(t, "do")) unexpected(t);
  advance(t);
  ListRef body = list_until({"done"});
  expect_word("done");
  return body;
}

// for/select body: "do ... done" or (not in POSIX mode) "{ ... }".
ListRef Parser::parse_loop_body() {
  Token t = peek(true);
  if (is_word(t, "{")) {
    advance(t);
    ListRef body = list_until({"}"});
    expect_word("}");
    return body;
  }
  return parse_do_group();
}

Command::Body Parser::parse_for(const Token& kw, bool select) {
  advance(kw);
  // `for` from an alias that ends in a blank: the name may be an alias.
  if (aliases_ && leave_aliases(skip_space(pos_)).value_or(false)) expand_aliases_here(false);
  Token t = peek(false);
  if (size_t open = past_continuations(t.start + 1); !select && t.kind == Tok::LParen && at(open) == '(') {
    size_t e = skip_arith(open + 1);
    if (e == std::string_view::npos) {
      // A line continuation between the closing parentheses: the shell stops reading here as
      // after a malformed [[ ]], with the status it had.
      if (size_t split = skip_arith(open + 1, true); split != std::string_view::npos) {
        throw Fail{arith_close(split) + 1, "syntax error near unexpected token `)'", true};
      }
      unexpected(t);
    }
    ArithFor af;
    af.raw = std::string(src_.substr(open + 1, arith_close(e) - (open + 1)));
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
  f.variable = joined_lines(f.variable_word.text);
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

CaseClause Parser::parse_case(const Token& kw) {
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

CommandRef Parser::parse_function_keyword(const Token& kw) {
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

// A word that opens a compound command other than a subshell.
bool Parser::starts_compound(const Token& t) const {
  for (std::string_view w : {"{", "if", "while", "until", "for", "select", "case", "[["}) {
    if (is_word(t, w)) return true;
  }
  return false;
}

CommandRef Parser::parse_function_body(size_t start, Word name, bool keyword, bool parens) {
  skip_newlines();
  Token b = peek(true);
  bool compound = b.kind == Tok::LParen || starts_compound(b);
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

Coproc Parser::parse_coproc(const Token& kw) {
  advance(kw);
  Coproc c;
  Token t = peek(true);
  if (t.kind == Tok::Word && !is_reserved_word(text(t))) {
    // "coproc NAME compound" when a compound command follows the name;
    // a NAME that is no identifier fails when the command runs.
    Token n = lex(t.end, false);
    bool compound_next = n.kind == Tok::LParen || starts_compound(n);
    if (compound_next && !(n.kind == Tok::LParen && lex(n.end, false).kind == Tok::RParen)) {
      advance(t);
      c.name = make_word(t);
      c.name->text = joined_lines(c.name->text);
    }
  }
  if (peek(true).kind == Tok::Newline || peek(true).kind == Tok::End) unexpected(peek(true));
  c.command = parse_command();
  return c;
}

}  // namespace detail

bool is_valid_name(std::string_view name) {
  if (name.empty() || !detail::is_alpha_or_underscore(name[0])) return false;
  return std::all_of(name.begin(), name.end(), detail::is_alnum_or_underscore<char>);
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
    } else if (c == '$' && i + 1 < w.size() && w[i + 1] == '\'') {
      // A $'..' part of the delimiter has its escapes decoded.
      q = true;
      size_t j = i + 2;
      while (j < w.size() && w[j] != '\'') j += w[j] == '\\' ? 2 : 1;
      out += decode_escapes(w.substr(i + 2, std::min(j, w.size()) - (i + 2)), EscapeDialect::AnsiC, true);
      i = j;
    } else if (c == '$' && i + 1 < w.size() && w[i + 1] == '"') {
      // $".." delimiters: the dollar goes with the quotes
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
    detail::Parser p(text, i, settings, false, 0);
    return p.scan(what, i);
  } catch (const detail::Fail&) {
    return std::string_view::npos;
  }
}

std::optional<Assignment> parse_assignment_word(std::string_view word, const ParseSettings& settings) {
  auto source = std::make_shared<const std::string>(word);
  try {
    detail::Parser p(*source, 0, settings, false, 0, source);
    return p.whole_text_assignment();
  } catch (const detail::Fail&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

ProgramResult parse_program(std::string_view text, const ParseSettings& settings, const AliasLookup* aliases) {
  auto source = std::make_shared<const std::string>(text);
  try {
    detail::Parser p(*source, 0, settings, false, 0, source, aliases);
    try {
      Program prog;
      prog.complete_commands = p.parse_program();
      prog.source = p.owner();
      prog.settings = settings;
      // Function definitions keep the whole text so that each can show its raw form.
      return prog;
    } catch (const detail::Fail& f) {
      return vorn::base::err(p.error_for(f));
    }
  } catch (const detail::Fail& f) {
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
    detail::Parser p(*st.source, st.pos, settings, false, 0, st.source, aliases);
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
    } catch (const detail::Fail& f) {
      if (f.in_compound_assignment && !f.in_substitution && !f.at_eof && !f.conditional) {
        // Only this command fails: reading goes on after the error's line.
        size_t nl = st.source->find('\n', std::min(f.offset, st.source->size()));
        st.pos = nl == std::string::npos ? st.source->size() : nl + 1;
        return std::optional<Item>(Item{nullptr, st.source, st.pos, p.error_for(f), false, {}});
      }
      st.done = true;
      return vorn::base::err(p.error_for(f));
    }
  } catch (const detail::Fail& f) {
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

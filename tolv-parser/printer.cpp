#include "tolv-parser/printer.hpp"

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include "tolv-parser/escapes.hpp"
#include "tolv-parser/parser.hpp"
#include "tolv-parser/word.hpp"

namespace tolv::parser {
namespace {

std::string single_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.append("'\\''");
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

class Printer {
 public:
  explicit Printer(ParseSettings st) : st_(st) {}
  std::string out;
  bool keep_heredoc_newline = false;
  // Function listings wrap a body that is not a brace group in braces; a
  // program printed for re-reading keeps the body as written.
  bool listing = true;
  void command_body(const Command& c, int ind) {
    std::visit([&](const auto& b) { node(b, ind); }, c.body);
  }  // inside $( ): the delimiter needs its own line

  // Exported functions are written with every indented line one blank in.
  bool flat = false;
  // Brace groups on one line, as job listings show them.
  bool inline_groups = false;
  void indent(int n) { out.append(flat ? (n > 0 ? 1 : 0) : static_cast<size_t>(n), ' '); }

  // Items separated by ";\n<indent>" (or " & " for background items). With
  // `trailing_semi`, a last sequential item also gets its ';'.
  static bool keeps_heredoc_line(const AndOrList& a) {
    auto keeps = [](const Pipeline& p) {
      for (const auto& c : p.commands) {
        const auto* w = c->as<WhileClause>();
        if (!c->is_simple() && !c->as<IfClause>() && !(w && !w->until)) return false;
      }
      return true;
    };
    if (!keeps(a.first)) return false;
    for (const auto& [op, p] : a.rest)
      if (!keeps(p)) return false;
    return true;
  }

  void list(const CompoundList& l, int ind, bool trailing_semi, bool inline_sep = false) {
    // The command after one with here-documents ends its line without ';'.
    bool after_heredoc = false;
    bool forced_bare = false;
    for (size_t i = 0; i < l.items.size(); ++i) {
      const ListItem& it = l.items[i];
      bool heredoc = and_or(it.and_or, ind);
      bool last = i + 1 == l.items.size();
      // Bodies written after an operator inside the item end its line too;
      // most compound commands end the effect of the bodies before them.
      const bool flushed = std::exchange(flushed_in_item_, false);
      bool bare = (std::exchange(after_heredoc, false) && keeps_heredoc_line(it.and_or)) || flushed;
      if (std::exchange(forced_bare, false)) bare = true;
      if (it.separator == ListSeparator::Async) {
        if (heredoc && !inline_sep) {
          // the body follows the '&'; whatever comes next starts its line
          // two blanks in and ends it without ';'
          out.append(" &");
          flush_heredocs();
          out.append(last ? " " : "  ");
          forced_bare = true;
          continue;
        }
        out.append(last ? " &" : " & ");
        after_heredoc = flushed;
        continue;
      }
      if (heredoc && !inline_sep) {
        // the body follows the command's line; the next command goes on after a blank line
        flush_heredocs();
        if (!last) {
          out.push_back('\n');
          indent(ind);
        }
        // only a list's first command carries the effect on to the next
        after_heredoc = i == 0;
        continue;
      }
      if (last) {
        if (trailing_semi) out.push_back(';');
        continue;
      }
      if (bare && !inline_sep) {
        out.push_back('\n');
        indent(ind);
      } else if (inline_sep) {
        out.append("; ");
      } else {
        out.append(";\n");
        indent(ind);
      }
    }
    // On one line, here-document bodies wait for the end of the line.
    if (inline_sep && !heredocs_.empty()) {
      flush_heredocs();
      if (!keep_heredoc_newline) out.pop_back();
    }
  }

  // Returns whether here-documents are waiting to be written.
  bool and_or(const AndOrList& a, int ind) {
    pipeline(a.first, ind);
    for (auto& [op, p] : a.rest) {
      out.append(op == AndOrOp::And ? " && " : " || ");
      // Bodies of the commands before the operator follow it.
      if (heredocs_waiting()) {
        flush_heredocs();
        flushed_in_item_ = true;
        out.push_back(' ');
      }
      pipeline(p, ind);
    }
    return heredocs_waiting();
  }

  bool heredocs_waiting() {
    // bodies never read (the text ended on the operator's line) print nothing
    if (!heredocs_.empty() && !heredocs_.front()->terminated && heredocs_.front()->text.empty() &&
        heredocs_.front()->span.size() == 0)
      heredocs_.clear();
    return !heredocs_.empty();
  }

  void pipeline(const Pipeline& p, int ind) {
    if (p.timing == PipelineTiming::Time) out.append("time ");
    if (p.timing == PipelineTiming::TimePosix) out.append("time -p ");
    if (p.negated) out.append("! ");
    for (size_t i = 0; i < p.commands.size(); ++i) {
      if (i > 0) {
        if (p.pipe_stderr[i - 1]) out.append(" 2>&1");
        if (heredocs_waiting()) {
          out.append(" |");
          flush_heredocs();
          flushed_in_item_ = true;
          out.append("  ");
        } else {
          out.append(" | ");
        }
      }
      command(*p.commands[i], ind);
    }
  }

  void word(const Word& w) { out.append(print_word(w.text, st_)); }

  void redirections(const std::vector<Redirection>& rs) {
    for (auto& r : rs) {
      out.push_back(' ');
      redirection(r);
    }
  }

  void redirection(const Redirection& r) {
    std::string fd = !r.fd_variable.empty() ? "{" + r.fd_variable + "}" : r.fd ? std::to_string(*r.fd) : "";
    auto file = [&](const char* op, int dflt) {
      if (r.fd && *r.fd != dflt) out.append(fd);
      else if (!r.fd_variable.empty()) out.append(fd);
      out.append(op);
      out.push_back(' ');
      word(r.target);
    };
    switch (r.kind) {
      case RedirectKind::Read: file("<", 0); break;
      case RedirectKind::Write: file(">", 1); break;
      case RedirectKind::Append: file(">>", 1); break;
      case RedirectKind::Clobber: file(">|", 1); break;
      case RedirectKind::ReadWrite:
        out.append(fd.empty() ? "0" : fd);
        out.append("<> ");
        word(r.target);
        break;
      case RedirectKind::DuplicateInput:
      case RedirectKind::DuplicateOutput: {
        bool input = r.kind == RedirectKind::DuplicateInput;
        std::string d = fd.empty() ? (input ? "0" : "1") : fd;
        // A target that is no descriptor number (nor a move) leaves the
        // standard descriptor unwritten.
        const std::string& t = r.target.text;
        bool number = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!number && t.back() != '-' && d == (input ? "0" : "1")) d.clear();
        if (r.target.text == "-") {
          out.append(d + ">&-");
        } else {
          out.append(d + (input ? "<&" : ">&"));
          word(r.target);
        }
        break;
      }
      case RedirectKind::HereDoc:
        out.append(fd);
        out.append(r.heredoc && r.heredoc->strip_tabs ? "<<-" : "<<");
        // A quoted delimiter is listed in single quotes, whatever quoting it was written with.
        if (r.heredoc && r.heredoc->quoted && listing && r.heredoc->delimiter.find('\'') == std::string::npos) {
          out.append("'" + r.heredoc->delimiter + "'");
        } else {
          out.append(r.target.text);
        }
        if (r.heredoc) heredocs_.push_back(r.heredoc);
        break;
      case RedirectKind::HereString:
        out.append(fd);
        out.append("<<< ");
        word(r.target);
        break;
      case RedirectKind::OutputAndError:
        out.append(r.append ? "&>> " : "&> ");
        word(r.target);
        break;
    }
  }

  void flush_heredocs() {
    for (auto& h : heredocs_) {
      out.push_back('\n');
      out.append(h->text);
      // a body cut short by the end of the text runs to the end again, and
      // the ones after it were empty
      if (!h->terminated) break;
      out.append(h->delimiter);
    }
    heredocs_.clear();
    out.push_back('\n');
  }

  void simple(const SimpleCommand& sc) {
    bool first = true;
    auto sep = [&] {
      if (!first) out.push_back(' ');
      first = false;
    };
    for (auto& a : sc.assignments) {
      sep();
      assignment(a);
    }
    // A declaration builtin's array assignments are listed like those of
    // an assignment statement, their elements one blank apart.
    const bool declaration = listing && !sc.words.empty() && is_declaration_builtin(sc.words[0].text);
    for (size_t i = 0; i < sc.words.size(); ++i) {
      sep();
      const Word& w = sc.words[i];
      if (declaration && i > 0 && w.text.find("=(") != std::string::npos && w.text.back() == ')') {
        if (auto a = parse_assignment_word(w.text, st_); a && a->is_array) {
          assignment(*a);
          continue;
        }
      }
      word(w);
    }
    for (auto& r : sc.redirections) {
      sep();
      redirection(r);
    }
  }

  void assignment(const Assignment& a) {
    out.append(a.name);
    if (a.index) out.append("[" + *a.index + "]");
    out.append(a.append ? "+=" : "=");
    if (a.is_array) {
      out.push_back('(');
      for (size_t i = 0; i < a.elements.size(); ++i) {
        if (i) out.push_back(' ');
        auto& e = a.elements[i];
        if (e.key) out.append("[" + *e.key + "]" + (e.append ? "+=" : "="));
        word(e.value);
      }
      out.push_back(')');
    } else {
      word(a.value);
    }
  }

  void body_block(const ListRef& l, int ind) {
    out.push_back('\n');
    indent(ind + 4);
    list(*l, ind + 4, true);
    out.push_back('\n');
    indent(ind);
  }

  void command(const Command& c, int ind) {
    std::visit([&](const auto& b) { node(b, ind); }, c.body);
    redirections(c.redirections);
  }

  void node(const SimpleCommand& sc, int) { simple(sc); }
  void node(const BraceGroup& g, int ind) {
    if (inline_groups) {
      // a job's text writes a group on one line
      out.append("{ ");
      list(*g.body, ind, false, true);
      out.append(!out.empty() && out.back() == '&' ? " }" : "; }");
      return;
    }
    out.append("{ \n");
    indent(ind + 4);
    list(*g.body, ind + 4, false);
    out.push_back('\n');
    indent(ind);
    out.push_back('}');
  }
  void node(const Subshell& s, int ind) {
    // a job's text separates the commands inside on one line too
    out.append("( ");
    list(*s.body, ind, false, inline_groups);
    out.append(" )");
  }
  void node(const ForClause& f, int ind) {
    out.append(f.select ? "select " : "for ");
    out.append(f.variable);
    out.append(" in");
    if (f.words) {
      for (auto& w : *f.words) {
        out.push_back(' ');
        word(w);
      }
    } else {
      out.append(" \"$@\"");
    }
    if (f.words && f.words->empty()) out.push_back(' ');  // "for x in ;" as bash lists it
    out.append(";\n");
    indent(ind);
    out.append("do");
    body_block(f.body, ind);
    out.append("done");
  }
  void node(const ArithFor& f, int ind) {
    out.append("for ((");
    // An empty part is listed as the 1 it stands for.
    out.append(f.init.value_or("1"));
    out.append("; ");
    out.append(f.condition.value_or("1"));
    out.append("; ");
    out.append(f.update.value_or("1"));
    out.append("))\n");
    indent(ind);
    out.append("do");
    body_block(f.body, ind);
    out.append("done");
  }
  void node(const CaseClause& c, int ind) {
    out.append("case ");
    word(c.word);
    out.append(" in \n");
    for (auto& item : c.items) {
      indent(ind + 4);
      for (size_t i = 0; i < item.patterns.size(); ++i) {
        if (i) out.append(" | ");
        word(item.patterns[i]);
      }
      out.append(")\n");
      if (item.body) {
        indent(ind + 8);
        list(*item.body, ind + 8, false);
      }
      out.push_back('\n');
      indent(ind + 4);
      out.append(item.terminator == CaseTerminator::Break         ? ";;"
                 : item.terminator == CaseTerminator::FallThrough ? ";&"
                                                                  : ";;&");
      out.push_back('\n');
    }
    indent(ind);
    out.append("esac");
  }
  void node(const IfClause& c, int ind) {
    out.append("if ");
    list(*c.condition, ind, false);
    out.append("; then");
    body_block(c.then_body, ind);
    else_chain(c.else_clauses, 0, ind);
    out.append("fi");
  }
  void else_chain(const std::vector<ElseClause>& elses, size_t i, int ind) {
    if (i >= elses.size()) return;
    out.append("else");
    if (!elses[i].condition) {
      body_block(elses[i].body, ind);
      return;
    }
    // elif is shown as a nested if inside else
    out.push_back('\n');
    indent(ind + 4);
    out.append("if ");
    list(*elses[i].condition, ind + 4, false);
    out.append("; then");
    body_block(elses[i].body, ind + 4);
    else_chain(elses, i + 1, ind + 4);
    out.append("fi;\n");
    indent(ind);
  }
  void node(const WhileClause& w, int ind) {
    out.append(w.until ? "until " : "while ");
    list(*w.condition, ind, false);
    out.append("; do");
    body_block(w.body, ind);
    out.append("done");
  }
  void node(const ArithCommand& a, int) {
    out.append("((");
    out.append(a.expression);
    out.append("))");
  }
  void node(const CondCommand& c, int) {
    out.append("[[ ");
    if (c.expression) cond(*c.expression);
    out.append(" ]]");
  }
  void cond(const CondExpr& e) {
    switch (e.kind) {
      case CondExpr::Kind::And: cond(*e.left); out.append(" && "); cond(*e.right); break;
      case CondExpr::Kind::Or: cond(*e.left); out.append(" || "); cond(*e.right); break;
      case CondExpr::Kind::Not: out.append("! "); cond(*e.left); break;
      case CondExpr::Kind::Group: out.append("( "); cond(*e.left); out.append(" )"); break;
      case CondExpr::Kind::Unary: out.append(e.op + " "); word(e.word); break;
      case CondExpr::Kind::Binary:
        word(e.word);
        out.append(" " + e.op + " ");
        if (e.op == "=~") out.append(e.word2.text);
        else word(e.word2);
        break;
      case CondExpr::Kind::Word: out.append("-n "); word(e.word); break;  // as bash writes a lone operand
    }
  }
  void node(const Coproc& c, int ind) {
    // A listing always names the coprocess; a program printed for reading
    // again leaves the default name out before a simple command, which
    // would read back as a command named COPROC.
    out.append("coproc ");
    if (c.name) {
      out.append(c.name->text);
      out.push_back(' ');
    } else if (listing || !c.command->is_simple()) {
      out.append("COPROC ");
    }
    command(*c.command, ind);
  }
  void node(const FunctionRef& f, int ind) {
    out.append("function ");
    function(*f, ind);
  }

  void function(const FunctionDef& f, int ind) {
    out.append(f.name);
    out.append(" () \n");
    indent(ind);
    function_body(f, ind);
  }

  void function_body(const FunctionDef& f, int ind) {
    const Command& body = *f.body;
    if (auto* g = body.as<BraceGroup>()) {
      if (!flat) {
        node(*g, ind);
      } else {
        // The body's first command goes on the line of the brace.
        out.append("{ ");
        indent(ind + 4);
        list(*g->body, ind + 4, false);
        out.push_back('\n');
        indent(ind);
        out.push_back('}');
      }
    } else if (!listing) {
      command_body(body, ind);
    } else {
      // The body's redirections stay with it inside the added braces.
      out.append(flat ? "{ " : "{ \n");
      indent(ind + 4);
      std::visit([&](const auto& b) { node(b, ind + 4); }, body.body);
      redirections(body.redirections);
      if (heredocs_waiting()) flush_heredocs();
      out.push_back('\n');
      indent(ind);
      out.push_back('}');
      return;
    }
    redirections(body.redirections);
  }

 private:
  ParseSettings st_;
  std::vector<std::shared_ptr<HereDocBody>> heredocs_;
  bool flushed_in_item_ = false;
};

void relay_word(const std::string& text, const WordPieces& pieces, const ParseSettings& st, std::string& out,
                size_t& copied, bool in_double_quotes = false) {
  for (auto& p : pieces) {
    if (p.kind == WordPiece::Kind::LocaleQuoted && p.span.start < text.size() && text[p.span.start] == '$') {
      // $"..." is listed as "..."
      out.append(text, copied, p.span.start - copied);
      copied = p.span.start + 1;
    }
    if (p.kind == WordPiece::Kind::DoubleQuoted || p.kind == WordPiece::Kind::LocaleQuoted) {
      relay_word(text, p.pieces, st, out, copied, true);
      continue;
    }
    // Inside double quotes an operand stays as written.
    if (p.kind == WordPiece::Kind::Parameter && !in_double_quotes && p.param && p.param->word &&
        p.span.end <= text.size() &&
        p.span.end > p.span.start && text[p.span.end - 1] == '}') {
      // The operands end the braces (one separator between two of them)
      // and are listed as words of their own.
      const std::string& first = *p.param->word;
      const std::string* second = p.param->word2 ? &*p.param->word2 : nullptr;
      const size_t inner = p.span.end - 1 - p.span.start;
      const size_t need = first.size() + (second ? second->size() + 1 : 0);
      if (need >= inner) continue;
      const size_t at1 = p.span.end - 1 - need;
      const size_t at2 = second ? p.span.end - 1 - second->size() : 0;
      if (text.compare(at1, first.size(), first) != 0) continue;
      out.append(text, copied, at1 - copied);
      out.append(print_word(first, st));
      if (second) {
        out.append(text, at1 + first.size(), at2 - at1 - first.size());
        out.append(print_word(*second, st));
      }
      copied = p.span.end - 1;
      continue;
    }
    if (p.kind == WordPiece::Kind::AnsiC) {
      out.append(text, copied, p.span.start - copied);
      out.append(single_quote(decode_escapes(p.text, EscapeDialect::AnsiC, true)));
      copied = p.span.end;
      continue;
    }
    if (p.kind != WordPiece::Kind::CommandSubst) continue;
    auto prog = parse_program(p.text, st);
    if (!prog) continue;
    Printer pr(st);
    pr.keep_heredoc_newline = true;
    for (size_t i = 0; i < prog->complete_commands.size(); ++i) {
      if (i) pr.out.append("; ");
      pr.list(*prog->complete_commands[i], 0, false, true);
    }
    out.append(text, copied, p.span.start - copied);
    out.append("$(");
    // "$((" would read back as arithmetic.
    if (pr.out.starts_with('(')) out.push_back(' ');
    out.append(pr.out);
    out.append(")");
    copied = p.span.end;
  }
}

}  // namespace

std::string print_word(const std::string& text, const ParseSettings& st) {
  if (text.find("$(") == std::string::npos && text.find("$'") == std::string::npos &&
      text.find("$\"") == std::string::npos)
    return text;
  WordParseOptions o;
  o.settings = st;
  auto pieces = parse_word(text, o);
  if (!pieces) return text;
  std::string out;
  size_t copied = 0;
  relay_word(text, *pieces, st, out, copied);
  out.append(text, copied, std::string::npos);
  return out;
}

std::string print_function(const FunctionDef& def) {
  Printer p({});
  p.function(def, 0);
  return p.out;
}

std::string print_function_body(const FunctionDef& def) {
  Printer p({});
  p.function_body(def, 0);
  return p.out;
}

std::string print_exported_function_body(const FunctionDef& def) {
  Printer p({});
  p.flat = true;
  p.function_body(def, 0);
  return p.out;
}

std::string print_program(const Program& program) {
  Printer p(program.settings);
  p.listing = false;
  for (auto& cc : program.complete_commands) {
    p.list(*cc, 0, false, true);
    if (p.out.empty() || p.out.back() != '\n') p.out.push_back('\n');
  }
  return p.out;
}

std::string print_command(const Command& c) {
  Printer p({});
  p.command(c, 0);
  return p.out;
}

std::string print_job_command(const Command& c) {
  Printer p({});
  p.inline_groups = true;
  p.command(c, 0);
  return p.out;
}

std::string print_running_command(const Command& c) {
  Printer p({});
  p.command(c, 0);
  if (p.heredocs_waiting()) p.flush_heredocs();
  return p.out;
}

std::string print_pipeline(const Pipeline& pl) {
  Printer p({});
  p.pipeline(pl, 0);
  return p.out;
}

std::string print_and_or(const AndOrList& a) {
  Printer p({});
  p.inline_groups = true;
  p.and_or(a, 0);
  return p.out;
}

std::string print_list(const CompoundList& l) {
  Printer p({});
  p.list(l, 0, false, true);
  return p.out;
}

std::string print_redirection(const Redirection& r) {
  Printer p({});
  p.redirection(r);
  return p.out;
}

std::string print_cond(const CondExpr& e) {
  Printer p({});
  p.cond(e);
  return p.out;
}

}  // namespace tolv::parser

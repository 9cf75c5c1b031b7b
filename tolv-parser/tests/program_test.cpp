/*
 * Exercises the command parser from text to tree: what it accepts, where and with which message it
 * fails, and which nodes, spans and here-document bodies it builds. Tests that expect success
 * mostly go through parse_ok and then first_command, which walks down to the first command. The
 * printer serves as a means of comparison where two programs should be equal. Further tests cover
 * the nesting limit, the reader that yields one complete command at a time, alias lookup and the
 * decoding of unicode escapes. The tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <map>

#include "tolv-parser/parser.hpp"
#include "tolv-parser/printer.hpp"

using namespace tolv::parser;

namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failure the
// caller gets an empty Program, on which the at() calls in first_command throw instead of reading
// past a vector.
Program parse_ok(std::string_view text, ParseSettings st = {}) {
  auto r = parse_program(text, st);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : Program{};
}

// The result refers into the tree held by p, so p has to stay alive while it is used.
const Command& first_command(const Program& p) {
  return *p.complete_commands.at(0)->items.at(0).and_or.first.commands.at(0);
}

}  // namespace

TEST(Program, AcceptsAndRejectsLikeTheReferenceShell) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Neighbouring cases often differ in one respect. declare a=(1 2) passes and echo a=(1) fails,
  // as only declaration commands take a compound assignment as an argument. ! and time may stand
  // alone but coproc may not, and an empty list is fine after for i in but not between braces. A
  // here-document cut off by the end of input is accepted, unlike an open quote or substitution.
  const Case cases[] = {
      {"!", true},
      {"time", true},
      {"! ! true", true},
      {"time -p ! true | cat", true},
      {"a[1 2]=3", true},
      {"echo ${x:-{a}}", true},
      {"declare a=(1 2)", true},
      {"echo a=(1)", false},
      {"f() echo hi", false},
      {"a-b.c() { :; }", true},
      {"function f { :; }", true},
      {"coproc foo { :; }", true},
      {"coproc", false},
      {"{ }", false},
      {"if then fi", false},
      {"x=$(case a in a) echo;; esac)", true},
      {"echo $(( 1 + (2) )) $( (ls) )", true},
      {"for i; do :; done", true},
      {"for i in; do :; done", true},
      {"for i\ndo :; done", true},
      {"for ((;;)) { :; }", true},
      {"for 1x in a; do :; done", true},  // the bad name fails when the loop runs
      {"case a in esac", true},
      {"case a in (a) ;; (b) :; esac", true},
      {"case a in a) :;; b) esac", true},
      {"cat <<EOF\nx", true},
      {"echo ${", false},
      {"echo $(", false},
      {"echo `", false},
      {"echo '", false},
      {"echo \"", false},
      {"((a", false},
      {"a=(1\n2 # c\n3)", true},
      {"exec {fd}>&-", true},
      {"echo >", false},
      {"& echo", false},
      {"echo a;;", false},
      {";", false},
      {"{ :; } }", false},
      {"while :; do :; done; do", false},
      {"[[ a =~ (b|c)d ]]", true},
      {"[[ x == @(a|b) ]]", true},
      {"[[ ]]", false},  // an empty test is a syntax error
      {"[[ ! ]]", false},
      {"[[ a\n== a ]]", false},
      {"[[ a &&\nb ]]", true},
      {"[[ -f\na ]]", false},
      {"[[ -n x\n]]", true},  // newlines may follow a complete term
      {"[[ ( a == b\n ) # c\n\n]]", true},
      {"[[ a == b\n&& -n c\n]]", true},
      {"[[ a == b\n&& c\n]]", false},  // a bare word takes no newline after it
      {"[[ a\n]]", false},
      {"function f ( :; )", true},
      {"function f ( ) ( :; )", true},
      {"[[ a == b ]] && [[ c ]] d", false},
      {"f() { :; } >x", true},
      {"echo &>x &>>y <>z >|w 3>&1- 4<&-", true},
      {"echo \"$(echo \")\")\"", true},
      {"grep \"^skip=[0-9]*$\" x", true},
      {"echo $'it\\'s'", true},
      {"echo @(a|b)", true},  // extglob on by default
  };
  for (const auto& c : cases) {
    auto r = parse_program(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : " -> " + r.error().to_string());
  }
  // With extglob off, the parenthesis after @ is an error in a plain command, yet the right side
  // of == inside [[ ]] still accepts the extended pattern.
  ParseSettings no_extglob;
  no_extglob.extglob = false;
  EXPECT_FALSE(parse_program("echo @(a|b)", no_extglob).ok());
  EXPECT_TRUE(parse_program("[[ x == @(a|b) ]]", no_extglob).ok());
  // Posix mode restricts function names to identifiers, so the dash is refused here, while a-b.c
  // passes with the default settings above.
  ParseSettings posix;
  posix.posix = true;
  EXPECT_FALSE(parse_program("a-b() { :; }", posix).ok());
}

TEST(Program, ErrorsCarryLineAndColumn) {
  auto r = parse_program("echo ok\nif true; then\n  fi fi\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "syntax error near unexpected token `fi'");
  // Line and column count from 1. The token at fault is the first fi, after two blanks, because
  // the then branch is empty; the second fi is never reached.
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().column, 3u);
  EXPECT_EQ(r.error().to_string(), "syntax error near unexpected token `fi' (line 3, column 3)");
  auto eof = parse_program("if true; then\n");
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().message, "syntax error: unexpected end of file");
  // An unclosed quote is reported at its opening.
  for (const char* text : {"echo a\necho 'b\nc\n", "echo a\necho \"b\nc\n", "echo a\necho `b\nc\n",
                           "echo a\necho $'b\nc\n"}) {
    auto q = parse_program(text);
    ASSERT_FALSE(q.ok()) << text;
    EXPECT_EQ(q.error().line, 2u) << text;
    // echo and its blank fill five columns, so the opening is at column 6 even though the input
    // runs out lines later. For $' the position is that of the dollar sign.
    EXPECT_EQ(q.error().column, 6u) << text;
  }
  auto nl = parse_program("echo >\n");
  ASSERT_FALSE(nl.ok());
  EXPECT_EQ(nl.error().message, "syntax error near unexpected token `newline'");
}

TEST(Program, ListsPipelinesAndSpans) {
  std::string text = "a && b || ! c | d |& e & f; g\nh";
  Program p = parse_ok(text);
  // The newline makes two complete commands, g\nh being split there. Within the first, & and ;
  // give three items: the and-or list up to e, then f, then g.
  ASSERT_EQ(p.complete_commands.size(), 2u);
  const CompoundList& l = *p.complete_commands[0];
  ASSERT_EQ(l.items.size(), 3u);
  EXPECT_EQ(l.items[0].separator, ListSeparator::Async);
  EXPECT_EQ(l.items[1].separator, ListSeparator::Sequential);
  // The first pipeline is stored apart, and rest pairs each later one with the operator before it,
  // so a && b || ! c has two entries in rest.
  const AndOrList& ao = l.items[0].and_or;
  ASSERT_EQ(ao.rest.size(), 2u);
  EXPECT_EQ(ao.rest[0].first, AndOrOp::And);
  EXPECT_EQ(ao.rest[1].first, AndOrOp::Or);
  const Pipeline& pl = ao.rest[1].second;
  EXPECT_TRUE(pl.negated);
  ASSERT_EQ(pl.commands.size(), 3u);
  // There is one entry for each pipe sign, not for each command: | gives false and |& gives true.
  EXPECT_EQ(pl.pipe_stderr, (std::vector<bool>{false, true}));
  // The span starts at the ! and ends before the &, which belongs to the list item and not to the
  // pipeline.
  EXPECT_EQ(p.raw(pl.span), "! c | d |& e");
  EXPECT_EQ(p.raw(ao.span), "a && b || ! c | d |& e");
  EXPECT_EQ(p.raw(pl.commands[1]->span), "d");
  Program t = parse_ok("time -p ls");
  EXPECT_EQ(t.complete_commands[0]->items[0].and_or.first.timing, PipelineTiming::TimePosix);
}

TEST(Program, SimpleCommandParts) {
  Program p = parse_ok("A=1 B+=x C[i+1]=y D=(1 [k]=v [j]+=w) cmd arg >out 2>&1 {fd}<in <<<str");
  const auto* sc = first_command(p).as<SimpleCommand>();
  ASSERT_NE(sc, nullptr);
  ASSERT_EQ(sc->assignments.size(), 4u);
  EXPECT_EQ(sc->assignments[0].name, "A");
  EXPECT_EQ(sc->assignments[0].value.text, "1");
  EXPECT_TRUE(sc->assignments[1].append);
  // A subscript is kept as source text and isn't evaluated by the parser.
  EXPECT_EQ(sc->assignments[2].index.value_or(""), "i+1");
  const Assignment& arr = sc->assignments[3];
  ASSERT_TRUE(arr.is_array);
  ASSERT_EQ(arr.elements.size(), 3u);
  // An element written without a subscript has no key, which differs from an empty one. Append is
  // recorded for each element, so [j]+=w sets it without touching the array's own flag.
  EXPECT_FALSE(arr.elements[0].key.has_value());
  EXPECT_EQ(arr.elements[1].key.value_or(""), "k");
  EXPECT_EQ(arr.elements[1].value.text, "v");
  EXPECT_TRUE(arr.elements[2].append);
  ASSERT_EQ(sc->words.size(), 2u);
  EXPECT_EQ(sc->words[0].text, "cmd");
  EXPECT_EQ(p.raw(sc->words[1].span), "arg");
  ASSERT_EQ(sc->redirections.size(), 4u);
  EXPECT_EQ(sc->redirections[0].kind, RedirectKind::Write);
  // No default is filled in: the 1 implied by > is left out, and code that needs a descriptor must
  // supply it from the kind.
  EXPECT_FALSE(sc->redirections[0].fd.has_value());
  EXPECT_EQ(sc->redirections[1].kind, RedirectKind::DuplicateOutput);
  EXPECT_EQ(sc->redirections[1].fd.value_or(-1), 2);
  // The target of a duplication is a word like other targets, not a number, since it may also hold
  // a dash.
  EXPECT_EQ(sc->redirections[1].target.text, "1");
  EXPECT_EQ(sc->redirections[2].fd_variable, "fd");
  EXPECT_EQ(sc->redirections[3].kind, RedirectKind::HereString);
  // declaration builtins keep compound assignments as words
  Program d = parse_ok("local -a x=(1 2) y");
  // Index 2 follows local and -a. The word keeps its parentheses as text; parse_assignment_word,
  // tested next, splits such a word into its parts.
  EXPECT_EQ(first_command(d).as<SimpleCommand>()->words.at(2).text, "x=(1 2)");
}

TEST(Program, DeclarationArgumentsSplitAsAssignments) {
  auto a = parse_assignment_word("x[i+1]+=(1 'b c')");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->name, "x");
  EXPECT_EQ(a->index.value_or(""), "i+1");
  EXPECT_TRUE(a->append);
  EXPECT_TRUE(a->is_array);
  ASSERT_EQ(a->elements.size(), 2u);
  // The quotes stay in the value, and the blank inside them doesn't separate elements, so there
  // are two and not three.
  EXPECT_EQ(a->elements[1].value.text, "'b c'");
  // The parenthesis here follows a dollar sign and not the equals sign, so it is part of a scalar
  // value and starts no array.
  auto s = parse_assignment_word("y=$(echo a b)");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->is_array);
  EXPECT_EQ(s->value.text, "$(echo a b)");
  // An assignment needs an unquoted name that doesn't start with a digit, followed by an equals
  // sign. Other words give an empty result and not an error.
  for (const char* not_one : {"-x", "1x=2", "\"x=1\"", "x", "=y"})
    EXPECT_FALSE(parse_assignment_word(not_one).has_value()) << not_one;
}

TEST(Program, RedirectionForms) {
  struct Case {
    const char* text;
    RedirectKind kind;
    int fd;  // -1: none written
    bool append;
    const char* target;
  };
  // &> and &>> share one kind and are told apart only by append, while > and >> have kinds of
  // their own. The dash that closes or moves a descriptor stays in the target, as in 5- for 4>&5-.
  const Case cases[] = {
      {"<f", RedirectKind::Read, -1, false, "f"},         {"3>f", RedirectKind::Write, 3, false, "f"},
      {">>f", RedirectKind::Append, -1, true, "f"},       {"<>f", RedirectKind::ReadWrite, -1, false, "f"},
      {">|f", RedirectKind::Clobber, -1, false, "f"},     {"<&3", RedirectKind::DuplicateInput, -1, false, "3"},
      {"4>&5-", RedirectKind::DuplicateOutput, 4, false, "5-"},
      {"2>&-", RedirectKind::DuplicateOutput, 2, false, "-"},
      {"&>f", RedirectKind::OutputAndError, -1, false, "f"},
      {"&>>f", RedirectKind::OutputAndError, -1, true, "f"},
      {"<<<'s t'", RedirectKind::HereString, -1, false, "'s t'"},
  };
  for (const auto& c : cases) {
    Program p = parse_ok(std::string("cmd ") + c.text);
    const auto& r = first_command(p).as<SimpleCommand>()->redirections.at(0);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.fd.value_or(-1), c.fd) << c.text;
    EXPECT_EQ(r.append, c.append) << c.text;
    EXPECT_EQ(r.target.text, c.target) << c.text;
  }
}

TEST(Program, ConditionalErrorsNameTheOffendingToken) {
  // The wording depends on how far the test got: a lone word still waits for a binary operator, -n
  // waits for its argument, and a == b is complete, so a ; after it is a general syntax error.
  const std::pair<const char*, const char*> cases[] = {
      {"[[ a\n]]", "unexpected token `newline', conditional binary operator expected"},
      {"[[ a ; ]]", "unexpected token `;', conditional binary operator expected"},
      {"[[ a ( ]]", "unexpected token `(', conditional binary operator expected"},
      {"[[ -n ; ]]", "unexpected argument `;' to conditional unary operator"},
      {"[[ -n\nx ]]", "unexpected argument `newline' to conditional unary operator"},
      {"[[ -n ]]", "unexpected argument `]]' to conditional unary operator"},
      {"[[ a ==\n a ]]", "unexpected argument `newline' to conditional binary operator"},
      {"[[ a == b ; ]]", "syntax error in conditional expression: unexpected token `;'"},
      {"[[ -n x\n", "unexpected EOF while looking for `]]'"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_program(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(Program, HereDocumentLinesJoinContinuationsBeforeTheDelimiterIsSought) {
  struct Case {
    const char* text;
    const char* body;
  };
  // In the first case the continued line reads lineE, so the body ends only at the second E, yet
  // the stored text keeps the backslash and newline as written. In the last, <<- strips the tab
  // that starts the joined line but not the one after the continuation.
  const Case cases[] = {
      {"cat <<E\nline\\\nE\nE\n", "line\\\nE\n"},   // "lineE" is no delimiter
      {"cat <<E\n\\\nE\necho\n", ""},                   // joined, the line is "E"
      {"cat <<E\nab\\\\\nE\n", "ab\\\\\n"},       // an escaped backslash continues nothing
      {"cat <<'E'\nx\\\nE\n", "x\\\n"},               // quoted: lines are taken as they are
      {"cat <<-E\n\tx\\\n\tE\n\tE\n", "x\\\n\tE\n"},
  };
  for (const auto& c : cases) {
    Program p = parse_ok(c.text);
    const auto& h = first_command(p).as<SimpleCommand>()->redirections.at(0).heredoc;
    EXPECT_EQ(h->text, c.body) << c.text;
    EXPECT_TRUE(h->terminated) << c.text;
  }
}

TEST(Program, HereDocuments) {
  // Bodies follow in the order of their operators. The document C lies inside $( ) and is consumed
  // there, so the bodies of A and B start on the line after the closing parenthesis.
  Program p = parse_ok("cat <<A <<-'B'; echo $(cat <<C\ninner\nC\n)\nbody $x\nA\n\tstripped\n\tB\necho after\n");
  ASSERT_EQ(p.complete_commands.size(), 2u);
  const auto& rs = first_command(p).as<SimpleCommand>()->redirections;
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].heredoc->text, "body $x\n");
  EXPECT_FALSE(rs[0].heredoc->quoted);
  EXPECT_EQ(rs[1].heredoc->delimiter, "B");
  // The delimiter is stored with its quotes removed, so this flag is what still tells a literal
  // body from one to be expanded.
  EXPECT_TRUE(rs[1].heredoc->quoted);
  EXPECT_EQ(rs[1].heredoc->text, "stripped\n");
  // The span covers the body without its delimiter line.
  EXPECT_EQ(p.raw(rs[0].heredoc->span), "body $x\n");
  // Quotes of one kind are plain characters inside the other.
  const std::pair<const char*, const char*> delimiters[] = {
      {"'a\"b'", "a\"b"}, {"\"a'b\"", "a'b"}, {"\"a\\$b\\x\"", "a$b\\x"}, {"a\\\"b", "a\"b"}, {"\"E\"F'G'", "EFG"},
  };
  // Inside double quotes a backslash is removed only before characters it can escape there: in the
  // third pair \$ becomes $, while \x keeps its backslash. A delimiter with just a backslash in
  // it, as in the fourth, also counts as quoted.
  for (const auto& [written, delimiter] : delimiters) {
    Program d = parse_ok(std::string("cat <<") + written + "\nbody\n" + delimiter + "\necho next\n");
    const auto& h = first_command(d).as<SimpleCommand>()->redirections.at(0).heredoc;
    EXPECT_EQ(h->delimiter, delimiter) << written;
    EXPECT_TRUE(h->quoted) << written;
    EXPECT_EQ(h->text, "body\n") << written;
    // Two commands prove that the body stopped at the delimiter and echo next was parsed, not
    // swallowed.
    EXPECT_EQ(d.complete_commands.size(), 2u) << written;
  }
  Program u = parse_ok("cat <<EOF\nno end");
  const auto& h = first_command(u).as<SimpleCommand>()->redirections.at(0).heredoc;
  EXPECT_FALSE(h->terminated);
  // The last line had no newline in the input and gains one, so a body cut short still ends in a
  // full line.
  EXPECT_EQ(h->text, "no end\n");
}

TEST(Program, CompoundCommands) {
  Program p = parse_ok(
      "case $x in a|b) one;; (c) two;& d) ;;& esac\n"
      "if a; then b; elif c; then d; else e; fi\n"
      "until a; do b; done\n"
      "for ((i=0; i<3; i++)); do :; done\n"
      "select s in x y; do :; done\n"
      "coproc NAME { cat; }\n"
      "function g { :; } 2>/dev/null\n"
      "(( x += 1 ))\n"
      "[[ -f a && ! ( b =~ ^(x|y)$ ) || c < d ]]\n");
  // Each source line is one complete command, so i counts lines from 0. The written return type
  // matters: a deduced one would be a copy, and the pointers taken by as() below would dangle.
  auto cmd = [&](size_t i) -> const Command& {
    return *p.complete_commands.at(i)->items.at(0).and_or.first.commands.at(0);
  };
  const auto* cs = cmd(0).as<CaseClause>();
  ASSERT_NE(cs, nullptr);
  ASSERT_EQ(cs->items.size(), 3u);
  EXPECT_EQ(cs->items[0].patterns.size(), 2u);
  EXPECT_EQ(cs->items[1].terminator, CaseTerminator::FallThrough);
  EXPECT_EQ(cs->items[2].terminator, CaseTerminator::Continue);
  // An empty branch has a null body and not an empty list, so code that walks the items must test
  // for it.
  EXPECT_EQ(cs->items[2].body, nullptr);
  const auto* ifc = cmd(1).as<IfClause>();
  ASSERT_EQ(ifc->else_clauses.size(), 2u);
  EXPECT_NE(ifc->else_clauses[0].condition, nullptr);
  // A plain else is stored as a clause without a condition, after the elif clauses.
  EXPECT_EQ(ifc->else_clauses[1].condition, nullptr);
  // until has no node type of its own and is a flag on WhileClause; select is likewise a flag on
  // ForClause.
  EXPECT_TRUE(cmd(2).as<WhileClause>()->until);
  const auto* af = cmd(3).as<ArithFor>();
  EXPECT_EQ(af->init.value_or(""), "i=0");
  EXPECT_EQ(af->condition.value_or(""), "i<3");
  EXPECT_EQ(af->update.value_or(""), "i++");
  EXPECT_TRUE(cmd(4).as<ForClause>()->select);
  EXPECT_EQ(cmd(5).as<Coproc>()->name->text, "NAME");
  const auto* fn = cmd(6).as<FunctionRef>();
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ((*fn)->name, "g");
  // A redirection after the closing brace is attached to the body command, though the function's
  // raw text includes it as well.
  EXPECT_EQ((*fn)->body->redirections.size(), 1u);
  EXPECT_EQ((*fn)->raw(), "function g { :; } 2>/dev/null");
  // Blanks just inside the double parentheses are kept, whereas the three sections of the
  // arithmetic for above come back trimmed.
  EXPECT_EQ(cmd(7).as<ArithCommand>()->expression, " x += 1 ");
  const auto* cond = cmd(8).as<CondCommand>();
  ASSERT_NE(cond, nullptr);
  // && binds tighter than ||, so the root is Or and the whole of -f a && ! ( ... ) is its left
  // side.
  EXPECT_EQ(cond->expression->kind, CondExpr::Kind::Or);
  EXPECT_EQ(print_cond(*cond->expression), "-f a && ! ( b =~ ^(x|y)$ ) || c < d");
}

TEST(Program, FunctionBodiesAreSharedAcrossCopies) {
  Program p = parse_ok("f() { echo hi; }");
  Program copy = p;
  const auto* a = first_command(p).as<FunctionRef>();
  const auto* b = first_command(copy).as<FunctionRef>();
  // Equal pointers mean that copying a Program shares the function node, so a change made to it
  // through one copy would show in the other.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(print_function_body(**a), "{ \n    echo hi\n}");
}

TEST(Program, DeepNestingFailsCleanly) {
  std::string deep(5000, '(');
  auto r = parse_program(deep);
  EXPECT_FALSE(r.ok());
  std::string subs;
  for (int i = 0; i < 3000; ++i) subs += "$(";
  EXPECT_FALSE(parse_program("echo " + subs).ok());
  // Expansions nested inside expansions (read by the scanner, not the command parser), alone
  // and alternating with substitutions and quotes: an error, not a recursion as deep as the text.
  for (const char* level : {"${x:-", "\"${x:-", "$[", "${x:-$(echo "}) {
    std::string text = "echo ";
    for (int i = 0; i < 200000; ++i) text += level;
    auto nested = parse_program(text + "y");
    ASSERT_FALSE(nested.ok()) << level;
    // The text is also unclosed, so failing is not enough; the message shows that the depth limit
    // stopped the parse.
    EXPECT_NE(nested.error().message.find("nesting too deep"), std::string::npos) << level;
  }
  // The counterpart to the failures above: 500 levels, each properly closed, must still parse, so
  // the limit can't be set below that.
  std::string fine = "echo ";
  for (int i = 0; i < 500; ++i) fine += "${x:-";
  fine += "y" + std::string(500, '}');
  EXPECT_TRUE(parse_program(fine).ok());
}

TEST(Program, ReaderGivesOneCompleteCommandAtATime) {
  ProgramReader reader("echo a; echo b\ncat <<E\nbody\nE\n\necho c )\necho d\n");
  auto first = reader.next({});
  // The result has two layers: ok() says that reading succeeded, and the inner value is empty when
  // there is no further command.
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ(print_list(*(*first)->command), print_list(*parse_ok("echo a; echo b").complete_commands[0]));
  auto second = reader.next({});
  ASSERT_TRUE(second.ok() && *second);
  const auto& cat = *(*second)->command->items.at(0).and_or.first.commands.at(0)->as<SimpleCommand>();
  EXPECT_EQ(cat.redirections.at(0).heredoc->text, "body\n");
  // The error stops the reader: the command after it is never read.
  auto third = reader.next({});
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message, "syntax error near unexpected token `)'");
  EXPECT_EQ(third.error().line, 6u);
  auto after = reader.next({});
  EXPECT_TRUE(after.ok() && !*after);
}

TEST(Program, AliasesExpandWhileParsing) {
  const std::map<std::string, std::string> table = {
      {"ll", "ls -l"},       {"ls", "ls -F"},  {"l", "echo "},   {"m", "echo"},  {"x", "word"},
      {"e_", "for i in 1 2 3; do echo "},      {"g", "{ echo grouped; }"},         {"s", "("},
      {"n", "echo a; echo b"}, {"a", "b"},     {"b", "a"},       {"if", "echo"}, {"t", "! "},
  };
  // Returns a pointer into the table, or null for a name that is no alias. The lambda holds the
  // table by reference, so the table must outlive its use in the parser.
  AliasLookup lookup = [&](std::string_view name) -> const std::string* {
    auto it = table.find(std::string(name));
    return it == table.end() ? nullptr : &it->second;
  };
  struct Case {
    const char* text;
    const char* as_if;  // the same program written without aliases
  };
  // ll x first becomes ls -l x, then ls is looked up and gives ls -F -l x; x is left alone because
  // that replacement doesn't end in a blank. In the case a, the name gives b, b gives a, and there
  // the chain stops.
  const Case cases[] = {
      {"ll x", "ls -F -l x"},                  // the first word of a replacement is looked up again
      {"l x", "echo word"},                    // a replacement ending in a blank makes the next word eligible
      {"l l x", "echo echo word"},
      {"m x", "echo x"},
      {"echo ll", "echo ll"},                  // not a command word
      {"'ll' x; \\ll y", "'ll' x; \\ll y"},    // quoted words are not looked up
      {"v=1 ll", "v=1 ls -F -l"},
      {"ll | ll && ll; ll", "ls -F -l | ls -F -l && ls -F -l; ls -F -l"},
      {"e_ $i; done", "for i in 1 2 3; do echo $i; done"},  // the start of a compound command
      {"g", "{ echo grouped; }"},
      {"s echo sub )", "( echo sub )"},
      {"n", "echo a; echo b"},
      {"a", "a"},                              // an alias is not expanded inside itself
      {"if true; then ll; fi", "if true; then ls -F -l; fi"},  // reserved words come first
      {"t false", "! false"},
  };
  for (const auto& c : cases) {
    auto r = parse_program(c.text, {}, &lookup);
    ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error().to_string();
    // Comparing printed trees makes blanks left over from replacements irrelevant.
    EXPECT_EQ(print_program(*r), print_program(parse_ok(c.as_if))) << c.text;
  }
  // Aliases that feed each other through trailing blanks stay bounded.
  const std::map<std::string, std::string> loop = {{"p", "q "}, {"q", "p "}};
  // Each replacement ends in a blank and so makes the next word eligible again. Nothing in this
  // table ends the chain, so the parser itself has to.
  AliasLookup loop_lookup = [&](std::string_view name) -> const std::string* {
    auto it = loop.find(std::string(name));
    return it == loop.end() ? nullptr : &it->second;
  };
  EXPECT_TRUE(parse_program("p p p p", {}, &loop_lookup).ok());
  // An error after a replacement is reported on the line it is written on.
  auto bad = parse_program("m a\nll b; )\nm c\n", {}, &lookup);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().line, 2u);
}

TEST(Program, UnicodeEscapesAreDecodedInTheCharsetTheTextIsReadIn) {
  using Charset = ParseSettings::Charset;
  struct Case {
    const char* text;
    Charset charset;
    const char* word;  // the command's last word as kept
  };
  const Case cases[] = {
      // Unknown: left to the expansion.
      {"echo $'\\u00e9'", Charset::Unknown, "$'\\u00e9'"},
      {"echo $'\\u00e9x\\ty'", Charset::Utf8, "$'\\303\\251x\\ty'"},
      {"echo $'\\U0001F600'", Charset::Utf8, "$'\\360\\237\\230\\200'"},
      {"echo $'\\u00e9'", Charset::SingleByte, "$'\\\\u00E9'"},
      {"echo $'\\U0001f600\\u41'", Charset::SingleByte, "$'\\\\U0001F600\\101'"},
      // Escaped backslashes, \c and the forms without digits stay.
      {"echo $'\\\\u00e9\\c\\u00e9\\u\\Ux'", Charset::Utf8, "$'\\\\u00e9\\c\\u00e9\\u\\Ux'"},
      // Inside ${ } and $( ), also within double quotes; not in backquotes,
      // single or double quotes, which are read again later or take no escapes.
      {"echo \"${u:-$'\\u00e9'}\"", Charset::Utf8, "\"${u:-$'\\303\\251'}\""},
      {"echo \"$(echo $'\\u00e9' \"$'\\u00e9'\")\"", Charset::Utf8, "\"$(echo $'\\303\\251' \"$'\\u00e9'\")\""},
      {"echo `echo $'\\u00e9'`", Charset::Utf8, "`echo $'\\u00e9'`"},
      {"echo '$'\\u00e9'' \"$'\\u00e9'\"", Charset::Utf8, "\"$'\\u00e9'\""},
  };
  for (const auto& c : cases) {
    ParseSettings st;
    st.charset = c.charset;
    Program p = parse_ok(c.text, st);
    const auto* sc = first_command(p).as<SimpleCommand>();
    // Calling back() on an empty vector is undefined, so the test has to stop here if the parse
    // gave no words.
    ASSERT_TRUE(sc && !sc->words.empty()) << c.text;
    EXPECT_EQ(sc->words.back().text, c.word) << c.text;
  }
}

/*
 * Feeds shell words to the expansion entry points and compares the resulting fields, text,
 * patterns or errors with expected values. fields() takes the route that braces, splits and globs,
 * while text() takes the one that gives a single string. The splitter is also driven directly with
 * hand-built pieces, so its rules can be checked without the parser. Variables and options changed
 * in a test stay changed for its later lines, so the checks within a test cannot be reordered
 * freely. The second fixture adds a small directory tree and makes it the shell's working
 * directory.
 */
#include "tolv-core/expansion.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tolv-core/interpreter.hpp"
#include "tolv-core/tests/shell_fixture.hpp"

using namespace tolv;

namespace {

using Words = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, so IFS, HOME or options set in one test do
// not reach the next.
class Expand : public ::testing::Test {
 protected:
  Interpreter shell;
  // Initialised from shell, so it must stay declared after it.
  ExecutionParameters params = shell.default_execution_parameters();

  // A failed ASSERT leaves this helper only; the calling test records the failure and goes on.
  void set(const std::string& name, const std::string& value) {
    ASSERT_TRUE(shell.env
                    .update_or_add(name, AssignedValue::make_scalar(value), UpdateAdjustment::Standard,
                                   ScopeFilter::AnyScope, ScopeType::Global)
                    .ok());
  }
  // The result is dropped because the name may not be set, as with LC_ALL in most rows of the
  // splitting table.
  void unset(const std::string& name) { (void)shell.env.unset(name); }

  // On failure this records the message and returns a marker field, so a caller's comparison
  // prints something readable instead of reading the value of an error.
  Words fields(std::string_view word) {
    auto r = expand_and_split_word(shell, params, word);
    EXPECT_TRUE(r.ok()) << word << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : Words{"<error>"};
  }
  std::string text(std::string_view word) {
    auto r = expand_word_to_text(shell, params, word);
    EXPECT_TRUE(r.ok()) << word << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : "<error>";
  }
};

ExpansionField field_of(std::vector<ExpansionPiece> pieces) { return ExpansionField{std::move(pieces)}; }
// The leading flag decides whether the splitter may cut the text at IFS characters; quoted() below
// clears it, which also lets an empty piece survive as a field.
ExpansionPiece split(std::string t) { return {true, std::move(t)}; }
ExpansionPiece quoted(std::string t) { return {false, std::move(t)}; }

Words texts(const std::vector<ExpansionField>& fs) {
  Words out;
  for (const auto& f : fs) out.push_back(f.text());
  return out;
}

TEST_F(Expand, BracesGiveOneFieldPerAlternative) {
  // Steps ignore their sign, so {1..5..-2} still counts up to 1, 3, 5, and a step of 0 acts as 1.
  // A leading zero pads to the widest end: in {-01..02} that is three characters, hence 000 after
  // -01. {Y..b} runs through the ASCII codes 89 to 98; code 92 is a backslash, which is then taken
  // as a quoting character and leaves an empty field.
  struct Case {
    const char* word;
    Words want;
  } cases[] = {
      {"{a,b}", {"a", "b"}},
      {"x{'a b',c}", {"xa b", "xc"}},
      {"{,b}", {"b"}},  // the empty alternative disappears like an empty word
      {"x{,b}", {"x", "xb"}},
      {"{5..1}", {"5", "4", "3", "2", "1"}},
      {"{1..10..3}", {"1", "4", "7", "10"}},
      {"{1..5..-2}", {"1", "3", "5"}},
      {"{1..3..0}", {"1", "2", "3"}},
      {"{01..03}", {"01", "02", "03"}},
      {"{-01..02}", {"-01", "000", "001", "002"}},
      {"{e..a}", {"e", "d", "c", "b", "a"}},
      {"{a..k..5}", {"a", "f", "k"}},
      {"{a,b}{1,2}", {"a1", "a2", "b1", "b2"}},
      {"a{b,{c,d}}e", {"abe", "ace", "ade"}},
      {"{a}", {"{a}"}},
      {"{}", {"{}"}},
      {"a}{b,c", {"a}{b,c"}},
      {"'{a,b}'", {"{a,b}"}},
      {"\\{a,b}", {"{a,b}"}},
      {"d/{a,b}", {"d/a", "d/b"}},
      {"{Y..b}", {"Y", "Z", "[", "", "]", "^", "_", "`", "a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.word), c.want) << c.word;

  // Whatever IFS holds, an alternative is never cut or joined.
  set("IFS", ",/ ");
  // The word arrives already cut out of its command, so the blank inside the braces is ordinary
  // text and not the end of a word.
  EXPECT_EQ(fields("d/{a,b c}"), (Words{"d/a", "d/b c"}));
  set("IFS", "");
  EXPECT_EQ(fields("{a,b}"), (Words{"a", "b"}));

  // The same word was expanded just above with the option on, so a result remembered by the word
  // alone would give the wrong answer here.
  shell.options.braceexpand = false;
  EXPECT_EQ(fields("{a,b}"), (Words{"{a,b}"}));
}

// These two routes return one string and have no place for several alternatives, so the braces
// remain plain characters.
TEST_F(Expand, BracesStayInTextsAndAssignments) {
  EXPECT_EQ(text("{a,b}"), "{a,b}");
  auto v = expand_assignment_value(shell, params, "x{a,b}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "x{a,b}");
}

TEST_F(Expand, HugeBraceSequenceStaysAsWritten) {
  // The upper end is the largest signed 64-bit number. Building the list would need that many
  // fields, so the word is kept as literal text.
  EXPECT_EQ(fields("{1..9223372036854775807}"), (Words{"{1..9223372036854775807}"}));
}

TEST_F(Expand, QuotingForms) {
  // Empty quotes yield one empty field, unlike an unquoted expansion to nothing. In the last row
  // the backslash disappears before the double quote and the dollar sign, but stays before x,
  // where it has no special meaning inside double quotes.
  struct Case {
    const char* word;
    Words want;
  } cases[] = {
      {"'a b'", {"a b"}},
      {"\"a b\"", {"a b"}},
      {"\"\"", {""}},
      {"''", {""}},
      {"a'b'\"c\"d", {"abcd"}},
      {"$'a\\tb'", {"a\tb"}},
      {"$'\\xff'", {"\xff"}},  // bytes stay bytes
      {"$'it\\'s'", {"it's"}},
      {"$\"x y\"", {"x y"}},
      {"\\*", {"*"}},
      {"a\\ b", {"a b"}},
      {"\"a\\\"b\\$c\\x\"", {"a\"b$c\\x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.word), c.want) << c.word;
}

TEST_F(Expand, ScriptTextIsNeverSplit) {
  set("IFS", ":b");
  // Both IFS characters occur in these words, yet nothing is cut: splitting applies to the results
  // of expansions, not to characters written in the word itself.
  EXPECT_EQ(fields("a:b"), (Words{"a:b"}));
  EXPECT_EQ(fields("abc"), (Words{"abc"}));
  EXPECT_EQ(fields("'x'a:b"), (Words{"xa:b"}));
}

TEST_F(Expand, UnterminatedQuoteIsAParseError) {
  auto r = expand_and_split_word(shell, params, "\"abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::WordParseError);
  // The failure is not cached as a success: the same word fails again.
  EXPECT_FALSE(expand_and_split_word(shell, params, "\"abc").ok());
}

TEST_F(Expand, FieldSplittingFollowsIfsRules) {
  // IFS blanks collapse and vanish at the ends, while any other IFS character closes one field:
  // "a::b" gives a, an empty field and b, but "a:" gives just a. Blanks next to a colon belong to
  // that delimiter, so "a : b" has no empty field. Neighbouring pieces join: q, quoted r and "a b"
  // give qra and b. In the last row the third flag keeps "x:y" whole although its first flag is
  // set.
  struct Case {
    const char* ifs;  // nullptr: IFS unset
    std::vector<ExpansionPiece> pieces;
    Words want;
    bool utf8 = false;  // a UTF-8 locale, else the C locale (bytes are characters)
  } cases[] = {
      {nullptr, {split(" a  b ")}, {"a", "b"}},
      {nullptr, {split(" \t\n")}, {}},
      {"", {split(" a  b ")}, {" a  b "}},
      {":", {split("a::b")}, {"a", "", "b"}},
      {":", {split("::")}, {"", ""}},
      {":", {split("a:")}, {"a"}},
      {":", {split(":a")}, {"", "a"}},
      {": ", {split(" :a")}, {"", "a"}},
      {": ", {split("a : b")}, {"a", "b"}},
      {": ", {split("a: :b")}, {"a", "", "b"}},
      {": ", {split("a  b")}, {"a", "b"}},
      {"\xc3\xa9", {split("x\xc3\xa9y")}, {"x", "y"}, true},
      {"\xc3\xa9", {split("x\xc3\xa9y")}, {"x", "", "y"}},
      {"\xa9", {split("x\xc3\xa9y")}, {"x\xc3", "y"}},
      {"\xa9", {split("x\xc3\xa9y")}, {"x\xc3\xa9y"}, true},
      {nullptr, {split("")}, {}},
      {nullptr, {quoted("")}, {""}},
      {nullptr, {quoted(""), split(" ")}, {""}},
      {nullptr, {split("q"), quoted("r"), split("a b")}, {"qra", "b"}},
      {nullptr, {split("a "), quoted("b c")}, {"a", "b c"}},
      {":", {{true, "x:y", true}, split(":z")}, {"x:y", "z"}},
  };
  for (const auto& c : cases) {
    // Each row sets or clears both variables, so nothing carries over from the row before. The
    // locale decides what one delimiter is: the two bytes c3 a9 are one character in UTF-8, giving
    // x and y, but two delimiters in the C locale, giving an empty field between them.
    if (c.ifs) set("IFS", c.ifs);
    else unset("IFS");
    if (c.utf8) set("LC_ALL", "C.UTF-8");
    else unset("LC_ALL");
    // Created after the variables are in place, so it works with this row's values whether it
    // reads them now or while splitting.
    WordExpander ex(shell, params);
    auto out = split_fields_by_ifs(ex, {field_of(c.pieces)});
    EXPECT_EQ(texts(out), c.want) << (c.ifs ? c.ifs : "<unset>") << " / " << field_of(c.pieces).text()
                                  << (c.utf8 ? " (UTF-8)" : " (C)");
  }
}

TEST_F(Expand, SplittingKeepsInputFieldsApart) {
  set("IFS", ":");
  WordExpander ex(shell, params);
  // The trailing colon closes a without adding an empty field, b stays a field of its own, and the
  // unquoted empty field yields nothing, so three inputs give two outputs.
  auto out = split_fields_by_ifs(ex, {field_of({split("a:")}), field_of({split("b")}), field_of({split("")})});
  EXPECT_EQ(texts(out), (Words{"a", "b"}));
}

TEST_F(Expand, IfsFirstCharacter) {
  unset("IFS");
  // Unset and empty differ: without IFS the default blanks apply and the first is a space, while
  // an empty IFS has no first character.
  EXPECT_EQ(shell.ifs_first_char(), " ");
  set("IFS", "");
  EXPECT_EQ(shell.ifs_first_char(), "");
  set("IFS", ",;");
  EXPECT_EQ(shell.ifs_first_char(), ",");
  set("IFS", "\xc3\xa9x");
  EXPECT_EQ(shell.ifs_first_char(), "\xc3");  // the C locale: a byte
  set("LC_ALL", "C.UTF-8");
  EXPECT_EQ(shell.ifs_first_char(), "\xc3\xa9");
}

TEST_F(Expand, TildeForms) {
  set("HOME", "/h/me");
  shell.working_dir = "/w";
  set("PWD", "/w");
  // The top of the stack is at the back. ~0 is the current directory, so ~1 is /s1 and ~2 is /s0;
  // the minus forms count from the other end, so ~-0 is /s0 and ~-2 is /w. Numbers past either end
  // leave the word as written.
  shell.directory_stack = {"/s0", "/s1"};
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"~", "/h/me"},
      {"~/x", "/h/me/x"},
      {"~+", "/w"},
      {"~+/a", "/w/a"},
      {"~-", "~-"},
      {"~0", "/w"},
      {"~1", "/s1"},
      {"~2", "/s0"},
      {"~+2", "/s0"},
      {"~3", "~3"},
      {"~+5", "~+5"},
      {"~-0", "/s0"},
      {"~-2", "/w"},
      {"~-5", "~-5"},
      {"~nosuchuser-xyz/x", "~nosuchuser-xyz/x"},
      {"~root", "/root"},
      {"'~'", "~"},
      {"\\~", "~"},
      {"a~", "a~"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.word), c.want) << c.word;

  set("OLDPWD", "/old");
  // The table above expected ~- to stay as written while OLDPWD had no value.
  EXPECT_EQ(text("~-"), "/old");
  // The current directory's forms read PWD as the script left it.
  set("PWD", "/moved");
  EXPECT_EQ(text("~+"), "/moved");
  EXPECT_EQ(text("~0"), "/moved");
  set("HOME", "");
  // An empty HOME is still a set HOME: the tilde becomes empty text and no other source is asked.
  EXPECT_EQ(text("~"), "");
  set("HOME", "/h");
  // In an assignment value a tilde counts at the start and after a colon, so both paths expand,
  // while the one after x is ordinary text.
  auto v = expand_assignment_value(shell, params, "~/a:~/b:x~");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "/h/a:/h/b:x~");
  // A tilde result is never split or globbed.
  set("HOME", "/a b/*");
  EXPECT_EQ(fields("~"), (Words{"/a b/*"}));
}

TEST_F(Expand, HomeDirFallsBackToUserDatabase) {
  unset("HOME");
  auto home = shell.home_dir();
  ASSERT_TRUE(home.has_value());
  // The fallback depends on the account that runs the test, so nothing more exact than a non-empty
  // path can be expected.
  EXPECT_FALSE(home->empty());
  set("HOME", "/x");
  EXPECT_EQ(shell.home_dir(), std::optional<std::string>("/x"));
}

TEST_F(Expand, PatternsKeepQuotedPartsLiteral) {
  auto p = expand_word_to_pattern(shell, params, "a*\"b*\"\\?'c'");
  ASSERT_TRUE(p.ok());
  // Pieces alternate between active and quoted text. The star in b* was quoted and lands in a
  // Literal piece, so it can match nothing but a star, while the one in a* stays a wildcard.
  ASSERT_EQ(p->pieces.size(), 4u);
  EXPECT_EQ(p->pieces[0].kind, PatternPiece::Kind::Pattern);
  EXPECT_EQ(p->pieces[0].text, "a*");
  EXPECT_EQ(p->pieces[1].kind, PatternPiece::Kind::Literal);
  EXPECT_EQ(p->pieces[1].text, "b*");
  EXPECT_EQ(p->pieces[2].kind, PatternPiece::Kind::Pattern);
  EXPECT_EQ(p->pieces[2].text, "\\?");  // the escape keeps its backslash for the matcher
  EXPECT_EQ(p->pieces[3].kind, PatternPiece::Kind::Literal);
  EXPECT_EQ(p->pieces[3].text, "c");
}

TEST_F(Expand, HeredocBodyKeepsQuotes) {
  // A here-document body is treated much like double-quoted text: the backslash goes before the
  // dollar sign but stays before q, while quotes, braces and the tilde are ordinary characters.
  auto r = expand_heredoc_body(shell, params, "it's \"x\" \\$ \\q {a,b} ~\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "it's \"x\" $ \\q {a,b} ~\n");
}

TEST_F(Expand, DisabledCommandSubstitutionRunsNothing) {
  WordExpansionOptions o;
  o.command_substitution = false;
  // Both the $(...) and the backquote form become empty text, which leaves the letters around
  // them.
  auto r = WordExpander::expand_to_str(shell, params, o, "a$(touch f)b`x`c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "abc");
}

TEST_F(Expand, ParsedWordsAreSharedAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread has
    // its own Interpreter, so only process-wide state, such as a store of parsed words, is shared.
    threads.emplace_back([&, t] {
      Interpreter sh;
      auto p = sh.default_execution_parameters();
      for (int i = 0; i < 500; ++i) {
        // The modulus gives 100 different words, and the offset t makes the threads ask for nearly
        // the same ones at the same time, for first parses as well as repeats.
        std::string w = "'q" + std::to_string((i + t) % 100) + "'x";
        auto r = expand_and_split_word(sh, p, w);
        if (!r.ok() || r->size() != 1 || (*r)[0] != "q" + std::to_string((i + t) % 100) + "x") ++bad;
      }
    });
  }
  // The threads refer to bad on this stack frame, so they must end before it is read and before
  // the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Expand, ParametersFoldIntoFields) {
  shell.positional_parameters = {"a b", "c"};
  set("x", "1 2");
  set("e", "");
  // Splitting "$@" keeps parameters apart but glues the first to the text before it and the last
  // to the text after it. Braces are expanded before variables: ${x}{1,2} becomes ${x}1 and ${x}2,
  // that is "1 21" and "1 22", which then split into four fields.
  struct Case {
    const char* word;
    Words want;
  } cases[] = {
      {"$x", {"1", "2"}},
      {"\"$x\"", {"1 2"}},
      {"q\"r\"$x", {"qr1", "2"}},
      {"$e", {}},
      {"\"$e\"", {""}},
      {"\"\"$e", {""}},
      {"$nosuch", {}},
      {"\"$@\"", {"a b", "c"}},
      {"x\"$@\"y", {"xa b", "cy"}},
      {"\"$*\"", {"a b c"}},
      {"$@", {"a", "b", "c"}},
      {"$*", {"a", "b", "c"}},
      {"\"${x}$@\"", {"1 2a b", "c"}},
      {"{$x,y}", {"1", "2", "y"}},
      {"${x}{1,2}", {"1", "21", "1", "22"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.word), c.want) << c.word;

  set("IFS", ",");
  EXPECT_EQ(fields("\"$*\""), (Words{"a b,c"}));
  // A text result cannot hold several fields: $* is joined with the first IFS character, $@ with a
  // space whatever IFS holds.
  EXPECT_EQ(text("$*"), "a b,c");
  EXPECT_EQ(text("$@"), "a b c");
  set("IFS", "");
  // With an empty IFS the quoted form joins with nothing, while the unquoted form keeps the
  // parameters apart and does not split "a b".
  EXPECT_EQ(fields("\"$*\""), (Words{"a bc"}));
  EXPECT_EQ(fields("$*"), (Words{"a b", "c"}));

  shell.positional_parameters.clear();
  unset("IFS");
  // With no parameters the quoted $@ yields no field at all and the quoted $* one empty field;
  // text around $@ still makes a field.
  EXPECT_EQ(fields("\"$@\""), Words{});
  EXPECT_EQ(fields("\"$*\""), Words{""});
  EXPECT_EQ(fields("a\"$@\"b"), Words{"ab"});
}

TEST_F(Expand, NonBlankIfsKeepsEmptyFieldsOfValues) {
  set("IFS", ":");
  set("v", "a::b");
  EXPECT_EQ(fields("$v"), (Words{"a", "", "b"}));
  EXPECT_EQ(fields("x$v"), (Words{"xa", "", "b"}));
  set("v", "a:");
  // The colon at the end of the value has already closed the field a, so the b that follows the
  // expansion starts a new one.
  EXPECT_EQ(fields("${v}b"), (Words{"a", "b"}));
}

TEST_F(Expand, ArithmeticSubstitution) {
  set("x", "4");
  // x is 4 here, so the two adjacent expansions give the texts 4 and 1, joined to 41 and not
  // added. In x<(x+1) the characters <( are a comparison and a parenthesis, not a process
  // substitution. An empty expression counts as 0.
  struct Case {
    const char* word;
    Words want;
  } cases[] = {
      {"$((1+2))", {"3"}},
      {"$(( \"$x\" + 1 ))", {"5"}},
      {"$(( $x * 2 ))a", {"8a"}},
      {"\"$(( x - 5 ))\"", {"-1"}},
      {"$(( x<(x+1) ))", {"1"}},
      {"$(( $((1+1)) * 3 ))", {"6"}},
      // Words that start with `$((` and end with `))` but are more than one expansion, or
      // whose parentheses nest.
      {"$((x))$((1))", {"41"}},
      {"$(( (x+1)*(2) ))", {"10"}},
      {"\"$(( (1) ))\"", {"1"}},
      {"$(( ${x} + $x ))", {"8"}},
      {"$(())", {"0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.word), c.want) << c.word;
  // Double quotes inside an expression are dropped, but single quotes make it an error.
  EXPECT_FALSE(expand_and_split_word(shell, params, "$(( '1' + 1 ))").ok());
  EXPECT_FALSE(expand_and_split_word(shell, params, "$(( 1 / 0 ))").ok());

  auto v = expand_and_evaluate_arithmetic(shell, params, " y = $x + 1 ", false);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);
  // The assignment inside the expression changes the shell's variable, which a later expansion
  // then sees.
  EXPECT_EQ(text("$y"), "5");
}

class Globbing : public Expand {
 protected:
  tolv::testing::TempTree tree;
  void SetUp() override {
    // Only the shell's own directory changes, not that of the process, so relative patterns have
    // to be resolved against working_dir.
    shell.working_dir = tree.root();
    tree.dir("d1");
    tree.dir("d2");
    tree.dir("d3");
    tree.file("d1/file", 0644);
    tree.file("d3/file", 0644);
    tree.file("f1", 0644);
    // A name with a real star next to axb shows whether a quoted star was matched literally or as
    // a wildcard.
    tree.file("a*b", 0644);
    tree.file("axb", 0644);
    tree.file(".hidden", 0644);
  }
};

TEST_F(Globbing, YieldsOnlyExistingPaths) {
  struct Case {
    const char* word;
    Words want;
  } cases[] = {
      {"*/", {"d1/", "d2/", "d3/"}},
      {"d*/file", {"d1/file", "d3/file"}},
      {"*", {"a*b", "axb", "d1", "d2", "d3", "f1"}},
      {".h*", {".hidden"}},
      {"a\"*\"b", {"a*b"}},
      {"a\\*b", {"a*b"}},
      {"'a*'b", {"a*b"}},
      {"*.nothing", {"*.nothing"}},
      {"\"*.nothing\"", {"*.nothing"}},
      {"nofile", {"nofile"}},
      {"{d1,d2}/*", {"d1/file", "d2/*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.word), c.want) << c.word;
  set("v", "f* d1/*");
  EXPECT_EQ(fields("$v"), (Words{"f1", "d1/file"}));
  EXPECT_EQ(fields("\"$v\""), (Words{"f* d1/*"}));
}

TEST_F(Globbing, Options) {
  shell.options.nullglob = true;
  EXPECT_EQ(fields("*.nothing"), Words{});
  EXPECT_EQ(fields("\"*.nothing\""), Words{"*.nothing"});  // no glob syntax: kept
  // Each option is switched off again before the next group, since they would otherwise act
  // together.
  shell.options.nullglob = false;

  shell.options.failglob = true;
  auto r = expand_and_split_word(shell, params, "*.nothing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::NoMatch);
  EXPECT_EQ(r.error().message(), "no match: *.nothing");
  shell.options.failglob = false;

  shell.options.noglob = true;
  shell.options.nullglob = true;
  // With noglob the star is not treated as a pattern at all, so nullglob has nothing to remove.
  EXPECT_EQ(fields("*"), Words{"*"});
  shell.options.noglob = false;
  shell.options.nullglob = false;

  shell.options.dotglob = true;
  EXPECT_EQ(fields("*1"), (Words{"d1", "f1"}));
  EXPECT_EQ(fields(".h*"), (Words{".hidden"}));
}

}  // namespace

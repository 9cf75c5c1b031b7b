// ${...} forms evaluated directly on an interpreter's variables.
#include "tolv-core/parameter_expansion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolv-core/arithmetic.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/patterns.hpp"

namespace tolv {
namespace {

using Fields = std::vector<std::string>;

// Gives each test an interpreter of its own. expand() parses one parameter reference and hands it
// straight to expand_parameter, so the tests see the raw Expansion, with its flags and pieces,
// before any field splitting. fields(), text() and error() are built on it and differ in what they
// pick out.
class ParamTest : public ::testing::Test {
 protected:
  Interpreter shell;
  // Must stay below shell, since members are initialized in order of declaration and this one is
  // made from it.
  ExecutionParameters params = shell.default_execution_parameters();

  // Characters, not bytes: the expansions read the text in a UTF-8 locale.
  void SetUp() override { set("LC_ALL", "C.UTF-8"); }

  void set(const std::string& name, const std::string& value) {
    ASSERT_TRUE(shell.env
                    .update_or_add(name, AssignedValue::make_scalar(value), UpdateAdjustment::Standard,
                                   ScopeFilter::AnyScope, ScopeType::Global)
                    .ok());
  }
  // An empty key means no explicit index, so the element takes the next one: {"", "p"}, {"", "q
  // r"}, {"5", "s"} end up at 0, 1 and 5.
  void set_array(const std::string& name, const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<ArrayElement> elems;
    for (auto& [k, v] : items) elems.push_back({k.empty() ? std::nullopt : std::optional<std::string>(k), v});
    ASSERT_TRUE(shell.env
                    .update_or_add(name, AssignedValue::make_array(elems), UpdateAdjustment::Standard,
                                   ScopeFilter::AnyScope, ScopeType::Global)
                    .ok());
  }
  // The map is added as a finished value, since the element list that set_array assigns makes an
  // indexed array.
  void set_assoc(const std::string& name, AssociativeMap map) {
    ASSERT_TRUE(shell.env.add(name, ShellVariable(ShellValue(std::move(map))), ScopeType::Global).ok());
  }

  // `word` is one parameter reference as written: "$x", "${x:-d}".
  Result<Expansion> expand(const std::string& word, bool in_double_quotes = false) {
    auto pieces = parser::parse_word(word);
    EXPECT_TRUE(pieces.ok()) << word;
    // Text around the reference, as in "a$x", would give further pieces, and only the front one is
    // expanded here.
    EXPECT_EQ(pieces->size(), 1u) << word;
    EXPECT_EQ(pieces->front().kind, parser::WordPiece::Kind::Parameter) << word;
    WordExpander ex(shell, params);
    // The word is parsed without quotes around it, so the quoting context has to be told to the
    // expander separately.
    ex.in_double_quotes = in_double_quotes;
    return expand_parameter(ex, *pieces->front().param);
  }
  // The fields' texts.
  Fields fields(const std::string& word, bool dq = false) {
    // A failed expansion is recorded as a test failure and then yields an empty list, so a test
    // that expects no fields can't pass because of an error.
    auto e = expand(word, dq);
    EXPECT_TRUE(e.ok()) << word << ": " << (e.ok() ? "" : e.error().message());
    Fields out;
    if (e.ok())
      for (auto& f : e->fields) out.push_back(f.text());
    return out;
  }
  std::string text(const std::string& word) {
    auto e = expand(word);
    EXPECT_TRUE(e.ok()) << word << ": " << (e.ok() ? "" : e.error().message());
    return e.ok() ? e->joined_text() : "<error>";
  }
  // If the expansion unexpectedly succeeds, that is recorded and a default Error is returned, so
  // callers can go on to compare its kind or message.
  Error error(const std::string& word) {
    auto e = expand(word);
    EXPECT_FALSE(e.ok()) << word;
    return e.ok() ? Error() : e.error();
  }
  bool have_patterns() { return Pattern::from_text("a").exactly_matches("a").ok(); }
  bool have_arithmetic() { return evaluate_arithmetic(shell, "1+1").ok(); }
};

TEST_F(ParamTest, PlainValuesAndSpecialParameters) {
  set("x", "a b");
  // The empty third parameter still counts, hence 3 for $# and three fields for $@.
  shell.positional_parameters = {"p1", "p 2", ""};
  shell.set_last_exit_status(7);
  EXPECT_EQ(fields("$x"), Fields{"a b"});
  EXPECT_EQ(fields("${x}"), Fields{"a b"});
  EXPECT_EQ(fields("$1"), Fields{"p1"});
  EXPECT_EQ(fields("${2}"), Fields{"p 2"});
  EXPECT_EQ(fields("$#"), Fields{"3"});
  EXPECT_EQ(fields("$?"), Fields{"7"});
  EXPECT_EQ(fields("$$"), Fields{std::to_string(::getpid())});
  EXPECT_EQ(fields("$!"), Fields{""});

  auto at = expand("$@");
  ASSERT_TRUE(at.ok());
  EXPECT_TRUE(at->from_array);
  // Both $@ and $* come from a list; concatenate is what tells them apart, and only $* carries it.
  EXPECT_FALSE(at->concatenate);
  EXPECT_EQ(at->fields.size(), 3u);
  auto star = expand("$*");
  ASSERT_TRUE(star.ok());
  EXPECT_TRUE(star->from_array);
  EXPECT_TRUE(star->concatenate);

  // Unset: one empty field marked undefined.
  auto u = expand("$nope");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->undefined);
  EXPECT_EQ(classify_expansion(*u), ExpansionState::Undefined);
  EXPECT_EQ(fields("$9"), Fields{""});
}

TEST_F(ParamTest, PiecesAreUnsplittableInsideDoubleQuotes) {
  set("x", "a b");
  auto q = expand("$x", true);
  ASSERT_TRUE(q.ok());
  // Quoting is kept per piece: the same value is splittable outside double quotes and not inside,
  // and this holds for the default word of ${nope:-a b} too.
  EXPECT_FALSE(q->fields[0].pieces[0].splittable);
  auto u = expand("$x", false);
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->fields[0].pieces[0].splittable);
  auto d = expand("${nope:-a b}", true);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->fields[0].pieces[0].splittable);
}

TEST_F(ParamTest, NounsetIsFatalExceptWhereAllowed) {
  shell.options.nounset = true;
  shell.positional_parameters = {"a", "b"};
  set_array("arr", {{"", "x"}});
  // Two positional parameters are set, so $3 is the first unset one. The message repeats the
  // reference, with a named variable written in braces even if the script had none.
  Error e = error("$3");
  EXPECT_EQ(e.kind(), ErrorKind::ExpandingUnsetVariable);
  EXPECT_TRUE(e.fatal());
  EXPECT_EQ(e.message(), "expanding unset variable: $3");
  EXPECT_EQ(error("$x").message(), "expanding unset variable: ${x}");
  EXPECT_EQ(error("${arr[4]}").message(), "expanding unset variable: ${arr[4]}");
  // The testing forms, ${#a[i]} of an existing array and whole arrays never fail.
  EXPECT_EQ(text("${x-d}"), "d");
  EXPECT_EQ(text("${x:+d}"), "");
  // The array exists and only the element is missing, so the length is 0 instead of an error.
  EXPECT_EQ(text("${#arr[7]}"), "0");
  EXPECT_EQ(fields("${nope[@]}"), Fields{});
  EXPECT_EQ(fields("$@"), (Fields{"a", "b"}));
}

TEST_F(ParamTest, DefaultAlternativeAndAssign) {
  set("e", "");
  set("s", "v");
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"${e-d}", ""},   {"${e:-d}", "d"}, {"${u-d}", "d"}, {"${u:-d}", "d"}, {"${s:-d}", "v"},
      {"${e+a}", "a"},  {"${e:+a}", ""},  {"${u+a}", ""},  {"${u:+a}", ""},  {"${s:+a}", "a"},
      {"${u:-}", ""},   {"${u-'q r'}", "q r"},
  };
  // The colon makes an empty value count as unset: with e empty, ${e-d} keeps "" but ${e:-d} gives
  // d, and the + forms mirror this.
  for (const auto& c : cases) EXPECT_EQ(text(c.word), c.want) << c.word;

  // An array with no elements counts as unset, as in bash: both replace it;
  // one empty element is set but empty.
  EXPECT_EQ(fields("${a[@]-d}"), Fields{"d"});
  EXPECT_EQ(fields("${a[@]:-d}"), Fields{"d"});
  set_array("one_empty", {{"", ""}});
  EXPECT_EQ(fields("${one_empty[@]-d}"), Fields{""});

  EXPECT_EQ(text("${n:=a b}"), "a b");
  EXPECT_EQ(shell.env.get_str("n", nullptr), "a b");
  // The first := stored "a b", so this one finds a value and leaves its own word unused.
  EXPECT_EQ(text("${n:=other}"), "a b");
  EXPECT_EQ(text("${e:=filled}"), "filled");
  // arr doesn't exist yet; assigning through a subscript creates it as an indexed array, not as a
  // scalar.
  EXPECT_EQ(text("${arr[2]:=two}"), "two");
  auto* arr = shell.env.get_mut("arr");
  ASSERT_NE(arr, nullptr);
  EXPECT_TRUE(arr->value.is_indexed());
  // Positional parameters and whole lists can't be targets of an assignment, though both may be
  // given a default with :-.
  EXPECT_EQ(error("${1:=v}").kind(), ErrorKind::CannotAssignToSpecialParameter);
  EXPECT_EQ(error("${@:=v}").message(), "cannot assign in this way");
  EXPECT_EQ(error("${zz[@]:=v}").message(), "cannot assign in this way");

  Error q = error("${u?}");
  EXPECT_TRUE(q.fatal());
  EXPECT_EQ(q.message(), "expansion error: ");
  set("e2", "");
  EXPECT_EQ(error("${e2:?oops}").message(), "expansion error: oops");
  // e2 is set but empty, so the form without a colon accepts it, where :? above failed.
  EXPECT_EQ(text("${e2?oops}"), "");
}

TEST_F(ParamTest, OperandWordsFollowTheQuotingAroundThem) {
  set("y", "p q");
  shell.positional_parameters = {"a", "b c"};
  struct Case {
    const char* word;
    bool dq;
    Fields want;
  } cases[] = {
      {"${u:-'q'}", true, {"'q'"}},   {"${u:-'q'}", false, {"q"}},   {"${u:-\\q}", true, {"\\q"}},
      {"${u:-\\q}", false, {"q"}},  {"${u:-$y}", false, {"p q"}},  {"${u:-\"$y\"}", true, {"p q"}},
      {"${u:-\"$@\"}", true, {"a", "b c"}}, {"${u:-${y}x}", true, {"p qx"}},
      {"${u:-\\}}", true, {"}"}},   {"${u:-\\}}", false, {"}"}},
  };
  // Inside double quotes a single quote is an ordinary character and \q keeps its backslash, while
  // \} loses it in both contexts, since there it only keeps the brace from closing the expansion.
  // A quoted "$@" in the operand still yields one field per parameter.
  for (const auto& c : cases) EXPECT_EQ(fields(c.word, c.dq), c.want) << c.word << " dq=" << c.dq;
  // Unquoted operand text is an expansion result: field splitting applies.
  auto e = expand("${u:-a b}");
  ASSERT_TRUE(e.ok());
  for (const auto& f : e->fields)
    for (const auto& p : f.pieces) EXPECT_FALSE(p.script_text);
}

TEST_F(ParamTest, ReadonlyAssignFails) {
  // The value has to be empty for := to try an assignment at all; with any text in it the
  // expansion would just return that text.
  ShellVariable ro(std::string(""));
  ro.readonly = true;
  ASSERT_TRUE(shell.env.add("ro", ro, ScopeType::Global).ok());
  EXPECT_EQ(error("${ro:=x}").kind(), ErrorKind::ReadonlyVariable);
}

TEST_F(ParamTest, AssignToUppercaseVariableYieldsAssignedText) {
  ShellVariable up;
  up.transform_on_update = UpdateTransform::Uppercase;
  ASSERT_TRUE(shell.env.add("up", up, ScopeType::Global).ok());
  // The result is the operand as written. The uppercase transform applies to what is stored, so a
  // second read of the variable gives ABC.
  EXPECT_EQ(text("${up:=abc}"), "abc");
  EXPECT_EQ(shell.env.get_str("up", nullptr), "ABC");
}

// The colon test looks at the list as $* would join it. Two empty parameters join to a single
// space, which isn't empty, so both are kept; one alone joins to "" and is replaced by the
// default.
TEST_F(ParamTest, EmptyListsCountAsSetWhenStarIsNotEmpty) {
  shell.positional_parameters = {"", ""};
  EXPECT_EQ(fields("${@:-d}"), (Fields{"", ""}));
  shell.positional_parameters = {""};
  EXPECT_EQ(fields("${@:-d}"), Fields{"d"});
}

TEST_F(ParamTest, LengthsCountCharacters) {
  set("x", "héllo");
  set_array("a", {{"", "p"}, {"", "qq"}, {"", "r"}});
  shell.positional_parameters = {"a", "b"};
  // The é takes two bytes in UTF-8, so a byte count would give 6.
  EXPECT_EQ(text("${#x}"), "5");
  EXPECT_EQ(text("${#a[@]}"), "3");
  EXPECT_EQ(text("${#a[*]}"), "3");
  EXPECT_EQ(text("${#a[1]}"), "2");
  // Without a subscript an array stands for its element 0, here "p", so this is a text length and
  // not the element count.
  EXPECT_EQ(text("${#a}"), "1");
  EXPECT_EQ(text("${#@}"), "2");
  EXPECT_EQ(text("${#}"), "2");
  EXPECT_EQ(text("${#u}"), "0");
}

TEST_F(ParamTest, Substrings) {
  set("x", "abcd");
  set("h", "héllo");
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"${x:1}", "bcd"},   {"${x: -2}", "cd"},  {"${x: -10}", ""},  {"${x:1:2}", "bc"}, {"${x:0:-1}", "abc"},
      {"${x:1:-1}", "bc"}, {"${x:2:-2}", ""},   {"${x:10}", ""},    {"${x: -2:1}", "c"}, {"${x::2}", "ab"},
      {"${h:1:3}", "éll"}, {"${h: -3}", "llo"}, {"${u:1}", ""},
  };
  // The space in "${x: -2}" keeps it from being read as the :- operator. A negative offset counts
  // from the end, 4 - 2 = 2 giving cd, and one that lands before the start gives nothing. A
  // negative length sets the end instead: 1:-1 runs from 1 to 3, which is bc.
  for (const auto& c : cases) EXPECT_EQ(text(c.word), c.want) << c.word;
  // An end before the start is an error, as is any negative length of a list.
  EXPECT_EQ(error("${x:3:-2}").kind(), ErrorKind::EvalError);
  // The end would be 4 - 10 = -6, before offset 1. The error is of the kind that isn't fatal,
  // unlike the nounset ones.
  EXPECT_FALSE(error("${x:1:-10}").fatal());
}

TEST_F(ParamTest, SubstringsOfLists) {
  set_array("a", {{"", "p"}, {"", "q"}, {"", "r"}, {"", "s"}});
  // The indices are 1, 5 and 7. Negative offsets count back from one past the last index, 8: -1
  // means index 7 and gives z, -8 means 0 and gives all three, and -9 falls below 0 and gives
  // none. The length, in contrast, counts elements that exist and not indices.
  set_array("sp", {{"1", "x"}, {"5", "y"}, {"7", "z"}});
  // Needed for the slices of $@, where the shell name takes offset 0. With three parameters the
  // list is four long, so -4 still reaches sh0.
  shell.shell_name = "sh0";
  shell.positional_parameters = {"a", "b", "c"};
  struct Case {
    const char* word;
    Fields want;
  } cases[] = {
      {"${a[@]:1:2}", {"q", "r"}},
      {"${a[@]: -1}", {"s"}},
      {"${a[@]: -5}", {}},
      {"${a[@]:9}", {}},
      // Sparse arrays are cut by index.
      {"${sp[@]:2}", {"y", "z"}},
      {"${sp[@]:5:1}", {"y"}},
      {"${sp[@]: -1}", {"z"}},
      {"${sp[@]: -8}", {"x", "y", "z"}},
      {"${sp[@]: -9}", {}},
      // $@ counts $0 at offset 0.
      {"${@:0:2}", {"sh0", "a"}},
      {"${@:2}", {"b", "c"}},
      {"${@: -1}", {"c"}},
      {"${@: -4}", {"sh0", "a", "b", "c"}},
      {"${*:1:2}", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.word), c.want) << c.word;
  EXPECT_EQ(error("${a[@]:1:-1}").kind(), ErrorKind::EvalError);
  auto star = expand("${*:1:2}");
  ASSERT_TRUE(star.ok());
  EXPECT_TRUE(star->concatenate);
}

TEST_F(ParamTest, SubRangeKeepsPieceKinds) {
  Expansion e;
  e.fields.push_back(ExpansionField{{{true, "ab"}, {false, "cd"}}});
  e.fields.push_back(ExpansionField{{{true, "ef"}}});
  // The positions are a start and an end, counted over the texts without any separator between
  // fields. In abcdef, 1 to 5 takes b, cd and e, cutting into the first piece and the last field
  // while each piece keeps its splittable flag.
  Expansion r = expansion_sub_range(e, 1, 5);
  ASSERT_EQ(r.fields.size(), 2u);
  ASSERT_EQ(r.fields[0].pieces.size(), 2u);
  EXPECT_EQ(r.fields[0].pieces[0].text, "b");
  EXPECT_TRUE(r.fields[0].pieces[0].splittable);
  EXPECT_EQ(r.fields[0].pieces[1].text, "cd");
  EXPECT_FALSE(r.fields[0].pieces[1].splittable);
  EXPECT_EQ(r.fields[1].text(), "e");
  // With an end that lies before the start, the range runs on to the last field. The space comes
  // from joined_text, which separates the two fields.
  EXPECT_EQ(expansion_sub_range(e, 2, 1).joined_text(), "cd ef");
}

TEST_F(ParamTest, ArraysAndIndices) {
  set_array("a", {{"", "p"}, {"", "q r"}, {"5", "s"}});
  set_assoc("m", {{"k", "v"}, {"a b", "w"}});
  set("s", "str");
  EXPECT_EQ(fields("${a[1]}"), Fields{"q r"});
  // Negative subscripts count from one past the last index, 5 + 1 - 1 = 5, and not from the number
  // of elements, which would give the hole at 2.
  EXPECT_EQ(fields("${a[-1]}"), Fields{"s"});
  EXPECT_EQ(fields("${a}"), Fields{"p"});
  EXPECT_EQ(fields("${a[@]}"), (Fields{"p", "q r", "s"}));
  EXPECT_EQ(fields("${m[k]}"), Fields{"v"});
  EXPECT_EQ(fields("${m[a b]}"), Fields{"w"});
  EXPECT_EQ(fields("${m[@]}"), (Fields{"v", "w"}));
  // A scalar behaves as an array with one element at index 0, for reading as well as for listing
  // its indices.
  EXPECT_EQ(fields("${s[0]}"), Fields{"str"});
  EXPECT_EQ(fields("${s[@]}"), Fields{"str"});
  EXPECT_EQ(fields("${!a[@]}"), (Fields{"0", "1", "5"}));
  EXPECT_EQ(fields("${!m[*]}"), (Fields{"k", "a b"}));
  EXPECT_EQ(fields("${!nope[@]}"), Fields{});
  EXPECT_EQ(fields("${!s[@]}"), Fields{"0"});
  // Index 4 lies in the hole between 1 and 5; it expands without an error and is marked undefined.
  auto e = expand("${a[4]}");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->undefined);
  // These subscripts are expressions, where i is read as a variable: i+4 is 5, the index of s.
  // They run only if the evaluator works.
  if (have_arithmetic()) {
    set("i", "1");
    EXPECT_EQ(fields("${a[i]}"), Fields{"q r"});
    EXPECT_EQ(fields("${a[i+4]}"), Fields{"s"});
    EXPECT_EQ(text("${b[1+1]:=v}"), "v");
    EXPECT_EQ(fields("${!b[@]}"), Fields{"2"});
  }
}

TEST_F(ParamTest, PrefixNamesAndIndirection) {
  set("pre_b", "1");
  set("pre_a", "2");
  set("ref", "pre_a");
  set("aref", "arr[@]");
  set("pref", "1");
  set_array("arr", {{"", "x"}, {"", "y"}});
  shell.positional_parameters = {"first"};
  // The names come out sorted, though pre_b was set first.
  EXPECT_EQ(fields("${!pre_*}"), (Fields{"pre_a", "pre_b"}));
  EXPECT_TRUE(expand("${!pre_*}")->concatenate);
  EXPECT_FALSE(expand("${!pre_@}")->concatenate);
  EXPECT_EQ(fields("${!zz*}"), Fields{});
  EXPECT_EQ(fields("${!ref}"), Fields{"2"});
  // The value of the referring variable is read as a whole parameter reference, so "arr[@]" gives
  // every element and "1" the first positional parameter.
  EXPECT_EQ(fields("${!aref}"), (Fields{"x", "y"}));
  EXPECT_EQ(fields("${!pref}"), Fields{"first"});
  EXPECT_EQ(text("${!ref:-d}"), "2");
  EXPECT_EQ(text("${!ref@Q}"), "'2'");
  EXPECT_EQ(text("${!ref@a}"), "");
  // An unset variable leaves no name to refer to, so this fails as a malformed word even without
  // nounset.
  EXPECT_EQ(error("${!unset_ref}").kind(), ErrorKind::WordParseError);
  set("target", "");
  set("tref", "target");
  // The operator works on the variable referred to: target receives the text, and tref keeps its
  // name.
  EXPECT_EQ(text("${!tref:=filled}"), "filled");
  EXPECT_EQ(shell.env.get_str("target", nullptr), "filled");
}

TEST_F(ParamTest, Transformations) {
  set("x", "it's");
  set("e", "");
  set("esc", "\\tab\\x41");
  set("lo", "straße foo");
  set("up", "ΣΑΣ");
  set_array("a", {{"", "p"}, {"", "q r"}});
  set_assoc("m", {{"k", "v w"}});
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"${x@Q}", "'it'\\''s'"},
      {"${e@Q}", "''"},
      {"${u@Q}", ""},
      {"${esc@E}", "\tabA"},
      {"${lo@U}", "STRAßE FOO"},
      {"${lo@u}", "Straße foo"},
      {"${up@L}", "σασ"},
      {"${x@a}", ""},
      {"${x@A}", "x='it'\\''s'"},
      {"${u@A}", ""},
      {"${a@a}", "a"},
      {"${m@a}", "A"},
      {"${a@A}", "declare -a a='p'"},
      {"${a[@]@A}", "declare -a a=([0]=\"p\" [1]=\"q r\")"},
      {"${a[@]@K}", "0 \"p\" 1 \"q r\""},
      {"${x@K}", "'it'\\''s'"},
  };
  // Case is changed one character at a time: ß has no single uppercase letter and stays, and the
  // last Σ becomes a plain σ rather than the word-final form. ${a@A} covers element 0 alone, while
  // ${a[@]@A} writes out the whole array.
  for (const auto& c : cases) EXPECT_EQ(text(c.word), c.want) << c.word;
  EXPECT_EQ(fields("${a[@]@Q}"), (Fields{"'p'", "'q r'"}));
  // @k gives keys and values as separate unquoted fields, where @K above gives one text with the
  // values quoted.
  EXPECT_EQ(fields("${a[@]@k}"), (Fields{"0", "p", "1", "q r"}));

  ShellVariable ex(std::string("1"));
  ex.exported = true;
  ASSERT_TRUE(shell.env.add("exp", ex, ScopeType::Global).ok());
  EXPECT_EQ(text("${exp@A}"), "declare -x exp='1'");
  ShellVariable decl;
  decl.treat_as_integer = true;
  ASSERT_TRUE(shell.env.add("n", decl, ScopeType::Global).ok());
  // The variable has an attribute but was never given a value, so there is no assignment to print.
  EXPECT_EQ(text("${n@A}"), "declare -i n");
  shell.options.nounset = true;
  EXPECT_EQ(error("${u@U}").kind(), ErrorKind::ExpandingUnsetVariable);
  // Asking for attributes doesn't read the value, so nounset lets it pass, unlike @U on the same
  // name.
  EXPECT_EQ(text("${u@a}"), "");
}

TEST_F(ParamTest, CaseModificationWithoutPattern) {
  set("s", "foo bar");
  set("S", "FOO");
  set("acc", "élan");
  set("e", "");
  EXPECT_EQ(text("${s^}"), "Foo bar");
  EXPECT_EQ(text("${s^^}"), "FOO BAR");
  EXPECT_EQ(text("${S,}"), "fOO");
  EXPECT_EQ(text("${S,,}"), "foo");
  EXPECT_EQ(text("${acc^}"), "Élan");
  EXPECT_EQ(text("${e^}"), "");
  set_array("a", {{"", "ab"}, {"", "cd"}});
  // The change applies to the first character of each element, not just of the list.
  EXPECT_EQ(fields("${a[@]^}"), (Fields{"Ab", "Cd"}));
}

// Operators that match patterns need the pattern engine.
class ParamPatternTest : public ParamTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a build without a working pattern
    // engine reports skips instead of failures.
    if (!have_patterns()) GTEST_SKIP() << "pattern matching not available";
  }
};

TEST_F(ParamPatternTest, Removal) {
  set("f", "a.tar.gz");
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"${f%.*}", "a.tar"}, {"${f%%.*}", "a"}, {"${f#*.}", "tar.gz"}, {"${f##*.}", "gz"},
      {"${f%}", "a.tar.gz"}, {"${f#x}", "a.tar.gz"}, {"${f#}", "a.tar.gz"},
  };
  // A single operator removes the shortest match and a doubled one the longest: from a.tar.gz, %.*
  // drops .gz and %%.* drops .tar.gz. An empty pattern removes nothing.
  for (const auto& c : cases) EXPECT_EQ(text(c.word), c.want) << c.word;
  set_array("a", {{"", "xa"}, {"", "xb"}});
  EXPECT_EQ(fields("${a[@]#x}"), (Fields{"a", "b"}));
}

// Whole-text anchors: a line inside a multi-line value is not the start or
// the end of the text.
TEST_F(ParamPatternTest, AnchorsAreTheWholeText) {
  set("v", "one\ntwo");
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"${v#two}", "one\ntwo"},     {"${v%one}", "one\ntwo"},   {"${v/#two/X}", "one\ntwo"},
      {"${v/%one/X}", "one\ntwo"},  {"${v##*o}", ""},           {"${v%o*}", "one\ntw"},
      {"${v/%e*/X}", "onX"},        {"${v/o*/X}", "X"},         {"${v#*o}", "ne\ntwo"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.word), c.want) << c.word;
}

TEST_F(ParamPatternTest, Replacement) {
  set("s", "foo");
  set("e", "");
  set("ab", "abc");
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"${s/o/0}", "f0o"},   {"${s//o/0}", "f00"},  {"${s/#f/F}", "Foo"},   {"${s/%o/O}", "foO"},
      {"${s/#o/x}", "foo"},  {"${s/o}", "fo"},      {"${s//o}", "f"},       {"${s/#/x}", "xfoo"},
      {"${s/%/x}", "foox"},  {"${e//*/x}", "x"},    {"${e/#/x}", "x"},      {"${s//o*/X}", "fX"},
      {"${ab/b/&&}", "abbc"}, {"${ab/b/[&]}", "a[b]c"}, {"${s/o/$}", "f$o"},
  };
  // Without a second slash the match is deleted. An empty pattern after # or % matches the empty
  // text at that end, so ${s/#/x} inserts in front. An unquoted & stands for the match, so &&
  // doubles the b.
  for (const auto& c : cases) EXPECT_EQ(text(c.word), c.want) << c.word;
  shell.options.patsub_replacement = false;
  // With the option off, & is an ordinary character in the replacement.
  EXPECT_EQ(text("${ab/b/&}"), "a&c");
  shell.options.nocasematch = true;
  EXPECT_EQ(text("${s/O/0}"), "f0o");
}

TEST_F(ParamPatternTest, ReplacementTextFromExpansions) {
  set("v", "abc");
  set("amp", "&");
  set("esc", "x\\&y");
  set("bs", "\\x");
  set("dollar", "$1");
  // An unquoted expansion in the replacement is read like unquoted text
  // (& is the match, \& a literal &); quoted parts are inserted as they are.
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"${v/b/$amp}", "abc"},     {"${v/b/\"$amp\"}", "a&c"}, {"${v/b/\\&}", "a&c"},
      {"${v/b/'&'}", "a&c"},      {"${v/b/$esc}", "ax&yc"},   {"${v/b/$bs}", "a\\xc"},
      {"${v/b/\\\\&}", "a\\bc"},  {"${v/b/$dollar}", "a$1c"}, {"${v/b/'$$'}", "a$$c"},
  };
  // The backslash is special only before & or another backslash, so the \x held in bs is inserted
  // whole, while \\& gives one backslash and then the match. $1 and $$ must come out as written
  // and not be taken for group references of a regular expression.
  for (const auto& c : cases) EXPECT_EQ(text(c.word), c.want) << c.word;
  // The same inside double quotes.
  auto e = expand("${v/b/$amp}", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->joined_text(), "abc");
}

TEST_F(ParamPatternTest, CaseModificationWithPattern) {
  set("s", "foo");
  set("x", "xabyab");
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"${s^[a-m]}", "Foo"},   {"${s^[n-z]}", "foo"}, {"${s^^o}", "fOO"},
      // Character by character, as bash does: "ab" matches no single character.
      {"${x^^ab}", "xabyab"}, {"${x^^[ab]}", "xAByAB"}, {"${x^^a*}", "xAbyAb"},
      {"${x^x}", "Xabyab"},
  };
  // The pattern is tried on one character at a time, so a* matches each a by itself and never the
  // b after it. A single ^ tests only the first character: in foo, f is outside [n-z], and the o
  // that would match isn't looked at.
  for (const auto& c : cases) EXPECT_EQ(text(c.word), c.want) << c.word;
}

}  // namespace
}  // namespace tolv

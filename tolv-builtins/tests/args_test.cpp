/*
 * Checks the argument parser, from its number checkers up to filled records. Some tests build a
 * Command by hand, run parse_command on a word list and look at the matches or the error; others
 * use parse_builtin_texts, which gives a record such as KillCommand or a UsageError. In both, the
 * first word is the command name. The shell word rules go through shell_parse, which flattens an
 * outcome into one line, so a table of cases can state order, operands and error together.
 */
#include "tolv-builtins/args.hpp"

#include <gtest/gtest.h>

#include "tolv-builtins/framework.hpp"
#include "tolv-builtins/record_fields.hpp"

using namespace tolv::builtins;

namespace {

// Has one argument of each shape: plain flags, an option that needs a value, one whose value may
// be left out, and a list for the operands. The usage lines expected below depend on these
// definitions.
Command sample() {
  Command c;
  c.about = "Sample";
  c.arg(Arg::flag("all", U'a', "All"));
  c.arg(Arg::flag("brief", U'b', "Brief"));
  c.arg(Arg::option("name", U'n', "NAME", "Name"));
  c.arg(Arg::option("opt", U'o', "OPT", "Optional value").value_optional());
  c.arg(Arg::positional_list("files", "FILES", "Files"));
  return c;
}

}  // namespace

// In "-an=foo" the letter a is a flag, n takes what is left of the word, and the "=" is dropped,
// giving "foo"; "-nfoo" gives the same value without it.
TEST(ArgParser, ClustersValuesAndOperands) {
  struct Case {
    std::vector<std::string> words;
    bool all, brief;
    std::optional<std::string> name;
    std::vector<std::string> files;
  } cases[] = {
      {{"x", "-ab"}, true, true, std::nullopt, {}},
      {{"x", "-nfoo", "f1"}, false, false, "foo", {"f1"}},
      {{"x", "-n", "foo", "f1", "f2"}, false, false, "foo", {"f1", "f2"}},
      {{"x", "-an=foo"}, true, false, "foo", {}},
      {{"x", "-n", "-"}, false, false, "-", {}},  // a lone "-" can be a value
      {{"x", "--", "-a", "-b"}, false, false, std::nullopt, {"-a", "-b"}},
      // Options end at the first operand: later hyphen words are operands, "--help" too.
      {{"x", "f1", "-a", "f2"}, false, false, std::nullopt, {"f1", "-a", "f2"}},
      {{"x", "-a", "f1", "--help", "-h", "--", "-"}, true, false, std::nullopt, {"f1", "--help", "-h", "--", "-"}},
  };
  for (auto& c : cases) {
    auto out = parse_command(sample(), c.words);
    // The error text is streamed only when the assertion fails, so `error` is not read after a
    // good parse.
    ASSERT_TRUE(out.matches) << out.error->text;
    EXPECT_EQ(out.matches->flag("all"), c.all);
    EXPECT_EQ(out.matches->flag("brief"), c.brief);
    EXPECT_EQ(out.matches->one("name"), c.name);
    EXPECT_EQ(out.matches->many("files"), c.files);
  }
}

// An option given without its optional value still counts as given: one() returns an empty string,
// not nothing. The next word is taken as the value unless it is an option itself, so in "-o -a"
// the flag is set and the value stays empty.
TEST(ArgParser, OptionalValues) {
  auto a = parse_command(sample(), {"x", "-o"});
  ASSERT_TRUE(a.matches);
  EXPECT_EQ(a.matches->one("opt"), "");
  auto b = parse_command(sample(), {"x", "-o", "v"});
  EXPECT_EQ(b.matches->one("opt"), "v");
  auto c = parse_command(sample(), {"x", "-o", "-a"});
  EXPECT_EQ(c.matches->one("opt"), "");
  EXPECT_TRUE(c.matches->flag("all"));
}

TEST(ArgParser, ErrorTexts) {
  struct Case {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{"x", "-z"},
       "error: unexpected argument '-z' found\n\nUsage: x [OPTIONS] [FILES]...\n\nFor more information, try '--help'.\n"},
      {{"x", "--zap"},
       "error: unexpected argument '--zap' found\n\nUsage: x [OPTIONS] [FILES]...\n\nFor more information, try "
       "'--help'.\n"},
      {{"x", "-n"},
       "error: a value is required for '-n <NAME>' but none was supplied\n\nUsage: x [OPTIONS] [FILES]...\n\nFor more "
       "information, try '--help'.\n"},
  };
  for (auto& c : cases) {
    auto out = parse_command(sample(), c.words);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text, c.text);
  }
}

TEST(ArgParser, HelpRequestAndNoHelpFlag) {
  auto h = parse_command(sample(), {"tool", "-h"});
  ASSERT_TRUE(h.error);
  EXPECT_TRUE(h.error->is_help());
  // rfind from position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(h.error->text.rfind("Sample\n\nUsage: tool [OPTIONS] [FILES]...\n", 0), 0u);
  EXPECT_NE(h.error->text.find("  -h, --help"), std::string::npos);
  EXPECT_EQ(h.error->text.back(), '\n');
  // Together with the line above, this requires exactly one final newline.
  EXPECT_NE(h.error->text.substr(h.error->text.size() - 2), "\n\n");

  Command c = sample();
  // With the help flag off, "-h" is an unknown option, and the closing hint to try '--help' is
  // gone too.
  c.help_flag = false;
  auto e = parse_command(c, {"x", "-h"});
  ASSERT_TRUE(e.error);
  EXPECT_EQ(e.error->text, "error: unexpected argument '-h' found\n\nUsage: x [OPTIONS] [FILES]...\n");
}

// A checker returns nothing for a good text and a message otherwise. Both ends of the range are
// accepted and 128 is refused; a sign without digits counts as a bad digit, not as empty input.
TEST(ArgParser, NumbersAndRanges) {
  struct Case {
    std::string text;
    std::optional<std::string> err;
  } cases[] = {
      {"127", std::nullopt},        {"-128", std::nullopt},
      {"128", "128 is not in -128..=127"}, {"abc", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"}, {"+", "invalid digit found in string"},
      {"+5", std::nullopt},
  };
  auto check = signed_range(-128, 127);
  for (auto& c : cases) EXPECT_EQ(check(c.text), c.err) << c.text;
  auto u = unsigned_word();
  // This is 2^64 - 1, the largest 64-bit unsigned value; one more is refused as too large instead
  // of wrapping to 0.
  EXPECT_EQ(u("18446744073709551615"), std::nullopt);
  EXPECT_EQ(u("18446744073709551616"), std::optional<std::string>("number too large to fit in target type"));
  EXPECT_EQ(u("-1"), std::optional<std::string>("invalid digit found in string"));
}

TEST(ArgParser, HyphenValuesAndTrailing) {
  // kill-like: hyphen-led words are values unless made of known letters.
  auto kill = parse_builtin_texts<KillCommand>({"kill", "-s", "TERM", "-123"});
  ASSERT_TRUE(std::holds_alternative<KillCommand>(kill));
  EXPECT_EQ(std::get<KillCommand>(kill).signal_name, "TERM");
  EXPECT_EQ(std::get<KillCommand>(kill).args, std::vector<std::string>{"-123"});
  auto kill_l = parse_builtin_texts<KillCommand>({"kill", "-L"});
  EXPECT_TRUE(std::get<KillCommand>(kill_l).list_signals);
  auto kill_n = parse_builtin_texts<KillCommand>({"kill", "-n", "+9", "123"});
  EXPECT_EQ(std::get<KillCommand>(kill_n).signal_number, 9u);
  auto kill_bad = parse_builtin_texts<KillCommand>({"kill", "-n", "nine", "123"});
  ASSERT_TRUE(std::holds_alternative<UsageError>(kill_bad));
  EXPECT_NE(std::get<UsageError>(kill_bad).text.find("invalid digit found in string"), std::string::npos);

  // Options end at "prog", so "-l" stays among the program's words and exec_as_login is false.
  auto exec = parse_builtin_texts<ExecCommand>({"exec", "-c", "-a", "name", "prog", "-l"});
  const auto& e = std::get<ExecCommand>(exec);
  EXPECT_TRUE(e.empty_environment);
  EXPECT_FALSE(e.exec_as_login);
  EXPECT_EQ(e.name_for_argv0, "name");
  EXPECT_EQ(e.args, (std::vector<std::string>{"prog", "-l"}));

  auto src = parse_builtin_texts<DotCommand>({"source", "f", "-x", "y"});
  EXPECT_EQ(std::get<DotCommand>(src).script_args, (std::vector<std::string>{"-x", "y"}));
}

namespace {

// The options as given ("-x", "+x", "-o=name", "+5"), the operands, and "--"
// or the error word, in one line.
std::string shell_parse(const Command& cmd, std::vector<std::string> words) {
  words.insert(words.begin(), "x");
  auto out = parse_command(cmd, words);
  std::string s;
  // `matches` is read even when there is an error: under the shell word rules the options before
  // the bad letter are kept, so "-xz" gives "-x | !-z".
  for (const auto& g : out.matches->in_order()) {
    // A letter of zero marks a numbered position such as "+1"; its value already has the sign and
    // is printed alone.
    s += g.letter ? std::string(g.plus ? "+" : "-") + static_cast<char>(g.letter) : std::string();
    s += g.value ? (g.letter ? "=" : "") + *g.value : "";
    s += " ";
  }
  s += "|";
  for (const auto& o : out.matches->operands()) s += " " + o;
  if (out.matches->dashes_ended()) s += " (--)";
  if (out.error) s += " !" + out.error->word;
  return s;
}

}  // namespace

// A lone "+" is passed over here. With value_in_next_word, the letters after o are still options,
// so "-ox name" gives o the name and then sets x, with o first in the order. An empty next word is
// not taken as the name and becomes an operand.
TEST(ArgParser, PlusWordsAndNextWordNames) {
  Command c;
  c.shell_words = true;
  c.help_flag = false;
  c.plus_words = true;
  c.arg(Arg::flag("ex", U'x', "").with_plus_form());
  c.arg(Arg::flag("why", U'y', ""));
  Arg o = Arg::option("opt", U'o', "NAME", "").with_plus_form();
  o.value_in_next_word = true;
  c.arg(o);
  c.arg(Arg::option("dee", U'd', "D", "").with_plus_form());
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x", "+x", "+", "-y", "a", "+x"}, "-x +x -y | a +x"},
      {{"+xy"}, "+x | !+y"},  // a letter without a plus form
      {{"-xz", "-y"}, "-x | !-z"},
      // -o takes a next word that begins with neither "-" nor "+"; its word's letters go on.
      {{"-ox", "name", "a"}, "-o=name -x | a"},
      {{"-oo", "a", "b", "c"}, "-o=a -o=b | c"},
      {{"+o", "-x"}, "+o -x |"},
      {{"-o", "+x"}, "-o +x |"},
      {{"-o", ""}, "-o | "},
      {{"+d"}, "| !+d"},  // missing value, with the word's sign
      {{"+dv", "-x"}, "+d=v -x |"},
      {{"-x", "--", "-y"}, "-x | -y (--)"},
      {{"-", "-x"}, "| - -x"},
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(shell_parse(c, words), want) << want;
}

// With whole_word_options a word is one option or an error: "-nx" is not split into letters, and a
// lone "+" is refused instead of being passed over. Signed numbers go to the argument marked
// `numbered`.
TEST(ArgParser, NumberedPositionsAndWholeWords) {
  Command c;
  c.shell_words = true;
  c.help_flag = false;
  c.plus_words = true;
  c.whole_word_options = true;
  c.arg(Arg::flag("n", U'n', ""));
  Arg pos;
  pos.id = "positions";
  pos.numbered = pos.takes_value = pos.multiple = pos.hidden = true;
  c.arg(pos);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"+1", "-n", "-20"}, "+1 -n -20 |"},
      {{"-nx"}, "| !-nx"},  // whole words: the error names all of it
      {{"+"}, "| !+"},
      {{"+1x"}, "| !+1x"},
      {{"-", "+1"}, "| - +1"},
      {{"", "+1"}, "|  +1"},  // an empty word is an operand...
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(shell_parse(c, words), want) << want;
  c.skip_empty_words = true;  // ...unless passed over (popd)
  EXPECT_EQ(shell_parse(c, {"", "+1", "", "-n"}), "+1 -n |");
}

namespace {

struct LetterRow {
  char letter;
  const char* id;
};
constexpr LetterRow kLetterRows[] = {{'a', "alpha"}, {'b', "beta"}};

// Returns nothing on success and an error text otherwise; a null `out` checks without storing. "4"
// is stored as 8, which shows that this reader, not a plain number parse, filled the field.
std::optional<std::string> read_doubled(std::string_view t, int* out) {
  if (t.size() != 1 || t[0] < '0' || t[0] > '9') return "not a digit";
  if (out) *out = 2 * (t[0] - '0');
  return std::nullopt;
}

// A field per row of a table, with a plus form, and a field read by its reader.
struct PlusRecord {
  std::array<Toggle, 2> letters{};
  std::optional<int> doubled;
  static constexpr const char* about = "Plus forms";
  static constexpr bool plus_words = true;
  // per_row makes one toggle for each row of kLetterRows, with row i writing letters[i], so the
  // row count, the table and the array must all stay at the same length, here 2.
  static auto fields() {
    using namespace fields;
    return std::tuple_cat(per_row<2>([](size_t i) {
                            return toggle(kLetterRows[i].id, static_cast<char32_t>(kLetterRows[i].letter),
                                          &PlusRecord::letters, "")
                                .at(i);
                          }),
                          std::make_tuple(option("doubled", U't', "N", &PlusRecord::doubled, "").read_with(read_doubled)));
  }
  TOLV_RECORD_SELF_MAPPING(PlusRecord)
};

}  // namespace

TEST(RecordFields, PlusFormsRowsAndReaders) {
  auto parsed = parse_builtin_texts<PlusRecord>({"x", "-a", "+ab", "+", "-t", "4"});
  ASSERT_TRUE(std::holds_alternative<PlusRecord>(parsed));
  const auto& r = std::get<PlusRecord>(parsed);
  // "-a" sets the first member and the a in "+ab" the second; with both given ask() is 0, while b,
  // given in the plus form alone, makes it -1.
  EXPECT_EQ(r.letters[0], (Toggle{true, true}));
  EXPECT_EQ(r.letters[0].ask(), 0);
  EXPECT_EQ(r.letters[1], (Toggle{false, true}));
  EXPECT_EQ(r.letters[1].ask(), -1);
  EXPECT_EQ(r.doubled, 8);
  EXPECT_FALSE(std::get<PlusRecord>(parse_builtin_texts<PlusRecord>({"x"})).letters[0].given());

  auto bad = parse_builtin_texts<PlusRecord>({"x", "-t", "z"});
  ASSERT_TRUE(std::holds_alternative<UsageError>(bad));
  EXPECT_NE(std::get<UsageError>(bad).text.find("not a digit"), std::string::npos);
  auto no_plus = parse_builtin_texts<PlusRecord>({"x", "+t", "4"});
  ASSERT_TRUE(std::holds_alternative<UsageError>(no_plus));
  EXPECT_NE(std::get<UsageError>(no_plus).text.find("unexpected argument '+t' found"), std::string::npos);
}

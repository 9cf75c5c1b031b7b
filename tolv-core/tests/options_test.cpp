/*
 * Checks the tables that map set letters, set -o names and shopt names to flags, and the texts
 * derived from those flags. A ShellOptionFlags object holds the state; table entries get and set
 * it, and the $-, SHELLOPTS and BASHOPTS texts are computed from it. The defaults are also
 * compared with a real bash. The last test covers the quoting of traced assignments and the
 * reserved word sets.
 */
#include "tolv-core/options.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/testing/bash.hpp"
#include "tolv-core/trace_texts.hpp"

using namespace tolv;

TEST(OptionTables, SizesAndSharedFlags) {
  EXPECT_EQ(set_letter_options().size(), 22u);
  EXPECT_EQ(set_o_options().size(), 27u);
  EXPECT_EQ(shopt_options().size(), 59u);

  // Every letter and its long name reach one flag.
  struct Pair {
    const char* letter;
    const char* name;
  } pairs[] = {{"P", "physical"}, {"B", "braceexpand"}, {"C", "noclobber"}, {"E", "errtrace"},
               {"H", "histexpand"}, {"T", "functrace"}, {"e", "errexit"}, {"x", "xtrace"}};
  for (auto& p : pairs) {
    // Written through the letter and read through the long name. The default is inverted rather
    // than set to true, because braceexpand starts out on and setting it again would prove
    // nothing.
    ShellOptionFlags f;
    bool before = find_set_o_option(p.name)->get(f);
    find_set_letter_option(p.letter)->set(f, !before);
    EXPECT_EQ(find_set_o_option(p.name)->get(f), !before) << p.name;
  }
  EXPECT_FALSE(find_set_o_option("bogus"));
  // Names are case-sensitive: the option is spelled extglob.
  EXPECT_FALSE(find_shopt_option("Extglob"));
}

TEST(OptionTables, DerivedTexts) {
  ShellOptionFlags f;
  EXPECT_EQ(current_option_letters(f), "hB");
  EXPECT_EQ(shellopts_value(f), "braceexpand:hashall:interactive-comments");
  EXPECT_EQ(bashopts_value(f),
            "checkwinsize:cmdhist:complete_fullquote:extquote:force_fignore:globasciiranges:globskipdots:"
            "hostcomplete:interactive_comments:patsub_replacement:progcomp:promptvars:sourcepath");

  f.interactive = f.monitor = f.histexpand = true;
  EXPECT_EQ(current_option_letters(f), "himBH");
  f.monitor = false;
  f.command_string_mode = f.read_commands_from_stdin = true;
  // The letters c and s come after the capitals, so the text isn't sorted: h, i, B, H, then c, s.
  EXPECT_EQ(current_option_letters(f), "hiBHcs");

  // Options only set -o or shopt reach never show in $-.
  ShellOptionFlags g;
  g.pipefail = g.posix = g.emacs = g.vi = g.history = g.ignoreeof = g.extglob = true;
  EXPECT_EQ(current_option_letters(g), "hB");

  ShellOptionFlags h;
  // nolog accepts being set but still reads as off.
  find_set_o_option("nolog")->set(h, true);
  EXPECT_FALSE(find_set_o_option("nolog")->get(h));
  // One flag under two spellings, with an underscore for shopt and a hyphen for set -o. Clearing
  // it through either table removes it from both lists.
  find_shopt_option("interactive_comments")->set(h, false);
  EXPECT_FALSE(find_set_o_option("interactive-comments")->get(h));
  EXPECT_EQ(shellopts_value(h), "braceexpand:hashall");
  EXPECT_EQ(bashopts_value(h).find("interactive_comments"), std::string::npos);
}

// Matches what bash reports for a plain non-interactive shell.
TEST(OptionTables, DefaultsAgreeWithBash) {
  std::istringstream bash(
      vorn::base::testing::run_bash(R"(echo "$SHELLOPTS"; echo "$BASHOPTS")", {}, std::vector<std::string>{}).out);
  std::string line1, line2;
  ASSERT_TRUE(std::getline(bash, line1));
  ASSERT_TRUE(std::getline(bash, line2));
  ShellOptionFlags f;
  // SHELLOPTS must agree exactly, order included, while BASHOPTS is compared name by name below
  // because the two lists may differ.
  EXPECT_EQ(shellopts_value(f), line1);
  // bash 5.2 lacks the two newest shopt names and has the three it uses by default here.
  std::string ours = bashopts_value(f);
  for (const char* name : {"checkwinsize", "cmdhist", "extquote", "force_fignore", "globasciiranges", "hostcomplete",
                           "interactive_comments", "patsub_replacement", "progcomp", "promptvars", "sourcepath"}) {
    EXPECT_NE(line2.find(name), std::string::npos) << name;
    EXPECT_NE(ours.find(name), std::string::npos) << name;
  }
}

TEST(TraceTexts, AssignmentsAndWords) {
  // An empty value is shown as '' so that it stays visible, and the scalar "(x y)" is quoted so
  // that it doesn't read as an array assignment. When the first member is given, that text is
  // printed alone, quoted as one word.
  EXPECT_EQ(format_assignment_for_trace({std::nullopt, "a", std::nullopt, true, "x"}), "a+=x");
  EXPECT_EQ(format_assignment_for_trace({std::nullopt, "a", std::nullopt, false, ""}), "a=''");
  EXPECT_EQ(format_assignment_for_trace({std::nullopt, "arr", "2", false, "v"}), "arr[2]=v");
  EXPECT_EQ(format_assignment_for_trace({std::nullopt, "a", std::nullopt, false, "(x y)"}), "a='(x y)'");
  EXPECT_EQ(format_assignment_for_trace({std::string("a b"), "", std::nullopt, false, ""}), "'a b'");
  EXPECT_EQ(repeat_char_string('+', 0), "");
  EXPECT_EQ(repeat_char_string('+', 3), "+++");
  EXPECT_EQ(reserved_words(false).size(), 22u);
  EXPECT_EQ(reserved_words(true).size(), 16u);
  EXPECT_FALSE(reserved_words(true).count("[["));
  EXPECT_TRUE(reserved_words(false).count("coproc"));
}

// The completion table and generation driven as a key press would drive it
// (compgen reaches only part of it).
#include <gtest/gtest.h>

#include "tolv-builtins/complete.hpp"
#include "tolv-builtins/tests/shell_fixture.hpp"
#include "tolv-core/completion.hpp"
#include "tolv-core/interpreter_access.hpp"

namespace tolv {
namespace {

using builtins::testing::Shell;

TEST(CompletionConfig, SpecialNamesAddressTheirOwnSpecifications) {
  CompletionConfig c;
  EXPECT_EQ(c.get("_DefaultCmD_"), nullptr);
  // Creates the missing specification in its own slot, `default_`, and not among the named
  // commands.
  c.get_or_add_mut("_DefaultCmD_").options.nospace = true;
  ASSERT_NE(c.get("_DefaultCmD_"), nullptr);
  EXPECT_TRUE(c.default_->options.nospace);
  // The special names are matched with their exact case; this spelling is an ordinary command name
  // that has no specification.
  EXPECT_EQ(c.get("_defaultcmd_"), nullptr);
  EXPECT_FALSE(c.remove("nosuch"));
  c.set("_EmptycmD_", CompletionSpec{});
  EXPECT_TRUE(c.remove("_EmptycmD_"));
  EXPECT_FALSE(c.empty_line);
  c.set("git", CompletionSpec{});
  // These options belong to a completion in progress and not to the table, so `clear` has to leave
  // them alone.
  c.current_completion_options = CompletionOptionFlags{};
  c.clear();
  EXPECT_EQ(c.get("git"), nullptr);
  EXPECT_EQ(c.get("_DefaultCmD_"), nullptr);
  EXPECT_TRUE(c.current_completion_options);
}

TEST(CompletionConfig, AmpersandStandsForTheWord) {
  // An & becomes the word unless a backslash escapes it, and the backslash is kept: \&x& gives
  // \&xab. In \\& the first backslash escapes the second, so the & is still replaced.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"*&*", "ab", "*ab*"}, {"\\&x&", "ab", "\\&xab"}, {"\\\\&", "ab", "\\\\ab"},
      {"&&", "", ""},        {"plain", "ab", "plain"},
  };
  for (const auto& [pattern, word, out] : cases) EXPECT_EQ(substitute_ampersand(pattern, word), out) << pattern;
}

TEST(CompletionConfig, PrintedSpecificationsQuoteForReuse) {
  CompletionSpec s;
  // Given out of order on purpose: the printer puts the short flag -a first and the -A forms after
  // it.
  s.actions = {CompletionAction::Function, CompletionAction::Alias, CompletionAction::Signal};
  s.options.nospace = true;
  s.options.bashdefault = true;
  s.word_list = "a b";
  s.function_name = "_f";
  s.filter_pattern = "*.o";
  // False means that matching candidates are the ones kept, which is printed as a leading ! on the
  // pattern.
  s.filter_pattern_excludes = false;
  s.prefix = "it's";
  // Set but empty is not the same as unset: it is printed as -S '', while the empty specification
  // below prints no such option.
  s.suffix = "";
  s.command = "x\ny";
  EXPECT_EQ(builtins::format_completion_spec(s, std::nullopt, "my cmd"),
            "complete -o bashdefault -o nospace -a -A function -A signal -W 'a b' -P 'it'\\''s' -S '' -X '!*.o' "
            "-C $'x\\ny' -F _f 'my cmd'");
  EXPECT_EQ(builtins::format_completion_spec(CompletionSpec{}, "-D", std::nullopt), "complete -D");
}

// `_f` copies all it sees into the global G, because the COMP_ variables are gone by the time a
// test can look at them.
struct CompletionShell : Shell {
  CompletionShell() {
    run(R"(_f() {
  G="$COMP_LINE|$COMP_POINT|$COMP_KEY|$COMP_TYPE|${COMP_WORDS[*]}|${#COMP_WORDS[@]}|$COMP_CWORD|$#|$1|$2|$3"
  COMPREPLY=(master main "$2-x")
})");
  }
  std::string var(const char* name) {
    InterpreterAccess access(*shell);
    return shell->env.get_str(name, &access).value_or("<unset>");
  }
};

// The cursor stands at the end of the nine characters of "git co ma", on the third word, which has
// index 2.
CompletionContext key_press() {
  CompletionContext c;
  c.token_to_complete = "ma";
  c.input_line = "git co ma";
  c.tokens = {"git", "co", "ma"};
  c.command_name = "git";
  c.preceding_token = "co";
  c.token_index = 2;
  c.cursor_index = 9;
  return c;
}

TEST(CompletionGeneration, FunctionSeesTheLineAndItsWords) {
  CompletionShell s;
  CompletionSpec spec;
  spec.function_name = "_f";
  // A value from before the completion is not restored: the variable must be unset afterwards.
  s.run("COMP_LINE=old");
  auto answer = get_completions(spec, *s.shell, key_press());
  ASSERT_TRUE(answer.ok());
  // After the line come the cursor, COMP_KEY and COMP_TYPE, all 9 here, then the words, their
  // count and the current index. Last are the three arguments: command, word to complete,
  // preceding word.
  EXPECT_EQ(s.var("G"), "git co ma|9|9|9|git co ma|3|2|3|git|ma|co");
  // The reply comes back sorted, and "-" sorts before letters, so ma-x leads.
  EXPECT_EQ(answer->candidates, (std::vector<std::string>{"ma-x", "main", "master"}));
  EXPECT_EQ(s.var("COMP_LINE"), "<unset>");
  EXPECT_EQ(s.var("COMPREPLY"), "<unset>");
}

TEST(CompletionGeneration, OptionsChangedByTheFunctionApply) {
  CompletionShell s;
  // `compopt` without a command name changes the completion under way, whose flags are in
  // `current_completion_options`.
  s.run(R"(_o() { compopt -o nospace -o nosort; COMPREPLY=(b a); })");
  CompletionSpec spec;
  spec.function_name = "_o";
  auto answer = get_completions(spec, *s.shell, key_press());
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->processing.no_trailing_space);
  // Sorting follows the completion's own nosort flag only.
  EXPECT_EQ(answer->candidates, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.shell->completion_config.current_completion_options->nospace);
}

TEST(CompletionGeneration, RestartLeavesTheReplyInPlace) {
  CompletionShell s;
  // Status 124 asks for the completion to be started again. Unlike after an ordinary run,
  // COMPREPLY is not unset.
  s.run(R"(_r() { COMPREPLY=(x); return 124; })");
  CompletionSpec spec;
  spec.function_name = "_r";
  spec.word_list = "ma1";
  auto answer = get_completions(spec, *s.shell, key_press());
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->restart);
  EXPECT_EQ(s.var("COMPREPLY"), "x");
}

TEST(CompletionGeneration, CommandSeesExportedLineAndQuotedArguments) {
  CompletionShell s;
  CompletionSpec spec;
  // The command name, the word and the preceding word are appended to this text as quoted
  // arguments, so printf writes them as three more lines and the quote in "it's" survives.
  spec.command = R"(printf '%s\n' "$COMP_LINE" "$COMP_POINT" "$COMP_KEY")";
  CompletionContext c = key_press();
  c.preceding_token = "it's";
  auto answer = get_completions(spec, *s.shell, c);
  ASSERT_TRUE(answer.ok());
  // Equal lines are kept, as 9 for the point and 9 for the key show, and the output is not
  // narrowed to words beginning with "ma".
  EXPECT_EQ(answer->candidates, (std::vector<std::string>{"9", "9", "git", "git co ma", "it's", "ma"}));
  EXPECT_EQ(s.var("COMP_LINE"), "<unset>");
}

TEST(CompletionGeneration, FilterPrefixSuffixAndDirectories) {
  CompletionShell s;
  CompletionSpec spec;
  // mb goes because it does not begin with "ma", and ma2.o because of the filter. The filter must
  // see the bare word: "<ma2.o>" would no longer match *.o.
  spec.word_list = "ma1 ma2.o mb";
  spec.filter_pattern = "*.o";
  spec.filter_pattern_excludes = true;
  spec.prefix = "<";
  spec.suffix = ">";
  auto answer = get_completions(spec, *s.shell, key_press());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->candidates, (std::vector<std::string>{"<ma1>"}));
}

}  // namespace
}  // namespace tolv

/*
 * Exercises the minimizer from a raw command line to the shortened output. The tests follow the
 * path a command takes: its shape is classified, its program and subcommand are identified, a
 * filter is loaded from TOML and selected, its steps run over the output, and minimize() reports a
 * label with the text. The last test covers the settings file that fills the MinimizerState the
 * dispatch functions read. Small helpers build filters and states from TOML text, so each
 * expectation sits beside the configuration that causes it.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vorn-shell/minimizer/command.hpp"
#include "vorn-shell/minimizer/dispatch.hpp"
#include "vorn-shell/minimizer/minimize.hpp"
#include "vorn-shell/minimizer/pipeline.hpp"
#include "vorn-shell/minimizer/regex.hpp"
#include "vorn-shell/minimizer/text.hpp"

using namespace vorn::shell::minimizer;

namespace {

using Kind = CommandShape::Kind;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed load is
// recorded and an empty list is returned, so callers can still dereference the pointer.
std::shared_ptr<const FilterList> load_ok(const std::string& text) {
  auto loaded = load_pipeline_file(text, "user");
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message);
  return loaded.ok() ? loaded->filters : std::make_shared<FilterList>();
}

// Folds success into the text "<loaded>", so a test can compare one string whether it expects a
// load or an error.
std::string load_error(const std::string& text) {
  auto loaded = load_pipeline_file(text, "user");
  return loaded.ok() ? std::string("<loaded>") : loaded.error().message;
}

// Compiles one filter that matches the command "t" and returns a reference to it. The static
// vector keeps each list alive for the whole run, so earlier references stay valid after later
// calls: growing the vector moves the shared pointers, not the lists they own. The body is
// appended inside the [filters.f] table, so it may hold only keys of that table, and it must load,
// because front() needs a non-empty list.
const CompiledFilter& only_filter(const std::string& body) {
  static std::vector<std::shared_ptr<const FilterList>> keep;
  keep.push_back(load_ok("[filters.f]\nmatch_command = \"^t$\"\n" + body));
  return keep.back()->front();
}

// A default state is disabled, so tests that want filtering have to switch it on.
MinimizerState enabled_state() {
  MinimizerState s;
  s.enabled = true;
  return s;
}

}  // namespace

// Pins where a simple command ends. The "&" inside "2>&1" is part of a redirection and leaves the
// command simple, while a trailing "&" makes it compound. An assignment or a redirection with no
// command word, blank text and an open quote are parse errors.
TEST(MinimizerCommand, Classification) {
  struct Case {
    const char* command;
    Kind kind;
  } cases[] = {
      {"git log", Kind::Simple},
      {"git status 2>&1", Kind::Simple},
      {"git log | head", Kind::Piped},
      {"make && make test", Kind::Compound},
      {"cd src; ls", Kind::Compound},
      {"sleep 1 &", Kind::Compound},
      {"( ls )", Kind::Compound},
      {"for f in a b; do echo $f; done", Kind::Compound},
      {"f() { ls; }", Kind::Compound},
      {"FOO=1", Kind::ParseError},
      {"> out.txt", Kind::ParseError},
      {"", Kind::ParseError},
      {"   ", Kind::ParseError},
      {"echo 'x", Kind::ParseError},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_command(c.command).kind, c.kind) << c.command;
}

// Traces how wrappers, options and assignments are skipped. In the first case two assignments go,
// "-C" takes "repo" as its value, "--no-pager" takes none, and "log" is left as the subcommand.
// Names lose their directory and are lowercased, but a wrapper is unwrapped only when written
// plainly: "/usr/bin/env" and "SUDO" are reported as the program themselves. Wrapper options such
// as "sudo -i", "env -S" and "command -v" give no result at all.
TEST(MinimizerCommand, Identification) {
  struct Case {
    const char* command;
    const char* program;  // null: nothing found
    const char* subcommand;
  } cases[] = {
      {"FOO=1 BAR=x git -C repo --no-pager log --oneline", "git", "log"},
      {"/usr/local/bin/Cargo +nightly --color=always build", "cargo", "build"},
      {"cargo -j 4 test", "cargo", "test"},
      {"cargo -j4 test", "cargo", "test"},
      {"sudo -u root npm --prefix web install", "npm", "install"},
      {"sudo -i npm install", nullptr, nullptr},
      {"env -u HOME -- git push", "git", "push"},
      {"env -S 'git status'", nullptr, nullptr},
      {"command -v git", nullptr, nullptr},
      {"command git status", "git", "status"},
      {"time -p go test ./...", "go", "test"},
      {"git -- log", "git", "log"},
      {"jest -- --watch", "jest", "--watch"},
      {"pytest -x tests", "pytest", "tests"},
      {"docker", "docker", nullptr},
      {"./", nullptr, nullptr},
      {"/usr/bin/env FOO=1 make", "env", "foo=1"},
      {"SUDO ls", "sudo", "ls"},
      {"sudo -u root env FOO=1 git log", "git", "log"},
      {"git commit -m 'fix: a|b'", "git", "commit"},
      // A wrapper with nothing after it runs as itself.
      {"env", "env", nullptr},
      {"sudo", "sudo", nullptr},
      {"env -i", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = identify_command(c.command);
    if (!c.program) {
      EXPECT_FALSE(got.has_value()) << c.command;
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(got.has_value()) << c.command;
    EXPECT_EQ(got->program, c.program) << c.command;
    EXPECT_EQ(got->subcommand.value_or("<none>"), c.subcommand ? c.subcommand : "<none>") << c.command;
  }
}

// An empty file loads, and so does a tests entry naming a filter that is not defined. An
// unsupported version has its own message, while wrong types, missing fields and unknown fields
// are reported as TOML parse errors. The exit code 3000000000 is refused because it does not fit
// in a signed 32-bit integer, whose largest value is 2147483647.
TEST(MinimizerPipeline, LoaderErrors) {
  EXPECT_EQ(load_error(""), "<loaded>");
  EXPECT_EQ(load_error("schema_version = 1\nenabled = true\n[tests]\nnobody = []\n"), "<loaded>");
  EXPECT_EQ(load_error("schema_version = 2"), "[user] unsupported schema_version 2 (expected 1)");
  struct Case {
    const char* text;
    const char* contains;  // after "[user] TOML parse error: "
  } parse_errors[] = {
      {"schema_version = -1", "schema_version"},
      {"schema_version = 1.5", "schema_version"},
      {"[filters.x]\ndescription = \"d\"\n", "missing field `match_command`"},
      {"[filters.x]\nmatch_command = \"a\"\nmax_line = 3\n", "unknown field `max_line`"},
      {"[filters.x]\nmatch_command = \"a\"\nreplace = [{pattern = \"a\"}]\n", "missing field `replacement`"},
      {"[filters.x]\nmatch_command = \"a\"\nstrip_ansi = \"yes\"\n", "strip_ansi"},
      {"[filters.x]\nmatch_command = \"a\"\nhead_lines = -1\n", "head_lines"},
      {"[filters.x]\nmatch_command = \"a\"\nonly_on_exit = [3000000000]\n", "only_on_exit"},
      {"[[tests.x]]\nname = \"n\"\ninput = \"i\"\n", "missing field `expected`"},
      {"a = [", "line 1"},
  };
  // Only the prefix and one telling fragment are compared, so the remaining wording of a message
  // can change without breaking the test.
  for (const auto& c : parse_errors) {
    std::string e = load_error(c.text);
    EXPECT_TRUE(e.starts_with("[user] TOML parse error: ")) << c.text << " -> " << e;
    EXPECT_NE(e.find(c.contains), std::string::npos) << c.text << " -> " << e;
  }
  // Every bad filter is reported, in name order, and none of the file loads.
  std::string both = load_error(
      "[filters.b]\nmatch_command = \"(\"\n[filters.a]\nmatch_command = \"a\"\n"
      "strip_lines_matching = [\"x\"]\nkeep_lines_matching = [\"(\"]\n[filters.c]\nmatch_command = \"c\"\n");
  // The text defines b before a, yet a is reported first. The check stops after "invalid
  // match_command: " because what follows is the detail of the regex error.
  EXPECT_TRUE(both.starts_with("[user] filter 'a': strip_lines_matching and keep_lines_matching are mutually "
                               "exclusive\n[user] filter 'b': invalid match_command: "))
      << both;
  // Messages are joined by line breaks, with none after the last.
  EXPECT_FALSE(both.ends_with("\n"));
}

// Fixes which error is reported when one filter has several. The first case has a bad
// match_command and a bad replace pattern, and match_command wins; of two bad replace patterns the
// first is named; a bad match_output pattern comes before its bad unless. Lookahead and lookbehind
// are rejected like any other invalid syntax.
TEST(MinimizerPipeline, CompileErrors) {
  struct Case {
    const char* body;
    const char* prefix;
  } cases[] = {
      {"match_command = \"(\"\nreplace = [{pattern = \"(\", replacement = \"\"}]", "invalid match_command: "},
      {"match_command = \"a\"\nmatch_subcommand = \"(?=x)\"", "invalid match_subcommand: "},
      {"match_command = \"a\"\nreplace = [{pattern = \"[\", replacement = \"\"}, {pattern = \"(\", replacement = \"\"}]",
       "invalid replace pattern '[': "},
      {"match_command = \"a\"\nmatch_output = [{pattern = \"(\", message = \"m\", unless = \"(\"}]",
       "invalid match_output pattern '(': "},
      {"match_command = \"a\"\nmatch_output = [{pattern = \"a\", message = \"m\", unless = \"(?<=a)\"}]",
       "invalid match_output unless: "},
      {"match_command = \"a\"\nkeep_lines_matching = [\"a\", \"(?!b)\"]", "invalid keep_lines_matching: "},
  };
  for (const auto& c : cases) {
    std::string e = load_error(std::string("[filters.f]\n") + c.body + "\n");
    EXPECT_TRUE(e.starts_with(std::string("[user] filter 'f': ") + c.prefix)) << e;
  }
}

// The first matching filter in name order wins, not the most specific one: "mix" sorts before
// "mix-compile", so it takes "mix compile" as well. A missing subcommand is matched as empty text,
// which lets "^$" select "tool" only when it runs without one. Patterns search anywhere unless
// anchored, so "git" also matches "digit".
TEST(MinimizerPipeline, Selection) {
  auto filters = load_ok(
      "[filters.mix-compile]\nmatch_command = \"^mix$\"\nmatch_subcommand = \"^compile$\"\n"
      "[filters.mix]\nmatch_command = \"^mix$\"\n"
      "[filters.tool]\nmatch_command = \"^tool$\"\nmatch_subcommand = \"^$\"\n"
      "[filters.any]\nmatch_command = \"git\"\n");
  ASSERT_EQ(filters->size(), 4u);
  EXPECT_EQ((*filters)[0].name, "any");
  EXPECT_EQ(find_compiled_filter(*filters, "mix", "compile")->name, "mix");
  EXPECT_EQ(find_compiled_filter(*filters, "tool", std::nullopt)->name, "tool");
  EXPECT_EQ(find_compiled_filter(*filters, "tool", "sub"), nullptr);
  EXPECT_EQ(find_compiled_filter(*filters, "digit", std::nullopt)->name, "any");

  // Code 0 is allowed by the first list and absent from the second. Code 1 is in both, and
  // except_on_exit wins. Code 2 is skipped because only_on_exit does not name it.
  const auto& gated = only_filter("only_on_exit = [0, 1]\nexcept_on_exit = [1]");
  EXPECT_FALSE(exit_code_skips_filter(gated, 0));
  EXPECT_TRUE(exit_code_skips_filter(gated, 1));
  EXPECT_TRUE(exit_code_skips_filter(gated, 2));
  EXPECT_FALSE(exit_code_skips_filter(only_filter(""), 7));
}

// Runs single steps first and then combinations, because the order of the steps decides the
// result. A filter with no steps returns its input untouched, without adding a final line break; a
// replace step ends the last line with one even when its pattern matches nothing.
TEST(MinimizerPipeline, Steps) {
  EXPECT_EQ(run_compiled_filter(only_filter(""), "a\nb"), "a\nb");
  EXPECT_EQ(run_compiled_filter(only_filter("replace = [{pattern = \"zzz\", replacement = \"\"}]"), "a\nb"), "a\nb\n");
  // The braces end the group number before "ms", so the text after it is not read as part of the
  // group's name.
  EXPECT_EQ(run_compiled_filter(only_filter("replace = [{pattern = '(\\d+) ms', replacement = '${1}ms'}]"),
                                "took 12 ms, then 3 ms\n"),
            "took 12ms, then 3ms\n");
  // The match is "1xxxxx". In the replacement, $n gives "1", $$ gives a plain "$", and $1x names a
  // group "1x" that does not exist and so gives nothing, which makes "<1$>". The run of x keeps
  // the result shorter than the input; otherwise the rule in the next case would discard it.
  EXPECT_EQ(run_compiled_filter(only_filter("replace = [{pattern = '(?P<n>\\d)x+', replacement = '<$n$$$1x>'}]"),
                                "a1xxxxx\n"),
            "a<1$>\n");
  // A replacement that makes the output outgrow its input leaves it alone.
  EXPECT_EQ(run_compiled_filter(only_filter("replace = [{pattern = 'a', replacement = 'aaaa'}]"), "aaaa\n"), "aaaa\n");
  // An empty pattern matches between characters too, so the result would outgrow "ab" and the text
  // is left alone.
  EXPECT_EQ(run_compiled_filter(only_filter("replace = [{pattern = '', replacement = '-'}]"), "ab\n"), "ab\n");

  // The rules are tried in order, and unless vetoes only its own rule. "error and warning" matches
  // the first pattern, is vetoed by "warning", and falls through to ".*", which gives "ok".
  const auto& decided = only_filter(
      "on_empty = \"empty\"\nmatch_output = [{pattern = \"error\", message = \"failed\", unless = \"warning\"},"
      " {pattern = \".*\", message = \"ok\"}]");
  EXPECT_EQ(run_compiled_filter(decided, "an error\n"), "failed");
  EXPECT_EQ(run_compiled_filter(decided, "error and warning\n"), "ok");
  // An empty message from match_output is a final answer; on_empty does not replace it.
  EXPECT_EQ(run_compiled_filter(only_filter("match_output = [{pattern = \"x\", message = \"\"}]\non_empty = \"e\""), "x"),
            "");

  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += std::to_string(i) + "\n";
  // Head and tail run before the limit. Ten lines become 1, 2, the marker for 6 omitted lines, 9
  // and 10, which is five lines; max_lines then keeps three and reports the other two. The marker
  // counts as a line.
  EXPECT_EQ(run_compiled_filter(only_filter("head_lines = 2\ntail_lines = 2\nmax_lines = 3"), ten),
            "1\n2\n… 6 lines omitted …\n… 2 lines truncated …\n");
  // The long first line is dropped by the tail step, so no trace of its cut remains, and the
  // unfinished last line gains a line break.
  EXPECT_EQ(run_compiled_filter(only_filter("truncate_lines_at = 5\ntail_lines = 1"), "abcdefgh\nxy"),
            "… 1 lines omitted …\nxy\n");
  // A cut at zero empties each line without a marker but keeps the line breaks.
  EXPECT_EQ(run_compiled_filter(only_filter("truncate_lines_at = 0"), "ab\ncd\n"), "\n\n");
  EXPECT_EQ(run_compiled_filter(only_filter("on_empty = \"nothing\"\nkeep_lines_matching = [\"x\"]"), "a\nb"),
            "nothing");
  // Output made only of whitespace counts as empty.
  EXPECT_EQ(run_compiled_filter(only_filter("on_empty = \"nothing\""), " \t\n"), "nothing");
  // Escape sequences and "\r\n" are cleaned before lines are selected.
  EXPECT_EQ(run_compiled_filter(only_filter("strip_ansi = true\nstrip_lines_matching = [\"^b\"]"), "a\r\nb\x1b[0m"),
            "a\n");
  EXPECT_EQ(run_compiled_filter(only_filter("strip_lines_matching = ['(?i)^debug']"), "DEBUG x\nkeep\n"), "keep\n");
}

// A line filter with cut lines and a line limit gives what its steps give one after the other:
// the kept lines, each cut, then the limit over them. Texts with "\r" take the steps apart.
TEST(MinimizerPipeline, LineFilterCutAndLimitAsTheirSteps) {
  struct Case {
    std::string body;
    uint64_t cut, limit;
  };
  // The limits cover no visible text (cut 0), no kept lines (limit 0) and ordinary values, for
  // both the strip and the keep kind.
  const std::vector<Case> filters = {
      {"strip_lines_matching = ['^\\s*$', '^x']", 6, 3},
      {"keep_lines_matching = ['k', '^\\d+$']", 4, 2},
      {"strip_lines_matching = ['^x']", 0, 1},
      {"strip_lines_matching = ['^x']", 6, 0},
  };
  // Ten characters of two bytes each, so a cut that counted bytes instead of characters would give
  // a different result.
  std::string long_wide;
  for (int i = 0; i < 5; ++i) long_wide += "\u00e9\u00e8";
  const std::vector<std::string> texts = {
      "", "x\n", "a\nb\nc\n", "a\nb\nc", "a\nb\nc\nd\n", "keep 1\n22\nxk\n\n  \nk\n", "abcdefgh\nk" + long_wide + "\n",
      "k\r\nkk\r\r\nx\rk\n123456789\n", long_wide + "\n" + long_wide + "\nk\nk\nk\nk\n", "k\n\u00e9\u00e9\u00e9\u00e9\u00e9x\n"};
  for (const Case& c : filters) {
    const auto& f = only_filter(c.body + "\ntruncate_lines_at = " + std::to_string(c.cut) +
                                "\nmax_lines = " + std::to_string(c.limit));
    const FilterRegexSet& set = *f.line_filter.set;
    for (const std::string& text : texts) {
      // Builds the expected text from the separate helpers, one step at a time, so a combined pass
      // inside the filter is checked against the plain definition.
      std::string kept = f.line_filter.kind == LineFilter::Kind::Keep ? keep_lines(text, set) : strip_lines(text, set);
      std::string cut;
      for (std::string_view line : split_lines(kept)) cut += truncate_line(line, c.cut) + "\n";
      // The limit applies only when there are more lines than it allows; a text of exactly that
      // many lines gets no marker.
      std::string expected = count_lines(cut) > c.limit ? max_lines(cut, c.limit) : cut;
      if (is_blank(expected)) continue;  // on_empty is not the point here
      EXPECT_EQ(run_compiled_filter(f, text), expected) << c.body << " over '" << text << "'";
    }
  }
}

// The third argument is the exit code. With a code other than 0, neither the on_empty text nor a
// match_output message may take the place of the real output, since "ping: ok" after a failed ping
// would hide the error. The same text with code 0 does get the short answer.
TEST(MinimizerPipeline, FailedRunsKeepTheirText) {
  const auto& f = only_filter(
      "strip_ansi = true\nkeep_lines_matching = [\"packet loss\"]\non_empty = \"ping: ok\"\n"
      "match_output = [{pattern = \"already\", message = \"ok (already)\"}]");
  EXPECT_EQ(run_compiled_filter(f, "ping: nosuchhost: Name or service not known\n", 2),
            "ping: nosuchhost: Name or service not known\n");
  EXPECT_EQ(run_compiled_filter(f, "ping: nosuchhost: Name or service not known\n", 0), "ping: ok");
  EXPECT_EQ(run_compiled_filter(f, "already there\nbut failed\n", 1), "already there\nbut failed\n");
  EXPECT_EQ(run_compiled_filter(f, "already there\n", 0), "ok (already)");
  EXPECT_EQ(run_compiled_filter(f, "", 1), "");
}

// Each reason for leaving output alone has its own label, and in each case the text comes back
// unchanged with no original_text kept. The capture limit is 1024 bytes, so 1025 is the first size
// refused. "git status" is a known program with a subcommand that has no filter, which differs
// from "sudo -i ls", where no program is identified.
TEST(MinimizerDispatch, ReasonLabels) {
  MinimizerState s = enabled_state();
  s.max_capture_bytes = 1024;
  std::string big(1025, 'x');
  struct Case {
    std::string command;
    std::string output;
    const char* label;
  } cases[] = {
      {"ls", big, "too-large"},
      {"git log | head", "a\n", "piped"},
      {"cd x && git log", "a\n", "compound"},
      {"", "a\n", "parse-error"},
      {"FOO=1", "a\n", "parse-error"},
      {"sudo -i ls", "a\n", "unknown"},
      {"git status", "a\n", "unsupported"},
  };
  for (const auto& c : cases) {
    auto out = minimize(c.command, c.output, 0, s);
    EXPECT_EQ(out.filter, c.label) << c.command;
    EXPECT_FALSE(out.changed);
    EXPECT_EQ(out.text, c.output);
    EXPECT_FALSE(out.original_text.has_value());
  }
  // Exactly 1024 bytes still passes, so the limit is inclusive.
  EXPECT_EQ(minimize("ls", std::string(1024, 'x'), 0, s).filter, "ls");
  MinimizerState off;
  EXPECT_EQ(minimize("git log", "a\n", 0, off).filter, "disabled");
  // The shape of the command is judged before the enabled switch, so a pipe is reported as piped
  // even when the minimizer is off.
  EXPECT_EQ(minimize("ls | wc", "a\n", 0, off).filter, "piped");
}

// Follows user filters through minimize(). A filter that changes the text is labelled "pipeline",
// one that leaves it as it was "pipeline-noop", and one barred by the exit code "exit-skip".
TEST(MinimizerDispatch, UserFiltersAndLabels) {
  MinimizerState s = enabled_state();
  s.user_filters = load_ok(
      "[filters.tf]\nmatch_command = \"^terraform$\"\nmatch_subcommand = \"^plan$\"\n"
      "strip_lines_matching = [\"^noise\"]\n"
      "[filters.gate]\nmatch_command = \"^gated$\"\nonly_on_exit = [0]\nstrip_lines_matching = [\"x\"]\n"
      "[filters.blank]\nmatch_command = \"^quiet$\"\nstrip_lines_matching = [\".\"]\n"
      "[filters.same]\nmatch_command = \"^same$\"\n");
  auto out = minimize("terraform plan", "noise\nchange\n", 0, s);
  EXPECT_EQ(out.filter, "pipeline");
  EXPECT_EQ(out.text, "change\n");
  EXPECT_EQ(out.original_text, "noise\nchange\n");
  // "noise\n" is 6 bytes and "change\n" is 7, so 13 go in and 7 come out.
  EXPECT_EQ(out.input_bytes, 13u);
  EXPECT_EQ(out.output_bytes, 7u);
  EXPECT_EQ(minimize("gated", "x\n", 1, s).filter, "exit-skip");
  EXPECT_EQ(minimize("same", "x\n", 0, s).filter, "pipeline-noop");
  // The filter strips each line. After success the blank result becomes "OK\n"; after a failure
  // the original text stays, which is why exit code 1 below counts as no change.
  auto ok = minimize("quiet", "abc\n", 0, s);
  EXPECT_EQ(ok.text, "OK\n");
  EXPECT_EQ(ok.output_bytes, 3u);
  EXPECT_EQ(minimize("quiet", "abc\n", 1, s).filter, "pipeline-noop");

  // Answers from the command and the state alone, before there is any output.
  EXPECT_TRUE(would_minimize("terraform plan", s));
  EXPECT_TRUE(would_minimize("git log", s));
  EXPECT_FALSE(would_minimize("git log | head", s));
  EXPECT_FALSE(would_minimize("unheard-of-tool", s));

  EXPECT_EQ(family_label("git"), "git");
  EXPECT_EQ(family_label("gtest-parallel"), "gtest");
  EXPECT_EQ(family_label("unit_tests"), "gtest");
  EXPECT_EQ(family_label("npx"), "builtin");
  EXPECT_EQ(family_label("env"), "builtin");
}

TEST(MinimizerDispatch, FallbackCut) {
  std::string lines;
  for (int i = 1; i <= 201; ++i) lines += "line " + std::to_string(i) + "\n";
  auto out = filter_fallback(lines);
  ASSERT_TRUE(out.changed);
  EXPECT_NE(out.text.find("line 100\n… 41 lines omitted …\nline 142\n"), std::string::npos);
  EXPECT_TRUE(out.text.ends_with("line 201\n"));
  std::string two_hundred = lines.substr(0, lines.find("line 201"));
  EXPECT_FALSE(filter_fallback(two_hundred).changed);
  // Repeated lines are collapsed however short the text is.
  EXPECT_EQ(filter_fallback("a\na\n").text, "a (×2)\n");
}

TEST(MinimizerSettings, OptionsAndFile) {
  MinimizerState none = load_minimizer_state({});
  EXPECT_FALSE(none.enabled);
  EXPECT_EQ(none.max_capture_bytes, 4194304u);
  // Smaller capture limits are raised to 1024, and 1024 itself is kept.
  for (uint32_t v : {0u, 1u, 1024u}) {
    MinimizerOptions o;
    o.max_capture_bytes = v;
    EXPECT_EQ(load_minimizer_state(o).max_capture_bytes, 1024u);
  }
  // Names are compared without regard to case. "git" is in both lists and except wins; "ls" is
  // refused because a given only list excludes whatever it does not name.
  MinimizerOptions o;
  o.enabled = true;
  o.only = std::vector<std::string>{"Git", "CARGO"};
  o.except = std::vector<std::string>{"git"};
  MinimizerState s = load_minimizer_state(o);
  EXPECT_FALSE(is_program_enabled(s, "git"));
  EXPECT_TRUE(is_program_enabled(s, "Cargo"));
  EXPECT_FALSE(is_program_enabled(s, "ls"));

  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("minimizer-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "settings.toml").string();
  // Tells the kinds of top-level entry apart: "verbose" is a plain value and [filters.x] goes to
  // the user filters, so [Docker] is the one entry that becomes program settings. The capture
  // limit of 1025 lies just above the minimum, so it must come through unchanged.
  std::string text =
      "enabled = true\nmax_capture_bytes = 1025\nverbose = true\n[Docker]\nx = 1\n"
      "[filters.x]\nmatch_command = \"^x$\"\n";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // loaded.
  std::ofstream(path) << text;
  char digits[17];
  // Sixteen hex digits and the closing null fill the 17 bytes. The hash covers the exact file
  // content with seed 0.
  std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(XXH64(text.data(), text.size(), 0)));

  MinimizerOptions f;
  f.settings_path = path;
  f.settings_hash = std::string(digits);  // upper case matches
  MinimizerState loaded = load_minimizer_state(f);
  EXPECT_TRUE(loaded.enabled);
  EXPECT_EQ(loaded.max_capture_bytes, 1025u);
  EXPECT_NE(lookup_program_settings(loaded, "docker"), nullptr);
  EXPECT_EQ(loaded.program_settings.size(), 1u);
  ASSERT_TRUE(loaded.user_filters);
  EXPECT_EQ(loaded.user_filters->size(), 1u);

  // What is wrong is noted in the state, never written to the host's standard error.
  f.settings_hash = "0";  // wrong hash: the file is ignored
  testing::internal::CaptureStderr();
  MinimizerState ignored = load_minimizer_state(f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(ignored.enabled);
  EXPECT_FALSE(ignored.user_filters);
  ASSERT_EQ(ignored.warnings.size(), 1u);
  EXPECT_TRUE(ignored.warnings[0].starts_with("settings_hash mismatch for " + path + " (expected 0, got "))
      << ignored.warnings[0];

  // The version is checked twice, once for the settings and once by the filter loader, which gives
  // two warnings. The file's "enabled = true" is not applied. The hash is cleared first, since a
  // mismatch would stop the file from being read this far.
  std::ofstream(path, std::ios::trunc) << "schema_version = 2\nenabled = true\n";
  f.settings_hash.reset();
  MinimizerState v2 = load_minimizer_state(f);
  EXPECT_FALSE(v2.enabled);
  EXPECT_EQ(v2.warnings, (std::vector<std::string>{"unsupported schema_version 2 in settings file (expected 1)",
                                                    "user filters: [user] unsupported schema_version 2 (expected 1)"}));
  f.settings_path = dir.string();  // a directory
  EXPECT_EQ(load_minimizer_state(f).warnings.size(), 1u);
  EXPECT_TRUE(load_minimizer_state(MinimizerOptions{}).warnings.empty());
  std::filesystem::remove_all(dir);
}

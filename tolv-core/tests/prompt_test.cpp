/*
 * Checks how a prompt string becomes text, both through expand_prompt on a local Interpreter and
 * through the parse cache beneath it. The working directory, HOME and the shell's options decide
 * what escapes yield, so the tests set them before expanding. With promptvars off the rendered
 * escapes are the final text; with it on, the prompt's own text then goes through word expansion.
 * Cached parses and their counter live outside the shell objects, so the cache test compares
 * counts before and after a call instead of expecting absolute values.
 */
#include "tolv-core/prompt.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tolv-core/expansion.hpp"
#include "tolv-core/interpreter.hpp"

namespace tolv {
namespace {

// A failed ASSERT leaves only this helper; the calling test carries on.
void set_var(Interpreter& shell, const char* name, const std::string& value) {
  ASSERT_TRUE(shell.env
                  .update_or_add(name, AssignedValue::make_scalar(value), UpdateAdjustment::Standard,
                                 ScopeFilter::AnyScope, ScopeType::Global)
                  .ok());
}

// Takes new parameters on each call, so changes made to the shell between calls are seen.
std::string expand(Interpreter& shell, std::string_view text) {
  auto params = shell.default_execution_parameters();
  auto r = expand_prompt(shell, params, text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : "<error>";
}

TEST(Prompt, RendersEscapes) {
  Interpreter shell;
  shell.options.promptvars = false;
  shell.working_dir = "/home/someone/src/proj";
  set_var(shell, "HOME", "/home/someone");
  std::string dollar = ::getuid() == 0 ? "#" : "$";
  struct Case {
    const char* prompt;
    std::string expected;
  };
  // An escape that is not known, a \D without braces and a lone final backslash stay as written.
  // Three octal digits form one byte, so \101\060 gives "A0". The \[ and \] markers vanish because
  // the shell is not interactive.
  const Case cases[] = {
      {"+ ", "+ "},
      {"\\w|\\W", "~/src/proj|proj"},
      {"a\\\\b\\$", "a\\b" + dollar},
      {"\\a\\r\\e\\n", "\a\r\x1b\n"},
      {"\\101\\060x", "A0x"},
      {"\\[\\]", ""},
      {"\\z\\D", "\\z\\D"},
      {"\\v \\V", "0.5 0.5.0"},
      {"\\j", "0"},
      {"\\D{%%}", "%"},
      {"tail\\", "tail\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(shell, c.prompt), c.expected) << c.prompt;

  shell.working_dir = "/home/someone";
  EXPECT_EQ(expand(shell, "\\w \\W"), "~ ~");
  // Begins with the same characters as HOME but is a different directory, so the ~ may replace
  // only whole path components.
  shell.working_dir = "/home/someoneelse/x";
  EXPECT_EQ(expand(shell, "\\w \\W"), "/home/someoneelse/x x");
  shell.working_dir = "/";
  EXPECT_EQ(expand(shell, "\\w \\W"), "/ /");

  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string h = host;
  EXPECT_EQ(expand(shell, "\\H"), h);
  // Without a dot find returns npos, and substr then keeps the whole name.
  EXPECT_EQ(expand(shell, "\\h"), h.substr(0, h.find('.')));

  // Now \[ and \] turn into bytes 1 and 2, the marks readline uses around text that takes no room
  // on the screen.
  shell.options.interactive = true;
  EXPECT_EQ(expand(shell, "\\[x\\]"), "\x01x\x02");
}

TEST(Prompt, CommandAndHistoryNumbersAreDecimalNumbers) {
  Interpreter shell;
  auto params = shell.default_execution_parameters();
  auto r = expand_prompt(shell, params, "\\# ");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::regex_match(r.value(), std::regex("[0-9]+ "))) << r.value();
  r = expand_prompt(shell, params, "x\\!");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::regex_match(r.value(), std::regex("x[0-9]+"))) << r.value();
  r = expand_prompt(shell, params, "\\D{%H");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::WordParseError);
}

// With promptvars the prompt's text is expanded as inside double quotes,
// while what the escapes produced is taken literally.
TEST(Prompt, PromptvarsKeepsEscapeResultsLiteral) {
  Interpreter shell;
  ASSERT_TRUE(shell.options.promptvars);
  // The directory name would run commands if the result of \w were expanded again.
  shell.working_dir = "/tmp/$(echo owned)/`x`";
  set_var(shell, "HOME", "/nowhere");
  std::string dollar = ::getuid() == 0 ? "#" : "$";
  EXPECT_EQ(expand(shell, "\\w> "), "/tmp/$(echo owned)/`x`> ");
  // A backslash escape of the prompt still quotes what follows, as in bash.
  EXPECT_EQ(expand(shell, "\\$ \\z \\\\ \\`"), dollar + " \\z \\ `");
  EXPECT_EQ(expand(shell, "\\\\\\$ \\\\\"x"), "\\" + dollar + " \"x");
  EXPECT_EQ(expand(shell, "it's \"q\" ~ {a,b} *"), "it's \"q\" ~ {a,b} *");
}

TEST(Prompt, PromptvarsExpandsParametersAndSubstitutions) {
  Interpreter shell;
  set_var(shell, "x", "7");
  auto params = shell.default_execution_parameters();
  auto probe = expand_word_to_text(shell, params, "$x");
  if (!probe.ok() || *probe != "7") GTEST_SKIP() << "word expansion is not available yet";
  EXPECT_EQ(expand(shell, "$x> "), "7> ");
  EXPECT_EQ(expand(shell, "\\q$x $((x * 2))"), "\\q7 14");
  EXPECT_EQ(expand(shell, "\\\\$x \\\\\\\\$x"), "$x \\7");
  EXPECT_EQ(expand(shell, "${x}y"), "7y");
  shell.options.promptvars = false;
  EXPECT_EQ(expand(shell, "$x> "), "$x> ");
}

TEST(Prompt, ParseCacheServesRepeatsAndEvictsAfter64Others) {
  const std::string text = "cache-probe \\u> ";
  ASSERT_TRUE(parse_prompt_cached(text).ok());
  size_t before = prompt_parse_count();
  auto again = parse_prompt_cached(text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(prompt_parse_count(), before);
  EXPECT_EQ(*again, *parser::parse_prompt(text));

  // Sixty-four other texts are enough to push the probe out, so the next request for it must parse
  // once more.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(parse_prompt_cached("filler " + std::to_string(i)).ok());
  before = prompt_parse_count();
  ASSERT_TRUE(parse_prompt_cached(text).ok());
  EXPECT_EQ(prompt_parse_count(), before + 1);

  // Failures are not stored.
  before = prompt_parse_count();
  EXPECT_FALSE(parse_prompt_cached("\\D{").ok());
  EXPECT_FALSE(parse_prompt_cached("\\D{").ok());
  EXPECT_EQ(prompt_parse_count(), before + 2);
}

TEST(Prompt, CacheIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 500; ++i) {
        // Eighty distinct texts exceed the 64 that the cache keeps, and each thread starts at
        // another offset, so hits, misses and evictions mix.
        std::string text = "t" + std::to_string((i + t) % 80) + " \\$ ";
        auto r = parse_prompt_cached(text);
        // The three pieces are the text before the escape, the \$ itself and the blank after it.
        if (!r.ok() || r->size() != 3) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tolv

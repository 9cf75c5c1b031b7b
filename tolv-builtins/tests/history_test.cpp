// history and fc on an interpreter created with history (bash -c has none,
// so these cannot be differential cases).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tolv-builtins/tests/shell_fixture.hpp"

namespace tolv {
namespace {

using builtins::testing::Shell;

InterpreterCreateOptions with_history() {
  InterpreterCreateOptions o;
  o.interactive = true;
  o.extra_variables["HISTFILE"] = ShellVariable(std::string("/dev/null/none"));
  return o;
}

// A shell whose history holds the given entries, oldest first.
struct HistoryShell : Shell {
  explicit HistoryShell(std::vector<std::string> entries) : Shell(with_history()) {
    for (auto& e : entries) {
      HistoryItem item;
      item.command_line = e;
      (void)shell->history->add(std::move(item));
    }
  }
  // Output of one command, with what was captured before it dropped.
  std::string out_of(const std::string& text, uint8_t* status = nullptr) {
    size_t before = out.text().size();
    uint8_t st = run(text);
    if (status) *status = st;
    return out.text().substr(before);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> v;
    for (size_t i = 0; i < shell->history->size(); ++i) v.push_back(shell->history->at(i)->command_line);
    return v;
  }
};

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) v.push_back(std::to_string(i));
  return v;
}

// The numbers at the start of each listed line.
std::vector<std::string> listed_numbers(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string n;
    l >> n;
    v.push_back(n);
  }
  return v;
}

TEST(History, ListingFormatAndCounts) {
  HistoryShell s({"ls", "echo a b", "pwd"});
  EXPECT_EQ(s.out_of("history"), "    1  ls\n    2  echo a b\n    3  pwd\n");
  EXPECT_EQ(s.out_of("history 2"), "    2  echo a b\n    3  pwd\n");
  EXPECT_EQ(s.out_of("history 0"), "");
  // More than there are lists everything.
  EXPECT_EQ(listed_numbers(s.out_of("history 10")), numbered(1, 3));
  uint8_t st = 0;
  s.out_of("history x", &st);
  EXPECT_EQ(st, 1);

  HistoryShell wide({});
  for (int i = 0; i < 123456; ++i) (void)wide.shell->history->add(HistoryItem{"c", 0, std::nullopt, false});
  EXPECT_EQ(wide.out_of("history 1"), "123456  c\n");
}

TEST(History, TimesFollowHisttimeformat) {
  HistoryShell s({});
  (void)s.shell->history->add(HistoryItem{"stamped", 0, std::chrono::sys_seconds(std::chrono::seconds(86400)), false});
  (void)s.shell->history->add(HistoryItem{"bare", 0, std::nullopt, false});
  EXPECT_EQ(s.out_of("history"), "    1  stamped\n    2  bare\n");
  // %s renders the entry's own seconds whatever the local zone.
  EXPECT_EQ(s.out_of("HISTTIMEFORMAT='%s: '; history"), "    1  86400: stamped\n    2  bare\n");
}

TEST(History, DeleteClearAndAppend) {
  struct Case {
    const char* command;
    uint8_t status;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"history -d 0", 2, {"a", "b", "c"}},
      {"history -d 4", 2, {"a", "b", "c"}},
      {"history -d -4", 2, {"a", "b", "c"}},
      {"history -d -3", 0, {"b", "c"}},
      {"history -d -1", 0, {"a", "b"}},
      {"history -d 2", 0, {"a", "c"}},
      {"history -c -d 1", 2, {}},
      {"history -c -s one", 0, {"one"}},
      {"history -s", 0, {"a", "b", "c", ""}},
      {"history -s x  y", 0, {"a", "b", "c", "x y"}},
      {"history -d x", 2, {"a", "b", "c"}},
      {"history -a -w", 2, {"a", "b", "c"}},
      {"history -p x", 99, {"a", "b", "c"}},
      {"history -n", 99, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    HistoryShell s({"a", "b", "c"});
    uint8_t st = 0;
    s.out_of(c.command, &st);
    EXPECT_EQ(st, c.status) << c.command;
    EXPECT_EQ(s.entries(), c.left) << c.command;
  }
}

TEST(History, WithoutHistoryItFails) {
  Shell s;
  EXPECT_EQ(s.run("history"), 1);
  EXPECT_EQ(s.run("fc -l"), 1);
  EXPECT_NE(s.err.text().find("command history is not enabled in this shell"), std::string::npos);
}

TEST(History, CopiesKeepTheirOwnChanges) {
  HistoryShell s({"a"});
  EXPECT_EQ(s.run("(history -s in-subshell; history -d 1); history -s after"), 0);
  EXPECT_EQ(s.entries(), (std::vector<std::string>{"a", "after"}));
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(History, AppendAndWriteFiles) {
  char dir[] = "/tmp/tolv-hist-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  std::string file = std::string(dir) + "/h";
  HistoryShell s({"old"});  // entries read at start-up are never appended
  EXPECT_EQ(s.run("history -s one; history -a " + file + "; history -s two; history -a " + file), 0);
  EXPECT_EQ(file_text(file), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(s.run("history -w " + file), 0);
  EXPECT_EQ(file_text(file), "old\none\ntwo\n");
  // With HISTTIMEFORMAT set, each stamped entry gets its seconds line.
  EXPECT_EQ(s.run("HISTFILE=" + file + "; HISTTIMEFORMAT=; history -s three; history -a"), 0);
  std::string text = file_text(file);
  ASSERT_EQ(text.rfind("old\none\ntwo\n#", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 6), "three\n");
  // No file name and no HISTFILE: nothing to do.
  EXPECT_EQ(s.run("unset HISTFILE; history -a"), 0);
  EXPECT_EQ(s.run("HISTFILE=; history -a"), 1);
  std::remove(file.c_str());
  ::rmdir(dir);
}

TEST(Fc, ListingRanges) {
  std::vector<std::string> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back("cmd" + std::to_string(i));
  HistoryShell s(twenty);
  struct Case {
    const char* args;
    std::vector<std::string> numbers;
  };
  const Case cases[] = {
      {"", numbered(4, 19)},
      {"-3", numbered(17, 19)},
      {"5 3", numbered(5, 3)},
      {"-r 3 5", numbered(5, 3)},
      {"-r 5 3", numbered(5, 3)},
      {"0", {"19"}},
      {"7", numbered(7, 19)},
      // Numbers past the end stand for the newest entry fc can reach.
      {"100", {"19"}},
      {"19 20", {"19"}},
      // A prefix names the newest match below the newest entry.
      {"cmd1", numbered(19, 19)},
      {"cmd5 cmd6", numbered(5, 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed_numbers(s.out_of(std::string("fc -l ") + c.args)), c.numbers) << c.args;
  }
  EXPECT_EQ(s.out_of("fc -l 1 2"), "1\t cmd1\n2\t cmd2\n");
  EXPECT_EQ(s.out_of("fc -l -n 1 2"), "\t cmd1\n\t cmd2\n");
  uint8_t st = 0;
  EXPECT_EQ(s.out_of("fc -l zz", &st), "");
  EXPECT_EQ(st, 1);
  s.out_of("fc -n", &st);
  EXPECT_EQ(st, 2);
  s.out_of("fc", &st);
  EXPECT_EQ(st, 99);
}

TEST(Fc, SubstituteAndRerun) {
  struct Case {
    std::vector<std::string> history;
    const char* command;
    std::string echoed;  // written to standard error, then run
    std::string output;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{"echo a", "ls"}, "fc -s", "echo a\n", "a\n", {"echo a", "echo a"}},
      {{"echo cat a.a", "ls x", "new"}, "fc -s a=b echo", "echo cbt b.b\n", "cbt b.b\n",
       {"echo cat a.a", "ls x", "echo cbt b.b"}},
      {{"echo ab", "z"}, "fc -s =x", "xexcxhxox xaxbx\n", "", {"echo ab", "xexcxhxox xaxbx"}},
      {{"echo one", "echo two", "z"}, "fc -s echo\\ o ignored", "echo one\n", "one\n",
       {"echo one", "echo two", "echo one"}},
  };
  for (const auto& c : cases) {
    HistoryShell s(c.history);
    size_t err_before = s.err.text().size();
    std::string out = s.out_of(c.command);
    EXPECT_EQ(s.err.text().substr(err_before, c.echoed.size()), c.echoed) << c.command;
    EXPECT_EQ(out, c.output) << c.command;
    EXPECT_EQ(s.entries(), c.after) << c.command;
  }
  HistoryShell empty({});
  EXPECT_EQ(empty.run("fc -s"), 1);
}

}  // namespace
}  // namespace tolv

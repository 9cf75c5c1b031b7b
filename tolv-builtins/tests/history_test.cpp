// history and fc on an interpreter created with history (bash -c has none,
// so these cannot be differential cases).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/remove_tree.hpp"
#include "tolv-builtins/tests/shell_fixture.hpp"
#include "tolv-core/quoting.hpp"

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
      {"history -p x", 0, {"a", "b", "c"}},
      // HISTFILE names no readable file here.
      {"history -n", 1, {"a", "b", "c"}},
      {"history -r", 1, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    HistoryShell s({"a", "b", "c"});
    uint8_t st = 0;
    s.out_of(c.command, &st);
    EXPECT_EQ(st, c.status) << c.command;
    EXPECT_EQ(s.entries(), c.left) << c.command;
  }
}

// With recording off the builtins work on a list of their own, as in a script.
TEST(History, WithoutRecordingTheBuiltinsUseAnEmptyList) {
  Shell s;
  EXPECT_EQ(s.run("history"), 0);
  EXPECT_EQ(s.run("fc -l"), 0);
  EXPECT_EQ(s.run("history -s one; history"), 0);
  EXPECT_NE(s.out.text().find("    1  one\n"), std::string::npos) << s.out.text();
  EXPECT_EQ(s.err.text().find("not enabled"), std::string::npos);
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
      // A first number past the entry before the newest names the oldest,
      // a last one the newest entry fc can reach.
      {"100", numbered(1, 19)},
      {"19", numbered(1, 19)},
      {"19 20", numbered(1, 19)},
      {"100 2", numbered(1, 2)},
      {"2 100", numbered(2, 19)},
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

// A scratch directory removed with everything in it.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/tolv-hist-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~ScratchDir() { vorn::base::remove_tree(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  void write(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }
};

TEST(History, ReadsFilesWholeAndOnlyTheirNewLines) {
  ScratchDir dir;
  // "#" and a digit is a timestamp; any other line is a command, "#x" too.
  dir.write("h", "#100\nfirst\n#x\nsecond\n");
  HistoryShell s({"zero"});
  ASSERT_EQ(s.run("HISTFILE=" + dir.file("h") + "; history -r"), 0);
  EXPECT_EQ(s.entries(), (std::vector<std::string>{"zero", "first", "#x", "second"}));
  EXPECT_EQ(s.out_of("HISTTIMEFORMAT='%s '; history 3"), "    2  100 first\n    3  #x\n    4  second\n");

  // -n takes only the lines written since the file was last read.
  std::ofstream(dir.file("h"), std::ios::app) << "third\nfourth\n";
  ASSERT_EQ(s.run("history -n"), 0);
  EXPECT_EQ(s.entries(), (std::vector<std::string>{"zero", "first", "#x", "second", "third", "fourth"}));
  ASSERT_EQ(s.run("history -n"), 0);
  EXPECT_EQ(s.entries().size(), 6u);

  // What this shell appends itself is not read back.
  ASSERT_EQ(s.run("unset HISTTIMEFORMAT; history -s own; history -a"), 0);
  std::ofstream(dir.file("h"), std::ios::app) << "other\n";
  ASSERT_EQ(s.run("history -n"), 0);
  EXPECT_EQ(s.entries().back(), "other");
  EXPECT_EQ(s.entries().size(), 8u);

  // After -w the file holds exactly the history; -n starts after it.
  ASSERT_EQ(s.run("history -w; history -n"), 0);
  EXPECT_EQ(s.entries().size(), 8u);

  // -r with a file name appends all of it again; a missing file fails quietly.
  ASSERT_EQ(s.run("history -c; history -r " + dir.file("h")), 0);
  EXPECT_EQ(s.entries().size(), 8u);
  size_t err_before = s.err.text().size();
  EXPECT_EQ(s.run("history -r " + dir.file("missing")), 1);
  EXPECT_EQ(s.err.text().size(), err_before);
}

TEST(History, StartupLoadCountsAsRead) {
  ScratchDir dir;
  dir.write("h", "a\nb\n");
  InterpreterCreateOptions o;
  o.interactive = true;
  o.extra_variables["HISTFILE"] = ShellVariable(dir.file("h"));
  Shell loaded(o);
  ASSERT_EQ(loaded.shell->history->size(), 2u);
  std::ofstream(dir.file("h"), std::ios::app) << "c\n";
  ASSERT_EQ(loaded.run("history -n"), 0);
  ASSERT_EQ(loaded.shell->history->size(), 3u);
  EXPECT_EQ(loaded.shell->history->at(2)->command_line, "c");
}

TEST(History, AssigningHistfilesizeCutsTheFile) {
  ScratchDir dir;
  HistoryShell s({});
  s.run("HISTFILE=" + dir.file("h"));
  struct Case {
    std::string before;
    const char* size;
    std::string after;
  };
  const Case cases[] = {
      {"a\nb\nc\n", "2", "b\nc\n"},
      {"a\nb\n", "5", "a\nb\n"},
      {"a\nb\n", "0", ""},
      // Timestamps go with their entries; the first kept entry loses its own.
      {"#100\na\n#200\nb\n#300\nc\n", "2", "b\n#300\nc\n"},
      // Not a count: the file is left alone.
      {"a\nb\n", "-1", "a\nb\n"},
      {"a\nb\n", "x", "a\nb\n"},
  };
  for (const auto& c : cases) {
    dir.write("h", c.before);
    EXPECT_EQ(s.run(std::string("HISTFILESIZE=") + c.size), 0);
    EXPECT_EQ(file_text(dir.file("h")), c.after) << c.before << " / " << c.size;
  }
  // A missing file is not created.
  EXPECT_EQ(s.run("HISTFILE=" + dir.file("none") + "; HISTFILESIZE=1"), 0);
  EXPECT_NE(::access(dir.file("none").c_str(), F_OK), 0);
  // Without history, nothing is touched.
  dir.write("h", "a\nb\n");
  Shell plain;
  plain.run("HISTFILE=" + dir.file("h") + "; HISTFILESIZE=0");
  EXPECT_EQ(file_text(dir.file("h")), "a\nb\n");
}

TEST(History, ExpandsArguments) {
  // Results as bash gives them for the same history.
  struct Case {
    const char* word;
    const char* expanded;  // nullptr: the expansion fails
  };
  const Case cases[] = {
      {"!!", "cp a.b/c d/e.f \"x y\" z|w;q>r"},
      {"!$", "r"},
      {"!^", "a.b/c"},
      {"!*", "a.b/c d/e.f \"x y\" z | w ; q > r"},
      {"!:0", "cp"},
      {"!:3", "\"x y\""},
      {"!!:2-4", "d/e.f \"x y\" z"},
      {"!!:2-", "d/e.f \"x y\" z | w ; q >"},
      {"!!:-2", "cp a.b/c d/e.f"},
      {"!!:9*", "> r"},
      {"!-2", "echo a b c"},
      {"!1", "echo a b c"},
      {"!ec:2", "b"},
      {"!?e.f?:%", "d/e.f"},
      {"!!:t", "e.f \"x y\" z|w;q>r"},
      {"!!:h", "cp a.b/c d"},
      {"!!:r", "cp a.b/c d/e"},
      {"!!:e", ".f \"x y\" z|w;q>r"},
      {"!!:1:h:h", "a.b"},
      {"!:1:r", "a"},
      {"!:0:e", "cp"},
      {"!!:s/./_/", "cp a_b/c d/e.f \"x y\" z|w;q>r"},
      {"!!:gs/./_/", "cp a_b/c d/e_f \"x y\" z|w;q>r"},
      {"!!:s/./_/:&", "cp a_b/c d/e_f \"x y\" z|w;q>r"},
      {"!!:s/a/[&]/", "cp [a].b/c d/e.f \"x y\" z|w;q>r"},
      {"!!:s!a!A", "cp A.b/c d/e.f \"x y\" z|w;q>r"},
      {"!-2:q", "'echo a b c'"},
      {"!-2:x", "'echo' 'a' 'b' 'c'"},
      {"^cp^CP^x", "CP a.b/c d/e.f \"x y\" z|w;q>rx"},
      {"x!!y", "xcp a.b/c d/e.f \"x y\" z|w;q>ry"},
      {"echo !$", "echo r"},
      {"a\\!b", "a\\!b"},
      {"'!!'", "'!!'"},
      {"\"!:0\"", "\"cp\""},
      {"x! !=", "x! !="},
      {"!nope", nullptr},
      {"!0", nullptr},
      {"!9", nullptr},
      {"!!:20", nullptr},
      {"!!:gs/nope/x/", nullptr},
      {"!!:z", nullptr},
      {"^nope^x", nullptr},
  };
  HistoryShell s({"echo a b c", "cp a.b/c d/e.f \"x y\" z|w;q>r"});
  for (const auto& c : cases) {
    uint8_t st = 0;
    size_t err_before = s.err.text().size();
    std::string out = s.out_of("history -p " + single_quote_text(c.word), &st);
    if (c.expanded) {
      EXPECT_EQ(out, std::string(c.expanded) + "\n") << c.word;
      EXPECT_EQ(st, 0) << c.word;
    } else {
      EXPECT_EQ(out, "") << c.word;
      EXPECT_EQ(st, 1) << c.word;
      EXPECT_EQ(s.err.text().substr(err_before), "history: " + std::string(c.word) + ": history expansion failed\n");
    }
  }
  // Every word is expanded; a failure in one does not stop the others.
  uint8_t st = 0;
  EXPECT_EQ(s.out_of("history -p a '!nope' '!:0'", &st), "a\ncp\n");
  EXPECT_EQ(st, 1);
  EXPECT_EQ(s.entries().size(), 2u);
}

// An editor that is a small script: it rewrites the file fc gives it.
struct EditorShell : HistoryShell {
  ScratchDir dir;
  explicit EditorShell(std::vector<std::string> entries) : HistoryShell(std::move(entries)) {
    dir.write("to-upper", "#!/bin/sh\n/bin/sed -i 's/one/ONE/' \"$1\"\n");
    dir.write("two-lines", "#!/bin/sh\nprintf 'echo A\\nfor i in 1 2\\ndo echo $i\\ndone\\n' > \"$1\"\n");
    dir.write("record", "#!/bin/sh\n/bin/cat \"$1\" > \"${0%/*}/seen\"; /bin/ls -l \"$1\" | /bin/cut -c1-10 >> \"${0%/*}/seen\"\n");
    dir.write("refuse", "#!/bin/sh\nexit 3\n");
    for (const char* name : {"to-upper", "two-lines", "record", "refuse"}) ::chmod(dir.file(name).c_str(), 0700);
  }
};

TEST(Fc, EditsAndRunsCommands) {
  {
    // fc edits the entry before the newest (the newest stands for fc itself).
    EditorShell s({"echo one", "echo two", "fc"});
    size_t err_before = s.err.text().size();
    EXPECT_EQ(s.out_of("fc -e " + s.dir.file("to-upper") + " 1"), "ONE\n");
    EXPECT_EQ(s.err.text().substr(err_before), "echo ONE\n");
    EXPECT_EQ(s.entries(), (std::vector<std::string>{"echo one", "echo two", "echo ONE"}));
  }
  {
    // Several lines: one entry per complete command, each echoed before it runs.
    EditorShell s({"echo one", "fc"});
    EXPECT_EQ(s.out_of("FCEDIT=" + s.dir.file("two-lines") + "; fc"), "A\n1\n2\n");
    EXPECT_EQ(s.entries(), (std::vector<std::string>{"echo one", "echo A", "for i in 1 2; do echo $i; done"}));
  }
  {
    // A range, reversed, reaches the editor as one file made 0600 for it.
    EditorShell s({"echo one", "echo two", "echo three", "fc"});
    EXPECT_EQ(s.out_of("EDITOR=" + s.dir.file("record") + "; fc -r 1 2"), "two\none\n");
    EXPECT_EQ(file_text(s.dir.file("seen")), "echo two\necho one\n-rw-------\n");
    EXPECT_EQ(s.out_of("EDITOR=" + s.dir.file("record") + "; fc 3 2"), "three\ntwo\n");
  }
  {
    // An editor that fails runs nothing; fc's own entry is gone all the same.
    EditorShell s({"echo one", "fc"});
    uint8_t st = 0;
    EXPECT_EQ(s.out_of("fc -e " + s.dir.file("refuse"), &st), "");
    EXPECT_EQ(st, 1);
    EXPECT_EQ(s.entries(), (std::vector<std::string>{"echo one"}));
  }
  {
    // "-e -" runs the entry again without an editor, as -s does.
    EditorShell s({"echo one", "echo two", "fc"});
    EXPECT_EQ(s.out_of("fc -e - n=N 1"), "oNe\n");
    EXPECT_EQ(s.entries(), (std::vector<std::string>{"echo one", "echo two", "echo oNe"}));
  }
  {
    // The editor is a command of this shell: a function works.
    EditorShell s({"echo one", "fc"});
    EXPECT_EQ(s.out_of("ed() { /bin/sed -i s/one/fn/ \"$1\"; }; fc -e ed"), "fn\n");
    uint8_t st = 0;
    s.out_of("fc -e ed zz", &st);
    EXPECT_EQ(st, 1);
  }
}

}  // namespace
}  // namespace tolv

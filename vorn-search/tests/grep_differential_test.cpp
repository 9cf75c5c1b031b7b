// grep against ripgrep, run as a black box over a generated tree: for every
// pattern and switch combination both must print the same (path, line, text)
// set. Known, intended differences are kept out of the table:
//   - lines are compared after our trailing-white-space trimming;
//   - node_modules and .git are excluded on the ripgrep side (we skip them);
//   - anchors ^ and $ are only used with the multi-line flag (without it they
//     anchor at the search position and the buffer's end).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/bash.hpp"
#include "base/testing/temp_tree.hpp"
#include "vorn-search/grep.hpp"

using namespace vorn::search;

namespace {

using Line = std::tuple<std::string, uint32_t, std::string>;

// The tree both programs search, deleted with the object. The tree member must stay declared above
// root, because members are initialised in that order and root is read from tree.
struct Corpus {
  vorn::base::testing::TempTree tree;
  std::string root = tree.root();
  Corpus() {
    write("src/main.rs",
          "// entry point\n"
          "fn main() {\n"
          "    let value = foo_bar(123456);\n"
          "    // TODO: handle the ParseError case   \n"
          "    println!(\"{}\", value);\n"
          "}\n"
          "\n"
          "fn foo_bar(x: u32) -> u32 { x * 2 }\n");
    // These lines end in CRLF, which puts a carriage return before each newline.
    write("src/lib/mod.rs", "pub mod io;\r\npub fn parse() -> Result<(), IoError> {\r\n    todo!()\r\n}\r\n");
    write("src/lib/io.rs", "use std::io;\n// todo: buffered reads\nfn read_all() {}\n\tTODO tabbed\n");
    // The accented and Greek letters are written as UTF-8 bytes. One literal is split before "e
    // matters" because a hex escape would otherwise take the "e" as another digit.
    write("docs/readme.md",
          "# Caf\xC3\xA9 guide\n"
          "A na\xC3\xAFve approach: Gr\xC3\xB6\xC3\x9F" "e matters.\n"
          "Greek: \xCE\xB1\xCE\xB2\xCE\xB3 and \xCE\x91\xCE\x92\xCE\x93\n"
          "CAF\xC3\x89 in capitals, caf\xC3\xA9 in lower case.\n"
          "tab\there and a b\n");
    write(".hidden/secret.txt", "TODO secret\n");
    write(".env", "TODO=1\n");
    write(".gitignore", "ignored/\n*.log\n");
    write("ignored/skipped.txt", "TODO ignored\n");
    write("trace.log", "TODO in a log\n");
    // ripgrep honours .ignore files as well as .gitignore, so skipme.txt tests a second source of
    // rules, this one below the root.
    write("sub/.ignore", "skipme.txt\n");
    write("sub/skipme.txt", "TODO skip me\n");
    write("sub/keep.txt", "keep TODO\nParseError here\nxx and xxxx\n");
    write("node_modules/pkg/index.js", "// TODO in a package\n");
    // The zero byte is appended as a character, since a plain C string would end there. The word
    // stands on both sides of it, so the two programs must treat a binary file alike to agree.
    std::string binary = "TODO";
    binary += '\0';
    binary += "TODO binary\n";
    write("bin.dat", binary);
    std::string big;
    for (int i = 1; i <= 3000; ++i) {
      big += "line " + std::to_string(i);
      if (i % 97 == 0) big += " TODO item";
      if (i % 250 == 0) big += " IoError";
      big += "\n";
    }
    write("gen/big.txt", big);
    // ripgrep applies .gitignore only inside a git repository.
    vorn::base::testing::run_bash("git init -q .", root);
  }
  void write(const std::string& rel, const std::string& content) { tree.file(rel, content); }
};

// One set of options handed to both programs. hidden is on by default here, while ripgrep skips
// hidden files unless told otherwise. An unset count is not passed to ripgrep at all.
struct Switches {
  bool hidden = true;
  bool gitignore = true;
  bool ignore_case = false;
  bool multiline = false;
  std::optional<uint32_t> before, after, context;
};

// Makes one shell word of any text. A quote inside closes the word, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// All printed lines (matches and context) and the matches alone, from ripgrep.
void ripgrep_lines(const std::string& root, const std::string& pattern, const Switches& s, std::set<Line>& all,
                   std::set<Line>& matched) {
  // --no-config keeps a developer's own ripgrep settings out of the comparison. The cd makes the
  // printed paths relative to root, as ours are.
  std::string cmd = "cd " + shell_quote(root) + " && rg --json --no-config -g '!node_modules' -g '!.git'";
  if (s.hidden) cmd += " --hidden";
  if (!s.gitignore) cmd += " --no-ignore";
  if (s.ignore_case) cmd += " -i";
  if (s.before) cmd += " -B " + std::to_string(*s.before);
  if (s.after) cmd += " -A " + std::to_string(*s.after);
  // The general count stands for both sides, and is used only when neither side has its own.
  if (s.context && !s.before && !s.after) cmd += " -C " + std::to_string(*s.context);
  // The flag goes into the pattern because ripgrep's own --multiline switch means something else:
  // it lets a match span lines.
  std::string expr = s.multiline ? "(?m)" + pattern : pattern;
  cmd += " -e " + shell_quote(expr) + " ./ < /dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  // A fatal assertion returns without a value, so googletest allows it only in void functions.
  // That is why the two sets are passed in by reference.
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  size_t start = 0;
  // With --json ripgrep prints one JSON object per line, so the output is cut at newlines and each
  // piece is parsed alone.
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto j = nlohmann::json::parse(out.substr(start, end - start));
    start = end + 1;
    std::string type = j["type"];
    // Records that open or close a file, and the final summary, carry no line.
    if (type != "match" && type != "context") continue;
    std::string path = j["data"]["path"]["text"];
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    // line_text gives ripgrep's raw line the same trimming ours have had. ripgrep uses the "text"
    // key only for valid UTF-8 and "bytes" for the rest, so files added to the corpus must keep to
    // UTF-8 in lines that are printed.
    Line line{path, j["data"]["line_number"].get<uint32_t>(), line_text(j["data"]["lines"]["text"].get<std::string>())};
    all.insert(line);
    if (type == "match") matched.insert(line);
  }
}

// Collects run_grep's answer in the same form. Sets matter here: with two lines of context,
// neighbouring matches list each other as context, while ripgrep prints such a line once.
// Inserting it again changes nothing, so both sides end up with one entry.
void our_lines(const std::string& root, const std::string& pattern, const Switches& s, std::set<Line>& all,
               std::set<Line>& matched) {
  GrepOptions o;
  o.pattern = pattern;
  o.path = root;
  o.hidden = s.hidden;
  o.gitignore = s.gitignore;
  o.ignore_case = s.ignore_case;
  o.multiline = s.multiline;
  o.context_before = s.before;
  o.context_after = s.after;
  o.context = s.context;
  auto r = run_grep(o, nullptr, vorn::base::AbortToken());
  ASSERT_TRUE(r.ok()) << pattern << ": " << r.error().message;
  for (const GrepMatch& m : r->matches) {
    Line line{m.path, m.line_number, m.line};
    all.insert(line);
    matched.insert(line);
    for (const auto* list : {&m.context_before, &m.context_after}) {
      // The context lists are optional and may be unset, so each is tested before it is opened.
      if (!*list) continue;
      for (const ContextLine& c : **list) all.insert(Line{m.path, c.line_number, c.line});
    }
  }
}

std::string describe(const std::set<Line>& lines) {
  std::string out;
  for (const auto& [path, number, text] : lines) out += "  " + path + ":" + std::to_string(number) + ": " + text + "\n";
  return out;
}

TEST(GrepAgainstRipgrep, SameLinesForEveryPatternAndSwitch) {
  if (std::system("rg --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ripgrep is not installed";
  Corpus corpus;
  const std::vector<std::string> patterns = {
      "TODO",
      "todo",
      "fn \\w+",
      "foo_bar\\(",
      "\\d{3,}",
      "[A-Z][a-z]+Error",
      "caf\xC3\xA9",
      "\\p{Greek}+",
      "\\w+\xC3\x9F\\w*",
      "^\\s*//",
      "^fn",
      "\\}$",
      "Io|Parse",
      "todo|TODO|foo_bar|caf\xC3\xA9|xxxx",
      "line 1000|line 1500|line 2000|line 2500|line 3000|line 970|line 1940|line 2910|item|secret|skip",
      "x{2}",
      "[[:upper:]]{4}",
      "a\\sb",
      "\\bline 1\\d\\b",
      "(?i:caf\xC3\xA9) in",
      "[^\\x00-\\x7F]+",
  };
  // Entry 0 keeps the defaults and each later one changes a single feature. With 21 patterns this
  // makes 147 comparisons, each starting ripgrep once.
  std::vector<Switches> switches(7);
  switches[1].hidden = false;
  switches[2].gitignore = false;
  switches[3].ignore_case = true;
  switches[4].context = 2;
  switches[5].before = 1;
  switches[5].after = 3;
  switches[6].multiline = true;
  for (const std::string& pattern : patterns) {
    for (size_t k = 0; k < switches.size(); ++k) {
      Switches s = switches[k];
      // Anchors hold at every line only with the multi-line flag.
      if (pattern.find_first_of("^$") != std::string::npos && pattern != "^\\s*//") s.multiline = true;
      std::set<Line> rg_all, rg_matched, our_all, our_matched;
      ripgrep_lines(corpus.root, pattern, s, rg_all, rg_matched);
      our_lines(corpus.root, pattern, s, our_all, our_matched);
      // A pattern that finds nothing would pass by comparing empty sets. Only the default switches
      // are held to this, since the others may rightly remove every hit.
      if (k == 0) {
        EXPECT_FALSE(rg_matched.empty()) << "pattern " << pattern << " finds nothing";
      }
      EXPECT_EQ(our_matched, rg_matched) << "pattern " << pattern << ", switches #" << k << "\nours:\n"
                                         << describe(our_matched) << "ripgrep:\n" << describe(rg_matched);
      // Compared apart from the matches, so a wrong context line shows up even when the matches
      // agree.
      EXPECT_EQ(our_all, rg_all) << "pattern " << pattern << ", switches #" << k << " (with context)";
    }
  }
}

}  // namespace

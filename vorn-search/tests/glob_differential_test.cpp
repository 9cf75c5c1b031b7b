// Compares glob results with fdfind's, run with matching switches, on one fixture tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "vorn-search/glob_util.hpp"
#include "vorn-search/tests/tree_fixture.hpp"

namespace vorn::search {
namespace {

using testing::TempTree;

// Lists what fdfind finds under root as a set, because its two threads may print paths in varying
// order. The args text reaches the shell as written, so a pattern in it must bring its own quotes
// or the shell would expand it first. If popen fails, the set is empty.
std::set<std::string> fd_listing(const std::string& root, const std::string& args) {
  // node_modules is not in the fixture's .gitignore, so fdfind has to be told to skip it. Without
  // --case-sensitive, fdfind's smart case would let the lower-case "*.rs" match tests/data/t2.RS
  // as well.
  std::string cmd = "fdfind --base-directory '" + root + "' --exclude .git --exclude node_modules --case-sensitive --threads 2 " + args;
  std::set<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    // Each line is brought to the form glob_listing returns: "./src/deep/" plus a newline becomes
    // "src/deep".
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '/')) s.pop_back();
    if (s.rfind("./", 0) == 0) s = s.substr(2);
    out.insert(s);
  }
  ::pclose(p);
  return out;
}

std::set<std::string> glob_listing(GlobOptions o) {
  // A new cache for each call keeps one case's scan from answering the next.
  FsScanCache cache{ScanCacheSettings{}};
  auto r = run_glob(o, nullptr, base::AbortToken(), cache);
  std::set<std::string> out;
  // A failed search leaves the set empty, which the caller's non-empty check then reports.
  if (r.ok())
    for (const auto& m : r->matches) out.insert(m.path);
  return out;
}

TEST(GlobDifferential, SameMatchesAsFdfind) {
  if (std::system("fdfind --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "fdfind not available";
  TempTree t;
  // fdfind honours .gitignore only inside a git repository.
  ASSERT_EQ(std::system(("git init -q '" + t.root() + "'").c_str()), 0);
  for (const char* p : {"a.rs", "b.md", "src/lib.rs", "src/deep/x.rs", "src/deep/y.md", "docs/guide.md",
                        "docs/img/logo.png", ".config/settings.rs", "target/out.rs", "notes.log", "src/keep.log",
                        "node_modules/pkg/index.rs", "Cargo.toml", "tests/t1.rs", "tests/data/t2.RS"})
    t.file(p);
  t.dir("empty_dir");
  // The last rule takes src/keep.log back in, so the "*.log" case lists that file and not
  // notes.log.
  t.file(".gitignore", "target/\n*.log\n!src/keep.log\n");
  t.link("link_rs", "a.rs");

  struct Case {
    const char* pattern;
    std::string fd_args;
    bool hidden;
    bool gitignore;
    bool recursive;
    std::optional<FileType> type;
  };
  const std::string r = t.root();
  // With --full-path fdfind matches the absolute path, so patterns holding a slash are given the
  // root in front on its side.
  const Case cases[] = {
      {"*.rs", "--glob '*.rs'", false, true, true, std::nullopt},
      {"*.md", "--glob '*.md' --hidden", true, true, true, std::nullopt},
      {"*.rs", "--glob '*.rs' --no-ignore", false, false, true, std::nullopt},
      {"*.rs", "--glob '*.rs' --max-depth 1", false, true, false, std::nullopt},
      {"*", "--glob '*' --type d", false, true, true, FileType::Dir},
      {"*", "--glob '*' --type l", false, true, true, FileType::Symlink},
      {"{*.md,*.toml}", "--glob '{*.md,*.toml}'", false, true, true, std::nullopt},
      {"[ab].*", "--glob '[ab].*'", false, true, true, std::nullopt},
      {"src/**/*.rs", "--full-path --glob '" + r + "/src/**/*.rs'", false, true, true, std::nullopt},
      {"*/*.md", "--full-path --glob '" + r + "/*/*.md'", false, true, true, std::nullopt},
      {"**/deep/*", "--full-path --glob '" + r + "/**/deep/*'", false, true, true, std::nullopt},
      {"*.log", "--glob '*.log'", false, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    GlobOptions o;
    o.path = r;
    o.pattern = c.pattern;
    o.hidden = c.hidden;
    o.gitignore = c.gitignore;
    o.recursive = c.recursive;
    o.file_type = c.type;
    auto ours = glob_listing(o);
    // Two empty sets would compare equal and hide a failure on both sides.
    EXPECT_FALSE(ours.empty()) << c.pattern;
    EXPECT_EQ(ours, fd_listing(r, c.fd_args)) << c.pattern << " vs fdfind " << c.fd_args;
  }
}

}  // namespace
}  // namespace vorn::search

// Compares the scan's ignore handling with git's own listing of untracked,
// not-ignored files on generated trees.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>

#include "vorn-search/fs_scan.hpp"
#include "vorn-search/tests/tree_fixture.hpp"

namespace vorn::search {
namespace {

using testing::ScopedEnv;
using testing::TempTree;

// Names without a dot may become files or directories, so a rule such as "build/" meets both
// kinds. Names with a dot stay files; see grow().
const char* const kNames[] = {"a", "b", "src", "build", "lib", "x.log", "keep.log", "notes.txt",
                              "doc", "tmp", "y.o", "z.c", ".env", "deep", "q.c"};
const char* const kPatterns[] = {
    "*.log", "!keep.log", "/build", "build/", "tmp/", "doc/*.txt", "**/deep", "a/**/z.c", "*.o", "!/a/y.o",
    "src/", "/lib/b", "?.c", "[xy].*", "**/tmp/**", "!src/keep.log", "deep/", "notes.txt", "!notes.txt",
    ".env", "a/**", "!*.c", "/*.txt", "lib", "!lib/", "b/", "**/a/b", "doc", "!doc/notes.txt", "*.[co]"};

// Lines may repeat, and their order counts, since a later matching line overrides an earlier one.
// A count of 0 gives an empty string.
std::string pick_patterns(std::mt19937& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(kPatterns[rng() % std::size(kPatterns)]) + "\n";
  return out;
}

// Draws 2 to 5 names for a directory, but a repeated name adds nothing. No directory is made at
// depth 3, so the deepest files look like "a/b/lib/x.log".
void grow(const TempTree& t, std::mt19937& rng, const std::string& dir, int depth) {
  int n = 2 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    std::string name = kNames[rng() % std::size(kNames)];
    std::string rel = dir.empty() ? name : dir + "/" + name;
    // The random draw comes before the dot check and is skipped at depth 3; reordering these
    // conditions changes the trees the seeds give.
    bool is_dir = depth < 3 && rng() % 2 == 0 && name.find('.') == std::string::npos;
    if (std::filesystem::exists(t.path(rel))) continue;
    if (is_dir) {
      t.dir(rel);
      grow(t, rng, rel, depth + 1);
    } else {
      t.file(rel);
    }
  }
  if (rng() % 5 < 2) t.file(dir.empty() ? ".gitignore" : dir + "/.gitignore", pick_patterns(rng, 1 + rng() % 4));
}

std::set<std::string> git_listing(const std::string& home, const std::string& dir) {
  // Nothing is added to the index, so the names come from -o. Running inside `dir` makes them
  // relative to it, as the scan's are, and -z ends each with a NUL and leaves it unquoted.
  std::string cmd = "cd '" + dir + "' && HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                    "/.config' GIT_CONFIG_NOSYSTEM=1 git ls-files -co --exclude-standard -z";
  std::set<std::string> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string cur;
  int c;
  while ((c = std::fgetc(p)) != EOF) {
    if (c == 0) {
      out.insert(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  ::pclose(p);
  return out;
}

std::set<std::string> scan_listing(const std::string& dir) {
  ScanFlags flags;
  // Git lists dotfiles such as .env, so the scan has to list them too.
  flags.include_hidden = true;
  flags.skip_node_modules = false;
  auto r = scan_workspace(dir, flags, base::AbortToken());
  std::set<std::string> out;
  // A failed scan reads as an empty listing, which differs from git's whenever git lists a file.
  if (!r.ok()) return out;
  for (const auto& e : r.value())
    if (e.kind != 2) out.insert(e.rel_path);
  return out;
}

TEST(IgnoreDifferential, SameFilesAsGitOnGeneratedTrees) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git not available";
  TempTree home;
  home.file(".gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
  // The scan runs in this process and takes its home from the environment; git gets the same one
  // on its command line.
  ScopedEnv env_home("HOME", home.root());
  ScopedEnv env_xdg("XDG_CONFIG_HOME", home.root() + "/.config");
  for (unsigned seed = 1; seed <= 30; ++seed) {
    // A fresh generator for each seed lets a reported seed rebuild its tree without running the
    // earlier ones.
    std::mt19937 rng(seed);
    TempTree t;
    ASSERT_EQ(std::system(("git init -q '" + t.root() + "'").c_str()), 0);
    t.file(".git/info/exclude", pick_patterns(rng, 1 + rng() % 2));
    home.file("global-ignore", pick_patterns(rng, rng() % 3));
    grow(t, rng, "", 0);
    EXPECT_EQ(scan_listing(t.root()), git_listing(home.root(), t.root())) << "seed " << seed;
    // Started below the top, the scan still honours the ignore files above it.
    for (const char* sub : {"a", "src", "lib"}) {
      if (!std::filesystem::is_directory(t.path(sub))) continue;
      EXPECT_EQ(scan_listing(t.path(sub)), git_listing(home.root(), t.path(sub))) << "seed " << seed << " in " << sub;
    }
  }
}

}  // namespace
}  // namespace vorn::search

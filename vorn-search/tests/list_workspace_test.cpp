#include "vorn-search/list_workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "vorn-search/fs_scan.hpp"

#include "vorn-search/tests/tree_fixture.hpp"

namespace vorn::search {
namespace {

using testing::TempTree;

ListWorkspaceResult list(const std::string& root, uint32_t depth, bool agents, bool hidden = false,
                         std::optional<bool> gitignore = std::nullopt) {
  ListWorkspaceOptions o;
  o.path = root;
  o.max_depth = depth;
  o.collect_agents_md = agents;
  o.hidden = hidden;
  o.gitignore = gitignore;
  auto r = run_list_workspace(o, base::AbortToken());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : ListWorkspaceResult{};
}

std::vector<std::string> paths(const ListWorkspaceResult& r) {
  std::vector<std::string> out;
  for (size_t i = 0; i < r.entries.size(); ++i) out.push_back(r.entries.at(i).path);
  return out;
}

TEST(ListWorkspace, DepthsAndAgentFiles) {
  TempTree t;
  for (const char* p : {"AGENTS.md", "a/AGENTS.md", "a/b/AGENTS.md", "a/b/c/d/AGENTS.md", "a/b/c/d/e/AGENTS.md",
                        "dist/AGENTS.md", "node_modules/x/AGENTS.md"})
    t.file(p);
  t.file("ignored/AGENTS.md");
  t.file(".gitignore", "ignored/AGENTS.md\n");
  t.dir("d/AGENTS.md");  // a directory of that name does not count

  auto r = list(t.root(), 2, true);
  EXPECT_EQ(paths(r), (std::vector<std::string>{"AGENTS.md", "a", "a/AGENTS.md", "a/b", "d", "d/AGENTS.md",
                                                "ignored", "ignored/AGENTS.md"}));  // probed, though ignored
  EXPECT_EQ(r.agents_md_files, (std::vector<std::string>{"a/AGENTS.md", "a/b/AGENTS.md", "a/b/c/d/AGENTS.md",
                                                          "ignored/AGENTS.md"}));
  EXPECT_FALSE(r.truncated);

  auto none = list(t.root(), 0, false);
  EXPECT_TRUE(none.entries.empty() && none.agents_md_files.empty());
  EXPECT_EQ(list(t.root(), 0, true).agents_md_files.size(), 4u);
  EXPECT_EQ(list(t.root(), 10, true).agents_md_files.size(), 4u);
}

TEST(ListWorkspace, LeftOutNamesLinksAndMetadata) {
  TempTree t;
  t.file("build/x");
  t.file("src/build", "12");  // a file named like a heavy directory stays
  t.file(".DS_Store");
  t.file(".git");             // a file named .git is listed when hidden entries are
  t.file("ignored.log");
  t.file(".gitignore", "*.log\n");  // applies without a repository
  t.file("real/inner");
  t.link("ln", "real");
  auto r = list(t.root(), 3, false, true);
  EXPECT_EQ(paths(r), (std::vector<std::string>{".git", ".gitignore", "ln", "real", "real/inner", "src",
                                                "src/build"}));
  for (size_t i = 0; i < r.entries.size(); ++i) {
    GlobMatch e = r.entries.at(i);
    EXPECT_TRUE(e.mtime) << e.path;
    if (e.path == "ln") {
      EXPECT_EQ(e.file_type, FileType::Symlink);
    } else if (e.path == "src/build") {
      EXPECT_EQ(e.size, 2.0);
    } else if (e.path == "src") {
      EXPECT_FALSE(e.size);
    }
  }
  auto unfiltered = paths(list(t.root(), 1, false, false, false));
  EXPECT_EQ(unfiltered, (std::vector<std::string>{"ignored.log", "ln", "real", "src"}));
}

// Entries come in byte order of their whole paths, each once, whichever
// threads read which directories: a directory's subtree sorts after siblings
// that extend its name with a byte below "/" ("a.txt", "a-b", "a b") and
// before those with a byte above it ("a0", "ab"). Names that become equal
// once their invalid bytes are U+FFFD still give one sorted list.
TEST(ListWorkspace, EntriesInByteOrderOfTheirPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"names around the separator",
       {"a/b.c", "a/b/c", "a/b-c/d", "a.txt", "a-b", "a b/x", "a!", "a0", "ab/c", "A/z", "\xc3\xa9/x",
        "\xc3\xa9.md", "z/y/x/w/v", "z/y/x.w", "z/y.x/w", "z/y0"}},
      {"names equal once decoded",
       {"\xff/a", "\xff/c", "\xfe/b", "\xfe/c", "\xff.txt", "q\xff/a", "q\xfe", "plain/b", "plain/a"}},
  };
  for (const Case& c : cases) {
    TempTree t;
    std::vector<std::string> expected;
    for (const std::string& f : c.files) {
      t.file(f);
      for (size_t slash = f.find('/'); slash != std::string::npos; slash = f.find('/', slash + 1))
        expected.push_back(lossy_utf8(f.substr(0, slash)));
      expected.push_back(lossy_utf8(f));
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(paths(list(t.root(), 10, false)), expected) << c.name;
    // The scan keeps one entry for every name on disk.
    ScanFlags flags;
    flags.use_gitignore = false;
    auto scanned = scan_workspace(t.root(), flags, base::AbortToken());
    ASSERT_TRUE(scanned.ok()) << c.name;
    std::vector<std::string> scan_paths;
    for (const auto& e : *scanned) scan_paths.push_back(e.rel_path);
    std::set<std::string> on_disk;
    for (const auto& e : *scanned) on_disk.insert(e.disk_path());
    EXPECT_EQ(on_disk.size(), scanned->size()) << c.name;
    EXPECT_TRUE(std::is_sorted(scan_paths.begin(), scan_paths.end())) << c.name;
    scan_paths.erase(std::unique(scan_paths.begin(), scan_paths.end()), scan_paths.end());
    EXPECT_EQ(scan_paths, expected) << c.name;
    // Depths cut whole levels out of the same order.
    auto shallow = paths(list(t.root(), 2, false));
    std::vector<std::string> first_two;
    for (const auto& p : expected)
      if (std::count(p.begin(), p.end(), '/') < 2) first_two.push_back(p);
    EXPECT_EQ(shallow, first_two) << c.name;
  }
}

// Entries handed over while the walk runs come in batches numbered on from
// the last; the answer is the one a call without hand-over gives, and each
// entry's number leads to a handed-over entry equal to it. Entries found
// beside the walk (an ignored agent file) are not handed over.
TEST(ListWorkspace, EntriesHandedOverWhileTheWalkRuns) {
  struct Case {
    const char* name;
    size_t dirs, files_each;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"a small tree", 0, 0, {"AGENTS.md", "a/b/c", "ignored/AGENTS.md", "x.txt"}},
      {"batches from many directories", 40, 80, {}},
      {"names equal once decoded", 0, 0, {"\xff/a", "\xfe/b", "\xff.txt", "q\xff/a", "q\xfe"}},
  };
  for (const Case& c : cases) {
    TempTree t;
    for (const std::string& f : c.files) t.file(f);
    t.file(".gitignore", "ignored/AGENTS.md\n");
    for (size_t d = 0; d < c.dirs; ++d)
      for (size_t f = 0; f < c.files_each; ++f) t.file("d" + std::to_string(d) + "/f" + std::to_string(f), "x");
    ListWorkspaceOptions o;
    o.path = t.root();
    o.max_depth = 3;
    o.collect_agents_md = true;
    std::vector<ListedBatch> batches;
    std::mutex mu;
    ListedBatchSink sink = [&](ListedBatch&& b) {
      std::lock_guard<std::mutex> lk(mu);
      batches.push_back(std::move(b));
    };
    auto streamed = run_list_workspace(o, base::AbortToken(), &sink);
    auto plain = run_list_workspace(o, base::AbortToken());
    ASSERT_TRUE(streamed.ok() && plain.ok()) << c.name;
    const EntryColumns& got = streamed->entries;
    EXPECT_TRUE(plain->entries.data->made.empty()) << c.name;
    ASSERT_EQ(got.count(), plain->entries.size()) << c.name;
    ASSERT_EQ(got.data->made.size(), got.count()) << c.name;

    std::vector<GlobMatch> handed;
    for (const ListedBatch& b : batches) {
      EXPECT_EQ(b.first, handed.size()) << c.name;
      for (size_t i = 0; i < b.columns.size(); ++i) handed.push_back(b.columns.at(i));
    }
    // Each numbered entry is the handed-over one; the others are the
    // columns' own, in order.
    std::set<uint32_t> numbers;
    size_t own = 0;
    for (size_t i = 0; i < got.count(); ++i) {
      GlobMatch p = plain->entries.at(i);
      uint32_t k = got.data->made[i];
      GlobMatch e;
      if (k == EntryColumns::kNotMade) {
        ASSERT_LT(own, got.size()) << c.name;
        e = got.at(own++);
        EXPECT_EQ(e.path, "ignored/AGENTS.md") << c.name;
      } else {
        ASSERT_LT(k, handed.size()) << c.name;
        EXPECT_TRUE(numbers.insert(k).second) << c.name;
        e = handed[k];
      }
      EXPECT_EQ(std::tie(e.path, e.file_type, e.mtime, e.size), std::tie(p.path, p.file_type, p.mtime, p.size))
          << c.name;
    }
    EXPECT_EQ(own, got.size()) << c.name;
    EXPECT_GE(handed.size(), got.count() - 1) << c.name;
  }
}

TEST(ListWorkspace, Failures) {
  TempTree t;
  t.file("f");
  ListWorkspaceOptions o;
  o.path = t.path("f");
  o.max_depth = 1;
  EXPECT_EQ(run_list_workspace(o, base::AbortToken()).error().message, "Search path must be a directory");
  o.path = t.root();
  auto state = std::make_shared<base::AbortState>();
  state->abort(base::AbortReason::Signal);
  EXPECT_EQ(run_list_workspace(o, base::AbortToken(state, std::nullopt)).error().message, "Aborted: Signal");
}

}  // namespace
}  // namespace vorn::search

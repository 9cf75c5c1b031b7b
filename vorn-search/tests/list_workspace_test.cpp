#include "vorn-search/list_workspace.hpp"

#include <gtest/gtest.h>

#include "vorn-search/tests/tree_fixture.hpp"

namespace vorn::engine {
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
  for (const auto& e : r.entries) out.push_back(e.path);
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
  for (const auto& e : r.entries) {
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
}  // namespace vorn::engine

// File search over a large dependency tree, beside the tools a user would reach
// for instead: the workspace scan and `glob` against fdfind with the same
// thread count, fuzzyFind against fzf --filter. Prints times and ratios
// (ours / theirs; below 1 means we are faster).
//
// Run:  build/bench/bench_fs_search [TREE]
//   TREE  a directory to search, for example an npm-installed node_modules
//         (bench/make_npm_tree.sh DIR makes one). Without it the benchmark
//         generates a tree of the same shape (packages with nested
//         node_modules, lib/ and dist/ folders) under $TMPDIR and removes it.
//   ZO_GREP_WORKERS sets our thread count (default 4); fdfind gets the same.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/paired.hpp"
#include "vorn-search/fs_cache.hpp"
#include "vorn-search/fs_scan.hpp"
#include "vorn-search/fuzzy.hpp"
#include "vorn-search/glob_util.hpp"
#include "vorn-search/list_workspace.hpp"

using namespace vorn::engine;
using namespace vorn::search;
namespace fs = std::filesystem;
using vorn::bench::count_output_lines;
using vorn::bench::paired_best_ms;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Packages with a manifest, docs, sources in lib/ and dist/, and now and then
// a nested node_modules with a few packages of its own.
void generate_tree(const fs::path& root, int packages) {
  std::mt19937 rng(7);
  const char* words[] = {"core", "util", "parse", "string", "array", "map", "stream", "buffer", "config", "plugin"};
  auto make_pkg = [&](const fs::path& dir, int depth, auto& self) -> void {
    write(dir / "package.json", "{}");
    write(dir / "README.md", "#");
    write(dir / "LICENSE", "MIT");
    write(dir / "index.js", "module.exports = 1;");
    int libs = 3 + rng() % 15;
    for (int i = 0; i < libs; ++i) {
      std::string w = words[rng() % 10];
      write(dir / "lib" / (w + std::to_string(i) + ".js"), "x");
      if (rng() % 2) write(dir / "lib" / (w + std::to_string(i) + ".d.ts"), "x");
    }
    if (rng() % 3 == 0)
      for (int i = 0; i < 4; ++i) write(dir / "dist" / ("bundle" + std::to_string(i) + ".min.js"), "x");
    if (depth == 0 && rng() % 8 == 0)
      for (int i = 0; i < 2; ++i)
        self(dir / "node_modules" / (std::string(words[rng() % 10]) + "-nested" + std::to_string(i)), 1, self);
  };
  for (int i = 0; i < packages; ++i) {
    std::string name = std::string(words[rng() % 10]) + "-" + words[rng() % 10] + "-" + std::to_string(i);
    fs::path dir = i % 5 == 0 ? root / ("@scope" + std::to_string(i % 40)) / name : root / name;
    make_pkg(dir, 0, make_pkg);
  }
}

void report(const char* what, double ours, double theirs, const char* tool, size_t n_ours, size_t n_theirs) {
  std::printf("%-34s ours %9.2f ms  %-14s %9.2f ms  ratio %.2f  (results %zu / %zu)\n", what, ours, tool, theirs,
              ours / theirs, n_ours, n_theirs);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  fs::path generated;
  if (argc > 1) {
    root = fs::canonical(argv[1]).string();
  } else {
    generated = fs::temp_directory_path() / ("vorn-bench-tree-" + std::to_string(::getpid()));
    std::printf("generating a node_modules-shaped tree in %s ...\n", generated.c_str());
    generate_tree(generated / "node_modules", 3000);
    root = (generated / "node_modules").string();
  }
  const size_t threads = walker_thread_count();
  const std::string t = std::to_string(threads);
  const int runs = 7;
  std::printf("tree %s, %zu threads, best of %d runs\n", root.c_str(), threads, runs);

  // Everything: hidden entries in, ignore files off, nested node_modules in.
  ScanFlags all;
  all.include_hidden = true;
  all.use_gitignore = false;
  all.skip_node_modules = false;
  size_t n_scan = 0;
  size_t n_fd = 0;
  std::string fd_all = "fdfind -uu --exclude .git --threads " + t + " . '" + root + "'";
  auto [scan, fd] = paired_best_ms(
      runs, [&] { n_scan = scan_workspace(root, all, {}).value().size(); }, [&] { n_fd = count_output_lines(fd_all); });
  report("scan (all entries)", scan, fd, "fdfind -uu", n_scan, n_fd);

  ScanFlags defaults;  // what glob scans by default: no hidden, ignore files on, node_modules out
  size_t n_default = 0;
  std::string fd_default = "fdfind --exclude node_modules --threads " + t + " . '" + root + "'";
  auto [scan_default, fd_d] = paired_best_ms(
      runs, [&] { n_default = scan_workspace(root, defaults, {}).value().size(); },
      [&] { n_fd = count_output_lines(fd_default); });
  report("scan (defaults)", scan_default, fd_d, "fdfind", n_default, n_fd);

  FsScanCache no_cache{ScanCacheSettings{}};
  for (const char* pattern : {"*.js", "**/lib/*.d.ts"}) {
    GlobConfig cfg;
    cfg.root = root;
    cfg.pattern = pattern;
    cfg.include_hidden = true;
    cfg.use_gitignore = false;
    cfg.include_node_modules = true;
    size_t n_glob = 0;
    std::string fd_glob = std::string(pattern).find('/') == std::string::npos
                              ? "fdfind -uu --exclude .git --glob '" + std::string(pattern) + "' --threads " + t + " '" + root + "'"
                              : "fdfind -uu --exclude .git --full-path --glob '" + root + "/" + pattern + "' --threads " + t + " '" + root + "'";
    auto [ours, theirs] = paired_best_ms(
        runs, [&] { n_glob = glob_with_config(cfg, nullptr, {}, no_cache).value().matches.size(); },
        [&] { n_fd = count_output_lines(fd_glob); });
    report((std::string("glob ") + pattern).c_str(), ours, theirs, "fdfind --glob", n_glob, n_fd);
  }

  // fuzzyFind: scoring and ranking a path list, then the whole road from disk.
  auto list = scan_workspace(root, ScanFlags{false, true, true, true, false}, {}).value();
  std::string list_file = (fs::temp_directory_path() / ("vorn-bench-paths-" + std::to_string(::getpid()))).string();
  {
    std::ofstream out(list_file);
    for (const auto& e : list) out << e.rel_path << '\n';
  }
  for (const char* query : {"util", "coreidx", "lib/map", "net/ipv4/tcp", "src/lib/ma"}) {
    FuzzyFindOptions o;
    o.path = root;
    o.query = query;
    auto q = FuzzyQuery::make(query);
    size_t n_ours = 0;
    std::string fzf = "fzf --filter '" + std::string(query) + "' < '" + list_file + "'";
    auto [ours, theirs] = paired_best_ms(
        runs, [&] { n_ours = rank_fuzzy_candidates(list, q, 100, {}).value().total_matches; },
        [&] { n_fd = count_output_lines(fzf); });
    report((std::string("fuzzy rank '") + query + "'").c_str(), ours, theirs, "fzf --filter", n_ours, n_fd);

    std::string piped = "fdfind --exclude node_modules --threads " + t + " --base-directory '" + root +
                        "' | fzf --filter '" + query + "'";
    auto [road, theirs_road] = paired_best_ms(
        runs, [&] { n_ours = run_fuzzy_find(o, {}, no_cache).value().total_matches; },
        [&] { n_fd = count_output_lines(piped); });
    report((std::string("fuzzyFind '") + query + "' from disk").c_str(), road, theirs_road, "fdfind|fzf", n_ours,
           n_fd);
  }
  // listWorkspace to depth 6 (hidden entries out, ignore files on, the heavy
  // directories left out) beside fdfind with the same depth and exclusions.
  {
    ListWorkspaceOptions o;
    o.path = root;
    o.max_depth = 6;
    std::string fd_list = "fdfind --max-depth 6 --threads " + t;
    for (const char* heavy : {"node_modules", ".git", ".next", ".venv", ".cache", "dist", "build", "target",
                              ".parcel-cache", ".turbo", "coverage", ".DS_Store"})
      fd_list += std::string(" --exclude '") + heavy + "'";
    fd_list += " . '" + root + "'";
    size_t n_ours = 0;
    auto [ours, theirs] = paired_best_ms(
        runs, [&] { n_ours = run_list_workspace(o, {}).value().entries.size(); },
        [&] { n_fd = count_output_lines(fd_list); });
    report("listWorkspace depth 6", ours, theirs, "fdfind -d 6", n_ours, n_fd);
  }
  fs::remove(list_file);
  if (!generated.empty()) fs::remove_all(generated);
  return 0;
}

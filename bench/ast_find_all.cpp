// Structural find-all over a real codebase, as a ratio to the time tree-sitter alone needs to parse
// the same files (the floor for any matcher that works on syntax trees).
//
//   build/bench/bench_ast_find_all [DIR] [LANG]
//   build/bench/bench_ast_find_all --parse-list FILE LANG   (the parse floor of bench/ast_grep.mjs)
//
// DIR defaults to npm's own sources (/usr/lib/node_modules/npm), LANG to javascript; every file
// whose extension maps to LANG is read once, then each pattern is timed against parsing alone
// (best of 5 alternating rounds each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorn-ast/compile.hpp"
#include "vorn-match/matcher.hpp"

namespace fs = std::filesystem;
using vorn::ast::SourceLanguage;

namespace {

std::vector<std::string> load_files(const fs::path& dir, SourceLanguage lang, size_t& bytes) {
  std::vector<std::string> files;
  bytes = 0;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    auto found = SourceLanguage::from_path(it->path().string());
    if (!found || found->value() != lang.value()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes += ss.str().size();
    files.push_back(ss.str());
  }
  return files;
}

template <class F>
double best_seconds(F&& fn, int rounds) {
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

// Reads the files named one per line in `list` and prints the best of 5 times to parse them all,
// in milliseconds.
int parse_list(const char* list, SourceLanguage lang) {
  std::ifstream names(list);
  std::vector<std::string> files;
  for (std::string name; std::getline(names, name);) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    files.push_back(ss.str());
  }
  double took = best_seconds(
      [&] {
        for (const auto& text : files) {
          if (!vorn::ast::parse_source(text, lang).ok()) std::abort();
        }
      },
      5);
  std::printf("%.1f\n", took * 1e3);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--parse-list") {
    auto lang = SourceLanguage::from_name(argv[3]);
    if (!lang) return 2;
    return parse_list(argv[2], *lang);
  }
  fs::path dir = argc > 1 ? argv[1] : "/usr/lib/node_modules/npm";
  auto lang = SourceLanguage::from_name(argc > 2 ? argv[2] : "javascript");
  if (!lang || !vorn::ast::has_grammar(*lang)) {
    std::fprintf(stderr, "unknown or unsupported language\n");
    return 2;
  }
  size_t bytes = 0;
  auto files = load_files(dir, *lang, bytes);
  if (files.empty()) {
    std::fprintf(stderr, "no %s files under %s\n", std::string(lang->name()).c_str(), dir.c_str());
    return 2;
  }
  std::printf("%zu %s files, %.1f MB under %s\n", files.size(), std::string(lang->name()).c_str(), bytes / 1e6,
              dir.c_str());

  auto parse_all = [&] {
    for (const auto& text : files) {
      auto tree = vorn::ast::parse_source(text, *lang);
      if (!tree.ok()) std::abort();
    }
  };
  struct Variant {
    const char* label;
    const char* pattern;
  } variants[] = {
      {"simple: $A.length", "$A.length"},
      {"simple: require($A)", "require($A)"},
      {"nested: if ($C) { return $$$R }", "if ($C) { return $$$R }"},
      {"nested: $F($$$A, function ($$$P) { $$$B })", "$F($$$A, function ($$$P) { $$$B })"},
      {"any node: $A", "$A"},
  };
  for (const auto& v : variants) {
    auto pattern = vorn::ast::compile_pattern(v.pattern, std::nullopt, vorn::match::AstMatchStrictness::Smart, *lang);
    if (!pattern.ok()) {
      std::printf("%-34s %s\n", v.label, pattern.error().message.c_str());
      continue;
    }
    size_t matches = 0;
    // Parsing alone and parsing plus find-all alternate, so that load on the machine hits both.
    double parse_only = 1e300, took = 1e300;
    for (int round = 0; round < 5; ++round) {
      parse_only = std::min(parse_only, best_seconds(parse_all, 1));
      took = std::min(took, best_seconds(
                                [&] {
                                  matches = 0;
                                  for (const auto& text : files) {
                                    auto tree = vorn::ast::parse_source(text, *lang);
                                    vorn::match::FindAllIter it(tree->root(), *pattern);
                                    while (it.next()) ++matches;
                                  }
                                },
                                1));
    }
    std::printf("%-44s parse %7.1f ms  find-all %7.1f ms  %7zu matches  ratio %.2fx\n", v.label, parse_only * 1e3,
                took * 1e3, matches, took / parse_only);
  }
  return 0;
}

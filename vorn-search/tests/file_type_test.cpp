/*
 * Turns type names as a user might give them into filters and checks which paths each filter
 * takes, which names give no filter at all, and which count as custom.
 */
#include "vorn-search/file_type.hpp"

#include <gtest/gtest.h>

namespace vorn::search {
namespace {

TEST(FileTypeFilter, ResolutionAndMatching) {
  struct Case {
    const char* type;
    const char* path;
    bool expected;
  } cases[] = {
      {"Rust", "src/lib.rs", true},   {" .rs ", "a.RS", true},        {"..RS", "x.rs", true},
      {"c", "main.c", true},          {"c", "util.H", true},          {"cxx", "a.hh", true},
      {"makefile", "Makefile", true}, {"makefile", "GNUmakefile", false}, {"docker", "Dockerfile", true},
      {"docker", "Dockerfile.dev", false}, {"docker", "app.dockerfile", false}, {"sh", "run.zsh", true},
      {"zsh", "run.sh", false},       {"vue", "App.vue", true},       {"vue", "vue", true},
      {"...", "file", false},         {"...", "x.", false},           {"bashrc", ".bashrc", false},
      {"sh", ".sh", false},           {"gz", "archive.tar.gz", true}, {"tsx", "a.tsx", true},
      {"tsx", "tsx", true},           {"ts", "a.tsx", true},          {"rs", "..", false},
  };
  for (const auto& c : cases) {
    auto f = resolve_file_type_filter(std::string(c.type));
    // Ends the test on an empty result, since the next line dereferences it. Even "..." has to
    // resolve, to a filter that takes neither of its two paths.
    ASSERT_TRUE(f) << c.type;
    EXPECT_EQ(f->matches(c.path), c.expected) << c.type << " / " << c.path;
  }
  // No name and a name of blanks alone both mean no filter; the ideographic space U+3000 counts as
  // a blank beside space and tab.
  EXPECT_FALSE(resolve_file_type_filter(std::nullopt));
  EXPECT_FALSE(resolve_file_type_filter(std::string(" \t\u3000")));
  EXPECT_TRUE(resolve_file_type_filter(std::string("tsx"))->is_custom());
  EXPECT_FALSE(resolve_file_type_filter(std::string("TypeScript"))->is_custom());
}

}  // namespace
}  // namespace vorn::search

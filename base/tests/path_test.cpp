#include "base/path.hpp"

#include <gtest/gtest.h>

#include <string>

using vorn::base::absolute_path;
using vorn::base::join_path;

TEST(Paths, JoinAndMakeAbsolute) {
  struct Case {
    const char* dir;
    const char* path;
    const char* joined;
    const char* absolute;
  };
  const Case cases[] = {
      {"/w", "a/b", "/w/a/b", "/w/a/b"},
      {"/w/", "a", "/w/a", "/w/a"},      // no doubled slash
      {"/", "a", "/a", "/a"},
      {"/w", "/abs", "/abs", "/abs"},    // an absolute path is kept
      {"", "a", "a", "/a"},              // no directory: joined stays relative, absolute starts at the root
      {"/w", "", "/w/", ""},             // an empty path is no file
      {"rel", "x", "rel/x", "rel/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_path(c.dir, c.path), c.joined) << c.dir << " + " << c.path;
    EXPECT_EQ(absolute_path(c.dir, c.path), c.absolute) << c.dir << " + " << c.path;
  }
}

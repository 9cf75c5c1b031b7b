// A file whose parse runs out of memory is reported on its own; the calls go on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vorn-ast/ast_search.hpp"
#include "vorn-ast/summary.hpp"
#include "vorn-match/tree_arena.hpp"

namespace fs = std::filesystem;
namespace engine = vorn::engine;
using vorn::match::tree_memory_test_starve_texts_over;

namespace {

// Parses of texts longer than this get no memory while it lives.
constexpr size_t kStarveOver = 4096;

// Scopes the limit, so a block decides which parses are starved and the code after it runs with
// memory back.
struct Starve {
  Starve() { tree_memory_test_starve_texts_over(kStarveOver); }
  // No text can be longer than SIZE_MAX, so this lifts the limit. It runs also when an ASSERT
  // leaves the test early, which keeps the limit out of the next test.
  ~Starve() { tree_memory_test_starve_texts_over(SIZE_MAX); }
};

// One call per line: calls(3) is 18 bytes and stays under kStarveOver, while calls(2000) is 16890
// bytes and passes it.
std::string calls(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "f(" + std::to_string(i) + ");\n";
  return text;
}

}  // namespace

// Searches the same directory twice, starved and not, so the difference in the counts comes from
// big.js alone.
TEST(OutOfMemory, AstGrepReportsTheFileAndSearchesTheOthers) {
  char dir_template[] = "/tmp/vorn-ast-memory-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  std::ofstream(dir / "a.js") << calls(3);
  std::ofstream(dir / "big.js") << calls(2000);
  std::ofstream(dir / "c.js") << calls(2);
  engine::AstFindOptions options;
  options.patterns = engine::StringList{"f($A)"};
  options.path = dir.string();
  // Smaller than the 2005 matches expected below: total_matches counts past the limit.
  options.limit = 100;
  {
    Starve starve;
    auto r = vorn::ast::run_ast_grep(options, vorn::base::AbortToken());
    ASSERT_TRUE(r.ok()) << r.error().message;
    // 3 from a.js and 2 from c.js; big.js adds nothing.
    EXPECT_EQ(r->total_matches, 5u);
    EXPECT_EQ(r->files_with_matches, 2u);
    ASSERT_TRUE(r->parse_errors.has_value());
    ASSERT_EQ(r->parse_errors->size(), 1u);
    EXPECT_NE((*r->parse_errors)[0].find("big.js"), std::string::npos) << (*r->parse_errors)[0];
    EXPECT_NE((*r->parse_errors)[0].find("out of memory while parsing"), std::string::npos) << (*r->parse_errors)[0];
  }
  // With memory back the same search finds all of it.
  auto r = vorn::ast::run_ast_grep(options, vorn::base::AbortToken());
  ASSERT_TRUE(r.ok()) << r.error().message;
  // 3 + 2000 + 2.
  EXPECT_EQ(r->total_matches, 2005u);
  EXPECT_FALSE(r->parse_errors.has_value() && !r->parse_errors->empty());
  fs::remove_all(dir);
}

TEST(OutOfMemory, SummaryFailsWithAnError) {
  engine::SummaryOptions options;
  options.code = "function g() {\n" + calls(2000) + "}\n";
  options.lang = "javascript";
  {
    Starve starve;
    auto r = vorn::ast::summarize_source(options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Out of memory while parsing the code");
  }
  // The same options succeed once Starve is gone, so the failure above came from memory and not
  // from the code.
  EXPECT_TRUE(vorn::ast::summarize_source(options).ok());
}

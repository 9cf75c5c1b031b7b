#include <gtest/gtest.h>

#include "grammars.hpp"
#include "vorn-match/matcher.hpp"
#include "vorn-match/tree_arena.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace vorn::match;
using namespace testing_grammars;

namespace {

std::vector<std::string> child_texts(const SyntaxNode& node) {
  std::vector<std::string> out;
  ChildWalk walk(node);
  while (auto child = walk.next()) out.emplace_back(child->text());
  return out;
}

}  // namespace

TEST(Syntax, ParsesAndWalksChildren) {
  auto tree = parse_with_grammar("f(x, y)", js());
  ASSERT_TRUE(tree.ok());
  SyntaxNode call = tree->root();
  while (call.kind_name() != "call_expression") call = SyntaxNode(&*tree, ts_node_child(call.raw(), 0));
  EXPECT_EQ(child_texts(call), (std::vector<std::string>{"f", "(x, y)"}));
  SyntaxNode args(&*tree, ts_node_child(call.raw(), 1));
  EXPECT_EQ(child_texts(args), (std::vector<std::string>{"(", "x", ",", "y", ")"}));
  EXPECT_TRUE(child_texts(SyntaxNode(&*tree, ts_node_child(call.raw(), 0))).empty());
}

TEST(Syntax, EmptyAndBrokenTexts) {
  auto empty = parse_with_grammar("", js());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->root().child_count(), 0u);

  auto broken = parse_with_grammar("let = = ;", js());
  ASSERT_TRUE(broken.ok());
  EXPECT_TRUE(has_error_node(broken->root()));

  // A missing token is no error node; its text is empty.
  auto missing = parse_with_grammar("int x = 1", c());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(has_error_node(missing->root()));
  PreorderWalk walk(missing->root());
  bool saw_missing = false;
  while (auto n = walk.next()) {
    if (n->is_missing()) {
      saw_missing = true;
      EXPECT_EQ(n->text(), "");
    }
  }
  EXPECT_TRUE(saw_missing);
}

// The error scan enters only subtrees that carry an error cost; it must agree with looking at
// every node, wherever the ERROR node sits and whatever missing nodes lie beside it.
TEST(Syntax, ErrorScanAgreesWithAFullWalk) {
  const std::vector<std::pair<const char*, LanguageDescriptor>> texts = {
      {"let = = ;", js()},
      {"function f() { if (a) { return [1, 2, 3 } }\nconst ok = 1;", js()},
      {"a; b; c; d; e; f; g; @@@; h;", js()},
      {"class A { m() { x = {a: 1,, b: 2}; } }", js()},
      {"const s = `${ ;", js()},
      {"\x01", js()},
      {"f(x", js()},
      {"int x = 1", c()},
      {"int x = 1\nint y = ;\n", c()},
      {"void f() { g(1; }", c()},
      {"ok();\n// fine", js()},
  };
  for (const auto& [text, lang] : texts) {
    auto tree = parse_with_grammar(text, lang);
    ASSERT_TRUE(tree.ok());
    bool any = false;
    PreorderWalk walk(tree->root());
    while (auto n = walk.next()) any = any || n->is_error();
    EXPECT_EQ(has_error_node(tree->root()), any) << text;
  }
}

TEST(Syntax, ParseFailures) {
  LanguageDescriptor none{0, "astro", nullptr, U'$'};
  auto r = parse_with_grammar("x", none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, GrammarParseError::Kind::GrammarUnavailable);
  EXPECT_EQ((GrammarParseError{GrammarParseError::Kind::IncompatibleLanguage, {}}.message()),
            "incompatible `Language` is assigned to a `Parser`.");
  EXPECT_EQ((GrammarParseError{GrammarParseError::Kind::TreeUnavailable, {}}.message()),
            "general error when tree-sitter fails to parse.");
}

TEST(Syntax, CharacterColumns) {
  auto tree = parse_with_grammar("x;\na\u00e9b;", js());
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(char_column_of_offset(0, *tree), 0u);
  EXPECT_EQ(char_column_of_offset(3, *tree), 0u);  // just after the line feed
  EXPECT_EQ(char_column_of_offset(6, *tree), 2u);  // b is the fourth byte of its line
}

TEST(Syntax, ColumnCounterAgreesWithTheDirectCountInAnyOrder) {
  auto tree = parse_with_grammar("x;\na\u00e9b;\n\n  \u4e2d\u6587 = 1;", js());
  ASSERT_TRUE(tree.ok());
  const auto size = static_cast<uint32_t>(tree->source().size());
  ColumnCounter rising(tree->source());
  for (uint32_t at = 0; at <= size + 2; ++at) EXPECT_EQ(rising.column(at), char_column_of_offset(at, *tree)) << at;
  ColumnCounter mixed(tree->source());
  for (uint32_t at : {9u, 3u, 14u, 4u, 4u, 0u, 20u, 6u}) EXPECT_EQ(mixed.column(at), char_column_of_offset(at, *tree)) << at;
}

TEST(Syntax, ColumnCounterOnLongLinesAgreesInNestedOrder) {
  // Lines of several kilobytes with two-, three- and four-byte characters and stray bytes; the
  // offsets come as nested matches ask them (starts rising, ends falling, in turn), then jump
  // between lines and back.
  std::string text = "// \u00e9\n";
  for (int i = 0; i < 3000; ++i) text += i % 7 == 0 ? "\u00e9" : i % 11 == 0 ? "\u4e2d" : i % 13 == 0 ? "\xf0\x9f\x98\x80" : "(";
  text += "\xff\x80x\xe4\xb8";
  for (int i = 0; i < 2000; ++i) text += i % 5 == 0 ? "\u00fc" : ")";
  text += "\nshort\n" + text;
  auto tree = parse_with_grammar(text, js());
  ASSERT_TRUE(tree.ok());
  const auto size = static_cast<uint32_t>(text.size());
  ColumnCounter nested(tree->source());
  for (uint32_t start = 0, end = size; start < end; start += 7, end -= 5) {
    ASSERT_EQ(nested.column(start), char_column_of_offset(start, *tree)) << start;
    ASSERT_EQ(nested.column(end), char_column_of_offset(end, *tree)) << end;
  }
  ColumnCounter jumping(tree->source());
  for (uint32_t k = 0; k < 4000; ++k) {
    const uint32_t at = (k * 7919u) % (size + 1);
    ASSERT_EQ(jumping.column(at), char_column_of_offset(at, *tree)) << at;
  }
}

namespace {

// The tree as nested kinds and ranges, every node included.
std::string tree_shape(const SourceTree& tree) {
  std::string out;
  PreorderWalk walk(tree.root());
  while (auto n = walk.next()) {
    out += std::string(n->kind_name()) + "@" + std::to_string(n->start_byte()) + "-" + std::to_string(n->end_byte()) + " ";
  }
  return out;
}

}  // namespace

// Trees made inside an arena scope are the trees made outside one; the scope's end gives back
// all of their memory, a nested scope changes nothing, and each thread has its own arena.
TEST(Syntax, ArenaTreesAgreeAndAreFreedWhole) {
  const std::vector<std::pair<const char*, LanguageDescriptor>> texts = {
      {"function f(a) { return a.b(c, [1, 2, `x${y}`]); }\nlet = = ;", js()},
      {"def f(x):\n    return [i for i in x if i]\n", py()},
      {"int main(void) { return g(1, 2); }", c()},
      {"", js()},
  };
  std::string big = "const xs = [";
  for (int i = 0; i < 20000; ++i) big += "f(" + std::to_string(i) + "), ";
  big += "];";
  auto check_all = [&] {
    for (const auto& [text, lang] : texts) {
      auto plain = parse_with_grammar(text, lang);
      ASSERT_TRUE(plain.ok());
      const std::string want = tree_shape(*plain);
      for (int round = 0; round < 2; ++round) {
        TreeArenaScope scope;
        ASSERT_TRUE(scope.active());
        EXPECT_TRUE(tree_arena_active());
        {
          TreeArenaScope nested;
          EXPECT_FALSE(nested.active());
        }
        EXPECT_TRUE(tree_arena_active());
        auto tree = parse_with_grammar(text, lang);
        ASSERT_TRUE(tree.ok());
        EXPECT_EQ(tree_shape(*tree), want) << text;
        EXPECT_GT(tree_arena_bytes_in_use(), 0u);
      }
      EXPECT_FALSE(tree_arena_active());
      EXPECT_EQ(tree_arena_bytes_in_use(), 0u);
    }
    // A tree far larger than one step of the arena, and one whose parse is left to the scope.
    TreeArenaScope scope;
    auto tree = parse_with_grammar(big, js());
    ASSERT_TRUE(tree.ok());
    EXPECT_FALSE(has_error_node(tree->root()));
    EXPECT_GT(tree_arena_bytes_in_use(), big.size());
  };
  check_all();
  std::thread other(check_all);
  check_all();
  other.join();
  EXPECT_EQ(tree_arena_bytes_in_use(), 0u);
  // Outside a scope trees are made and deleted as usual.
  auto tree = parse_with_grammar("f(x)", js());
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree_arena_bytes_in_use(), 0u);
}

// The memory a scope gave back serves the next scope, of this thread or another (each thread
// keeps 256 KiB of it for itself while it lives), and a trim gives the rest back to the system.
TEST(Syntax, ArenaMemoryGoesBackToThePoolAndATrimReleasesIt) {
  constexpr size_t kept = size_t{256} << 10;
  std::string big = "const xs = [";
  for (int i = 0; i < 4000; ++i) big += "f(" + std::to_string(i) + "), ";
  big += "];";
  auto parse_big = [&] {
    TreeArenaScope scope;
    auto tree = parse_with_grammar(big, js());
    EXPECT_TRUE(tree.ok());
    return tree_arena_bytes_in_use();
  };
  const size_t used = parse_big();
  const size_t idle = tree_arena_idle_bytes();
  EXPECT_GE(idle + kept, used);
  std::thread other([&] { parse_big(); });
  other.join();
  // The other thread found the pool's memory: past it, only what this thread keeps was new.
  EXPECT_GE(tree_arena_idle_bytes(), idle);
  EXPECT_LE(tree_arena_idle_bytes(), idle + kept);
  tree_arena_trim();
  EXPECT_EQ(tree_arena_idle_bytes(), 0u);
  EXPECT_LT(tree_arena_idle_bytes(), idle);
  // What was released is taken again as the next tree needs it.
  EXPECT_EQ(parse_big(), used);
  EXPECT_GE(tree_arena_idle_bytes() + kept, used);
  // A thread done with its files gives back what it kept, which a trim then releases too.
  const size_t idle_before = tree_arena_idle_bytes();
  tree_arena_release_kept();
  EXPECT_GE(tree_arena_idle_bytes(), used);
  EXPECT_LE(tree_arena_idle_bytes(), idle_before + kept);
  tree_arena_trim();
  EXPECT_EQ(tree_arena_idle_bytes(), 0u);
  EXPECT_EQ(parse_big(), used);
}

namespace {

// A script of `n` calls, whose tree takes some hundreds of bytes for each.
std::string large_script(int n) {
  std::string text = "const xs = [";
  for (int i = 0; i < n; ++i) text += "f(" + std::to_string(i) + ", [a, b]), ";
  text += "];";
  return text;
}

// A Python script nested `depth` blocks deep: its scanner keeps a stack of every indentation.
std::string deep_python(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += std::string(static_cast<size_t>(i), ' ') + "if x" + std::to_string(i) + ":\n";
  text += std::string(static_cast<size_t>(depth), ' ') + "pass\n";
  return text;
}

bool out_of_memory(const vorn::base::Result<SourceTree, GrammarParseError>& r) {
  return !r.ok() && r.error().kind == GrammarParseError::Kind::OutOfMemory &&
         r.error().message() == "out of memory while parsing";
}

}  // namespace

// A parse whose memory runs out stops as failed, in an arena scope or not, whether the reserve
// meets the requests until the parser's next check or is too small even for that; the thread's
// next parse gets its memory and its reserve back.
TEST(Syntax, RunningOutOfMemoryFailsTheParseOnly) {
  const std::string big = large_script(10000);
  const std::string want = [&] {
    auto tree = parse_with_grammar("f(x, [y])", js());
    return tree.ok() ? tree_shape(*tree) : std::string();
  }();
  // A grammar whose external scanner allocates as it goes: its blocks come from the same arena
  // and reserve, and go back with the parser.
  {
    const std::string nested = deep_python(200);
    for (const size_t budget : {size_t{0}, size_t{64} << 10}) {
      SCOPED_TRACE(budget);
      {
        TreeArenaScope scope;
        tree_memory_test_limits(budget, SIZE_MAX);
        auto failed = parse_with_grammar(nested, py());
        tree_memory_test_limits(SIZE_MAX, SIZE_MAX);
        EXPECT_TRUE(out_of_memory(failed));
        auto next = parse_with_grammar(nested, py());
        ASSERT_TRUE(next.ok());
        EXPECT_FALSE(has_error_node(next->root()));
      }
      EXPECT_EQ(tree_memory_reserve_blocks(), 0u);
      EXPECT_EQ(tree_arena_bytes_in_use(), 0u);
    }
  }
  struct Case {
    const char* name;
    bool in_arena;
    size_t budget;
    size_t reserve;
  };
  const Case cases[] = {
      {"outside a scope", false, size_t{256} << 10, SIZE_MAX},
      {"in a scope", true, size_t{256} << 10, SIZE_MAX},
      {"nothing at all to start with", true, 0, SIZE_MAX},
      // Past the reserve the parse is given up in the middle of a step; in a scope, whatever the
      // abandoned parser held goes with the scope.
      {"reserve too small", true, size_t{256} << 10, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::optional<TreeArenaScope> scope;
      if (c.in_arena) scope.emplace();
      tree_memory_test_limits(c.budget, c.reserve);
      auto failed = parse_with_grammar(big, js());
      tree_memory_test_limits(SIZE_MAX, SIZE_MAX);
      EXPECT_TRUE(out_of_memory(failed));
      EXPECT_TRUE(tree_memory_failed());
      // The next file of the same scope parses as usual.
      auto next = parse_with_grammar("f(x, [y])", js());
      ASSERT_TRUE(next.ok());
      EXPECT_EQ(tree_shape(*next), want);
      EXPECT_FALSE(tree_memory_failed());
    }
    EXPECT_EQ(tree_memory_reserve_blocks(), 0u);
    EXPECT_EQ(tree_arena_bytes_in_use(), 0u);
  }
  // Other threads are not touched by one thread's shortage.
  tree_memory_test_limits(0, SIZE_MAX);
  std::thread other([&] {
    auto tree = parse_with_grammar(big, js());
    EXPECT_TRUE(tree.ok());
  });
  other.join();
  tree_memory_test_limits(SIZE_MAX, SIZE_MAX);
  auto again = parse_with_grammar(big, js());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(has_error_node(again->root()));
}

// In an arena scope a parse stops once the arena holds more than its budget: no tree, the
// parser reset for the next parse, and no shortage of memory reported.
TEST(Syntax, AParseStopsAtItsArenaBudget) {
  const std::string open(200000, '{');
  TreeArenaScope scope;
  ASSERT_TRUE(scope.active());
  TSParser*& parser = tree_arena_parser();
  ASSERT_TRUE(ts_parser_set_language(parser, js().grammar));
  EXPECT_EQ(parse_text(parser, open, nullptr, std::nullopt, size_t{1} << 20), nullptr);
  EXPECT_FALSE(tree_memory_failed());
  ASSERT_NE(parser, nullptr);
  TSTree* small = parse_text(parser, "f(x, [y])", nullptr, std::nullopt, SIZE_MAX);
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(small)));
  // Without a budget the same text parses whole, past what the budget allowed.
  TSTree* whole = parse_text(parser, open, nullptr);
  ASSERT_NE(whole, nullptr);
  EXPECT_GT(tree_arena_bytes_in_use(), size_t{1} << 20);
}

// Walking a tree deeper than the reserve can follow, outside a parse and with no memory to be
// had, still gets its cursor's stack (mapped on its own) instead of ending the process; in a
// scope, what was mapped goes with the scope.
TEST(Syntax, AWalkPastTheReserveOutsideAParseGetsItsMemory) {
  const int nesting = 4000;
  const std::string text = std::string(nesting, '[') + std::string(nesting, ']');
  auto depth_of = [](const SourceTree& tree) {
    TSTreeCursor cursor = ts_tree_cursor_new(tree.root().raw());
    uint32_t depth = 0;
    for (bool more = true; more;) {
      depth = std::max(depth, ts_tree_cursor_current_depth(&cursor));
      if (ts_tree_cursor_goto_first_child(&cursor)) continue;
      while (!ts_tree_cursor_goto_next_sibling(&cursor))
        if (!ts_tree_cursor_goto_parent(&cursor)) {
          more = false;
          break;
        }
    }
    const bool mapped = tree_memory_mapped_blocks() > 0;
    ts_tree_cursor_delete(&cursor);
    return std::pair{depth, mapped};
  };
  uint32_t want = 0;
  {
    auto tree = parse_with_grammar(text, js());
    ASSERT_TRUE(tree.ok());
    want = depth_of(*tree).first;
  }
  ASSERT_GT(want, static_cast<uint32_t>(nesting));
  for (const bool in_arena : {false, true}) {
    SCOPED_TRACE(in_arena ? "in a scope" : "outside a scope");
    {
      std::optional<TreeArenaScope> scope;
      if (in_arena) scope.emplace();
      auto tree = parse_with_grammar(text, js());
      ASSERT_TRUE(tree.ok());
      tree_memory_test_limits(0, 1024);
      const auto [depth, mapped] = depth_of(*tree);
      tree_memory_test_limits(SIZE_MAX, SIZE_MAX);
      EXPECT_EQ(depth, want);
      EXPECT_TRUE(mapped);
    }
    EXPECT_EQ(tree_memory_mapped_blocks(), 0u);
    EXPECT_EQ(tree_memory_reserve_blocks(), 0u);
    EXPECT_EQ(tree_arena_bytes_in_use(), 0u);
    // The next parse of the thread goes on as usual.
    auto next = parse_with_grammar("f(x, [y])", js());
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(has_error_node(next->root()));
  }
}

// With the address space of the process capped (in a process of its own: the cap stays there) a
// large parse ends with an error, in a scope (whose arena cannot then be had) or not, and the next
// small one succeeds. The child is this test binary started afresh, with none of the memory that
// earlier tests left reserved in this process (the arenas' pool keeps its address space for the
// process's life, and a fork would inherit it). It reports through its exit status; a signal is
// a failure.
namespace {

constexpr const char* kCappedParseMode = "VORN_MATCH_CAPPED_PARSE";

int parse_under_address_space_cap(bool in_arena) {
  std::string text = large_script(200000);
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages <= 0) return 10;
  const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{48} << 20);
  const rlimit limit{cap, cap};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 11;
  std::optional<TreeArenaScope> scope;
  if (in_arena) scope.emplace();
  if (scope && scope->active()) return 12;
  auto failed = parse_owned_with_grammar(std::move(text), js());
  if (failed.ok()) return 13;
  if (!out_of_memory(failed)) return 14;
  auto next = parse_with_grammar("f(x, [y])", js());
  if (!next.ok() || has_error_node(next->root())) return 15;
  return 0;
}

}  // namespace

TEST(Syntax, ParseUnderAnAddressSpaceCapEndsWithAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any cap leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any cap leaves";
#endif
#endif
  if (const char* mode = std::getenv(kCappedParseMode)) ::_exit(parse_under_address_space_cap(mode[0] == '1'));
  for (const bool in_arena : {false, true}) {
    SCOPED_TRACE(in_arena ? "in a scope" : "outside a scope");
    // Everything the child needs is made before the fork: after it, only calls safe there.
    std::string mode = std::string(kCappedParseMode) + (in_arena ? "=1" : "=0");
    std::vector<char*> env{mode.data()};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=Syntax.ParseUnderAnAddressSpaceCapEndsWithAnError";
    char* argv[] = {self, filter, nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      ::execve(self, argv, env.data());
      ::_exit(9);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

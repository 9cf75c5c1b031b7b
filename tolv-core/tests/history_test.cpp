/*
 * Loads, appends and rewrites history files and compares the entries or the raw bytes with what is
 * expected. A file holds one command per line, with an optional line of # and seconds before it
 * that dates the next command. The tests also cover several sessions sharing a file, its
 * permissions, and how its path is chosen from the variables.
 */
#include "tolv-core/history.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_tree.hpp"
#include "tolv-core/variables.hpp"

using namespace tolv;

namespace {

using vorn::base::testing::read_file;
using vorn::base::testing::write_file;
using TempDir = vorn::base::testing::TempTree;

// Entries as "line@seconds" (or just "line" without a timestamp).
std::string entries(const History& h) {
  std::string out;
  for (auto id : h.ids()) {
    auto* e = h.get(id);
    out += e->command_line;
    // The time is printed as whole seconds since the epoch, the same number the file holds.
    if (e->timestamp) out += "@" + std::to_string(e->timestamp->time_since_epoch().count());
    out += "|";
  }
  return out;
}

}  // namespace

TEST(HistoryFile, Loads) {
  TempDir d;
  // The later of two timestamps wins, and one with no command after it is dropped. An empty line
  // is an entry of its own. A carriage return at the end is removed, and a line that is not valid
  // UTF-8 is skipped without ending the load.
  struct Case {
    std::string file;
    std::string expected;
  } cases[] = {
      {"#1700000000\nls\n", "ls@1700000000|"},
      {"#1\n#2\na\n", "a@2|"},
      // Only "#" and a digit is a timestamp; other "#" lines are commands, as in bash.
      {"#5\n# comment\nb\n", "# comment@5|b|"},
      {"a\n\nb", "a||b|"},
      {"a\r\nb\r\n", "a|b|"},
      {"x\n#9", "x|"},
      {"#+7\nc\n# -3 \nd\n", "#+7|c|# -3 |d|"},
      {"ok\n\xff\xfe\nend\n", "ok|end|"},
      {std::string(10000, 'z') + "\nshort\n", std::string(10000, 'z') + "|short|"},
  };
  for (auto& c : cases) {
    write_file(d.path("h"), c.file);
    auto h = load_history_file(d.path("h"));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(entries(*h), c.expected) << c.file;
  }
  auto missing = load_history_file(d.path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::IoError);
}

TEST(HistoryFile, SeveralSessionsAppendOnceAndStayPrivate) {
  TempDir d;
  auto file = d.path(".tolv_history");
  // Under this mask a file created in the usual way would have mode 0664, so 0600 below shows that
  // the mode is chosen explicitly. The mask applies to the whole process and is put back further
  // down.
  mode_t old_mask = umask(002);

  History first;
  auto now = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  (void)first.add({"echo one", 0, now, true});
  (void)first.add({"echo two", 0, std::nullopt, true});
  ASSERT_TRUE(first.save_to_file(file, true, true, true).ok());
  ASSERT_TRUE(first.save_to_file(file, true, true, true).ok());  // nothing new
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(read_file(file), "#1700000000\necho one\necho two\n");

  auto second = load_history_file(file);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(entries(*second), "echo one@1700000000|echo two|");
  (void)second->add({"ls", 0, std::nullopt, true});
  // Entries that came from the file count as saved, so ls is the only line appended here, and the
  // repeated call adds nothing.
  ASSERT_TRUE(second->save_to_file(file, true, true, false).ok());
  ASSERT_TRUE(second->save_to_file(file, true, true, false).ok());
  EXPECT_EQ(read_file(file), "#1700000000\necho one\necho two\nls\n");

  // Rewriting the whole history keeps what is there and the file's mode.
  ASSERT_TRUE(second->save_to_file(file, false, false, false).ok());
  // The last argument is false, so no timestamp line is written, although the first entry still
  // has a time.
  EXPECT_EQ(read_file(file), "echo one\necho two\nls\n");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  umask(old_mask);

  // The parent directories do not exist and are not created, so the save reports an error.
  auto bad = second->save_to_file(d.path("no/such/dir"), true, false, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::IoError);
}

TEST(HistoryFile, PathFromHistfileOrHome) {
  VariableEnvironment env;
  auto set = [&](const char* n, const char* v) {
    ASSERT_TRUE(env.update_or_add(n, AssignedValue::make_scalar(v), UpdateAdjustment::Standard, ScopeFilter::AnyScope,
                                  ScopeType::Global)
                    .ok());
  };
  set("HOME", "/home/me");
  EXPECT_EQ(history_file_path(env), "/home/me/.tolv_history");
  set("HISTFILE", "/tmp/h");
  // HOME is still set, so this shows that HISTFILE takes precedence and is used unchanged.
  EXPECT_EQ(history_file_path(env), "/tmp/h");
}

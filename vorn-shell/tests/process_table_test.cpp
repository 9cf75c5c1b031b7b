// The process table against real process trees started here: identities,
// children and descendants, argument vectors, lookups by executable path,
// tree kills, and the start-time check that keeps reused pids and zombies
// from being taken for the processes that were recorded.
#include "vorn-shell/process_table.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/child.hpp"

using namespace vorn;
using namespace vorn::shell;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls `ready` until it holds; generous, since the machine may be loaded.
bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

base::Child start(std::vector<std::string> args, bool own_group = false) {
  base::SpawnOptions o;
  o.program = args.front();
  o.args = std::move(args);
  o.setsid = own_group;
  o.search_path = true;
  auto c = base::spawn(o);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return c.ok() ? std::move(c).value() : base::Child();
}

ProcessIdentity id_of(pid_t pid) {
  auto id = identity_of(pid);
  EXPECT_TRUE(id.has_value()) << pid;
  return id.value_or(ProcessIdentity{});
}

std::vector<pid_t> pids(const std::vector<ProcessIdentity>& ids) {
  std::vector<pid_t> out;
  for (const auto& id : ids) out.push_back(id.pid);
  return out;
}

// A root with `width` children, each running one `sleep`: three levels.
// Every level ends up a `sleep` that never reaps: a shell waiting on its
// children would end on its own as soon as a tree kill took them, before its
// own signal arrived, and be neither signalled nor counted.
struct Tree {
  base::Child root;
  ProcessIdentity root_id;
  explicit Tree(int width, bool own_group = false) {
    std::string script;
    for (int i = 0; i < width; ++i) script += "bash -c 'sleep 300 & exec sleep 300' & ";
    script += "exec sleep 300";
    root = start({"bash", "-c", script}, own_group);
    root_id = id_of(root.pid());
    EXPECT_TRUE(eventually([&] { return descendants_of(root_id).size() == static_cast<size_t>(2 * width); }));
  }
};

}  // namespace

TEST(ProcessTable, DescendantsComeDeepestFirstAndChildrenInListingOrder) {
  Tree tree(2);
  auto children = process_children(tree.root_id);
  ASSERT_EQ(children.size(), 2u);
  std::vector<pid_t> expected;
  for (const auto& b : children) {
    auto grandchildren = process_children(b);
    ASSERT_EQ(grandchildren.size(), 1u);
    // The grandchild may be listed between its fork and its exec.
    EXPECT_TRUE(eventually([&] { return process_args(grandchildren[0]) == std::vector<std::string>{"sleep", "300"}; }));
    expected.push_back(grandchildren[0].pid);
    expected.push_back(b.pid);
  }
  EXPECT_EQ(pids(descendants_of(tree.root_id)), expected);
  EXPECT_EQ(pids(collect_process_identities({0, -4, children[1].pid, children[0].pid})),
            (std::vector<pid_t>{children[1].pid, children[0].pid}));
  EXPECT_EQ(kill_tree(tree.root_id, SIGKILL), 5u);
}

TEST(ProcessTable, AStaleStartTimeNamesNoProcess) {
  Tree tree(1);
  ProcessIdentity stale = tree.root_id;
  stale.start_time += 1;
  EXPECT_FALSE(identity_alive(stale));
  EXPECT_TRUE(descendants_of(stale).empty());
  EXPECT_TRUE(process_children(stale).empty());
  EXPECT_TRUE(process_args(stale).empty());
  EXPECT_EQ(kill_tree(stale, SIGKILL), 0u);
  EXPECT_FALSE(base::platform::signal_identity(stale, SIGKILL));
  // Nothing of the real tree was touched.
  EXPECT_TRUE(identity_alive(tree.root_id));
  EXPECT_EQ(descendants_of(tree.root_id).size(), 2u);
  EXPECT_EQ(kill_tree(tree.root_id, SIGTERM), 3u);
  auto status = tree.root.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status.signal, SIGTERM);
}

TEST(ProcessTable, KillTreeSignalsTheGroupOfARootThatLeadsOne) {
  Tree tree(1, /*own_group=*/true);
  auto below = descendants_of(tree.root_id);
  ASSERT_EQ(below.size(), 2u);
  // A stopped tree only ends through SIGKILL; the group signal reaches all.
  kill_tree(tree.root_id, SIGSTOP);
  EXPECT_TRUE(eventually([&] { return base::platform::read_process(below[0].pid)->state == 'T'; }));
  kill_tree(tree.root_id, SIGKILL);
  ASSERT_TRUE(tree.root.wait().ok());
  EXPECT_TRUE(eventually([&] { return !identity_alive(below[0]) && !identity_alive(below[1]); }));
}

TEST(ProcessTable, ZombiesAndThreadsAreNotRunningProcesses) {
  auto child = start({"true"});
  auto id = id_of(child.pid());
  // Left unreaped, the child stays a zombie: exited, not signalled.
  ASSERT_TRUE(eventually([&] { return base::platform::read_process(id.pid)->exited(); }));
  EXPECT_FALSE(identity_alive(id));
  EXPECT_FALSE(base::platform::signal_identity(id, SIGKILL));
  EXPECT_EQ(kill_tree(id, SIGKILL), 0u);
  auto children = pids(process_children(id_of(::getpid())));
  EXPECT_EQ(std::count(children.begin(), children.end(), id.pid), 0);

  std::thread holder([&] {
    pid_t mine = static_cast<pid_t>(::syscall(SYS_gettid));
    EXPECT_FALSE(identity_of(mine).has_value());
  });
  holder.join();
}

TEST(ProcessTable, TheHostIsNeverSignalled) {
  auto self = id_of(::getpid());
  EXPECT_FALSE(base::platform::signal_identity(self, 0));
  EXPECT_FALSE(base::platform::signal_group_led_by(ProcessIdentity{::getpgid(0), 0}, 0));
  EXPECT_EQ(base::platform::signal_group_members(::getpgid(0), 0), 0u);
}

TEST(ProcessTable, ArgumentVectorsEndAtAnEmptyArgumentAndDecodeLossily) {
  // The shell waits in its own `read` on a pipe we hold open, so it starts no
  // process of its own: one left behind would keep the runner's output open.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  base::SpawnOptions o;
  o.program = "sh";
  o.args = {"sh", "-c", "read x", "name", "a b", "x\xffy", "", "after"};
  o.search_path = true;
  o.fds = {{0, ends[0]}};
  auto child = base::spawn(o);
  ::close(ends[0]);
  ASSERT_TRUE(child.ok()) << child.error().message;
  auto id = id_of(child->pid());
  // posix_spawn returns once the exec has replaced the image, which may be
  // before the new image's arguments are in place.
  EXPECT_TRUE(eventually([&] { return !process_args(id).empty(); }));
  EXPECT_EQ(process_args(id), (std::vector<std::string>{"sh", "-c", "read x", "name", "a b", "x\xEF\xBF\xBDy"}));
  ::close(ends[1]);
}

TEST(ProcessTable, FindByPathComparesTheResolvedPathExactly) {
  fs::path dir = fs::temp_directory_path() / ("pt-find-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A name with blanks and parentheses also tests reading the status record.
  fs::path exe = dir / "nap) (x";
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  fs::create_symlink(exe, dir / "link");
  auto a = start({exe.string(), "300"});
  auto b = start({exe.string(), "301"});
  auto found = pids(find_processes_by_path(exe.string()));
  std::sort(found.begin(), found.end());
  std::vector<pid_t> expected{a.pid(), b.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(base::platform::read_process(a.pid())->ppid, ::getpid());
  for (const std::string& miss : {(dir / "link").string(), exe.string() + "/", exe.filename().string(), std::string()}) {
    EXPECT_TRUE(find_processes_by_path(miss).empty()) << miss;
  }
  a = base::Child();
  b = base::Child();
  fs::remove_all(dir);
}

TEST(ProcessTable, PushUniquePid) {
  std::vector<pid_t> list{5};
  for (pid_t p : {0, -3, 5, 7, 7, 2}) push_unique_pid(list, p);
  EXPECT_EQ(list, (std::vector<pid_t>{5, 7, 2}));
}

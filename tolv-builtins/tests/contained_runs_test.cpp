// A run stays contained inside the host: what it captures in memory is
// bounded by the session's capture limit, a cancelled run blocked opening
// or reading a FIFO ends and leaves no thread or descriptor behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "base/abort.hpp"
#include "base/remove_tree.hpp"
#include "tolv-builtins/tests/shell_fixture.hpp"

namespace tolv::builtins::testing {
namespace {

constexpr size_t kLimit = 64 << 10;

struct Bounded {
  const char* what;
  std::string script;
};

// Runs the script under the small limit and checks that it ends with "too
// much data"; hands back its status and output for further checks.
std::pair<uint8_t, std::string> run_to_the_limit(const Bounded& c) {
  Shell sh;
  sh.shell->capture_limit = kLimit;
  uint8_t status = sh.run_plain(c.script);
  EXPECT_NE(sh.err.text().find("too much data"), std::string::npos) << c.what << ": " << sh.err.text();
  return {status, sh.out.text()};
}

// Each grows a capture or value past the limit, in a different place.
TEST(CaptureLimit, EveryInHostCaptureStopsAtTheSessionsLimit) {
  const Bounded cases[] = {
      {"command substitution", "a=$(yes)"},
      {"$(< file)", "x=$(</dev/zero)"},
      {"$(< process substitution)", "x=$(< <(yes))"},
      {"sourcing an endless file", ". /dev/zero"},
      {"source of a process substitution", "source <(yes)"},
      {"mapfile lines", "mapfile a < <(yes)"},
      {"one long read line", "read -r x < <(yes | tr -d '\\n')"},
      {"a doubling value", "a=x; while :; do a=$a$a; done"},
      {"a doubling value through the expander", "a=x; while :; do a=$a$a$(:); done"},
      {"a doubling array element", "a=(x); while :; do a[0]=${a[0]}${a[0]}; done"},
      {"a doubling value through printf -v", "a=x; while printf -v a %s%s \"$a\" \"$a\"; do :; done; false"},
      {"a here-document", "a=$(head -c 40000 /dev/zero | tr '\\0' x); cat <<EOF\n$a$a\nEOF"},
      {"evals nested in one another", "x=$(printf 'eval %.0s' {1..1000})true; eval \"$x\""},
      {"a file that sources itself",
       "d=$(mktemp -d); head -c 30000 /dev/zero | tr '\\0' '#' > $d/f; printf '\\n. %s\\n' $d/f >> $d/f; . $d/f; s=$?; "
       "rm -r $d; (exit $s)"},
      {"an arithmetic text", "x=$(printf '1+%.0s' {1..3000})1; echo $((x))"},
      {"split fields", "x=$(printf ',%.0s' {1..5000}); IFS=,; set -- $x; [[ $# == 5000 ]]"},
      {"arguments doubled through a function", "f() { f \"$@\" \"$@\"; }; f x"},
      {"array elements doubled", "a=(x); while :; do a=(\"${a[@]}\" \"${a[@]}\"); done"},
  };
  for (const auto& c : cases) EXPECT_NE(run_to_the_limit(c).first, 0) << c.what;
}

TEST(CaptureLimit, ValuesUnderTheLimitAreWhole) {
  Shell sh;
  sh.shell->capture_limit = kLimit;
  // One at a time, a little under the limit: the state as a whole (its own variables too) is held to it.
  EXPECT_EQ(sh.run_plain("x() { head -c 56000 /dev/zero | tr '\\0' x; }; a=$(x); echo -n ${#a}; unset a; "
                         "mapfile m < <(x; echo); echo -n \" ${#m[0]}\"; unset m; "
                         "read -r r < <(x; echo); echo \" ${#r}\""),
            0);
  EXPECT_EQ(sh.out.text(), "56000 56001 56000\n");
  EXPECT_EQ(sh.err.text(), "");
}

// Also the copies a capture runs on end: the shell goes on with its next
// command once the capture has failed.
TEST(CaptureLimit, AFailedCaptureLeavesTheShellUsable) {
  Shell sh;
  sh.shell->capture_limit = kLimit;
  EXPECT_NE(sh.run_plain("a=$(while :; do echo flood; done)"), 0);
  EXPECT_EQ(sh.run_plain("echo still here"), 0);
  EXPECT_EQ(sh.out.text(), "still here\n");
}

// The shell's state as a whole (variables, functions, aliases, the
// directory stack) stays within the limit too, however it grows: the run
// ends with "too much data", through loops, evals and function calls.
TEST(StateLimit, EndlessGrowthOfTheStateEndsTheRun) {
  const Bounded cases[] = {
      {"an appended array", "while :; do a+=(xxxxxxxx); done"},
      {"counted elements", "i=0; while :; do a[i++]=x; done"},
      {"elements assigned in arithmetic", "i=0; while :; do (( b[i++] = 1 )); done"},
      {"associative elements", "declare -A h; i=0; while :; do h[k$((i++))]=x; done"},
      {"variables made by eval in a function", "f() { i=0; while :; do eval \"v$((i++))=x\"; done; }; f; echo after"},
      {"variables made by declare", "i=0; while :; do declare v$((i++))=x; done"},
      {"variables made by read", "i=0; while :; do read -r v$((i++)) <<< x; done"},
      {"variables made by printf -v", "i=0; while :; do printf -v v$((i++)) %s x; done"},
      {"mapfile appending", "while :; do mapfile -t -O ${#a[@]} a < <(printf '%s\\n' {1..100}); done"},
      {"locals of a recursion", "f() { local a=(xxxxxxxxxxxxxxxx{1..50}); f; }; f"},
      {"functions", "i=0; while :; do eval \"f$((i++))() { :; }\"; done"},
      {"aliases", "i=0; while :; do alias a$((i++))=x; done"},
      {"the directory stack", "while :; do pushd -n /tmp >/dev/null; done"},
      {"a value doubled in place", "s=x; while :; do s+=$s; done"},
      {"a value grown by quoting", "x=1; while :; do x=\"eval ${x@Q}\"; done"},
      {"a one-line text that eval reads whole", "s='echo x;'; while :; do s+=$s; eval \"$s\"; done >/dev/null"},
  };
  for (const auto& c : cases) {
    auto [status, out] = run_to_the_limit(c);
    EXPECT_EQ(status, 1) << c.what;
    EXPECT_EQ(out.find("after"), std::string::npos) << c.what;
  }
}

// Values that replace others, or that were unset, leave their room to the
// next ones; a session whose state is full fails each growing run, and
// works again once something is unset.
TEST(StateLimit, TheBoundCountsWhatTheStateHoldsNow) {
  Shell sh;
  sh.shell->capture_limit = kLimit;
  EXPECT_EQ(sh.run_plain("a=$(head -c 12000 /dev/zero | tr '\\0' x); for i in {1..200}; do b=$a; c=(\"$a\"); "
                         "declare -A h=([k]=$a); unset c; done; echo ${#b} ${#h[k]}"),
            0);
  EXPECT_EQ(sh.out.text(), "12000 12000\n");
  EXPECT_EQ(sh.err.text(), "");
  int runs = 0;
  while (runs < 100 && sh.run_plain("for i in {1..50}; do big+=(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx); done") == 0) ++runs;
  EXPECT_GT(runs, 0);
  EXPECT_LT(runs, 100);
  EXPECT_NE(sh.err.text().find("too much data"), std::string::npos);
  EXPECT_EQ(sh.run_plain("unset big a b h; x=1; echo ok $x"), 0);
  EXPECT_NE(sh.out.text().find("ok 1\n"), std::string::npos);
}

size_t count_entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

class FifoRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolv-fifo-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fifo_ = dir_ + "/p";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override { vorn::base::remove_tree(dir_); }

  // Runs `script` with a token that fires after `ms`; the status it ends with.
  uint8_t run_cancelled_after(Shell& sh, const std::string& script, uint32_t ms) {
    auto params = sh.shell->default_execution_parameters();
    params.cancel_token = vorn::base::AbortToken::make(ms, std::make_shared<vorn::base::AbortState>());
    auto r = run_string(*sh.shell, script, params);
    return r.ok() ? r->exit_code.status() : 255;
  }

  std::string dir_, fifo_;
};

// The other end is never opened: each run ends at its deadline, and the
// host holds the threads and descriptors it held before.
TEST_F(FifoRuns, ACancelledOpenOrReadEndsAndLeavesNothingBehind) {
  const std::string scripts[] = {
      "read x < " + fifo_, ". " + fifo_, "x=$(<" + fifo_ + ")", "mapfile a < " + fifo_, "echo hi > " + fifo_,
      "exec 3<" + fifo_,
  };
  Shell sh;
  // Made once before counting: the shell's own descriptors and threads.
  (void)run_cancelled_after(sh, ":", 1000);
  const size_t fds = count_entries("/proc/self/fd");
  const size_t threads = count_entries("/proc/self/task");
  for (const auto& script : scripts) {
    auto start = std::chrono::steady_clock::now();
    uint8_t status = run_cancelled_after(sh, script, 200);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(status, 0) << script;
    // Only a hang is caught here: the bound is far above the deadline.
    EXPECT_LT(took, std::chrono::seconds(20)) << script;
  }
  EXPECT_LE(count_entries("/proc/self/fd"), fds);
  EXPECT_LE(count_entries("/proc/self/task"), threads);
}

// With a token that does not fire, a FIFO still opens when its other end
// comes, in either direction.
TEST_F(FifoRuns, OpensMeetTheirPartnerUnderAToken) {
  Shell sh;
  const std::string script = "(sleep 0.2; echo one > " + fifo_ + ") & read a < " + fifo_ + "; wait\n" +
                             "(sleep 0.2; cat " + fifo_ + ") & echo two > " + fifo_ + "; wait\n" +
                             "(sleep 0.2; exec 4>" + fifo_ + ") & x=$(<" + fifo_ + "); wait; echo \"$a [$x]\"";
  EXPECT_EQ(run_cancelled_after(sh, script, 60000), 0) << sh.err.text();
  EXPECT_EQ(sh.out.text(), "two\none []\n");
}

}  // namespace
}  // namespace tolv::builtins::testing

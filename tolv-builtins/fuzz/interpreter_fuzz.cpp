// Coverage-guided fuzzing of the interpreter: each input is a script run on
// a fresh shell with the builtins, under a time budget and a bounded call
// depth, with /dev/null for its streams and no programs to start.
// Built and run by the CTest entry tolv_interpreter_fuzz (scripts/fuzz).
//
// Scripts may name any path, so the process first confines itself with
// Landlock: no program may be executed, files may only be written beneath a
// scratch directory (and the fuzzer's own output directory, TOLV_FUZZ_OUT),
// and signals cannot reach any process outside. Without Landlock the target
// refuses to run (exit 77: skipped).
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/abort.hpp"
#include "tolv-builtins/framework.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_create.hpp"

namespace {

// Landlock values newer than some installed headers.
constexpr uint64_t kFsTruncate = 1ULL << 14;
constexpr uint64_t kFsIoctlDev = 1ULL << 15;
constexpr uint64_t kNetBindTcp = 1ULL << 0;
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

std::string g_scratch;

bool allow_beneath(int ruleset, const char* path, uint64_t access) {
  int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  PathBeneathAttr rule{access, fd};
  bool ok = ::syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  ::close(fd);
  return ok;
}

bool confine(const char* fuzzer_out) {
  long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 6) return false;  // signal scoping came with version 6
  const uint64_t file_writes = LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate;
  const uint64_t tree_writes = file_writes | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                               LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                               LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                               LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                               LANDLOCK_ACCESS_FS_MAKE_SYM | LANDLOCK_ACCESS_FS_REFER;
  RulesetAttr attr{LANDLOCK_ACCESS_FS_EXECUTE | tree_writes | kFsIoctlDev, kNetBindTcp | kNetConnectTcp,
                   kScopeAbstractUnixSocket | kScopeSignal};
  int ruleset = static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return false;
  bool ok = allow_beneath(ruleset, g_scratch.c_str(), tree_writes) &&
            allow_beneath(ruleset, "/dev/null", file_writes) &&
            (!fuzzer_out || allow_beneath(ruleset, fuzzer_out, tree_writes));
  ok = ok && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
       ::syscall(__NR_landlock_restrict_self, ruleset, 0) == 0;
  ::close(ruleset);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/tolv-fuzz-XXXXXX";
  if (!::mkdtemp(dir)) {
    std::perror("mkdtemp");
    std::_Exit(1);
  }
  g_scratch = dir;
  if (!confine(std::getenv("TOLV_FUZZ_OUT"))) {
    std::fprintf(stderr, "Landlock (version 6 or later) is not available: interpreter fuzzing skipped\n");
    std::_Exit(77);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tolv::ShellThread runner([&] {
    tolv::InterpreterCreateOptions o;
    o.builtins = tolv::builtins::default_builtins(true);
    o.working_dir = g_scratch;
    o.environment = std::vector<std::string>{"PATH=" + g_scratch + "/bin", "HOME=" + g_scratch, "TMPDIR=" + g_scratch};
    o.max_function_call_depth = 100;
    auto created = tolv::Interpreter::create(o);
    if (!created.ok()) return;
    tolv::Interpreter& shell = **created;
    auto params = shell.default_execution_parameters();
    auto state = std::make_shared<vorn::base::AbortState>();
    params.cancel_token = vorn::base::AbortToken::make(100, state);
    (void)tolv::run_script_text(shell, text, "fuzz", params);
    // Background work ends with the run.
    state->abort(vorn::base::AbortReason::User);
    for (auto& job : shell.jobs.jobs()) {
      job.abort_tasks();
      (void)job.wait();
    }
  });
  runner.join();
  return 0;
}

// Isolated copies of a 20,000-file tree: the copy backend's start beside
// `cp -a`, and the tree-walk diff beside `git diff --no-index`, in one run.
// As root, where an XFS image can be loop-mounted, also the default kind's
// whole-tree reflink clone beside `cp -a --reflink=always`.
//
// Run: BUILD_JOBS=3 scripts/build && build/bench/bench_iso [files]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/remove_tree.hpp"
#include "vorn-iso/diff.hpp"
#include "vorn-iso/fs.hpp"
#include "vorn-iso/lib.hpp"

using namespace vorn::iso;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

static double run_shell(const std::string& cmd) {
  auto t = Clock::now();
  int rc = std::system(cmd.c_str());
  (void)rc;
  return seconds_since(t);
}

static void make_tree(const std::string& src, int files) {
  for (int i = 0; i < files; ++i) {
    std::string dir = src + "/d" + std::to_string(i / 200) + "/e" + std::to_string(i % 7);
    if (i % 200 < 7) (void)create_dir_all(dir);
    std::ofstream out(dir + "/f" + std::to_string(i) + ".txt");
    for (int line = 0; line < 20; ++line) out << "file " << i << " line " << line << "\n";
  }
  std::system("sync");
}

// The reflink clone on a loop-mounted XFS image, when the machine allows it.
static void bench_clone(const std::string& root, int files) {
  std::string img = root + "/xfs.img", mnt = root + "/mnt";
  std::string setup = "mkdir -p '" + mnt + "' && truncate -s 2G '" + img + "' && mkfs.xfs -q -m reflink=1 '" + img +
                      "' && mount -o loop '" + img + "' '" + mnt + "'";
  if (geteuid() != 0 || std::system((setup + " 2>/dev/null").c_str()) != 0) {
    std::printf("clone  skipped: needs root and a loop-mountable XFS image\n");
    return;
  }
  std::string src = mnt + "/src";
  make_tree(src, files);
  const IsoBackend& clone = backend_for(IsoBackendKind::Apfs);
  auto t = Clock::now();
  auto started = clone.start(src, mnt + "/clone");
  double ours = seconds_since(t);
  double cp_reflink = run_shell("cp -a --reflink=always '" + src + "' '" + mnt + "/cp-clone'");
  double cp_plain = run_shell("cp -a '" + src + "' '" + mnt + "/cp-copy'");
  if (started)
    std::printf("clone  vorn %.3fs  cp -a --reflink=always %.3fs  ratio %.2f  (cp -a %.3fs, ratio %.2f)\n", ours,
                cp_reflink, ours / cp_reflink, cp_plain, ours / cp_plain);
  else
    std::printf("clone  failed: %s\n", started.error().message.c_str());
  run_shell("umount '" + mnt + "'");
}

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  char tmpl[] = "/tmp/vorn-iso-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string src = root + "/src";
  make_tree(src, files);
  const IsoBackend& rcopy = backend_for(IsoBackendKind::Rcopy);

  // Warm the page cache once so both sides read from memory.
  run_shell("cp -a '" + src + "' '" + root + "/warm' && rm -rf '" + root + "/warm'");

  auto t = Clock::now();
  auto started = rcopy.start(src, root + "/copy");
  double ours_start = seconds_since(t);
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().message.c_str());
    return 1;
  }
  double cp_start = run_shell("cp -a '" + src + "' '" + root + "/cp-copy'");

  // Edit 1% of the files in the copy, with a new second so the walk sees them.
  for (int i = 0; i < files; i += 100) {
    std::string path = root + "/copy/d" + std::to_string(i / 200) + "/e" + std::to_string(i % 7) + "/f" +
                       std::to_string(i) + ".txt";
    std::ofstream(path, std::ios::app) << "appended\n";
    struct timespec ts[2] = {{2000000000, 0}, {2000000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  t = Clock::now();
  auto changes = diff_workspace(src, root + "/copy");
  double ours_diff = seconds_since(t);
  if (!changes) {
    std::fprintf(stderr, "diff failed: %s\n", changes.error().message.c_str());
    return 1;
  }
  double git_diff = run_shell("git diff --no-index --no-color '" + src + "' '" + root + "/copy' > /dev/null");

  std::printf("tree: %d files, %zu changed\n", files, changes->size());
  std::printf("start  vorn %.3fs  cp -a %.3fs  ratio %.2f\n", ours_start, cp_start, ours_start / cp_start);
  std::printf("diff   vorn %.3fs  git diff --no-index %.3fs  ratio %.2f\n", ours_diff, git_diff,
              ours_diff / git_diff);
  (void)rcopy.stop(root + "/copy");
  bench_clone(root, files);
  (void)vorn::base::remove_tree(root);
  return 0;
}

// grep over large trees beside ripgrep with four threads (`rg -j4`), in one
// run: a literal, a case-insensitive word, a regex with classes,
// alternations of literals (five, five without case, four with one prefix,
// fifty), a common letter with a result limit (beside `rg | head`) and the
// files holding a literal, a regex and fifty literals (beside `rg -l`). Prints the
// best of several runs for each side, the matched line counts and the ratio
// (ours / ripgrep; below 1 means we are faster).
//
// Run:  build/bench/bench_grep [TREE...]   (configure with -DVORN_BUILD_BENCH=ON)
//   TREE  directories to search. Without arguments the benchmark uses the
//         Linux source tree at $VORN_BENCH_LINUX (default
//         /tmp/vorn-bench/linux-source-6.1) and the npm tree at
//         $VORN_BENCH_NPM when they exist. To make them:
//           apt-get install linux-source-6.1
//           mkdir -p /tmp/vorn-bench && tar xJf /usr/src/linux-source-6.1.tar.xz -C /tmp/vorn-bench
//           bench/make_npm_tree.sh /tmp/vorn-bench/npm  and set VORN_BENCH_NPM=/tmp/vorn-bench/npm/node_modules
//   ZO_GREP_WORKERS sets our walker threads (default 4, like -j4).
// Both sides search hidden files, honour ignore files, skip .git and
// node_modules directories and files over 4 MiB.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/paired.hpp"
#include "vorn-search/grep.hpp"

using namespace vorn::engine;
using namespace vorn::search;
using vorn::bench::count_output_lines;

namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Case {
  const char* name;
  const char* pattern;
  bool ignore_case;
  uint32_t max_count = 0;  // 0: no limit; else ours takes maxCount and rg's output is cut by head
  bool files = false;      // filesWithMatches beside rg -l
};

// Fifty function names of the kernel tree, common and rare, some sharing their first bytes.
constexpr const char* kFiftyNames =
    "kzalloc|devm_kzalloc|of_property_read_u32|platform_get_irq|dma_alloc_coherent|request_irq|free_irq|"
    "ioremap|iounmap|clk_prepare_enable|regulator_enable|gpiod_get|pm_runtime_get_sync|mutex_init|"
    "spin_lock_init|init_waitqueue_head|wake_up_interruptible|schedule_work|cancel_work_sync|"
    "queue_delayed_work|kthread_run|copy_from_user|copy_to_user|get_user|put_user|memdup_user|strscpy|"
    "snprintf|sysfs_emit|debugfs_create_file|seq_printf|proc_create|misc_register|cdev_add|"
    "alloc_chrdev_region|class_create|device_create|input_register_device|usb_submit_urb|netif_rx|"
    "napi_schedule|skb_put|dev_kfree_skb_any|netdev_alloc_skb|ethtool_op_get_link|pci_enable_device|"
    "pci_request_regions|pci_set_master|pcim_iomap_table|msleep_interruptible";

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> trees(argv + 1, argv + argc);
  if (trees.empty()) {
    const char* linux_tree = std::getenv("VORN_BENCH_LINUX");
    std::string l = linux_tree ? linux_tree : "/tmp/vorn-bench/linux-source-6.1";
    if (is_dir(l)) trees.push_back(l);
    if (const char* npm = std::getenv("VORN_BENCH_NPM"); npm && is_dir(npm)) trees.push_back(npm);
  }
  if (trees.empty()) {
    std::fprintf(stderr, "no tree to search: pass directories or see the header of bench/grep.cpp\n");
    return 2;
  }
  const Case cases[] = {
      {"literal", "TODO", false},
      {"case-insensitive word", "\\bdeprecated\\b", true},
      {"regex with classes", "[a-z_]+_unlock\\(&?[a-z]+->[a-z_]+\\)", false},
      {"alternation of literals", "foo|bar|baz|qux|quux", false},
      {"alternation, no case", "foo|bar|baz|qux|quux", true},
      {"alternation, one prefix", "copy_from_user|copy_to_user|copy_from_iter|copy_to_iter", false},
      {"alternation of 50", kFiftyNames, false},
      {"common letter, limit 100", "e", false, 100},
      {"files: literal", "TODO", false, 0, true},
      {"files: regex with classes", "[a-z_]+_unlock\\(&?[a-z]+->[a-z_]+\\)", false, 0, true},
      {"files: alternation of 50", kFiftyNames, false, 0, true},
  };
  const int runs = 5;
  std::printf("%-26s %-10s %10s %10s %10s %10s %7s\n", "case", "tree", "ours ms", "rg ms", "ours n", "rg n", "ratio");
  for (const std::string& tree : trees) {
    std::string label = tree.substr(tree.find_last_of('/') + 1);
    for (const Case& c : cases) {
      size_t ours_lines = 0;
      std::string cmd = "rg -j4 --no-config --hidden --no-heading -n --max-filesize 4M -g '!.git' -g '!node_modules'";
      if (c.ignore_case) cmd += " -i";
      if (c.files) cmd += " -l";
      cmd += " -e " + quote(c.pattern) + " " + quote(tree) + " < /dev/null";
      if (c.max_count) cmd += " | head -n " + std::to_string(c.max_count);
      size_t rg_lines = 0;
      auto [ours, rg] = vorn::bench::paired_best_ms(
          runs,
          [&] {
            GrepOptions o;
            o.pattern = c.pattern;
            o.path = tree;
            o.ignore_case = c.ignore_case;
            if (c.max_count) o.max_count = c.max_count;
            if (c.files) o.mode = GrepOutputMode::FilesWithMatches;
            auto r = run_grep(o, nullptr, vorn::base::AbortToken());
            ours_lines = r.ok() ? r->matches.size() : 0;
          },
          [&] { rg_lines = count_output_lines(cmd); });
      std::printf("%-26s %-10.10s %10.1f %10.1f %10zu %10zu %7.2f\n", c.name, label.c_str(), ours, rg, ours_lines,
                  rg_lines, ours / rg);
    }
  }
  return 0;
}

// Parse throughput of the shell-language parser over the shell scripts on
// this machine, beside `bash -n` checking the same files.
// Run: build/bench/bench_parser [file...]
//   (without arguments it collects scripts from /usr/bin, /usr/sbin, /etc and
//   *.sh files under /usr/share, as the corpus test does)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tolv-parser/parser.hpp"

// Gathers script paths, loads the files into memory, then times two ways of checking them:
// repeated in-process passes of parse_program over the texts, and a single pass that starts one
// bash -n process per file. Both times are reduced to seconds per pass over the same byte count,
// so the ratio compares like units. Loading ends before the first clock starts, so the parser's
// figure has no file reading in it, while bash's includes process startup and its own reading.
extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The extension is tested first because it needs no file access; with by_shebang false nothing is
// opened at all. Otherwise up to 63 bytes are read and the first line is compared by prefix, so
// "#!/bin/bash -eu" matches too.
static bool shell_script(const fs::path& p, bool by_shebang) {
  auto ext = p.extension();
  if (ext == ".sh" || ext == ".bash") return true;
  if (!by_shebang) return false;
  std::ifstream f(p, std::ios::binary);
  char buf[64] = {};
  f.read(buf, sizeof buf - 1);
  std::string head(buf, static_cast<size_t>(f.gcount()));
  head = head.substr(0, head.find('\n'));
  for (const char* i : {"#!/bin/sh", "#! /bin/sh", "#!/bin/bash", "#! /bin/bash", "#!/usr/bin/env bash",
                        "#!/usr/bin/env sh"})
    if (head.rfind(i, 0) == 0) return true;
  return false;
}

static void collect(const fs::path& root, bool recursive, bool by_shebang, std::vector<fs::path>& out) {
  std::error_code ec;
  auto take = [&](const fs::directory_entry& e) {
    std::error_code ec2;
    // The symlink test comes first because is_regular_file follows links, and a linked script
    // could be counted twice. If the size cannot be read, file_size returns the largest value, so
    // the entry fails the 524,288-byte limit and is skipped.
    if (e.is_symlink(ec2) || !e.is_regular_file(ec2) || e.file_size(ec2) > 512 * 1024) return;
    if (shell_script(e.path(), by_shebang)) out.push_back(e.path());
  };
  if (recursive) {
    // An error ends the walk quietly and keeps what was found so far; a root that does not exist
    // adds nothing.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      take(*it);
  } else {
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) take(*it);
  }
}

static bool bash_n(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-n"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/bash", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // When the spawn fails there is no child to wait for and pid holds no usable value.
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) {
    collect("/usr/bin", false, true, files);
    collect("/usr/sbin", false, true, files);
    collect("/etc", true, true, files);
    collect("/usr/share", true, false, files);
  }
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    texts.push_back(ss.str());
    bytes += texts.back().size();
  }
  if (texts.empty()) {
    std::puts("no scripts found");
    return 1;
  }
  tolv::parser::ParseSettings st;
  // bash also starts scripts with extglob off, so both sides check the same grammar.
  st.extglob = false;
  // warm up, then repeat until at least half a second has passed
  size_t ok = 0;
  for (auto& t : texts) ok += tolv::parser::parse_program(t, st).ok();
  int rounds = 0;
  auto start = Clock::now();
  do {
    for (auto& t : texts) (void)tolv::parser::parse_program(t, st);
    ++rounds;
  } while (Clock::now() - start < std::chrono::milliseconds(500));
  // The deadline is tested only after a whole pass, so dividing by rounds gives a true average:
  // passes of 120 ms stop after five, and 600 / 5 is 120 ms.
  double ours = std::chrono::duration<double>(Clock::now() - start).count() / rounds;

  auto bstart = Clock::now();
  size_t bash_ok = 0;
  for (auto& f : files) bash_ok += bash_n(f.string());
  double ref = std::chrono::duration<double>(Clock::now() - bstart).count();

  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("files: %zu, %.2f MB (parser accepts %zu, bash -n accepts %zu)\n", files.size(), mb, ok, bash_ok);
  std::printf("parser:  %8.2f ms per pass, %8.1f MB/s\n", ours * 1e3, mb / ours);
  std::printf("bash -n: %8.2f ms per pass, %8.1f MB/s (one process per file)\n", ref * 1e3, mb / ref);
  std::printf("ratio (parser speed / bash -n speed): %.1fx\n", ref / ours);
  return 0;
}

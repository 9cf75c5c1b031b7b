#pragma once
// Small fixtures for the isolation tests: scratch directories, files, and
// shell commands run to set up or inspect trees.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/testing/bash.hpp"
#include "base/testing/temp_tree.hpp"
#include "vorn-iso/fs.hpp"

namespace vorn::iso::testing {

using TempDir = base::testing::TempTree;
using base::testing::read_file;
using base::testing::write_file;

// Runs a bash script; returns its standard output. `status` gets the exit status.
inline std::string sh(const std::string& script, int* status = nullptr) {
  auto run = base::testing::run_bash(script);
  if (status) *status = run.status;
  return run.out;
}

inline std::string shq(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

using base::testing::ScopedEnv;

}  // namespace vorn::iso::testing

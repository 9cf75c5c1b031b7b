#pragma once
// Test fixtures every suite shares: a throwaway directory tree, whole-file
// reads and writes, and an environment variable set for one scope.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/remove_tree.hpp"

namespace vorn::base::testing {

// A whole file's bytes ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file, creating its parent directories.
inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::path p(path);
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary) << text;
}

// A new directory under the temporary directory (or under `parent`), with
// everything in it removed at the end of the scope. Its root is canonical, so
// paths the code under test resolves compare equal.
class TempTree {
 public:
  TempTree() : TempTree(std::filesystem::temp_directory_path().string()) {}
  explicit TempTree(const std::string& parent) {
    std::string tmpl = parent + "/vorn-test-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    std::error_code ec;
    auto canonical = std::filesystem::canonical(made ? made : tmpl, ec);
    root_ = ec ? tmpl : canonical.string();
  }
  ~TempTree() { (void)remove_tree(root_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  const std::string& path() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string operator/(const std::string& rel) const { return path(rel); }

  // A file with `text`, its parents created.
  void file(const std::string& rel, const std::string& text = "x") const { write_file(path(rel), text); }
  // A file with the given mode (a script header as its text).
  void file(const std::string& rel, mode_t mode) const {
    file(rel, std::string("#!/bin/sh\n"));
    ::chmod(path(rel).c_str(), mode);
  }
  void dir(const std::string& rel) const {
    std::error_code ec;
    std::filesystem::create_directories(path(rel), ec);
  }
  void link(const std::string& rel, const std::string& target) const {
    std::filesystem::path p(path(rel));
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::filesystem::create_symlink(target, p, ec);
  }

 private:
  std::string root_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace vorn::base::testing

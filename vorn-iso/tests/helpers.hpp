#pragma once
// Small fixtures for the isolation tests: scratch directories, files, and
// shell commands run to set up or inspect trees.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/remove_tree.hpp"
#include "vorn-iso/fs.hpp"

namespace vorn::iso::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vorn-iso-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  explicit TempDir(const std::string& parent) {
    std::string tmpl = parent + "/t-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { (void)base::remove_tree(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  (void)create_dir_all(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a bash script; returns its standard output. `status` gets the exit status.
inline std::string sh(const std::string& script, int* status = nullptr) {
  std::string cmd = "bash -c '" ;
  for (char c : script) {
    if (c == '\'')
      cmd += "'\\''";
    else
      cmd += c;
  }
  cmd += "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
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

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace vorn::iso::testing

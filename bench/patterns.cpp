// Shell patterns and pathname expansion beside /bin/bash doing the same work.
//
// Build: BUILD_JOBS=3 scripts/build (or ninja -C build bench_patterns)
// Run:   build/bench/bench_patterns [rounds]
//
// Makes a 10,000-file tree (100 directories of 100 files) under /tmp,
// expands a few patterns over it, matches a table of patterns against
// texts and runs the prefix/suffix removal scans; each part is timed here
// and as a bash loop doing the same, and the ratio bash/ours is printed
// (above 1 means we are faster). Bash's time includes its loop overhead.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tolv-core/interpreter.hpp"
#include "tolv-core/patterns.hpp"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double time_bash(const std::string& script) {
  std::string path = "/tmp/tolv-bench-patterns.sh";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  double t0 = now();
  int rc = std::system(("LC_ALL=C /bin/bash " + path + " >/dev/null").c_str());
  double t = now() - t0;
  if (rc != 0) std::fprintf(stderr, "bash exited with %d\n", rc);
  return t;
}

void report(const char* what, double ours, double bash) {
  std::printf("%-44s ours %8.3f s   bash %8.3f s   ratio %6.1fx\n", what, ours, bash, bash / ours);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  char tmpl[] = "/tmp/tolv-bench-glob-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  for (int d = 0; d < 100; ++d) {
    std::string dir = root + "/dir" + std::to_string(d);
    ::mkdir(dir.c_str(), 0755);
    for (int f = 0; f < 100; ++f) {
      std::string name = dir + "/file" + std::to_string(f) + (f % 3 == 0 ? ".c" : f % 3 == 1 ? ".h" : ".txt");
      if (FILE* fp = std::fopen(name.c_str(), "w")) std::fclose(fp);
    }
  }

  tolv::Interpreter shell;
  shell.working_dir = root;
  shell.options.globstar = true;
  shell.options.extglob = true;

  // Pathname expansion.
  const char* globs[] = {"*/*.c", "dir1*/file?.txt", "**/*.h", "*/!(*.c)"};
  for (const char* g : globs) {
    size_t count = 0;
    double t0 = now();
    for (int i = 0; i < rounds; ++i) {
      tolv::Pattern p = tolv::Pattern::from_text(g);
      auto r = tolv::expand_pathname_pattern(shell, p);
      count = r ? r->size() : 0;
    }
    double ours = now() - t0;
    std::string script = "cd '" + root + "'; shopt -s globstar extglob\nfor ((i=0;i<" + std::to_string(rounds) +
                         ";i++)); do a=(" + g + "); done; echo ${#a[@]}\n";
    double bash = time_bash(script);
    std::string what = std::string("glob ") + g + " (" + std::to_string(count) + " paths)";
    report(what.c_str(), ours, bash);
  }

  // Whole-text matches: each pattern against each text.
  std::vector<std::string> patterns = {"*.c", "[a-m]*[0-9]", "*foo*bar*", "@(src|lib)/*.@(c|h)", "!(*.o)", "?????"};
  std::vector<std::string> texts = {"main.c", "lib/util.h", "food_bar", "src/x.o", "abcde", "k9", "readme.txt"};
  int match_rounds = rounds * 500;
  double t0 = now();
  size_t hits = 0;
  for (int i = 0; i < match_rounds; ++i)
    for (const auto& p : patterns) {
      tolv::Pattern pat = tolv::Pattern::from_text(p);
      pat.enable_extended_globbing = true;
      for (const auto& t : texts) {
        auto m = pat.exactly_matches(t);
        hits += m && *m;
      }
    }
  double ours = now() - t0;
  std::string script = "shopt -s extglob\nn=0; ps=(";
  for (const auto& p : patterns) script += "'" + p + "' ";
  script += "); ts=(";
  for (const auto& t : texts) script += "'" + t + "' ";
  script += "); for ((i=0;i<" + std::to_string(match_rounds) +
            ";i++)); do for p in \"${ps[@]}\"; do for t in \"${ts[@]}\"; do [[ $t == $p ]] && ((n++)); done; done; "
            "done; echo $n\n";
  double bash = time_bash(script);
  report(("[[ == ]] table x" + std::to_string(match_rounds) + " (" + std::to_string(hits) + " hits)").c_str(), ours,
         bash);

  // Removal scans on a path-like value.
  std::string value = "/usr/local/share/some/deep/path/to/archive.tar.gz";
  int scan_rounds = rounds * 2000;
  t0 = now();
  size_t total = 0;
  tolv::Pattern slash = tolv::Pattern::from_text("*/");
  tolv::Pattern dot = tolv::Pattern::from_text(".*");
  for (int i = 0; i < scan_rounds; ++i) {
    for (auto r : {slash.match_prefix(value, true), dot.match_suffix(value, false), dot.match_suffix(value, true)})
      if (r && *r) total += **r;
  }
  ours = now() - t0;
  script = "v='" + value + "'; for ((i=0;i<" + std::to_string(scan_rounds) +
           ";i++)); do a=${v##*/}; b=${v%.*}; c=${v%%.*}; done; echo $a $b $c\n";
  bash = time_bash(script);
  report(("${v##*/} ${v%.*} ${v%%.*} x" + std::to_string(scan_rounds)).c_str(), ours, bash);

  std::system(("rm -rf '" + root + "'").c_str());
  return total == 0 ? 1 : 0;
}

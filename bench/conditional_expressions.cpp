// A loop of [[ ]] commands (file, string, pattern, regular-expression and
// integer tests, with variable operands) against the same loop in /bin/bash,
// in one run. The loop runs through the interpreter when the execution core
// can run it; otherwise the parsed [[ ]] commands are evaluated directly
// (which leaves the loop's own cost out of our side).
//
//   scripts/build && build/bench/bench_conditional_expressions [iterations]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tolv-core/conditional.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-parser/parser.hpp"

namespace {

const char* kTests =
    "[[ -f file && -d sub ]]; [[ $name == *.txt ]]; [[ $name != a* ]]; [[ $name =~ ^([a-z]+)\\.(txt)$ ]]; "
    "[[ $n -lt 100 && $n -ge 0 ]]; [[ -n $name || -z $empty ]]; [[ $name < zzz ]]; [[ ! -e missing ]]";

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 50000;
  char t[] = "/tmp/tolv-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(t);
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_directory(dir / "sub");
  std::string setup = "name=notes.txt; n=42; empty=; ";
  std::string loop = "for ((i=0;i<" + std::to_string(n) + ";i++)); do " + kTests + "; done";

  tolv::Interpreter shell;
  shell.working_dir = dir.string();
  auto params = shell.default_execution_parameters();
  using clock = std::chrono::steady_clock;
  long trues = 0;
  const char* mode = "interpreter";
  auto start = clock::now();
  auto run = tolv::run_string(shell, setup + loop, params);
  if (!run) {
    // No execution core: evaluate the parsed tests with the variables set directly.
    mode = "direct evaluation";
    for (auto [k, v] : {std::pair{"name", "notes.txt"}, {"n", "42"}, {"empty", ""}})
      (void)shell.env.update_or_add(k, tolv::AssignedValue::make_scalar(v), tolv::UpdateAdjustment::Standard,
                                    tolv::ScopeFilter::AnyScope, tolv::ScopeType::Global);
    auto program = tolv::parser::parse_program(kTests);
    if (!program) {
      std::fprintf(stderr, "parse failed\n");
      return 1;
    }
    std::vector<const tolv::parser::CondExpr*> exprs;
    for (const auto& item : program->complete_commands.at(0)->items)
      exprs.push_back(item.and_or.first.commands.at(0)->as<tolv::parser::CondCommand>()->expression.get());
    start = clock::now();
    for (long i = 0; i < n; ++i)
      for (const auto* e : exprs) {
        auto r = tolv::execute_extended_test_command(shell, params, *e);
        if (!r) {
          std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
          return 1;
        }
        trues += *r;
      }
  }
  double ours = std::chrono::duration<double>(clock::now() - start).count();

  std::string script = dir.string() + "/bench.sh";
  std::ofstream(script) << setup << loop << "\n";
  std::string cmd = "cd '" + dir.string() + "' && /bin/bash bench.sh";
  start = clock::now();
  int rc = std::system(cmd.c_str());
  double theirs = std::chrono::duration<double>(clock::now() - start).count();
  std::filesystem::remove_all(dir);
  std::printf("iterations %ld (8 [[ ]] each), %s, true results %ld, bash rc %d\n", n, mode, trues, rc);
  std::printf("tolv %.3fs  bash %.3fs  ratio bash/tolv %.2f\n", ours, theirs, theirs / ours);
  return 0;
}

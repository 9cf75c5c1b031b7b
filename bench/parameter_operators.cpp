// Parameter-operator-heavy loop: the same ${...} forms evaluated by our
// interpreter and by /bin/bash in one run, with the ratio of the two.
// Ours runs the loop as a script when the interpreter can run one, and
// otherwise evaluates the forms directly (the bash figure then includes its
// loop overhead, so the ratio flatters neither side much).
//
//   BUILD_DIR=build scripts/build -DVORN_BUILD_BENCH=ON && build/bench/bench_parameter_operators [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tolv-core/execution.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/parameter_expansion.hpp"

namespace {

// One table feeds both ways of measuring: script() pastes the forms into a loop, and the fallback
// parses each into an expression. main first times the loop in-process through run_string; if that
// fails or exits nonzero, it sets p and a itself and times expand_parameter instead. bash then
// runs the same loop text in a child process. The forms rely on the variables script() assigns,
// and u is left unassigned there so that its form takes the default.
const char* const kForms[] = {
    "${p#*/}",   "${p##*/}",    "${p%/*}",       "${p%%.*}", "${p/src/lib}", "${p//\\//:}",
    "${p:4:6}",  "${p: -3}",    "${#p}",         "${p^^}",   "${u:-default}", "${a[2]}",
    "${#a[@]}",  "${a[@]:1:2}", "${p@Q}",        "${p,,}",
};

// Each form becomes one assignment to x, so an iteration evaluates all 16 and the default 20,000
// iterations make 320,000 expansions. With this p, ${p:4:6} gives /src/p and ${p%%.*} gives
// /usr/src/project/file.
std::string script(long n) {
  std::string body;
  for (const char* f : kForms) {
    body += " x=\"";
    body += f;
    body += "\";";
  }
  return "p=/usr/src/project/file.tar.gz; a=(zero one two three four); i=0; while ((i < " +
         std::to_string(n) + ")); do" + body + " i=$((i+1)); done";
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 20000;
  using clock = std::chrono::steady_clock;

  tolv::Interpreter shell;
  auto params = shell.default_execution_parameters();
  std::string text = script(n);
  auto start = clock::now();
  auto run = tolv::run_string(shell, text, params, "bench");
  double ours = std::chrono::duration<double>(clock::now() - start).count();
  const char* how = "script";
  if (!run.ok() || run->exit_code.status() != 0) {
    // Direct evaluation of the forms.
    how = "direct";
    (void)shell.env.update_or_add("p", tolv::AssignedValue::make_scalar("/usr/src/project/file.tar.gz"),
                                  tolv::UpdateAdjustment::Standard, tolv::ScopeFilter::AnyScope,
                                  tolv::ScopeType::Global);
    std::vector<tolv::ArrayElement> elems;
    for (const char* v : {"zero", "one", "two", "three", "four"}) elems.push_back({std::nullopt, v});
    (void)shell.env.update_or_add("a", tolv::AssignedValue::make_array(elems), tolv::UpdateAdjustment::Standard,
                                  tolv::ScopeFilter::AnyScope, tolv::ScopeType::Global);
    std::vector<tolv::parser::ParameterExpr> exprs;
    for (const char* f : kForms) {
      auto pieces = tolv::parser::parse_word(f);
      // Parsing is done before the clock restarts, so the direct figure leaves it out. A form that
      // is not exactly one parameter piece ends the program with 1.
      if (!pieces.ok() || pieces->size() != 1 || !pieces->front().param) return 1;
      exprs.push_back(*pieces->front().param);
    }
    size_t sink = 0, failures = 0;
    start = clock::now();
    for (long i = 0; i < n; ++i) {
      tolv::WordExpander ex(shell, params);
      // Matches the double quotes that script() puts round each form.
      ex.in_double_quotes = true;
      for (const auto& e : exprs) {
        auto r = tolv::expand_parameter(ex, e);
        if (r.ok()) sink += r->fields.size();
        else ++failures;
      }
    }
    ours = std::chrono::duration<double>(clock::now() - start).count();
    if (failures) std::printf("note: %zu evaluations failed (a neighbouring module is missing)\n", failures);
    // Uses sink, so the compiler cannot drop the loop's results as unused.
    if (sink == 42) std::puts("");
  }

  std::string quoted;
  // The text reaches bash through sh inside single quotes, which keep $ and backslashes from sh. A
  // single quote would end them, so each one becomes '\''.
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  start = clock::now();
  int rc = std::system(("env -i LC_ALL=C /bin/bash --norc -c '" + quoted + "'").c_str());
  double bash = std::chrono::duration<double>(clock::now() - start).count();
  if (rc != 0) std::printf("bash exited with %d\n", rc);

  std::printf("%ld iterations x %zu forms (ours: %s)\n", n, std::size(kForms), how);
  std::printf("ours: %.3f s  bash: %.3f s  ratio ours/bash: %.2f\n", ours, bash, ours / bash);
  return 0;
}

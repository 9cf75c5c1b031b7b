/*
 * Checks the embedded filter set from three sides: each filter's own samples, the choice of a
 * filter for a program and subcommand, and whole commands sent through `minimize`. The first two
 * tests read the set from `load_builtin_filters` and call the filter runner or the lookup
 * directly. The last one goes through the dispatcher with an enabled state, so it also covers how
 * stages combine and how the exit code affects the outcome.
 */
#include <gtest/gtest.h>

#include <set>

#include "vorn-shell/minimizer/minimize.hpp"
#include "vorn-shell/minimizer/pipeline.hpp"

using namespace vorn::shell::minimizer;

namespace {

// Matches the filter's exact name, not the programs it serves. The pointer refers into `filters`,
// so it is usable only while that list lives; an unknown name gives null.
const CompiledFilter* by_name(const FilterList& filters, std::string_view name) {
  for (const auto& f : filters) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

// Every sample of the embedded set: the filter turns its input into the expected text.
TEST(MinimizerBuiltin, SamplesOfEveryFilter) {
  const auto& loaded = load_builtin_filters();
  // The count is exact, so adding or removing an embedded filter means changing it here too.
  ASSERT_EQ(loaded.filters->size(), 69u);
  std::set<std::string> with_samples, with_failures;
  for (const auto& [name, tests] : loaded.tests) {
    const CompiledFilter* filter = by_name(*loaded.filters, name);
    // Samples filed under a name no filter has stop the test here, before the pointer is
    // dereferenced below.
    ASSERT_NE(filter, nullptr) << name;
    for (const auto& t : tests) {
      // A sample that states no exit code runs as a success.
      int32_t exit = t.exit.value_or(0);
      EXPECT_EQ(run_compiled_filter(*filter, t.input, exit), t.expected) << name << ": " << t.name;
      // Recorded even when the comparison above fails, so the coverage check below reports only
      // samples that are absent.
      with_samples.insert(name);
      if (exit != 0) with_failures.insert(name);
    }
  }
  // One sample with a nonzero exit meets both demands; a filter with only successful samples fails
  // the second.
  for (const auto& f : *loaded.filters) {
    EXPECT_TRUE(with_samples.contains(f.name)) << f.name << " has no sample";
    EXPECT_TRUE(with_failures.contains(f.name)) << f.name << " has no failing sample";
  }
}

TEST(MinimizerBuiltin, Selection) {
  const FilterList& filters = *load_builtin_filters().filters;
  struct Case {
    const char* program;
    const char* subcommand;  // null: none
    const char* filter;      // null: none
  } cases[] = {
      {"ansible-playbook", "site.yml", "ansible"},
      {"terraform", "plan", "terraform-plan"},
      {"terraform", "apply", "terraform_plan"},
      {"terraform", "destroy", "terraform_plan"},
      {"tofu", "plan", "terraform_plan"},
      {"terraform", "init", "terraform_init"},
      {"tofu", "fmt", "terraform_init"},
      {"tofu", "validate", "terraform_init"},
      {"mix", "compile", "mix"},
      {"mix", "format", "mix"},
      {"pio", "run", "pio"},
      {"platformio", "run", "pio"},
      {"pio", nullptr, nullptr},
      {"pio", "test", nullptr},
      {"systemctl", "status", "systemctl"},
      {"mvnw", "package", "maven"},
      {"g++", nullptr, "gcc"},
      {"ip6tables", nullptr, "iptables"},
      {"ping6", nullptr, "ping"},
      {"brew", "install", "brew-install"},
      {"brew", "list", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> sub;
    // A null subcommand must leave `sub` empty, since a string_view cannot be built from a null
    // pointer.
    if (c.subcommand) sub = c.subcommand;
    const CompiledFilter* f = find_compiled_filter(filters, c.program, sub);
    EXPECT_EQ(f ? f->name : std::string("<none>"), c.filter ? c.filter : "<none>") << c.program;
  }
  // The set is tried in byte order of the names.
  for (size_t i = 1; i < filters.size(); ++i) EXPECT_LT(filters[i - 1].name, filters[i].name);
}

TEST(MinimizerBuiltin, ThroughTheDispatcher) {
  MinimizerState state;
  state.enabled = true;
  auto ok = minimize("make", "make: Entering directory '/src'\nmake: Leaving directory '/src'\n", 0, state);
  EXPECT_EQ(ok.filter, "pipeline");
  EXPECT_EQ(ok.text, "make: ok");
  // A failure the filter would empty stays as it was.
  auto failed = minimize("ping nosuchhost", "ping: nosuchhost: Name or service not known\n", 2, state);
  EXPECT_FALSE(failed.changed);
  EXPECT_EQ(failed.text, "ping: nosuchhost: Name or service not known\n");
  // After a built-in family filter the TOML filter of the real subcommand
  // runs, with its exit-code gate.
  auto brew = minimize("brew install jq", "Warning: jq 1.7.1 is already installed and up-to-date.\n", 0, state);
  EXPECT_EQ(brew.filter, "pipeline+builtin");
  EXPECT_EQ(brew.text, "ok (already installed)");
  // The output still says "already installed", so matching on those words alone would report
  // success; exit code 1 has to prevent it.
  auto brew_failed = minimize("brew install jq", "Error: jq is already installed but failed to link\n", 1, state);
  EXPECT_NE(brew_failed.text, "ok (already installed)");
  // `env` alone reaches its own family.
  EXPECT_TRUE(would_minimize("env", state));
}

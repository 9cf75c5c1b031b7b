#pragma once
// The minimizer settings of one session (or one executeShell call): loaded
// once when the session is created, read-only afterwards.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorn::shell::minimizer {

struct CompiledFilter;
using FilterList = std::vector<CompiledFilter>;

// The option record converted from the JavaScript `minimizer` object.
struct MinimizerOptions {
  std::optional<bool> enabled;
  std::optional<std::string> settings_path;
  std::optional<std::string> settings_hash;
  std::optional<std::vector<std::string>> only;
  std::optional<std::vector<std::string>> except;
  std::optional<uint32_t> max_capture_bytes;
};

// A per-program table of the settings file, kept as it was read.
struct ProgramSettings;

constexpr uint32_t kDefaultMaxCaptureBytes = 4194304;
constexpr uint32_t kMinCaptureBytes = 1024;

struct MinimizerState {
  std::unordered_set<std::string> only;    // lower-cased; non-empty: only these
  std::unordered_set<std::string> except;  // lower-cased; never these
  std::unordered_map<std::string, std::shared_ptr<const ProgramSettings>> program_settings;
  std::shared_ptr<const FilterList> user_filters;  // null when the file defines none
  uint32_t max_capture_bytes = kDefaultMaxCaptureBytes;
  bool enabled = false;
  // What was wrong with the settings file, one message each; the runs report them in their
  // results (the engine writes nothing to the host's streams).
  std::vector<std::string> warnings;
};

// Never fails: problems are noted in the state's warnings.
MinimizerState load_minimizer_state(const MinimizerOptions& options);
bool is_program_enabled(const MinimizerState& state, std::string_view program);
const ProgramSettings* lookup_program_settings(const MinimizerState& state, std::string_view program);
std::unordered_set<std::string> lowercase_name_set(const std::vector<std::string>& names);

}  // namespace vorn::shell::minimizer

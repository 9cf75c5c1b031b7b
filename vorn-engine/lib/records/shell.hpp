/*
 * Plain data that goes into and comes out of shell runs, with no logic of its own. Optional fields
 * start out absent, which keeps "not given" apart from a given zero, false or empty value.
 */
#pragma once
// Records of the shell road: `Shell`, `Shell.run`, `executeShell`,
// `applyBashFixups`.
#include "base/records.hpp"

namespace vorn::engine {

struct MinimizerOptions {
  std::optional<bool> enabled;
  std::optional<std::string> settings_path;
  std::optional<std::string> settings_hash;
  std::optional<StringList> only;
  std::optional<StringList> except;
  std::optional<uint32_t> max_capture_bytes;
};

struct ShellOptions {
  std::optional<StringMap> session_env;
  std::optional<std::string> snapshot_path;
  std::optional<MinimizerOptions> minimizer;
};

struct ShellRunOptions {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<StringMap> env;
  std::optional<uint32_t> timeout_ms;
  std::optional<JsSignal> signal;
};

// Joins the fields of ShellOptions and ShellRunOptions in one record, so a field added to either
// may be wanted here too.
struct ShellExecuteOptions {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<StringMap> env;
  std::optional<StringMap> session_env;
  std::optional<uint32_t> timeout_ms;
  std::optional<std::string> snapshot_path;
  std::optional<MinimizerOptions> minimizer;
  std::optional<JsSignal> signal;
};

struct MinimizedOutput {
  std::string filter;
  std::string text;
  std::string original_text;
  uint32_t input_bytes = 0;
  uint32_t output_bytes = 0;
};

// The exit code is separate from the two flags: an absent code is not the same as exit code 0.
struct ShellRunResult {
  bool cancelled = false;
  bool timed_out = false;
  std::optional<int32_t> exit_code;
  std::optional<MinimizedOutput> minimized;
};

// Pairs a command with a list of strings, which is empty by default.
struct BashFixupResult {
  std::string command;
  StringList stripped;
};

// Output chunks of a run, as UTF-8 text.
using ChunkSink = Sink<std::string>;

}  // namespace vorn::engine

#pragma once
// Records of the shell road (`Shell`, `Shell.run`, `executeShell`, `applyBashFixups`), of terminal
// sessions and of processes, as JavaScript passes them.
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
  SharedText text;
  SharedText original_text;
  uint32_t input_bytes = 0;
  uint32_t output_bytes = 0;
};

struct ShellRunResult {
  bool cancelled = false;
  bool timed_out = false;
  std::optional<int32_t> exit_code;
  std::optional<MinimizedOutput> minimized;
  std::optional<StringList> minimizer_warnings;
};

struct BashFixupResult {
  std::string command;
  StringList stripped;
};

// Output chunks of a run, as UTF-8 text.
using ChunkSink = Sink<std::string>;

enum class ProcessStatus : uint8_t { Running = 0, Exited = 1 };


struct PtyStartOptions {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<StringMap> env;
  std::optional<uint32_t> timeout_ms;
  std::optional<JsSignal> signal;
  std::optional<uint16_t> cols;
  std::optional<uint16_t> rows;
  std::optional<std::string> shell;
};

struct PtyRunResult {
  bool cancelled = false;
  bool timed_out = false;
  std::optional<int32_t> exit_code;
};

struct ProcessTerminateOptions {
  std::optional<bool> group;
  std::optional<int32_t> graceful_ms;
  std::optional<uint32_t> timeout_ms;
  std::optional<JsSignal> signal;
};

struct ProcessWaitOptions {
  std::optional<uint32_t> timeout_ms;
  std::optional<JsSignal> signal;
};

// What a `Process` instance holds: a pid and its start time, compared again
// before any signal so that a reused pid is never hit.
struct ProcessRecord {
  int32_t pid = 0;
  uint64_t start_time = 0;
};

}  // namespace vorn::engine

#pragma once
// Records of the remaining services: HTML conversion, the work profile,
// terminal sessions and processes.
#include "base/records.hpp"

namespace vorn::engine {

enum class ProcessStatus : uint8_t { Running = 0, Exited = 1 };

struct HtmlToMarkdownOptions {
  std::optional<bool> clean_content;
  std::optional<bool> skip_images;
  std::optional<JsSignal> signal;
};

struct WorkProfile {
  std::string folded;
  std::string summary;
  double total_ms = 0;
  uint32_t sample_count = 0;
  std::optional<std::string> svg;
};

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

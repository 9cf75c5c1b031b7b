#pragma once
// The minimizer's entry points for sessions: whether a command's output is
// worth capturing, and what the agent receives instead of it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorn-shell/minimizer/outcome.hpp"
#include "vorn-shell/minimizer/state.hpp"

namespace vorn::shell::minimizer {

class SecretValues;
class SecretScanAhead;
class ListingLines;

// A command's output read line by line while the command still runs, for the filters that can
// read it so (the summaries of ls, find, grep and rg listings), so that little is left to do
// once it ends. The output is given as the capture so far, which only grows and stays in place;
// a capture that moves or is rewritten leaves the reading unused, and the filter reads the
// whole output after the run as before.
class OutputLines {
 public:
  // Null when no filter of `command` reads its output as it comes. The run's `secrets`, when
  // given, are looked for in the lines too.
  static std::unique_ptr<OutputLines> open(std::string_view command, const MinimizerState& state,
                                           const SecretValues* secrets = nullptr);
  ~OutputLines();
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  // Reads the complete lines of `captured` not read yet.
  void advance(std::string_view captured);
  // What was read no longer stands for the output.
  void abandon() { abandoned_ = true; }
  // The reader, when every line of `output` (the capture read so far) has been read by it;
  // null when the filter must read `output` itself.
  ListingLines* finish(std::string_view output);
  // What was found of the run's secrets in the lines read; null when they were not looked for.
  const SecretScanAhead* secrets_found() const { return secrets_.get(); }

 private:
  explicit OutputLines(std::unique_ptr<ListingLines> reader);
  std::unique_ptr<ListingLines> reader_;
  std::unique_ptr<SecretScanAhead> secrets_;
  const char* base_ = nullptr;
  size_t read_ = 0;  // the lines before this offset are read
  size_t seen_ = 0;  // the bytes before this offset were searched for a line feed
  bool abandoned_ = false;
};

// `secrets`, when given, are the values of the run's variables that neither
// the text nor the original kept beside it may show.
MinimizeOutcome minimize(std::string_view command, std::string_view output, int32_t exit_code,
                         const MinimizerState& state, const SecretValues* secrets = nullptr);
// The same for a capture that is no longer needed: it moves into the outcome
// instead of being copied.
MinimizeOutcome minimize_capture(std::string_view command, std::string&& output, int32_t exit_code,
                                 const MinimizerState& state, const SecretValues* secrets = nullptr);
// The same for a capture that the caller keeps and hands on itself: it is
// never copied. An unchanged outcome's text is left empty, and a changed one
// whose original is the capture unchanged says so (original_is_input)
// instead of holding a copy.
// `lines`, when given, read the capture while the command ran.
MinimizeOutcome minimize_kept(std::string_view command, std::string_view output, int32_t exit_code,
                              const MinimizerState& state, const SecretValues* secrets = nullptr,
                              OutputLines* lines = nullptr);
// A capture cut at the capture limit is not filtered, but what it holds of secrets is masked:
// changed (labelled "too-large") when something was, its text and original the capture up to its
// last line feed, masked.
MinimizeOutcome mask_cut_capture(std::string_view command, std::string_view output, const SecretValues* secrets);
bool would_minimize(std::string_view command, const MinimizerState& state);

}  // namespace vorn::shell::minimizer

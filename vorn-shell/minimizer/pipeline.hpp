#pragma once
// Declarative TOML filters: the file format, compilation into CompiledFilter,
// selection by program and subcommand, the exit-code gate and the steps run
// over a command's output.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "vorn-shell/minimizer/regex.hpp"
#include "vorn-shell/minimizer/state.hpp"

namespace vorn::shell::minimizer {

struct ReplaceDef {
  std::string pattern;
  std::string replacement;
};

struct MatchOutputDef {
  std::string pattern;
  std::string message;
  std::optional<std::string> unless;
};

struct PipelineDef {
  std::optional<std::string> description;
  std::string match_command;
  std::optional<std::string> match_subcommand;
  bool strip_ansi = false;
  std::vector<ReplaceDef> replace;
  std::vector<MatchOutputDef> match_output;
  std::vector<std::string> strip_lines_matching;
  std::vector<std::string> keep_lines_matching;
  std::optional<uint64_t> truncate_lines_at;
  std::optional<uint64_t> head_lines;
  std::optional<uint64_t> tail_lines;
  std::optional<uint64_t> max_lines;
  std::optional<std::string> on_empty;
  std::vector<int32_t> only_on_exit;
  std::vector<int32_t> except_on_exit;
};

struct PipelineTest {
  std::string name;
  std::string input;
  std::string expected;
  std::optional<int32_t> exit;
};

struct CompiledReplaceRule {
  FilterRegex pattern;
  std::string replacement;
};

struct CompiledMatchOutputRule {
  FilterRegex pattern;
  std::string message;
  std::optional<FilterRegex> unless;
};

struct LineFilter {
  enum class Kind { None, Strip, Keep } kind = Kind::None;
  std::optional<FilterRegexSet> set;
};

struct CompiledFilter {
  std::string name;
  std::optional<std::string> description;
  FilterRegex match_command;
  std::optional<FilterRegex> match_subcommand;
  bool strip_ansi = false;
  std::vector<CompiledReplaceRule> replace_rules;
  std::vector<CompiledMatchOutputRule> match_output_rules;
  LineFilter line_filter;
  std::optional<uint64_t> truncate_lines_at;
  std::optional<uint64_t> head_lines;
  std::optional<uint64_t> tail_lines;
  std::optional<uint64_t> max_lines;
  std::optional<std::string> on_empty;
  std::vector<int32_t> only_on_exit;
  std::vector<int32_t> except_on_exit;
};

struct LoadedPipelineFile {
  std::shared_ptr<const FilterList> filters;  // in byte order of the names
  std::vector<std::pair<std::string, std::vector<PipelineTest>>> tests;
};

// Errors name no file and no filter; the loader prefixes both.
base::Result<CompiledFilter> compile_pipeline_def(std::string name, PipelineDef def);
// `label` ("builtin" or "user") opens every error line.
base::Result<LoadedPipelineFile> load_pipeline_file(std::string_view text, std::string_view label);
// The embedded set, loaded once per process; empty when it fails to load.
const LoadedPipelineFile& load_builtin_filters();
// The embedded TOML text.
std::string_view builtin_filter_text();

const CompiledFilter* find_compiled_filter(const FilterList& filters, std::string_view program,
                                           std::optional<std::string_view> subcommand);
bool exit_code_skips_filter(const CompiledFilter& filter, int32_t exit_code);
// `exit_code`: the "ok" texts (match_output messages, on_empty) stand only
// for a run that succeeded; a failed run that the steps would empty keeps
// its text.
std::string run_compiled_filter(const CompiledFilter& filter, std::string_view text, int32_t exit_code = 0);

}  // namespace vorn::shell::minimizer

#pragma once
// grep over files: one file, or a directory tree searched in parallel (by a
// fresh walk or from the scan cache), merged into one GrepResult.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.hpp"
#include "base/result.hpp"
#include "vorn-search/grep_sink.hpp"
#include "vorn-search/records.hpp"

namespace vorn::search {

// The outcome of searching one file of a directory search.
struct FileGrepResult {
  static constexpr uint32_t kNotSettled = 0xffffffffu;
  std::string path;  // relative to the search root
  LineList lines;
  uint64_t count = 0;  // matches seen; "filesWithMatches": 1 or 0
  bool limit_reached = false;
  uint32_t settled_id = kNotSettled;  // its SettledFile::id, when it was handed over
  size_t settled_lines = 0;           // lines that went with it then, leaving `lines` empty

  // The lines the search kept of the file, here or handed over.
  size_t line_count() const { return settled_id == kNotSettled ? lines.size() : settled_lines; }
};

// A matched file of a directory search whose every line the answer will show
// (content mode without offset or maxCount), handed over as soon as it was
// searched, while other files still are: a caller can start on its records
// before the answer is put together. Ids count up from 0 in hand-over order.
// The lines go with it: the answer keeps only their count (FileGrepResult::
// settled_lines), so a caller that writes the records of every settled file
// lets go of each file's lines once they are written.
struct SettledFile {
  uint32_t id = 0;
  std::string path;
  LineList lines;  // shares the search's blocks: texts before the last line's end never change
  // line_text_hash of each line's text, taken by the search thread that
  // found them, so that the receiver need not read every text to tell repeats.
  std::vector<uint64_t> text_hashes;
};
using SettledSink = std::function<void(std::vector<SettledFile>&&)>;

// The hash by which line texts are told apart before they are compared.
inline uint64_t line_text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The matched files of a directory search, added in any order (the caller
// locks). With a line budget (content mode with a limit: offset + maxCount)
// only the lines the answer can show are held, those of the smallest paths;
// every file keeps its count, which the totals need.
class MatchedFiles {
 public:
  explicit MatchedFiles(std::optional<uint64_t> line_budget) : budget_(line_budget) {}
  static std::optional<uint64_t> line_budget(const GrepSinkConfig& call);

  void add(FileGrepResult result);
  // Whether lines of a file at `path` could still be shown; if not, counting
  // its matches is enough.
  bool wants_lines(std::string_view path) const;
  // Every file, by path, with the lines held.
  std::vector<FileGrepResult> take() &&;
  uint64_t peak_lines_held() const { return peak_; }

 private:
  std::optional<uint64_t> budget_;
  std::vector<FileGrepResult> files_;
  std::map<std::string, LineList, std::less<>> lines_;
  uint64_t held_ = 0;
  uint64_t peak_ = 0;
};

// A grep answer before its records are made: the matched files in path
// order and, in answer order, what it shows of them. Millions of records can
// be written out from here without a copy of every line and path.
struct GrepAnswer {
  // Content mode: lines [first, end) of files[file]; other modes: one record of files[file].
  struct Shown {
    size_t file = 0;
    size_t first = 0;
    size_t end = 0;
  };
  GrepOutputMode mode = GrepOutputMode::Content;
  std::vector<FileGrepResult> files;
  std::vector<Shown> shown;
  GrepResult totals;  // every member but `matches`
  bool single_file = false;  // the search path was a file: no match callback

  size_t record_count() const;
  // Calls `each` with every record in answer order; the line record of a
  // content answer takes its path from the file and its text from the line.
  void for_each_record(const std::function<void(const GrepMatch&)>& each) const;
  // The records made (moving the lines out), with the totals.
  GrepResult to_result() &&;
};

// Applies offset and maxCount of `config` across files, in the unit of its mode.
// `files_searched` counts files left out of `files` for having no match.
GrepAnswer select_grep_answer(std::vector<FileGrepResult>&& files, const GrepSinkConfig& config,
                              std::optional<uint64_t> files_searched = std::nullopt);
GrepResult collect_grep_results(std::vector<FileGrepResult>&& files, const GrepSinkConfig& config,
                                std::optional<uint64_t> files_searched = std::nullopt);

// The largest file grep reads.
constexpr uint64_t kGrepMaxFileBytes = 4u << 20;

// TooLarge: a regular file over kGrepMaxFileBytes.
enum class ReadOutcome : uint8_t { Bytes, Skipped, TooLarge, Failed };

// A per-thread read buffer: grows to the largest file read, never shrinks.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
  std::string_view view() const { return std::string_view(data.get(), size); }
};

// Reads a whole regular file of at most kGrepMaxFileBytes with read() into
// `buffer`. Never memory-mapped, so a file that shrinks meanwhile cannot
// fault the process. Missing or forbidden files and non-regular ones are
// Skipped. A file whose size reads 0 (procfs, sysfs) is read to its end.
// A relative `path` is taken from `dir_fd`.
ReadOutcome read_search_file(const char* path, ReadBuffer& buffer, int dir_fd = -100 /* AT_FDCWD */);

// Path filters of one call: the glob over paths relative to the root and the
// file type over full paths.
using PathFilter = std::function<bool(std::string_view)>;

// Per-file settings of a directory search: offset and max count move to the
// result assembly.
GrepSinkConfig per_file_config(const GrepSinkConfig& call);

// The call's sink settings from its options.
GrepSinkConfig grep_sink_config(const GrepOptions& options);

// The answer of a grep call; the records are made by the caller. `settled`,
// when given, is called from the search threads with files as they settle,
// for calls whose answer shows every matched line; the lines of those files
// are then the sink's to write (the answer's record walks skip them).
base::Result<GrepAnswer> run_grep_answer(const GrepOptions& options, const base::AbortToken& token,
                                         const SettledSink* settled = nullptr);

// The answer as records; `on_match` sees each record in order first.
base::Result<GrepResult> run_grep(const GrepOptions& options, const GrepMatchSink* on_match,
                                   const base::AbortToken& token);

}  // namespace vorn::search

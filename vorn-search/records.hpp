#pragma once
// Records of file search: `grep`, `search`, `hasMatch`, `glob`, `fuzzyFind`,
// `listWorkspace`.
#include "base/records.hpp"

namespace vorn::engine {

enum class GrepOutputMode : uint8_t { Content = 0, Count = 1, FilesWithMatches = 2 };
enum class FileType : int32_t { File = 1, Dir = 2, Symlink = 3 };

struct GrepOptions {
  std::string pattern;
  std::string path;
  std::optional<std::string> glob;
  std::optional<std::string> type;
  std::optional<bool> ignore_case;
  std::optional<bool> multiline;
  std::optional<bool> hidden;
  std::optional<bool> gitignore;
  std::optional<bool> cache;
  std::optional<uint32_t> max_count;
  std::optional<uint32_t> offset;
  std::optional<uint32_t> context_before;
  std::optional<uint32_t> context_after;
  std::optional<uint32_t> context;
  std::optional<uint32_t> max_columns;
  std::optional<GrepOutputMode> mode;
  std::optional<JsSignal> signal;
  std::optional<uint32_t> timeout_ms;
};

struct SearchOptions {
  std::string pattern;
  std::optional<bool> ignore_case;
  std::optional<bool> multiline;
  std::optional<uint32_t> max_count;
  std::optional<uint32_t> offset;
  std::optional<uint32_t> context_before;
  std::optional<uint32_t> context_after;
  std::optional<uint32_t> context;
  std::optional<uint32_t> max_columns;
  std::optional<GrepOutputMode> mode;
};

struct GlobOptions {
  std::string pattern;
  std::string path;
  std::optional<FileType> file_type;
  std::optional<bool> recursive;
  std::optional<bool> hidden;
  std::optional<uint32_t> max_results;
  std::optional<bool> gitignore;
  std::optional<bool> cache;
  std::optional<bool> sort_by_mtime;
  std::optional<bool> include_node_modules;
  std::optional<JsSignal> signal;
  std::optional<uint32_t> timeout_ms;
};

struct FuzzyFindOptions {
  std::string query;
  std::string path;
  std::optional<bool> hidden;
  std::optional<bool> gitignore;
  std::optional<bool> cache;
  std::optional<uint32_t> max_results;
  std::optional<JsSignal> signal;
  std::optional<uint32_t> timeout_ms;
};

struct ListWorkspaceOptions {
  std::string path;
  uint32_t max_depth = 0;
  std::optional<bool> hidden;
  std::optional<bool> gitignore;
  std::optional<bool> collect_agents_md;
  std::optional<uint32_t> timeout_ms;
  std::optional<JsSignal> signal;
};

struct ContextLine {
  uint32_t line_number = 0;
  std::string line;
};

struct GrepMatch {
  std::string path;
  uint32_t line_number = 0;
  std::string line;
  std::optional<std::vector<ContextLine>> context_before;
  std::optional<std::vector<ContextLine>> context_after;
  std::optional<bool> truncated;
  std::optional<uint32_t> match_count;
};

struct GrepResult {
  std::vector<GrepMatch> matches;
  uint32_t total_matches = 0;
  uint32_t files_with_matches = 0;
  uint32_t files_searched = 0;
  std::optional<bool> limit_reached;
};

struct SearchMatch {
  uint32_t line_number = 0;
  std::string line;
  std::optional<std::vector<ContextLine>> context_before;
  std::optional<std::vector<ContextLine>> context_after;
  std::optional<bool> truncated;
};

struct SearchResult {
  std::vector<SearchMatch> matches;
  uint32_t match_count = 0;
  bool limit_reached = false;
  std::optional<std::string> error;
};

struct GlobMatch {
  std::string path;
  FileType file_type = FileType::File;
  std::optional<double> mtime;
  std::optional<double> size;
};

struct GlobResult {
  using FreedOffThread = void;
  std::vector<GlobMatch> matches;
  uint32_t total_matches = 0;
};

struct FuzzyMatch {
  std::string path;
  bool is_directory = false;
  uint32_t score = 0;
};

struct FuzzyFindResult {
  std::vector<FuzzyMatch> matches;
  uint32_t total_matches = 0;
};

// Listed entries as columns, in order: the paths joined into one text (each
// ends where `ends` says), and each entry's kind, time and size (NaN when it
// has none). No string or record per entry: the answer's JavaScript strings
// are cut from the one text, and its typed arrays may lie over the columns
// themselves, which the shared owner keeps alive as long as they are used.
struct EntryColumns {
  struct Data {
    std::string text;
    std::vector<uint32_t> ends;
    std::vector<int32_t> kinds;
    std::vector<double> mtimes;
    std::vector<double> sizes;
    // When not empty, one number per entry of the answer, in its order:
    // that of the entry's record when it was made ahead of the answer, or
    // kNotMade. The columns above then hold only the entries numbered
    // kNotMade, in the same order.
    std::vector<uint32_t> made;
  };
  static constexpr uint32_t kNotMade = 0xffffffff;
  std::shared_ptr<Data> data = std::make_shared<Data>();
  bool ascii = true;  // true: every path is ASCII

  // Entries in the columns, and entries of the answer (those numbered too).
  size_t size() const { return data->ends.size(); }
  size_t count() const { return data->made.empty() ? size() : data->made.size(); }
  bool empty() const { return data->ends.empty(); }
  std::string_view path(size_t i) const {
    size_t start = i == 0 ? 0 : data->ends[i - 1];
    return std::string_view(data->text).substr(start, data->ends[i] - start);
  }
  // Entry `i` as a record.
  GlobMatch at(size_t i) const {
    GlobMatch m;
    m.path = std::string(path(i));
    m.file_type = static_cast<FileType>(data->kinds[i]);
    if (double t = data->mtimes[i]; t == t) m.mtime = t;
    if (double s = data->sizes[i]; s == s) m.size = s;
    return m;
  }
};

struct ListWorkspaceResult {
  using FreedOffThread = void;  // up to 100,000 entries
  EntryColumns entries;
  StringList agents_md_files;
  bool truncated = false;
};

using GrepMatchSink = Sink<GrepMatch>;
using GlobMatchSink = Sink<GlobMatch>;

}  // namespace vorn::engine

// The folder's own code lives in vorn::search; the records it takes and returns stay in
// vorn::engine with every other export's records.
namespace vorn::search {
using namespace vorn::engine;
}  // namespace vorn::search

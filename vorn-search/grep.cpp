#include "vorn-search/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/ascii.hpp"
#include "base/errno_text.hpp"
#include "base/path.hpp"
#include "base/parallel.hpp"
#include "base/pool.hpp"
#include "base/utf8.hpp"
#include "vorn-search/file_type.hpp"
#include "vorn-search/fs_cache.hpp"
#include "vorn-search/fs_scan.hpp"
#include "vorn-search/glob_util.hpp"
#include "vorn-search/walker.hpp"

namespace vorn::search {
namespace {

// Compiles on the blocking pool while this thread waits for the program or
// the token, whichever comes first: the final step of a compile cannot be
// stopped, and a call must still settle at its time-out. A compile left
// behind gives way at its next check of the token, or ends within the size
// limits, and its program is dropped.
base::Result<std::shared_ptr<const GrepRegex>> compile_within(const GrepOptions& options,
                                                              const base::AbortToken& token) {
  const bool ignore_case = options.ignore_case.value_or(false), multiline = options.multiline.value_or(false);
  if (!token.state() && !token.deadline()) return build_grep_regex(options.pattern, ignore_case, multiline, token);
  if (options.pattern.size() > kMaxPatternBytes) return build_grep_regex(options.pattern, ignore_case, multiline);
  auto compiled = base::submit_blocking_future([pattern = options.pattern, ignore_case, multiline, token] {
    return build_grep_regex(pattern, ignore_case, multiline, token);
  });
  for (;;) {
    if (auto message = token.check_message()) return base::fail(*message);
    if (compiled.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) continue;
    try {
      return compiled.get();
    } catch (...) {
      // Refused by a stopped pool: compiled here instead.
      return build_grep_regex(options.pattern, ignore_case, multiline, token);
    }
  }
}

constexpr uint64_t kMaxTotalMatches = 4294967295ull;

uint32_t total_as_u32(uint64_t v) { return v > kMaxTotalMatches ? static_cast<uint32_t>(kMaxTotalMatches) : static_cast<uint32_t>(v); }

using base::os_error_text;

// Everything one search thread owns and reuses from file to file.
struct SearchWorker {
  SearchWorker(const GrepSinkConfig& config)
      : searcher(new_line_searcher(config.context_before, config.context_after)) {}
  LineSearcher searcher;
  ReadBuffer buffer;
  std::string transcoded;
};

// "filesWithMatches" decides by one test of the whole file as a single text:
// a pattern may span lines, "^" holds only at the file's start (unless
// multiline), and a file with a NUL byte is tested too. A UTF-16 file is
// tested as its UTF-8.
bool file_has_match(const GrepRegex& regex, std::string_view data, std::string& scratch) {
  return buffer_has_match(regex, transcode_utf16_bom(data, scratch));
}

// Hands settled files over in batches of about kLines lines, so that the
// receiver is called neither per file nor only at the end.
class SettledBatch {
 public:
  SettledBatch(const SettledSink* sink, std::atomic<uint32_t>* next_id) : sink_(sink), next_id_(next_id) {}
  SettledBatch(const SettledBatch&) = delete;
  SettledBatch& operator=(const SettledBatch&) = delete;
  ~SettledBatch() { flush(); }
  bool active() const { return sink_ != nullptr; }
  // Hands over the file's lines and marks the file with its id and their count.
  void add(FileGrepResult& file) {
    if (!sink_ || file.lines.empty()) return;
    file.settled_id = next_id_->fetch_add(1, std::memory_order_relaxed);
    file.settled_lines = file.lines.size();
    lines_ += file.settled_lines;
    SettledFile& settled = files_.emplace_back(SettledFile{file.settled_id, file.path, std::move(file.lines), {}});
    file.lines = LineList();
    settled.text_hashes.resize(settled.lines.size());
    for (size_t k = 0; k < settled.lines.size(); ++k) settled.text_hashes[k] = line_text_hash(settled.lines.text(k));
    if (lines_ >= kLines) flush();
  }
  void flush() {
    if (files_.empty()) return;
    lines_ = 0;
    (*sink_)(std::move(files_));
    files_.clear();
  }

 private:
  static constexpr size_t kLines = 4096;
  const SettledSink* sink_;
  std::atomic<uint32_t>* next_id_;
  std::vector<SettledFile> files_;
  size_t lines_ = 0;
};

struct CallShared {
  const GrepRegex& regex;
  const GrepSinkConfig& config;  // per-file settings
  const std::optional<GlobMatcher>& glob;
  const std::optional<FileTypeFilter>& type;
  const base::AbortToken& token;
  std::optional<uint64_t> line_budget;  // MatchedFiles::line_budget of the call
  const SettledSink* settled = nullptr;  // set only when every matched line is shown
  std::atomic<uint32_t> next_settled{0};
};

// `count_only`: the file's lines cannot be shown, so only its matches are
// counted (the same count, without making line texts).
std::optional<FileGrepResult> search_file(SearchWorker& worker, const CallShared& call, const char* path,
                                          std::string rel, int dir_fd = AT_FDCWD, bool count_only = false) {
  if (read_search_file(path, worker.buffer, dir_fd) != ReadOutcome::Bytes) return std::nullopt;
  std::string_view data = worker.buffer.view();
  if (call.config.mode == GrepOutputMode::FilesWithMatches)
    return FileGrepResult{std::move(rel), {}, file_has_match(call.regex, data, worker.transcoded) ? 1u : 0u, false};
  GrepSinkConfig counting;
  if (count_only) {
    counting = call.config;
    counting.mode = GrepOutputMode::Count;
  }
  auto outcome = search_buffer(worker.searcher, call.regex, data, count_only ? counting : call.config);
  if (!outcome) return std::nullopt;
  return FileGrepResult{std::move(rel), std::move(outcome->lines), outcome->matches_seen, outcome->limit_reached};
}

// State of one fresh walk shared by its threads, under one lock.
struct WalkShared {
  explicit WalkShared(std::optional<uint64_t> line_budget) : matched(line_budget), bounded(line_budget.has_value()) {}
  std::mutex results_mu;
  MatchedFiles matched;
  const bool bounded;  // files go in one by one, so that lines past the limit are dropped early
  uint64_t searched = 0;
};

class GrepVisitor : public WalkVisitor {
 public:
  GrepVisitor(CallShared& call, WalkShared& shared)
      : call_(call), shared_(shared), worker_(call.config), settled_(call.settled, &call.next_settled) {}

  ~GrepVisitor() override {
    settled_.flush();
    if (local_.empty() && searched_ == 0) return;
    std::lock_guard<std::mutex> lock(shared_.results_mu);
    shared_.searched += searched_;
    for (auto& r : local_) shared_.matched.add(std::move(r));
  }

  WalkAction visit(const WalkEntry& entry) override {
    // Every file tests the token, so an abort during the walk is never
    // lost behind a long file search; the walk then fails with its message.
    if (call_.token.fired() != base::AbortReason::None) return WalkAction::Quit;
    if (entry.error() || entry.kind() != EntryKind::File || entry.is_link()) return WalkAction::Continue;
    std::string_view rel_bytes = entry.rel_path();
    if (rel_bytes.empty()) return WalkAction::Continue;
    std::string rel;
    if (call_.glob || shared_.bounded) rel = base::utf8::decode_lossy(rel_bytes);
    if (call_.glob && !call_.glob->matches(rel)) return WalkAction::Continue;
    if (call_.type && !call_.type->matches(entry.path())) return WalkAction::Continue;
    bool count_only = false;
    if (shared_.bounded) {
      std::lock_guard<std::mutex> lock(shared_.results_mu);
      count_only = !shared_.matched.wants_lines(rel);
    }
    // Opened by name inside the walked directory: no lookup of the whole path.
    path_.assign(entry.name());
    auto result = search_file(worker_, call_, path_.c_str(), {}, entry.dir_fd(), count_only);
    if (!result) return WalkAction::Continue;
    ++searched_;
    // Files without a match only count; their results are not kept.
    if (result->count == 0) return WalkAction::Continue;
    result->path = call_.glob || shared_.bounded ? std::move(rel) : base::utf8::decode_lossy(rel_bytes);
    if (shared_.bounded) {
      std::lock_guard<std::mutex> lock(shared_.results_mu);
      shared_.matched.add(std::move(*result));
    } else {
      settled_.add(*result);
      local_.push_back(std::move(*result));
    }
    return WalkAction::Continue;
  }

 private:
  const CallShared& call_;
  WalkShared& shared_;
  SearchWorker worker_;
  SettledBatch settled_;
  std::string path_;
  std::vector<FileGrepResult> local_;
  uint64_t searched_ = 0;
};

// The files that matched, sorted by path, and how many files were searched.
struct SearchedFiles {
  std::vector<FileGrepResult> matched;
  uint64_t searched = 0;
};

base::Result<SearchedFiles> grep_files_parallel(const std::string& root, CallShared& call,
                                                              const ScanFlags& flags) {
  WalkOptions options =
      build_scan_walker(root, flags.include_hidden, flags.use_gitignore, flags.skip_node_modules, false);
  options.threads = walker_thread_count();
  options.token = &call.token;
  if (auto message = call.token.check_message()) return base::fail(*message);
  WalkShared shared(call.line_budget);
  base::Status walked =
      walk_parallel(options, [&]() -> std::unique_ptr<WalkVisitor> { return std::make_unique<GrepVisitor>(call, shared); });
  if (!walked) return base::err(walked.error());
  SearchedFiles out;
  {
    std::lock_guard<std::mutex> lock(shared.results_mu);
    out.searched = shared.searched;
    out.matched = std::move(shared.matched).take();
  }
  return out;
}

struct SelectedFile {
  std::string full_path;
  std::string rel_path;
};

std::vector<SelectedFile> select_grep_files(const std::string& root, const ScanList& entries,
                                            const std::optional<GlobMatcher>& glob,
                                            const std::optional<FileTypeFilter>& type) {
  std::vector<SelectedFile> out;
  std::string base = root;
  if (base.empty() || base.back() != '/') base += '/';
  for (const ScanEntry& e : entries) {
    if (e.kind != static_cast<uint8_t>(EntryKind::File)) continue;
    if (glob && !glob->matches(e.rel_path)) continue;
    std::string full = base + e.disk_path();
    if (type && !type->matches(full)) continue;
    out.push_back(SelectedFile{std::move(full), e.rel_path});
  }
  return out;
}

// Searches the selection on the worker pool, in selection order. The calling
// thread takes part, so the search ends even when no pool thread is free.
// The token is tested before every file.
base::Result<SearchedFiles> search_selected_files(const std::vector<SelectedFile>& files,
                                                                CallShared& call) {
  const size_t n = files.size();
  MatchedFiles matched(call.line_budget);
  uint64_t searched = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<std::string> error;

  // A failure that even the handlers below cannot note (no memory left)
  // fails the call, through run_with_helpers.
  auto work = [&]() {
    try {
      SearchWorker worker(call.config);
      SettledBatch settled(call.settled, &call.next_settled);
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return;
        if (auto message = call.token.check_message()) {
          std::lock_guard<std::mutex> lock(mu);
          if (!error) error = *message;
          stop = true;
          return;
        }
        bool count_only = false;
        if (call.line_budget) {
          std::lock_guard<std::mutex> lock(mu);
          count_only = !matched.wants_lines(files[i].rel_path);
        }
        auto result = search_file(worker, call, files[i].full_path.c_str(), files[i].rel_path, AT_FDCWD, count_only);
        if (!result) continue;
        if (result->count != 0) settled.add(*result);
        std::lock_guard<std::mutex> lock(mu);
        ++searched;
        if (result->count != 0) matched.add(std::move(*result));
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mu);
      if (!error) error = std::string("grep search failed: ") + e.what();
      stop = true;
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!error) error = "grep search failed";
      stop = true;
    }
  };

  size_t helpers = std::min(base::worker_count(), n) - (n > 0 ? 1 : 0);
  base::run_with_helpers(helpers, work);
  if (error) return base::fail(*error);
  SearchedFiles out;
  out.searched = searched;
  out.matched = std::move(matched).take();
  return out;
}

GrepAnswer empty_answer(const GrepSinkConfig& config, uint32_t files_searched) {
  GrepAnswer a;
  a.mode = config.mode;
  a.totals.files_searched = files_searched;
  return a;
}

base::Result<GrepAnswer> grep_single_file(const std::string& path, const GrepRegex& regex,
                                          const GrepOptions& options, const GrepSinkConfig& config,
                                          const std::optional<FileTypeFilter>& type) {
  if (type && !type->matches(path)) return empty_answer(config, 0);
  ReadBuffer buffer;
  switch (read_search_file(path.c_str(), buffer)) {
    case ReadOutcome::Bytes: break;
    // Files a walk finds are left out; one asked for by name is not
    // answered with "no match".
    case ReadOutcome::TooLarge:
      return base::fail("File too large: " + base::utf8::decode_lossy(path) + " is over grep's limit of 4 MiB (" +
                        std::to_string(kGrepMaxFileBytes) + " bytes)");
    default: return empty_answer(config, 0);
  }
  GrepAnswer answer = empty_answer(config, 1);
  answer.single_file = true;
  GrepResult& totals = answer.totals;
  auto one_file = [&](LineList&& lines, uint64_t seen) {
    answer.files.push_back(FileGrepResult{base::utf8::decode_lossy(path), std::move(lines), seen, false});
  };
  if (config.mode == GrepOutputMode::FilesWithMatches && options.offset.value_or(0) == 0 && !options.max_count) {
    std::string scratch;
    if (file_has_match(regex, buffer.view(), scratch)) {
      one_file({}, 1);
      answer.shown.push_back(GrepAnswer::Shown{0, 0, 0});
      totals.total_matches = 1;
      totals.files_with_matches = 1;
    }
    return answer;
  }
  LineSearcher searcher = new_line_searcher(config.context_before, config.context_after);
  auto outcome = search_buffer(searcher, regex, buffer.view(), config);
  if (!outcome) return base::fail("Search failed: " + outcome.error().message);
  uint64_t seen = outcome->matches_seen;
  if (seen == 0) return answer;
  totals.total_matches = total_as_u32(seen);
  totals.files_with_matches = 1;
  size_t lines = outcome->lines.size();
  one_file(std::move(outcome->lines), seen);
  if (config.mode != GrepOutputMode::Content || lines > 0) answer.shown.push_back(GrepAnswer::Shown{0, 0, lines});
  if (outcome->limit_reached || (config.max_count && outcome->matches_collected >= *config.max_count)) {
    totals.limit_reached = true;
  }
  return answer;
}

}  // namespace

base::Result<GrepAnswer> run_grep_answer(const GrepOptions& options, const base::AbortToken& token,
                                         const SettledSink* settled) {
  auto absolute = base::absolute_in_process_dir(options.path);
  if (!absolute) return base::fail("Failed to resolve cwd: " + base::os_error_text(absolute.error()));
  std::string path = std::move(*absolute);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::fail("Path not found: " + base::os_error_text(errno));

  auto regex = compile_within(options, token);
  if (!regex) return base::err(std::move(regex).error());
  GrepSinkConfig config = grep_sink_config(options);

  std::optional<GlobMatcher> glob;
  if (options.glob) {
    std::string_view text = *options.glob;
    using base::is_c_space;
    while (!text.empty() && is_c_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c_space(text.back())) text.remove_suffix(1);
    if (!text.empty()) {
      auto built = build_glob_matcher(text, true);
      if (!built) return base::err(std::move(built).error());
      glob = std::move(*built);
    }
  }
  std::optional<FileTypeFilter> type = resolve_file_type_filter(options.type);

  if (S_ISREG(st.st_mode)) return grep_single_file(path, **regex, options, config, type);
  if (!S_ISDIR(st.st_mode)) return empty_answer(config, 0);

  ScanFlags flags;
  flags.include_hidden = options.hidden.value_or(true);
  flags.use_gitignore = options.gitignore.value_or(true);
  flags.skip_node_modules = !(options.glob && options.glob->find("node_modules") != std::string::npos);
  flags.follow_links = false;
  flags.collect_metadata = false;

  GrepSinkConfig file_config = per_file_config(config);
  CallShared call{**regex, file_config, glob, type, token, MatchedFiles::line_budget(config)};
  if (settled && *settled && config.mode == GrepOutputMode::Content && config.offset == 0 && !config.max_count)
    call.settled = settled;
  SearchedFiles files;
  if (options.cache.value_or(false)) {
    FsScanCache& cache = FsScanCache::global();
    auto outcome = cache.get_or_scan(path, flags, token);
    if (!outcome) return base::err(std::move(outcome).error());
    std::vector<SelectedFile> selected = select_grep_files(path, *outcome->entries, glob, type);
    if (selected.empty() && outcome->age_ms >= cache.empty_recheck_ms()) {
      auto fresh = cache.rescan(path, flags, true, token);
      if (!fresh) return base::err(std::move(fresh).error());
      selected = select_grep_files(path, **fresh, glob, type);
    }
    if (auto message = token.check_message()) return base::fail(*message);
    if (selected.empty()) return empty_answer(config, 0);
    auto searched = search_selected_files(selected, call);
    if (!searched) return base::err(std::move(searched).error());
    files = std::move(*searched);
  } else {
    auto searched = grep_files_parallel(path, call, flags);
    if (!searched) return base::err(std::move(searched).error());
    files = std::move(*searched);
  }
  return select_grep_answer(std::move(files.matched), config, files.searched);
}

base::Result<GrepResult> run_grep(const GrepOptions& options, const GrepMatchSink* on_match,
                                   const base::AbortToken& token) {
  auto answer = run_grep_answer(options, token);
  if (!answer) return base::err(std::move(answer).error());
  bool streamed = !answer->single_file;
  GrepResult result = std::move(*answer).to_result();
  if (streamed && on_match && *on_match) {
    for (const GrepMatch& m : result.matches) (*on_match)(m);
  }
  return result;
}

}  // namespace vorn::search

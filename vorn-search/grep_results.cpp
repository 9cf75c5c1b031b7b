// Result assembly of grep and the reading of one file; the walk lives in grep.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

#include "base/unique_fd.hpp"
#include "vorn-search/grep.hpp"
#include "vorn-search/grep_text.hpp"

namespace vorn::search {
namespace {

// Sums run in 64 bits and are clamped to this only when reported, so 4294967296 matches read as
// 4294967295 and do not wrap to 0.
constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();

uint32_t count_as_u32(uint64_t v) { return v > kMaxCount ? static_cast<uint32_t>(kMaxCount) : static_cast<uint32_t>(v); }

// Unsigned addition wraps, so a sum below an operand means overflow; the maximum then works as a
// limit that is never reached in practice.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

}  // namespace

// Lines skipped by the offset must be held too, because select_grep_answer skips them later:
// offset 10 with max_count 5 gives 15. No value means nothing is trimmed.
std::optional<uint64_t> MatchedFiles::line_budget(const GrepSinkConfig& call) {
  if (call.mode != GrepOutputMode::Content || !call.max_count) return std::nullopt;
  return saturating_add(call.offset, *call.max_count);
}

// With a budget, the lines move to lines_, ordered by path, while the rest of the record goes to
// files_; take() joins them again. Files may come in any order of path, but each path only once,
// since lines_ keeps one list per path while held_ adds up every call.
void MatchedFiles::add(FileGrepResult result) {
  if (budget_ && !result.lines.empty()) {
    held_ += result.lines.size();
    // Held lines keep no more of a shared block than their own texts.
    lines_[result.path] = std::move(result.lines).compacted();
    // Only the lines leave the record. Its count stays, so matches whose lines are dropped below
    // still enter the totals.
    result.lines = LineList();
    // Lines past the budget, counted from the smallest path, can never be shown.
    while (held_ > *budget_) {
      // Trimming starts at the greatest path, whose lines would be shown last. With budget 15 and
      // 22 held, a last file of 4 lines goes whole (18 left), then the next, of 10 lines, is cut
      // to 7.
      auto last = std::prev(lines_.end());
      uint64_t excess = held_ - *budget_;
      if (last->second.size() <= excess) {
        held_ -= last->second.size();
        lines_.erase(last);
      } else {
        last->second.truncate(last->second.size() - excess);
        last->second = std::move(last->second).compacted();
        held_ -= excess;
      }
    }
    peak_ = std::max(peak_, held_);
  }
  files_.push_back(std::move(result));
}

// Lets a caller avoid collecting lines that add() would drop at once. When the budget is full, a
// new file's lines matter only if its path sorts before the greatest one held. A budget of 0 holds
// nothing and wants nothing.
bool MatchedFiles::wants_lines(std::string_view path) const {
  if (!budget_ || held_ < *budget_) return true;
  return !lines_.empty() && path < std::prev(lines_.end())->first;
}

std::vector<FileGrepResult> MatchedFiles::take() && {
  std::stable_sort(files_.begin(), files_.end(),
                   [](const FileGrepResult& a, const FileGrepResult& b) { return a.path < b.path; });
  if (budget_) {
    for (FileGrepResult& f : files_) {
      auto it = lines_.find(f.path);
      if (it != lines_.end()) f.lines = std::move(it->second);
    }
  }
  // files_ is a member, so without the move the return would copy it.
  return std::move(files_);
}

namespace {

GrepMatch line_record(const std::string& path, const LineList& lines, size_t k) {
  GrepMatch g;
  g.path = path;
  g.line_number = lines.line_number(k);
  g.line = lines.text(k);
  if (const LineList::Context* c = lines.context(k)) {
    if (!c->before.empty()) g.context_before = c->before;
    if (!c->after.empty()) g.context_after = c->after;
  }
  if (lines.truncated(k)) g.truncated = true;
  return g;
}

// The count is the file's whole count, even where the offset or the cap falls inside the file.
GrepMatch file_record(GrepOutputMode mode, const FileGrepResult& f) {
  GrepMatch g;
  g.path = f.path;
  if (mode == GrepOutputMode::Count) g.match_count = count_as_u32(f.count);
  return g;
}

}  // namespace

size_t GrepAnswer::record_count() const {
  if (mode != GrepOutputMode::Content) return shown.size();
  size_t n = 0;
  for (const Shown& s : shown) n += s.end - s.first;
  return n;
}

void GrepAnswer::for_each_record(const std::function<void(const GrepMatch&)>& each) const {
  for (const Shown& s : shown) {
    const FileGrepResult& f = files[s.file];
    if (mode != GrepOutputMode::Content) {
      each(file_record(mode, f));
      continue;
    }
    for (size_t k = s.first; k < s.end; ++k) each(line_record(f.path, f.lines, k));
  }
}

// Builds the same records as for_each_record, but moves the contexts out of the files, so the
// answer is spent afterwards.
GrepResult GrepAnswer::to_result() && {
  GrepResult result = std::move(totals);
  result.matches.reserve(record_count());
  for (const Shown& s : shown) {
    FileGrepResult& f = files[s.file];
    if (mode != GrepOutputMode::Content) {
      result.matches.push_back(file_record(mode, f));
      continue;
    }
    for (size_t k = s.first; k < s.end; ++k) {
      GrepMatch& g = result.matches.emplace_back();
      g.path = f.path;
      g.line_number = f.lines.line_number(k);
      g.line = f.lines.text(k);
      if (LineList::Context* c = f.lines.context(k)) {
        if (!c->before.empty()) g.context_before = std::move(c->before);
        if (!c->after.empty()) g.context_after = std::move(c->after);
      }
      if (f.lines.truncated(k)) g.truncated = true;
    }
  }
  return result;
}

// Expects files in the order they are to be shown. Offset and max_count are measured in matches,
// files or lines, depending on the mode. Reaching the cap does not end the walk, since the totals
// cover every file.
GrepAnswer select_grep_answer(std::vector<FileGrepResult>&& files, const GrepSinkConfig& config,
                              std::optional<uint64_t> files_searched) {
  GrepAnswer answer;
  answer.mode = config.mode;
  GrepResult& result = answer.totals;
  const std::optional<uint64_t>& max_count = config.max_count;
  const uint64_t offset = config.offset;
  uint64_t emitted = 0, passed = 0, total = 0, files_with_matches = 0;
  bool limit = false;
  for (size_t index = 0; index < files.size(); ++index) {
    FileGrepResult& r = files[index];
    if (r.count == 0) continue;
    if (files_with_matches < kMaxCount) ++files_with_matches;
    uint64_t new_total = saturating_add(total, r.count);
    bool cap_reached = max_count && emitted >= *max_count;
    uint64_t remaining = max_count && *max_count > emitted ? *max_count - emitted : 0;
    switch (config.mode) {
      case GrepOutputMode::Count: {
        // Here total still holds the matches of earlier files only. With offset 5 and files of 3
        // and 4 matches, the first is skipped whole; the second has skip 2 and beyond 2, and with
        // max_count 1 it is shown and the limit is set.
        uint64_t skip = offset > total ? offset - total : 0;
        if (r.count <= skip) break;
        uint64_t beyond = r.count - skip;
        uint64_t allowed = max_count ? remaining : beyond;
        if (cap_reached || allowed == 0) {
          limit = true;
          break;
        }
        answer.shown.push_back(GrepAnswer::Shown{index, 0, 0});
        if (allowed < beyond) limit = true;
        emitted += std::min(allowed, beyond);
        break;
      }
      case GrepOutputMode::FilesWithMatches:
        if (passed < offset) {
          ++passed;
        } else if (cap_reached) {
          limit = true;
        } else {
          answer.shown.push_back(GrepAnswer::Shown{index, 0, 0});
          ++emitted;
        }
        break;
      case GrepOutputMode::Content: {
        size_t first = 0, end = 0;
        // Shown lines form the half-open range from first to end. For 5 lines, offset 2 and
        // max_count 2, first stops at 2 and end at 4. If every line is skipped, first equals end
        // and nothing is pushed.
        for (const size_t lines = r.line_count(); end < lines; ++end) {
          if (passed < offset) {
            ++passed;
            first = end + 1;
          } else if (max_count && emitted >= *max_count) {
            limit = true;
            break;
          } else {
            ++emitted;
          }
        }
        if (first < end) answer.shown.push_back(GrepAnswer::Shown{index, first, end});
        if (r.limit_reached) limit = true;
        break;
      }
    }
    total = new_total;
  }
  if (max_count) {
    if (emitted >= *max_count) limit = true;
    // With a cap of 0 the test above is true even without matches, so the limit is reported only
    // if some file matched.
    if (*max_count == 0) limit = files_with_matches > 0;
  }
  result.total_matches = count_as_u32(total);
  result.files_with_matches = count_as_u32(files_with_matches);
  // Must come before the files are moved away below, as their number is the fallback.
  result.files_searched = count_as_u32(files_searched.value_or(files.size()));
  if (limit) result.limit_reached = true;
  answer.files = std::move(files);
  return answer;
}

GrepResult collect_grep_results(std::vector<FileGrepResult>&& files, const GrepSinkConfig& config,
                                std::optional<uint64_t> files_searched) {
  return select_grep_answer(std::move(files), config, files_searched).to_result();
}

GrepSinkConfig grep_sink_config(const GrepOptions& options) {
  GrepSinkConfig config;
  config.mode = options.mode.value_or(GrepOutputMode::Content);
  resolve_context(options.context_before, options.context_after, options.context, config.mode, config.context_before,
                  config.context_after);
  config.offset = options.offset.value_or(0);
  if (options.max_count) config.max_count = *options.max_count;
  config.max_columns = options.max_columns;
  return config;
}

// One file cannot know how much of the offset earlier files used up, so the offset is left to
// select_grep_answer and the content cap is widened by it. Count needs complete counts, hence no
// cap; for FilesWithMatches one match settles the file.
GrepSinkConfig per_file_config(const GrepSinkConfig& call) {
  GrepSinkConfig config = call;
  config.offset = 0;
  switch (call.mode) {
    case GrepOutputMode::Content:
      if (call.max_count) config.max_count = saturating_add(call.offset, *call.max_count);
      break;
    case GrepOutputMode::Count:
      config.max_count.reset();
      break;
    case GrepOutputMode::FilesWithMatches:
      config.max_count = 1;
      break;
  }
  return config;
}

namespace {

// Makes room for `n` bytes, keeping the `buffer.size` read so far.
void grow_read_buffer(ReadBuffer& buffer, size_t n) {
  if (buffer.capacity >= n) return;
  std::unique_ptr<char[]> grown(new char[n]);
  if (buffer.size) std::memcpy(grown.get(), buffer.data.get(), buffer.size);
  buffer.data = std::move(grown);
  buffer.capacity = n;
}

// Reads up to `want` bytes after those in `buffer`; false on a read error.
// Stops early at the end of the file (one that shrank meanwhile, or whose
// size was not known).
bool read_into(int fd, ReadBuffer& buffer, size_t want, bool& at_end) {
  grow_read_buffer(buffer, buffer.size + want);
  for (size_t end = buffer.size + want; buffer.size < end;) {
    ssize_t n = ::read(fd, buffer.data.get() + buffer.size, end - buffer.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      at_end = true;
      return true;
    }
    buffer.size += static_cast<size_t>(n);
  }
  return true;
}

// A file that says it is empty (procfs makes its text when read): read in
// growing steps to its end, or one byte past the limit.
ReadOutcome read_unsized_file(int fd, ReadBuffer& buffer) {
  bool at_end = false;
  for (size_t step = 64 * 1024; !at_end && buffer.size <= kGrepMaxFileBytes; step *= 2) {
    // The extra byte tells a file of exactly the limit from a longer one; the loop condition keeps
    // the difference at least 1.
    size_t want = std::min<size_t>(step, kGrepMaxFileBytes + 1 - buffer.size);
    if (!read_into(fd, buffer, want, at_end)) return ReadOutcome::Failed;
  }
  return buffer.size > kGrepMaxFileBytes ? ReadOutcome::TooLarge : ReadOutcome::Bytes;
}

}  // namespace

ReadOutcome read_search_file(const char* path, ReadBuffer& buffer, int dir_fd) {
  static_assert(AT_FDCWD == -100);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type is checked only
  // afterwards, on the descriptor.
  int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == EACCES ? ReadOutcome::Skipped : ReadOutcome::Failed;
  base::UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return ReadOutcome::Failed;
  if (!S_ISREG(st.st_mode)) return ReadOutcome::Skipped;
  if (static_cast<uint64_t>(st.st_size) > kGrepMaxFileBytes) return ReadOutcome::TooLarge;
  // Capacity is kept for reuse. The earlier returns leave the previous file's bytes in place, so
  // the buffer counts only when the outcome is Bytes.
  buffer.size = 0;
  if (st.st_size == 0) return read_unsized_file(fd, buffer);
  bool at_end = false;
  return read_into(fd, buffer, static_cast<size_t>(st.st_size), at_end) ? ReadOutcome::Bytes : ReadOutcome::Failed;
}

}  // namespace vorn::search

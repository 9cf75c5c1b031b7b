#pragma once
// The line searcher and the sink that collects matched lines: context lines,
// offset, max count, column cutting, binary detection and UTF-16 transcoding.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "vorn-search/grep_regex.hpp"
#include "vorn-search/records.hpp"

namespace vorn::search {

struct GrepSinkConfig {
  std::optional<uint64_t> max_count;
  std::optional<uint32_t> max_columns;
  uint64_t offset = 0;
  uint32_t context_before = 0;
  uint32_t context_after = 0;
  GrepOutputMode mode = GrepOutputMode::Content;
};

// Bytes of line texts written once at the end, never moved. A large block
// sits on huge pages: filling fresh memory costs a fault a page, and
// millions of lines fill hundreds of megabytes.
class TextBlock {
 public:
  explicit TextBlock(size_t capacity);
  ~TextBlock();
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Within the capacity only.
  void append(std::string_view bytes);
  void resize(size_t n) { size_ = n; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t mapped_ = 0;  // bytes mapped for it; 0 when allocated
};

// The matched lines of one buffer: their texts end to end in a block (which a
// result can share instead of copying line by line), one fixed-size entry per
// line, and the context lines, which few calls ask for, beside them. A list
// reused from buffer to buffer hands out copies that share its block and goes
// on writing after them, so that many files' texts fill one block.
class LineList {
 public:
  struct Context {
    std::vector<ContextLine> before;
    std::vector<ContextLine> after;
  };

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view text(size_t i) const { return {text_->data() + offset(i), entries_[i].length}; }
  // Where text(i) starts in block().
  size_t offset(size_t i) const { return static_cast<size_t>(entries_[i].offset); }
  // Saturated at 4294967295, as every record shows it.
  uint32_t line_number(size_t i) const { return entries_[i].line_number; }
  bool truncated(size_t i) const { return (entries_[i].flags & kTruncated) != 0; }
  // Whether text(i) is all ASCII, so that it reads the same as Latin-1.
  bool ascii(size_t i) const { return (entries_[i].flags & kAscii) != 0; }
  // The context lines of line i; nullptr when it has none.
  const Context* context(size_t i) const;
  Context* context(size_t i);
  // The block holding every text (and maybe other lists' texts; null while
  // nothing was added); it never changes where this list's texts lie.
  std::shared_ptr<const void> block() const { return text_; }
  const void* block_id() const { return text_.get(); }
  // Where the block starts; unlike its size, fixed while other lists write to it.
  const char* block_data() const { return text_ ? text_->data() : nullptr; }
  std::string_view block_text() const {
    return text_ ? std::string_view(text_->data(), text_->size()) : std::string_view();
  }

  // Appends a line as the sink stores it: invalid UTF-8 as U+FFFD, trailing
  // white space removed, cut to `max_columns` bytes.
  void add(std::string_view bytes, uint64_t line_number, std::optional<uint32_t> max_columns,
           std::vector<ContextLine>&& before = {});
  void add_after(ContextLine line);  // to the last line
  // Keeps the first `n` lines.
  void truncate(size_t n);
  // Empties the list, keeping its capacity.
  void clear();
  // A copy of the lines that shares the block: what a reused list hands out.
  LineList fitted() const;
  // The same lines in a block of their own, holding nothing more.
  LineList compacted() &&;

 private:
  static constexpr uint8_t kTruncated = 1;
  static constexpr uint8_t kAscii = 2;
  // Millions of lines are held at once: 16 bytes each.
  struct Entry {
    uint64_t offset : 56;
    uint64_t flags : 8;
    uint32_t length;
    uint32_t line_number;
  };
  // Blocks grow by doubling up to this size, then come in this size.
  static constexpr size_t kBlockBytes = 2u << 20;
  // Starts a block with room for `room` more bytes, holding this list's texts.
  void move_to_new_block(size_t room);

  std::shared_ptr<TextBlock> text_;
  size_t start_ = 0, end_ = 0;  // this list's texts in the block
  std::vector<Entry> entries_;
  std::vector<Context> contexts_;  // empty, or one per entry
};

struct SinkOutcome {
  LineList lines;
  uint64_t matches_seen = 0;
  uint64_t matches_collected = 0;
  bool limit_reached = false;
};

enum class ContextKind : uint8_t { Before, After, Other };

class GrepSink {
 public:
  // `storage`, when given, lends its capacity to the lines collected and gets
  // it back at finish(), so that a worker searching file after file does not
  // grow a list of lines from nothing each time.
  explicit GrepSink(const GrepSinkConfig& config, LineList* storage = nullptr)
      : config_(config), storage_(storage), collect_lines_(config.mode == GrepOutputMode::Content) {
    if (storage_) lines_ = std::move(*storage_);
    lines_.clear();
  }

  // Returns false to stop the search.
  bool matched(std::string_view line, std::optional<uint64_t> line_number);
  void context(std::string_view line, std::optional<uint64_t> line_number, ContextKind kind);

  bool collects_lines() const { return collect_lines_; }
  SinkOutcome finish() &&;

 private:
  GrepSinkConfig config_;
  LineList* storage_;
  LineList lines_;
  std::vector<ContextLine> pending_before_;
  uint64_t matches_seen_ = 0;
  uint64_t matches_collected_ = 0;
  uint64_t matches_skipped_ = 0;
  bool limit_reached_ = false;
  bool collect_lines_;
};

// One per worker, reused for every buffer it searches.
class LineSearcher {
 public:
  LineSearcher(uint32_t context_before, uint32_t context_after)
      : before_(context_before), after_(context_after) {}
  // Runs `regex` over `bytes` line by line and feeds `sink`. Fails only when
  // a UTF-16 buffer cannot be transcoded.
  base::Status search(const GrepRegex& regex, std::string_view bytes, GrepSink& sink);

 private:
  uint32_t before_;
  uint32_t after_;
  std::string transcoded_;
  friend base::Result<SinkOutcome> search_buffer(LineSearcher&, const GrepRegex&, std::string_view,
                                                 const GrepSinkConfig&);
  LineList lines_;  // lent to each buffer's sink
};

LineSearcher new_line_searcher(uint32_t context_before, uint32_t context_after);

base::Result<SinkOutcome> search_buffer(LineSearcher& searcher, const GrepRegex& regex, std::string_view bytes,
                                        const GrepSinkConfig& config);

// One unanchored test of the whole buffer as a single text.
bool buffer_has_match(const GrepRegex& regex, std::string_view bytes);

// A buffer that starts with a UTF-16 byte-order mark, transcoded to UTF-8 into
// `scratch`; any other buffer unchanged.
std::string_view transcode_utf16_bom(std::string_view bytes, std::string& scratch);

// A line as the sink stores it: invalid UTF-8 as U+FFFD, trailing white space removed.
std::string line_text(std::string_view bytes);
// Cuts `text` to `max_columns` bytes (ending in "...") at a character boundary.
// Returns true when it cut.
bool truncate_match_line(std::string& text, std::optional<uint32_t> max_columns);

}  // namespace vorn::search

/*
 * Searches a text buffer line by line with a compiled regex and gathers matched lines, with
 * context and line numbers, into shared text blocks. A searcher transcodes UTF-16 input, skips
 * binary input, finds each matching line and hands the sink after-context, before-context and the
 * match itself, in ascending buffer order. The sink applies offset and maximum count and stores
 * lines in a list that appends their cleaned text to a reference-counted block. A searcher lends
 * its list to one sink per buffer. Finishing the sink hands out a list sharing the block and
 * returns the emptied one for further appends.
 */
#include "vorn-search/grep_sink.hpp"

#include <sys/mman.h>

#include "base/utf8.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <iterator>
#include <limits>

#include <emmintrin.h>

namespace vorn::search {
namespace {

constexpr size_t kBinarySniffBytes = 65536;
constexpr uint64_t kMaxLineNumber = 4294967295ull;

// Per byte lane a counter of newlines (a match compares as -1), summed every
// 255 blocks before a lane can overflow: no bit count per block.
uint64_t count_newlines(const char* p, size_t n) {
  // For 5000 bytes the outer loop runs twice, over 255 and then 57 blocks, and the scalar loop
  // counts the last 8 bytes.
  uint64_t count = 0;
  size_t i = 0;
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    const size_t blocks = std::min<size_t>((n - i) / 16, 255);
    __m128i lanes = zero;
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, nl));
    }
    // Sums the 16 byte counters into two 64-bit halves, each at most 8 * 255 = 2040, which are
    // added separately.
    __m128i sums = _mm_sad_epu8(lanes, zero);
    count += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

using vorn::base::utf8::append_utf8;

// UTF-16 after its byte-order mark, to UTF-8; unpaired surrogates and an odd
// last byte become U+FFFD.
void transcode_utf16(std::string_view bytes, bool little_endian, std::string& out) {
  out.clear();
  // Two input bytes become at most three output bytes, and the skipped byte-order mark leaves room
  // for the U+FFFD of an odd last byte, so the output fits without growing.
  out.reserve(bytes.size() * 3 / 2);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  auto unit = [&](size_t at) -> uint32_t {
    return little_endian ? (s[at] | (s[at + 1] << 8)) : ((s[at] << 8) | s[at + 1]);
  };
  size_t i = 2;
  while (i + 1 < n) {
    uint32_t u = unit(i);
    i += 2;
    // A high surrogate consumes the next unit only when that is a low surrogate. Otherwise the
    // next unit is decoded on its own in the following round, so one bad unit does not swallow a
    // good character. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < n) {
        uint32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < n) append_utf8(out, 0xFFFD);
}

uint32_t line_number_as_u32(uint64_t v) { return v > kMaxLineNumber ? static_cast<uint32_t>(kMaxLineNumber) : static_cast<uint32_t>(v); }

}  // namespace

namespace {

// Cuts the text from `start` on to `max_columns` bytes (ending in "...") at a
// character boundary. Returns true when it cut.
bool cut_to_columns(std::string& text, size_t start, std::optional<uint32_t> max_columns) {
  if (!max_columns || text.size() - start <= *max_columns) return false;
  // With a limit of 10, at most 7 bytes stay and the dots fill the rest. Stepping back over
  // continuation bytes (10xxxxxx) keeps a character from being split. Below 4 only the dots
  // remain.
  size_t keep = *max_columns >= 4 ? *max_columns - 3 : 0;
  while (keep != 0 && (static_cast<unsigned char>(text[start + keep]) & 0xC0) == 0x80) --keep;
  text.resize(start + keep);
  text += "...";
  return true;
}

}  // namespace

std::string line_text(std::string_view bytes) {
  std::string text = base::utf8::decode_lossy(bytes);
  text.resize(base::utf8::trim_end_white_space(text).size());
  return text;
}

bool truncate_match_line(std::string& text, std::optional<uint32_t> max_columns) {
  return cut_to_columns(text, 0, max_columns);
}

// The context vector is either empty or as long as the entries, so one emptiness test is enough
// before indexing.
const LineList::Context* LineList::context(size_t i) const { return contexts_.empty() ? nullptr : &contexts_[i]; }
LineList::Context* LineList::context(size_t i) { return contexts_.empty() ? nullptr : &contexts_[i]; }

TextBlock::TextBlock(size_t capacity) {
  constexpr size_t kHuge = 2u << 20;
  // A 3 MiB request is rounded up to 4 MiB, mapped as 6 MiB, and the unaligned head and spare tail
  // are unmapped. If mapping fails, control falls through to malloc with the capacity asked for.
  if (capacity >= kHuge) {
    // Mapped a huge page more than needed, then cut to a huge-page boundary.
    const size_t length = (capacity + kHuge - 1) & ~(kHuge - 1);
    void* raw = ::mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      const auto at = reinterpret_cast<uintptr_t>(raw);
      const uintptr_t aligned = (at + kHuge - 1) & ~static_cast<uintptr_t>(kHuge - 1);
      if (aligned > at) ::munmap(raw, aligned - at);
      if (at + kHuge > aligned) ::munmap(reinterpret_cast<void*>(aligned + length), at + kHuge - aligned);
      data_ = reinterpret_cast<char*>(aligned);
      // Capacity becomes the rounded length, so the rounding is usable room. A nonzero mapped size
      // also tells the destructor to unmap rather than free.
      capacity_ = mapped_ = length;
      ::madvise(data_, length, MADV_HUGEPAGE);
      return;
    }
  }
  data_ = static_cast<char*>(std::malloc(capacity ? capacity : 1));
  if (!data_) throw std::bad_alloc();
  capacity_ = capacity;
}

TextBlock::~TextBlock() {
  if (mapped_) ::munmap(data_, mapped_);
  else std::free(data_);
}

void TextBlock::append(std::string_view bytes) {
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void LineList::add(std::string_view bytes, uint64_t line_number, std::optional<uint32_t> max_columns,
                   std::vector<ContextLine>&& before) {
  const bool ascii = base::utf8::is_ascii(bytes);
  std::string_view text = bytes;
  // Kept per thread so its capacity is reused. The view into it stays valid only until the next
  // non-ASCII line, so the text must be copied into the block before this method returns.
  thread_local std::string decoded;
  if (!ascii) {
    decoded.clear();
    base::utf8::append_lossy(decoded, bytes);
    text = decoded;
  }
  text = base::utf8::trim_end_white_space(text);
  // Cut to `max_columns` bytes ending in "...", at a character boundary; a
  // line longer than an entry can tell is cut at that length.
  const size_t limit = max_columns ? *max_columns : std::numeric_limits<uint32_t>::max();
  const bool cut = text.size() > limit;
  if (cut) {
    size_t keep = limit >= 4 ? limit - 3 : 0;
    while (keep != 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text = text.substr(0, keep);
  }
  const size_t stored = text.size() + (cut ? 3 : 0);
  // The block appends at its own size while the entry records this list's end, so the two must
  // agree. They differ once another list has written to the shared block or this list was
  // truncated, and then the texts move to a new block.
  if (!text_ || text_->size() != end_ || text_->capacity() - end_ < stored) move_to_new_block(stored);
  const size_t start = end_;
  text_->append(text);
  if (cut) text_->append("...");
  end_ = text_->size();
  Entry& e = entries_.emplace_back();
  e.offset = start;
  e.flags = static_cast<uint8_t>((cut ? kTruncated : 0) | (ascii ? kAscii : 0));
  e.length = static_cast<uint32_t>(stored);
  e.line_number = line_number_as_u32(line_number);
  // Context records start with the first line that needs one. From then on each line gets a
  // record, even an empty one, to keep indexes aligned with the entries.
  if (!before.empty() || !contexts_.empty()) {
    contexts_.resize(entries_.size() - 1);  // the lines before had none
    contexts_.push_back(Context{std::move(before), {}});
  }
}

// Copies only this list's range and leaves the old block untouched, since other lists may still
// read it through their shared pointers.
void LineList::move_to_new_block(size_t room) {
  const size_t own = end_ - start_;
  const size_t old_capacity = text_ ? text_->capacity() : 0;
  // With 3000 own bytes, 500 more needed and an old capacity of 4096, the choice is the largest of
  // 7000, 8192 and 4096, so 8192.
  auto block = std::make_shared<TextBlock>(
      std::max({2 * (own + room), std::min(kBlockBytes, 2 * old_capacity), size_t{4096}}));
  if (own != 0) block->append(std::string_view(text_->data() + start_, own));
  // Offsets count from the block's start, so they must be rebased before the start is reset: with
  // a start of 1000, offset 1200 becomes 200.
  for (Entry& e : entries_) e.offset -= start_;
  text_ = std::move(block);
  start_ = 0;
  end_ = own;
}

// Needs at least one entry, because the line is attached to the last record. The sink checks this
// before calling.
void LineList::add_after(ContextLine line) {
  if (contexts_.empty()) contexts_.resize(entries_.size());
  contexts_.back().after.push_back(std::move(line));
}

void LineList::truncate(size_t n) {
  if (n >= entries_.size()) return;
  // Only this list's end moves back; the block keeps its size. The next add therefore sees a
  // mismatch and moves to a new block instead of overwriting bytes another list may use.
  end_ = entries_[n].offset;
  entries_.resize(n);
  if (!contexts_.empty()) contexts_.resize(n);
}

void LineList::clear() {
  entries_.clear();
  contexts_.clear();
  // Rewinding is allowed only for a sole owner, as a list handed out earlier still points at these
  // bytes.
  if (text_ && text_.use_count() == 1) text_->resize(0);
  // A shared block goes on after the lines handed out.
  start_ = end_ = text_ ? text_->size() : 0;
}

// Entries and contexts are copied rather than moved, so the reused list keeps its vectors'
// capacity. Copying the pointer raises the use count, which makes a later clear keep the block's
// bytes.
LineList LineList::fitted() const {
  LineList out;
  out.text_ = text_;
  out.start_ = start_;
  out.end_ = end_;
  out.entries_ = entries_;
  out.contexts_ = contexts_;
  return out;
}

LineList LineList::compacted() && {
  LineList out = std::move(*this);
  // Copies only when the block holds bytes outside this list's range or has another owner;
  // otherwise the block is kept as it is.
  if (out.text_ && (out.start_ != 0 || out.text_->size() != out.end_ || out.text_.use_count() > 1)) {
    auto block = std::make_shared<TextBlock>(out.end_ - out.start_);
    block->append(std::string_view(out.text_->data() + out.start_, out.end_ - out.start_));
    for (Entry& e : out.entries_) e.offset -= out.start_;
    out.text_ = std::move(block);
    out.end_ -= out.start_;
    out.start_ = 0;
  }
  return out;
}

// Reaching the maximum still returns true, so the last match can receive its after-context; the
// following match is what stops the search. With offset 1, maximum 2 and five matches, the first
// is skipped, two are collected, and the fourth is seen and returns false, leaving 4 seen and 2
// collected.
bool GrepSink::matched(std::string_view line, std::optional<uint64_t> line_number) {
  ++matches_seen_;
  if (limit_reached_) return false;
  if (matches_skipped_ < config_.offset) {
    ++matches_skipped_;
    // Context gathered for a skipped match must not be attached to the next one.
    pending_before_.clear();
    return true;
  }
  if (collect_lines_) lines_.add(line, line_number.value_or(0), config_.max_columns, std::move(pending_before_));
  pending_before_.clear();
  ++matches_collected_;
  if (config_.max_count && matches_collected_ >= *config_.max_count) limit_reached_ = true;
  return true;
}

void GrepSink::context(std::string_view line, std::optional<uint64_t> line_number, ContextKind kind) {
  if (!collect_lines_ || kind == ContextKind::Other) return;
  // An empty list means the preceding match was skipped by the offset, so there is no line to
  // attach to.
  if (kind == ContextKind::After && lines_.empty()) return;
  ContextLine c{line_number_as_u32(line_number.value_or(0)), line_text(line)};
  truncate_match_line(c.line, config_.max_columns);
  // Before-context arrives ahead of its match and waits here until the match is added.
  if (kind == ContextKind::Before) pending_before_.push_back(std::move(c));
  else lines_.add_after(std::move(c));
}

SinkOutcome GrepSink::finish() && {
  if (!storage_) return SinkOutcome{std::move(lines_), matches_seen_, matches_collected_, limit_reached_};
  // The copy must be taken before the clear: it shares the block, so the clear moves the list's
  // start past the lines handed out instead of rewinding over them.
  LineList lines = lines_.fitted();
  lines_.clear();
  *storage_ = std::move(lines_);
  return SinkOutcome{std::move(lines), matches_seen_, matches_collected_, limit_reached_};
}

namespace {

// Finds the next line at or after `pos` (a line start) that holds a match.
// Whether the literal scan still pays off in this buffer.
struct PrefilterState {
  size_t misses = 0;
  bool dense = false;
};

// Tries the literal scan first and confirms each hit with the regex on that line alone. Once hits
// fail too often it switches to one regex scan from the current line, and the state keeps that
// choice for later calls on the same buffer. On success the bounds exclude the line break.
bool find_match_line(const GrepRegex& regex, const char* data, size_t n, size_t pos, size_t& ls, size_t& le,
                     PrefilterState& state) {
  const re2::RE2& re = regex.line_program();
  auto line_bounds = [&](size_t from, size_t at) {
    const void* q = at > from ? memrchr(data + from, '\n', at - from) : nullptr;
    ls = q ? static_cast<size_t>(static_cast<const char*>(q) - data) + 1 : from;
    const void* e = std::memchr(data + at, '\n', n - at);
    le = e ? static_cast<size_t>(static_cast<const char*>(e) - data) : n;
  };
  const LiteralScan* literal = state.dense ? nullptr : regex.prefilter();
  if (literal) {
    size_t from = pos;
    while (from < n) {
      // Hits on most lines make one scan of the rest cheaper.
      if (state.misses >= kDenseMisses && from / state.misses < kDenseBytesPerMiss) {
        state.dense = true;
        pos = from;
        break;
      }
      size_t hit = literal->find(data + from, n - from);
      // Without a further literal hit no later line can match, so the regex is not run.
      if (hit == LiteralFinder::npos) return false;
      line_bounds(from, from + hit);
      if (regex.literal_decides() ||
          re.Match(re2::StringPiece(data + ls, le - ls), 0, le - ls, re2::RE2::UNANCHORED, nullptr, 0)) {
        return true;
      }
      ++state.misses;
      from = le < n ? le + 1 : n;
    }
    if (!state.dense) return false;
  }
  re2::StringPiece text(data + pos, n - pos);
  re2::StringPiece m;
  // Only the start of the match is used: the line reported is the one where the match begins.
  if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &m, 1)) return false;
  size_t s = static_cast<size_t>(m.data() - data);
  // An empty match after the final line break belongs to no line.
  if (s >= n && data[n - 1] == '\n') return false;
  line_bounds(pos, std::min(s, n));
  return true;
}

}  // namespace

std::string_view transcode_utf16_bom(std::string_view bytes, std::string& scratch) {
  if (bytes.size() < 2) return bytes;
  auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
  if (!((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF))) return bytes;
  transcode_utf16(bytes, b0 == 0xFF, scratch);
  return scratch;
}

base::Status LineSearcher::search(const GrepRegex& regex, std::string_view bytes, GrepSink& sink) {
  // Transcoding comes before the NUL test because UTF-16 text normally holds zero bytes and would
  // otherwise count as binary.
  bytes = transcode_utf16_bom(bytes, transcoded_);
  const char* data = bytes.data();
  const size_t n = bytes.size();
  // Binary or empty input is a success with no matches. Beyond this prefix only lines about to be
  // delivered are checked for NUL, and one found there ends the search, keeping what was already
  // collected.
  if (n == 0 || std::memchr(data, 0, std::min(n, kBinarySniffBytes))) return {};

  const bool numbered = sink.collects_lines();
  const uint32_t before = numbered ? before_ : 0;
  const uint32_t after = numbered ? after_ : 0;

  size_t counted_to = 0;
  uint64_t counted_line = 1;
  // Counts only the newlines since the previous call, so calls must come in ascending order. In
  // "a\nb\nc", start 0 gives 1 and start 4 then gives 3. Without line collection the counting is
  // skipped.
  auto number_of = [&](size_t start) -> std::optional<uint64_t> {
    if (!numbered) return std::nullopt;
    counted_line += count_newlines(data + counted_to, start - counted_to);
    counted_to = start;
    return counted_line;
  };
  auto line_end = [&](size_t s) -> size_t {
    const void* e = std::memchr(data + s, '\n', n - s);
    return e ? static_cast<size_t>(static_cast<const char*>(e) - data) + 1 : n;
  };
  auto has_nul = [](std::string_view line) { return std::memchr(line.data(), 0, line.size()) != nullptr; };

  size_t pos = 0;
  size_t delivered = 0;  // end of the last line handed to the sink
  uint32_t after_left = 0;
  // Hands over after-context up to `limit`; false when a NUL byte ends the search.
  auto deliver_after = [&](size_t limit) -> bool {
    while (after_left > 0 && delivered < limit) {
      size_t end = line_end(delivered);
      std::string_view line(data + delivered, end - delivered);
      if (has_nul(line)) return false;
      sink.context(line, number_of(delivered), ContextKind::After);
      delivered = end;
      --after_left;
    }
    return true;
  };

  std::vector<size_t> starts;
  PrefilterState prefilter;
  while (pos < n) {
    size_t ls = 0, le = 0;
    if (!find_match_line(regex, data, n, pos, ls, le, prefilter)) break;
    // After-context of the previous match goes first and stops at this match's line, so no line is
    // delivered twice.
    if (!deliver_after(ls)) return {};
    if (before > 0 && ls > delivered) {
      starts.clear();
      size_t s = ls;
      while (starts.size() < before && s > delivered) {
        // The byte at s - 1 is the line break ending the previous line, so it is left out of the
        // backward search. Stopping at the delivered position keeps before-context from repeating
        // earlier lines.
        const void* q = s - 1 > delivered ? memrchr(data + delivered, '\n', s - 1 - delivered) : nullptr;
        s = q ? static_cast<size_t>(static_cast<const char*>(q) - data) + 1 : delivered;
        starts.push_back(s);
      }
      // Starts were gathered nearest first; walking them in reverse restores file order, which the
      // line counter depends on.
      for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        size_t end = line_end(*it);
        std::string_view line(data + *it, end - *it);
        if (has_nul(line)) return {};
        sink.context(line, number_of(*it), ContextKind::Before);
      }
    }
    size_t end = le < n ? le + 1 : n;
    std::string_view line(data + ls, end - ls);
    if (has_nul(line)) return {};
    auto number = number_of(ls);
    delivered = end;
    pos = end;
    // A new match restarts the after-context count rather than adding to what was left.
    after_left = after;
    if (!sink.matched(line, number)) return {};
  }
  // After the last match its remaining after-context may run to the end of the buffer.
  deliver_after(n);
  return {};
}

LineSearcher new_line_searcher(uint32_t context_before, uint32_t context_after) {
  return LineSearcher(context_before, context_after);
}

base::Result<SinkOutcome> search_buffer(LineSearcher& searcher, const GrepRegex& regex, std::string_view bytes,
                                        const GrepSinkConfig& config) {
  // The sink takes the searcher's list for this buffer, and finishing it puts the list back with
  // its capacity.
  GrepSink sink(config, &searcher.lines_);
  base::Status status = searcher.search(regex, bytes, sink);
  if (!status) return base::err(status.error());
  return std::move(sink).finish();
}

bool buffer_has_match(const GrepRegex& regex, std::string_view bytes) { return regex.matches_anywhere(bytes); }

}  // namespace vorn::search

// Glue of the file-search exports: grep, search, hasMatch, glob, fuzzyFind,
// listWorkspace, invalidateFsScanCache, each a call into vorn-search with the
// native option record, the call's AbortToken (from `timeoutMs` and
// `signal`) and, for grep and glob, a sink that queues one match to the
// JavaScript callback. A failure's text rejects the promise (or, for
// `search`, becomes its `error` field) with GenericFailure.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "exports/exports.hpp"
#include "base/utf8.hpp"
#include "exports/glue.hpp"
#include "napi/heap_room.hpp"
#include "vorn-search/fs_cache.hpp"
#include "vorn-search/fuzzy.hpp"
#include "vorn-search/glob_util.hpp"
#include "vorn-search/grep.hpp"
#include "vorn-search/grep_text.hpp"
#include "vorn-search/list_workspace.hpp"

namespace vorn::exports {

namespace service {

base::Result<vorn::search::GrepAnswer> grep(const engine::GrepOptions& options, const engine::GrepMatchSink& on_match,
                                      const AbortToken& token, const vorn::search::SettledSink* settled) {
  auto answer = vorn::search::run_grep_answer(options, token, settled);
  if (answer && on_match && !answer->single_file) answer->for_each_record(on_match);
  return answer;
}
vorn::search::SearchLines search(const uint8_t* content, size_t size, const engine::SearchOptions& options) {
  return vorn::search::search_content_lines(std::string_view(reinterpret_cast<const char*>(content), size), options);
}
// Compiles `pattern` with the grep dialect, for a test anywhere in a text.
base::Result<vorn::search::HasMatchTest> prepare_has_match(const std::string& pattern, bool ignore_case, bool multiline) {
  return vorn::search::prepare_has_match(pattern, ignore_case, multiline);
}
bool has_match(const uint8_t* content, size_t size, const vorn::search::HasMatchTest& test) {
  return vorn::search::buffer_has_match(*test.regex, std::string_view(reinterpret_cast<const char*>(content), size));
}
base::Result<engine::GlobResult> glob(const engine::GlobOptions& options, const engine::GlobMatchSink& on_match,
                                      const AbortToken& token) {
  return vorn::search::run_glob(options, on_match ? &on_match : nullptr, token);
}
base::Result<engine::FuzzyFindResult> fuzzy_find(const engine::FuzzyFindOptions& options, const AbortToken& token) {
  return vorn::search::run_fuzzy_find(options, token);
}
base::Result<engine::ListWorkspaceResult> list_workspace(const engine::ListWorkspaceOptions& options,
                                                         const AbortToken& token,
                                                         const vorn::search::ListedBatchSink* hand_over) {
  return vorn::search::run_list_workspace(options, token, hand_over);
}
base::Status invalidate_fs_scan_cache(const std::optional<std::string>& path) {
  vorn::search::invalidate_fs_scan_cache(path);
  return {};
}

}  // namespace service

namespace {

// Bytes of `search`/`hasMatch` content: the text's UTF-8 or the array's bytes.
std::pair<const uint8_t*, size_t> content_bytes(const TextOrBytes& c) {
  if (c.is_text) return {reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()};
  return {c.bytes, c.size};
}

// Fills list[at ..] with the records of one batch. A plain line record is
// made here, where the engine allocates it inline with a fixed shape: its text
// is a slice of a string that holds the texts of many lines. meta holds six
// numbers a record: file, text, start and end in the text, line number and a
// slot of `seen`; a file of 0xffffffff takes the record made natively at
// index text of `made`, and a file of 0xfffffffe makes no record but moves
// the next one to index text of `list`. A text of 0xffffffff takes the string in its slot of
// `seen` (a line seen before: one string serves every copy); a string made
// here goes into its slot unless that is 0xffffffff. The slots are the
// engine's table of recent texts, which decides in the order of the records.
constexpr const char* kLineRecordsScript = R"JS((function lineRecords(list, at, count, meta, texts, paths, made, seen) {
  'use strict';
  for (let j = 0, end = count * 6; j < end; j += 6) {
    const file = meta[j];
    if (file >= 0xfffffffe) {
      if (file === 0xffffffff) list[at++] = made[meta[j + 1]];
      else at = meta[j + 1];
      continue;
    }
    const text = meta[j + 1];
    let line;
    if (text === 0xffffffff) {
      line = seen[meta[j + 5]];
    } else {
      line = texts[text].substring(meta[j + 2], meta[j + 3]);
      const slot = meta[j + 5];
      if (slot !== 0xffffffff) seen[slot] = line;
    }
    list[at++] = { path: paths[file], lineNumber: meta[j + 4], line };
  }
}))JS";
constexpr size_t kMetaWords = 6;
constexpr uint32_t kNoSlot = 0xffffffffu;
constexpr uint32_t kMadeRecord = 0xffffffffu;  // file of a record made natively
constexpr uint32_t kMoveTo = 0xfffffffeu;      // file of a move to another index

struct HandleScope {
  napi_env env;
  napi_handle_scope scope = nullptr;
  ~HandleScope() {
    if (scope) napi_close_handle_scope(env, scope);
  }
};

// A line record made natively: lines with context, cut lines, lines that are
// not ASCII (or every line where the script cannot run). A grep record leads
// with its `path`; a `search` record (no `path`, keys from `lineNumber` on)
// has none.
template <class Keys>
Res<napi_value> write_line_record(napi_env env, const Keys& keys, napi_value path, const vorn::search::LineList& lines,
                                  size_t k) {
  constexpr auto attrs = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  // The members of a line record, in record order.
  enum { kPath, kLineNumber, kLine, kContextBefore, kContextAfter, kTruncated };
  const int shift = path ? 0 : 1;
  napi_property_descriptor props[6];
  size_t count = 0;
  auto add = [&](int key, napi_value value) {
    props[count++] = napi_property_descriptor{nullptr, keys[key - shift], nullptr, nullptr, nullptr, value, attrs, nullptr};
  };
  if (path) add(kPath, path);
  VORN_TRY_AS(napi_value number, js_u32(env, lines.line_number(k)));
  add(kLineNumber, number);
  VORN_TRY_AS(napi_value text, js_string(env, lines.text(k)));
  add(kLine, text);
  if (const vorn::search::LineList::Context* context = lines.context(k)) {
    if (!context->before.empty()) {
      VORN_TRY_AS(napi_value before, write_value(env, context->before));
      add(kContextBefore, before);
    }
    if (!context->after.empty()) {
      VORN_TRY_AS(napi_value after, write_value(env, context->after));
      add(kContextAfter, after);
    }
  }
  if (lines.truncated(k)) {
    VORN_TRY_AS(napi_value truncated, js_bool(env, true));
    add(kTruncated, truncated);
  }
  return create_object_with_properties(env, props, count);
}

// The numbers of a batch, kept from one writer to the next of a call: a
// fresh buffer would be zero-filled memory every time.
struct MetaArray {
  napi_ref ref = nullptr;
  uint32_t* data = nullptr;
  size_t words = 0;
  void release(napi_env env) {
    if (ref) napi_delete_reference(env, ref);
    ref = nullptr;
    data = nullptr;
    words = 0;
  }
};

// Which line texts were made lately, so that their copies take the same
// string: answers over a tree repeat many lines (licence headers, include
// guards, closing braces), and every string is memory the collector moves.
// Direct-mapped by a hash of the text: a later text takes the slot of an
// earlier one, so the table stays small and is found in the cache. The
// strings themselves sit in the records script's `seen`, one per slot, a
// small array that stays in the cache where the records it came from would not.
class LineTextCache {
 public:
  static constexpr size_t kMaxSlots = size_t{1} << 16;
  // A table for `records` records at most: no more slots than records.
  explicit LineTextCache(size_t records = kMaxSlots) {
    while (slot_count_ < kMaxSlots && slot_count_ < records) slot_count_ *= 2;
  }
  size_t slot_count() const { return slot_count_; }

  struct Found {
    uint32_t slot = 0;
    bool seen = false;  // the slot holds this text's string; else the string made now goes there
  };

  // The slot of line k of `lines`, whose text has `hash` (line_text_hash).
  // The block of `lines` is kept while the cache may look at its texts
  // (taken once a block, not once a line).
  Found find_or_add(const vorn::search::LineList& lines, size_t k, uint64_t hash) {
    if (slots_.empty()) slots_.resize(slot_count_);
    const std::string_view text = lines.text(k);
    const auto at = static_cast<uint32_t>(hash & (slot_count_ - 1));
    Slot& slot = slots_[at];
    if (slot.hash == hash && slot.length == text.size() && std::memcmp(slot.data, text.data(), text.size()) == 0)
      return Found{at, true};
    if (lines.block_id() != last_block_) {
      last_block_ = lines.block_id();
      auto [it, added] = blocks_.try_emplace(last_block_);
      if (added) it->second = lines.block();
    }
    slot = Slot{hash, text.data(), text.size()};
    return Found{at, false};
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* data = nullptr;
    size_t length = 0;
  };
  size_t slot_count_ = 64;
  std::vector<Slot> slots_;
  // The blocks the slots point into, kept while the cache lives.
  std::unordered_map<const void*, std::shared_ptr<const void>> blocks_;
  const void* last_block_ = nullptr;
};

// JavaScript heap a line record takes, its text's share included (a string
// of its own, or a slice of the file's block of texts): about 90 bytes for
// short lines, measured, and a little over.
constexpr double kLineRecordBytes = 100;
// A file record (files-with-matches and count modes) and one slot of a list.
constexpr double kFileRecordBytes = 80;
constexpr double kListSlotBytes = 8;
// A glob match or listing entry: the object, its boxed time and size, the
// path cut from a joined text, and its slot.
constexpr double kEntryRecordBytes = 160;

std::string counted(size_t n, const char* what) { return std::to_string(n) + " " + what; }

// The bytes of each block of line texts that strings of one call lent to
// the host, by block.
using LentBlocks = std::unordered_map<const void*, size_t>;

// Grep answers run to millions of lines. Every call through Node-API costs,
// and so does every object the collector must move: a plain line record is
// made by a small script, in batches, from numbers and one string per file
// (shared with the search's own block of texts where the host allows), so
// that a million records take a few calls, not millions.
//
// The writer puts the line records of files into one array from a start
// index; its values live in the handle scope it was begun in.
class LineRecordWriter {
 public:
  explicit LineRecordWriter(napi_env env) : env_(env) {}

  // `records`: how many records the writer will be given at most. `kept`,
  // when given, lends its buffer of numbers and keeps the one made here.
  // `seen` holds a string for each slot of `cache`: a line seen before
  // takes the string made then. `lent`: the bytes of each block the host was
  // told of in this call.
  Done begin(napi_value list, size_t at, size_t records, MetaArray* kept, napi_value seen, LineTextCache* cache,
             LentBlocks* lent) {
    list_ = list;
    lent_ = lent;
    start_ = next_ = at;
    seen_ = seen;
    cache_ = seen ? cache : nullptr;
    VORN_TRY_AS(keys_, record_keys<engine::GrepMatch>(env_));
    if (records == 0) return {};
    auto script = script_function(env_, "grep.lineRecords", kLineRecordsScript);
    if (!script) {
      // Every record is then made natively.
      bool pending = false;
      napi_value ignored;
      if (napi_is_exception_pending(env_, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env_, &ignored);
      return {};
    }
    fill_ = script.value();
    VORN_TRY_AS(paths_, create_array(env_, 0));
    VORN_TRY_AS(texts_, create_array(env_, 0));
    size_t words = std::min(records, kBatch) * kMetaWords;
    if (kept && kept->ref && kept->words >= words) {
      VORN_NAPI(napi_get_reference_value(env_, kept->ref, &meta_), "Failed to read a reference");
      meta_data_ = kept->data;
      return {};
    }
    // A kept buffer grows to a batch at once rather than step by step.
    if (kept) words = std::min(std::max(words, 2 * kept->words), kBatch * kMetaWords);
    void* data = nullptr;
    napi_value buffer;
    VORN_NAPI(napi_create_arraybuffer(env_, words * sizeof(uint32_t), &data, &buffer), "Failed to create a buffer");
    VORN_NAPI(napi_create_typedarray(env_, napi_uint32_array, words, buffer, 0, &meta_), "Failed to create a buffer");
    meta_data_ = static_cast<uint32_t*>(data);
    if (kept) {
      kept->release(env_);
      VORN_NAPI(napi_create_reference(env_, meta_, 1, &kept->ref), "Failed to create a reference");
      kept->data = meta_data_;
      kept->words = words;
    }
    return {};
  }

  // Lines [first, end) of a file. `growing`: the search may still be writing
  // to the block of `lines` past their last text, so a string of the block
  // covers no more than that. `hashes`, when given, holds line_text_hash of
  // every line of `lines`.
  Done add(std::string_view file_path, const vorn::search::LineList& lines, size_t first, size_t end, bool growing,
           const uint64_t* hashes = nullptr) {
    if (first >= end) return {};
    size_t covered = 0;  // bytes of the block a string of it may hold
    if (growing) {
      for (size_t k = first; k < end; ++k) covered = std::max(covered, lines.offset(k) + lines.text(k).size());
    } else {
      covered = lines.block_text().size();
    }
    napi_value path = nullptr;
    uint32_t path_index = 0;
    uint32_t text = 0;
    bool text_known = false;
    for (size_t k = first; k < end; ++k) {
      VORN_TRY_AS(bool fresh, next_batch());
      ++in_batch_;
      if (fresh || !path) {
        VORN_TRY_AS(path, js_string(env_, file_path));
        if (fill_) {
          path_index = path_count_++;
          VORN_TRY(set_element(env_, paths_, path_index, path));
        }
      }
      const vorn::search::LineList::Context* context = lines.context(k);
      const size_t start = lines.offset(k), stop = start + lines.text(k).size();
      bool plain = fill_ && lines.ascii(k) && !lines.truncated(k) && stop <= UINT32_MAX &&
                   (!context || (context->before.empty() && context->after.empty()));
      if (!plain) {
        VORN_TRY_AS(napi_value item, write_line_record(env_, keys_, path, lines, k));
        VORN_TRY(add_made(item));
        continue;
      }
      uint32_t slot = kNoSlot;
      if (cache_ && stop > start) {
        const uint64_t hash = hashes ? hashes[k] : vorn::search::line_text_hash(lines.text(k));
        const LineTextCache::Found found = cache_->find_or_add(lines, k, hash);
        slot = found.slot;
        if (found.seen) {
          uint32_t* m = meta_data_ + queued_++ * kMetaWords;
          m[0] = path_index;
          m[1] = 0xffffffffu;
          m[2] = m[3] = 0;
          m[4] = lines.line_number(k);
          m[5] = slot;
          ++next_;
          continue;
        }
      }
      if (!text_known) {
        auto [it, added] = text_index_.try_emplace(lines.block_id(), BlockText{});
        if (added || it->second.covered < covered) {
          std::string_view bytes(lines.block_data(), covered);
          // The host hears of each byte of a block once, however many
          // strings of a call cover it.
          size_t& counted = (*lent_)[lines.block_id()];
          const size_t fresh = covered > counted ? covered - counted : 0;
          counted = std::max(counted, covered);
          VORN_TRY_AS(napi_value string, js_latin1_shared(env_, bytes, lines.block(), fresh));
          it->second = BlockText{text_count_++, covered};
          VORN_TRY(set_element(env_, texts_, it->second.index, string));
        }
        text = it->second.index;
        text_known = true;
      }
      uint32_t* m = meta_data_ + queued_++ * kMetaWords;
      m[0] = path_index;
      m[1] = text;
      m[2] = static_cast<uint32_t>(start);
      m[3] = static_cast<uint32_t>(stop);
      m[4] = lines.line_number(k);
      m[5] = slot;
      ++next_;
    }
    return {};
  }

  // A record made elsewhere, in its place among the others.
  Done add_made(napi_value item) {
    if (!fill_) return set_element(env_, list_, static_cast<uint32_t>(next_++), item);
    if (!made_) {
      VORN_TRY_AS(made_, create_array(env_, 0));
    }
    VORN_TRY(set_element(env_, made_, made_count_, item));
    uint32_t* m = meta_data_ + queued_++ * kMetaWords;
    m[0] = kMadeRecord;
    m[1] = made_count_++;
    m[2] = m[3] = m[4] = 0;
    m[5] = kNoSlot;
    ++next_;
    return {};
  }

  // The next record goes to index `at` of the list.
  Done move_to(size_t at) {
    if (at == index()) return {};
    if (at > UINT32_MAX) return js_fail(napi_generic_failure, "Too many grep matches");
    if (fill_) {
      VORN_TRY(next_batch());
      ++in_batch_;
      uint32_t* m = meta_data_ + queued_++ * kMetaWords;
      m[0] = kMoveTo;
      m[1] = static_cast<uint32_t>(at);
      m[2] = m[3] = m[4] = 0;
      m[5] = kNoSlot;
    }
    next_ = at;
    return {};
  }

  // Writes what is queued and lets go of the batch's handles.
  Done finish() {
    VORN_TRY(flush());
    scope_.reset();
    return {};
  }
  // Where the next record goes.
  size_t index() const { return next_; }

 private:
  static constexpr size_t kBatch = 65536;
  struct BlockText {
    uint32_t index = 0;
    size_t covered = 0;
  };

  Done flush() {
    if (queued_ == 0) return {};
    napi_value args[8];
    args[0] = list_;
    VORN_TRY_AS(args[1], js_u32(env_, static_cast<uint32_t>(start_)));
    VORN_TRY_AS(args[2], js_u32(env_, static_cast<uint32_t>(queued_)));
    args[3] = meta_;
    args[4] = texts_;
    args[5] = paths_;
    if (!made_) {
      VORN_TRY_AS(made_, create_array(env_, 0));
    }
    args[6] = made_;
    if (seen_) {
      args[7] = seen_;
    } else {
      VORN_TRY_AS(args[7], js_undefined(env_));
    }
    VORN_TRY_AS(napi_value undefined, js_undefined(env_));
    VORN_NAPI(napi_call_function(env_, undefined, fill_, 8, args, nullptr), "Failed to write grep matches");
    start_ = next_;
    queued_ = 0;
    return {};
  }
  // Ends the batch (its records written, its handles let go) when full; true
  // when a new one began.
  Res<bool> next_batch() {
    if (scope_ && in_batch_ < kBatch) return false;
    VORN_TRY(flush());
    scope_.reset();
    scope_.emplace(HandleScope{env_});
    VORN_NAPI(napi_open_handle_scope(env_, &scope_->scope), "Failed to open a handle scope");
    made_ = nullptr;
    made_count_ = 0;
    in_batch_ = 0;
    return true;
  }

  napi_env env_;
  RecordKeys<engine::GrepMatch> keys_{};
  napi_value list_ = nullptr;
  size_t start_ = 0;  // where the records queued in `meta` begin
  size_t next_ = 0;   // where the next record goes
  napi_value seen_ = nullptr;
  LineTextCache* cache_ = nullptr;
  LentBlocks* lent_ = nullptr;
  napi_value fill_ = nullptr;
  napi_value paths_ = nullptr, texts_ = nullptr, meta_ = nullptr;
  uint32_t* meta_data_ = nullptr;
  uint32_t path_count_ = 0, text_count_ = 0;
  std::unordered_map<const void*, BlockText> text_index_;
  std::optional<HandleScope> scope_;
  size_t queued_ = 0;    // records of the batch in `meta`
  size_t in_batch_ = 0;  // records since the handle scope opened
  napi_value made_ = nullptr;
  uint32_t made_count_ = 0;
};

Res<napi_value> write_grep_totals(napi_env env, const vorn::search::GrepAnswer& answer, napi_value list) {
  VORN_TRY_AS(auto result_keys, record_keys<engine::GrepResult>(env));
  std::array<napi_value, record_field_count<engine::GrepResult>()> preset{};
  preset[0] = list;
  return write_record_keyed<engine::GrepResult>(env, answer.totals, result_keys.data(), preset.data());
}

Res<napi_value> write_grep_answer(napi_env env, const vorn::search::GrepAnswer& answer) {
  using engine::GrepMatch;
  const size_t n = answer.record_count();
  const bool lines = answer.mode == engine::GrepOutputMode::Content;
  VORN_TRY(check_heap_room(heap_room(env), static_cast<double>(n) * ((lines ? kLineRecordBytes : kFileRecordBytes) + kListSlotBytes),
                           counted(n, lines ? "matched lines" : "matched files")));
  VORN_TRY_AS(napi_value list, create_array(env, n));
  if (answer.mode != engine::GrepOutputMode::Content) {
    VORN_TRY_AS(auto keys, record_keys<GrepMatch>(env));
    constexpr size_t kBatch = 65536;
    for (size_t start = 0; start < answer.shown.size(); start += kBatch) {
      HandleScope scope{env};
      VORN_NAPI(napi_open_handle_scope(env, &scope.scope), "Failed to open a handle scope");
      for (size_t i = start; i < std::min(answer.shown.size(), start + kBatch); ++i) {
        const vorn::search::FileGrepResult& file = answer.files[answer.shown[i].file];
        GrepMatch record;
        record.path = file.path;
        if (answer.mode == engine::GrepOutputMode::Count)
          record.match_count = static_cast<uint32_t>(std::min<uint64_t>(file.count, UINT32_MAX));
        VORN_TRY_AS(napi_value item, write_record_keyed<GrepMatch>(env, record, keys.data()));
        VORN_TRY(set_element(env, list, static_cast<uint32_t>(i), item));
      }
    }
    return write_grep_totals(env, answer, list);
  }
  LineTextCache cache(n);
  VORN_TRY_AS(napi_value seen, create_array(env, cache.slot_count()));
  LentBlocks lent;
  LineRecordWriter writer(env);
  VORN_TRY(writer.begin(list, 0, n, nullptr, seen, &cache, &lent));
  for (const vorn::search::GrepAnswer::Shown& shown : answer.shown) {
    const vorn::search::FileGrepResult& file = answer.files[shown.file];
    VORN_TRY(writer.add(file.path, file.lines, shown.first, shown.end, false));
  }
  VORN_TRY(writer.finish());
  return write_grep_totals(env, answer, list);
}

// What worker threads hand over to the JavaScript thread while a call runs.
// The first hand-over wakes that thread; it then takes a bounded share per
// turn of the event loop and comes back for the rest at the next turn, so
// that timers, I/O and abort signals are served in between however fast the
// workers hand over. No further wake-up is sent while one is on its way or
// the rest is waiting for its turn.
template <class Item>
struct HandOver {
  std::mutex mu;
  std::vector<Item> pending;
  bool armed = false;  // a wake-up or a next turn is on its way
  SafeTsfn wake;       // asks the JavaScript thread to take `pending`

  // Worker threads: `push` adds to the queue, under the lock.
  template <class Stream, class Push>
  void put(const std::shared_ptr<Stream>& self, Push&& push) {
    bool wake_up;
    {
      std::lock_guard<std::mutex> lock(mu);
      push(pending);
      wake_up = !armed;
      armed = true;
    }
    if (!wake_up) return;  // a wake-up is on its way and takes these too
    auto* holder = new std::shared_ptr<Stream>(self);
    if (wake.call(holder, napi_tsfn_nonblocking) != napi_ok) delete holder;
  }

  std::vector<Item> take() {
    std::vector<Item> out;
    std::lock_guard<std::mutex> lock(mu);
    out.swap(pending);
    return out;
  }

  // JavaScript thread, after a take: whether items are still queued for a
  // next turn. With none, the next hand-over wakes the thread again.
  bool more() {
    std::lock_guard<std::mutex> lock(mu);
    if (pending.empty()) armed = false;
    return armed;
  }

  bool empty() {
    std::lock_guard<std::mutex> lock(mu);
    return pending.empty();
  }
};

template <class Stream>
void take_turn(napi_env env, const std::shared_ptr<Stream>& self);

// JavaScript thread: the next turn of a stream, queued with setImmediate.
template <class Stream>
napi_value take_next_turn(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok || !data) return nullptr;
  // The holder lives as long as the function; the stream is let go now.
  std::shared_ptr<Stream> self = std::move(*static_cast<std::shared_ptr<Stream>*>(data));
  if (self) take_turn(env, self);
  return nullptr;
}

// JavaScript thread: queues the next turn of `self` behind what the event
// loop has waiting. False when it cannot be queued.
template <class Stream>
bool queue_next_turn(napi_env env, const std::shared_ptr<Stream>& self) {
  napi_value global, later, fn;
  napi_valuetype type;
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "setImmediate", &later) != napi_ok ||
      napi_typeof(env, later, &type) != napi_ok || type != napi_function)
    return false;
  auto* holder = new std::shared_ptr<Stream>(self);
  if (napi_create_function(env, "takeRecords", NAPI_AUTO_LENGTH, take_next_turn<Stream>, holder, &fn) != napi_ok) {
    delete holder;
    return false;
  }
  if (napi_add_finalizer(
          env, fn, holder, [](napi_env, void* d, void*) { delete static_cast<std::shared_ptr<Stream>*>(d); }, nullptr,
          nullptr) != napi_ok) {
    delete holder;
    return false;
  }
  return napi_call_function(env, global, later, 1, &fn, nullptr) == napi_ok;
}

// JavaScript thread: one turn of a stream, whose `take` makes the records of
// a bounded share of what was handed over; a failure fails the call instead,
// once.
template <class Stream>
void take_turn(napi_env env, const std::shared_ptr<Stream>& self) {
  Stream& stream = *self;
  if (!stream.open() || stream.error) return;
  Done done;
  try {
    done = stream.take(env);
  } catch (...) {
    done = js_fail(napi_generic_failure, panic_text(std::current_exception()));
  }
  if (!done) {
    stream.error = std::move(done).error();
    bool pending = false;
    napi_value ignored;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
    return;
  }
  // What is left when no turn can be queued waits for the next hand-over,
  // or for the answer, which takes it in.
  if (stream.wants_more() && stream.more_to_take() && !queue_next_turn(env, self)) {
    std::lock_guard<std::mutex> lock(stream.queue.mu);
    stream.queue.armed = false;
  }
}

// JavaScript thread: the wake-up of a `HandOver` in `Stream`.
template <class Stream>
void take_handed_over(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<std::shared_ptr<Stream>> holder(static_cast<std::shared_ptr<Stream>*>(data));
  if (!env) return;
  take_turn(env, *holder);
}

// A new stream of records for a call: its wake-up, and the array (held by `array`) that the
// JavaScript thread writes the records it makes into.
template <class Stream>
Res<std::shared_ptr<Stream>> new_record_stream(napi_env env, const char* name, napi_ref Stream::*array) {
  auto stream = std::make_shared<Stream>();
  VORN_TRY_AS(stream->queue.wake, SafeTsfn::create(env, nullptr, name, take_handed_over<Stream>));
  stream->env = env;
  VORN_TRY_AS(napi_value records, create_array(env, 0));
  VORN_NAPI(napi_create_reference(env, records, 1, &((*stream).*array)), "Failed to create a reference");
  return stream;
}

// Records of a large answer made while the search still runs: the search
// threads hand over files whose every line will be shown, and the JavaScript
// thread, idle while it waits, turns them into records at once, one array
// of records per round of a hand-over. The answer then only puts them in
// path order. What is still queued when the search ends goes straight into
// the answer's own list instead, at its place: no array of its own to fill
// and then copy.
struct GrepStream {
  HandOver<vorn::search::SettledFile> queue;
  std::atomic<bool> finished{false};  // the search is over (set by the task's thread)
  // JavaScript thread only.
  napi_env env = nullptr;
  napi_ref records = nullptr;  // the arrays of records made; null once let go
  uint32_t arrays = 0;         // arrays in `records`
  size_t count = 0;            // records in them
  struct Range {
    uint32_t array = 0, start = 0, count = 0;
    bool made = false;
  };
  std::vector<Range> ranges;  // by settled id
  MetaArray meta;             // lent to each writer
  LineTextCache texts;        // the line texts made so far, across the arrays
  napi_ref seen = nullptr;    // their strings, one per slot of `texts`; made at the first hand-over
  LentBlocks lent;
  std::optional<JsError> error;

  // The call's token: records of an aborted call are not made. An answer
  // too large for the heap fires it, to stop the search, after putting the
  // reason in `refusal` and setting `refused`.
  base::AbortToken token;
  std::string refusal;
  std::atomic<bool> refused{false};

  // Lines of one round, the share of one turn of the event loop. What the
  // search leaves at its end waits for the answer.
  static constexpr size_t kRoundLines = 32768;

  // Search threads.
  void hand_over(std::vector<vorn::search::SettledFile>&& files, const std::shared_ptr<GrepStream>& self) {
    queue.put(self, [&](auto& pending) {
      for (auto& f : files) pending.push_back(std::move(f));
    });
  }

  bool open() const { return records != nullptr; }

  // Files taken from the queue whose records are not made yet, from
  // `backlog_at` on (JavaScript thread only).
  std::vector<vorn::search::SettledFile> backlog;
  size_t backlog_at = 0;

  // JavaScript thread: makes the records of one round of the files handed
  // over so far, while the search runs.
  Done take(napi_env e) {
    if (!wants_more()) return {};
    std::vector<vorn::search::SettledFile> more = queue.take();
    if (backlog_at == backlog.size()) {
      backlog = std::move(more);
      backlog_at = 0;
    } else {
      backlog.insert(backlog.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    if (!records || backlog_at == backlog.size() || error) return {};
    size_t end = backlog_at, lines = 0;
    while (end < backlog.size() && (end == backlog_at || lines + backlog[end].lines.size() <= kRoundLines))
      lines += backlog[end++].lines.size();
    VORN_TRY(make_records(e, backlog, backlog_at, end, lines));
    backlog_at = end;
    return {};
  }

  // JavaScript thread, after a turn: whether a next turn has files to take.
  bool more_to_take() { return backlog_at < backlog.size() || queue.more(); }

  // JavaScript thread: the files handed over whose records were not made.
  std::vector<vorn::search::SettledFile> rest() {
    std::vector<vorn::search::SettledFile> out = queue.take();
    out.insert(out.end(), std::make_move_iterator(backlog.begin() + static_cast<std::ptrdiff_t>(backlog_at)),
               std::make_move_iterator(backlog.end()));
    backlog.clear();
    backlog_at = 0;
    return out;
  }

  // Whether records are still made ahead: not once the search is over or
  // the call was aborted.
  bool wants_more() const {
    return !finished.load(std::memory_order_acquire) && token.fired() == base::AbortReason::None;
  }

  // JavaScript thread: one array of the records of files [first, end), `lines` in all.
  Done make_records(napi_env e, const std::vector<vorn::search::SettledFile>& files, size_t first, size_t end,
                    size_t lines) {
    if (count + lines > UINT32_MAX) return js_fail(napi_generic_failure, "Too many grep matches");
    if (auto room = check_heap_room(heap_room(e), static_cast<double>(lines) * (kLineRecordBytes + kListSlotBytes),
                                    "more than " + counted(count, "matched lines"));
        !room) {
      refusal = room.error().message;
      refused.store(true, std::memory_order_release);
      if (token.state()) token.state()->abort(base::AbortReason::Unknown);
      return room;
    }
    HandleScope scope{e};
    VORN_NAPI(napi_open_handle_scope(e, &scope.scope), "Failed to open a handle scope");
    napi_value all;
    VORN_NAPI(napi_get_reference_value(e, records, &all), "Failed to read a reference");
    VORN_TRY_AS(napi_value list, create_array(e, lines));
    // In place before it is filled: its own repeated lines come from it.
    VORN_TRY(set_element(e, all, arrays, list));
    VORN_TRY_AS(napi_value strings, seen_strings(e));
    LineRecordWriter writer(e);
    VORN_TRY(writer.begin(list, 0, lines, &meta, strings, &texts, &lent));
    for (size_t i = first; i < end; ++i) {
      const vorn::search::SettledFile& f = files[i];
      if (f.id >= ranges.size()) ranges.resize(static_cast<size_t>(f.id) + 1);
      ranges[f.id] = Range{arrays, static_cast<uint32_t>(writer.index()), static_cast<uint32_t>(f.lines.size()), true};
      VORN_TRY(writer.add(f.path, f.lines, 0, f.lines.size(), true, hashes_of(f)));
    }
    VORN_TRY(writer.finish());
    ++arrays;
    count += lines;
    return {};
  }

  static const uint64_t* hashes_of(const vorn::search::SettledFile& f) {
    return f.text_hashes.size() == f.lines.size() ? f.text_hashes.data() : nullptr;
  }

  // JavaScript thread: the array of strings of `texts`.
  Res<napi_value> seen_strings(napi_env e) {
    napi_value strings;
    if (seen) {
      VORN_NAPI(napi_get_reference_value(e, seen, &strings), "Failed to read a reference");
      return strings;
    }
    VORN_TRY_AS(strings, create_array(e, texts.slot_count()));
    VORN_NAPI(napi_create_reference(e, strings, 1, &seen), "Failed to create a reference");
    return strings;
  }

  // Whether any file was handed over.
  bool used() { return count > 0 || backlog_at < backlog.size() || !queue.empty(); }

  // JavaScript thread: lets go of the records and of the wake-up.
  void dispose() {
    if (records) napi_delete_reference(env, records);
    records = nullptr;
    if (seen) napi_delete_reference(env, seen);
    seen = nullptr;
    meta.release(env);
    texts = LineTextCache();
    lent = LentBlocks();
    backlog = {};
    backlog_at = 0;
    queue.wake.release();
  }
};

// Copies the records made while the search ran to their places in the
// answer's list: four numbers a run of records (where in the list, which
// array, where in it, how many).
constexpr const char* kGatherRecordsScript = R"JS((function gatherRecords(list, arrays, ranges) {
  'use strict';
  for (let i = 0, n = ranges.length; i < n; i += 4) {
    const from = arrays[ranges[i + 1]];
    let at = ranges[i];
    for (let j = ranges[i + 2], end = j + ranges[i + 3]; j < end; j++) list[at++] = from[j];
  }
}))JS";

Res<napi_value> write_streamed_answer(napi_env env, const vorn::search::GrepAnswer& answer, GrepStream& stream) {
  if (stream.error) return base::err(*stream.error);
  const size_t total = answer.record_count();
  if (total > UINT32_MAX) return js_fail(napi_generic_failure, "Too many grep matches");
  const size_t to_make = total - std::min(total, stream.count);
  VORN_TRY(check_heap_room(heap_room(env),
                           static_cast<double>(to_make) * kLineRecordBytes + static_cast<double>(total) * kListSlotBytes,
                           counted(total, "matched lines")));
  // Files handed over whose records were not made yet, by settled id.
  std::vector<vorn::search::SettledFile> queued = stream.rest();
  std::vector<const vorn::search::SettledFile*> queued_by_id;
  for (const auto& f : queued) {
    if (f.id >= queued_by_id.size()) queued_by_id.resize(static_cast<size_t>(f.id) + 1, nullptr);
    queued_by_id[f.id] = &f;
  }
  auto made = [&](const vorn::search::GrepAnswer::Shown& s) -> const GrepStream::Range* {
    const vorn::search::FileGrepResult& f = answer.files[s.file];
    if (f.settled_id >= stream.ranges.size() || !stream.ranges[f.settled_id].made) return nullptr;
    const GrepStream::Range& r = stream.ranges[f.settled_id];
    return s.first == 0 && s.end == r.count ? &r : nullptr;
  };
  auto still_queued = [&](const vorn::search::GrepAnswer::Shown& s) -> const vorn::search::SettledFile* {
    const uint32_t id = answer.files[s.file].settled_id;
    const vorn::search::SettledFile* f = id < queued_by_id.size() ? queued_by_id[id] : nullptr;
    return f && s.end <= f->lines.size() ? f : nullptr;
  };
  // Entries of the writer: the records written now and a move before each run of them.
  size_t entries = 0;
  for (const auto& s : answer.shown) {
    if (made(s)) continue;
    // A file handed over took its lines along: they are queued, or its records were made.
    if (answer.files[s.file].settled_id != vorn::search::FileGrepResult::kNotSettled && !still_queued(s))
      return js_fail(napi_generic_failure, "Failed to write grep matches");
    entries += s.end - s.first + 1;
  }
  napi_value records;
  VORN_NAPI(napi_get_reference_value(env, stream.records, &records), "Failed to read a reference");
  VORN_TRY_AS(napi_value list, create_array(env, total));
  VORN_TRY_AS(napi_value strings, stream.seen_strings(env));
  std::vector<uint32_t> order;  // runs of records made before, for gatherRecords
  LineRecordWriter writer(env);
  VORN_TRY(writer.begin(list, 0, entries, &stream.meta, strings, &stream.texts, &stream.lent));
  size_t at = 0;
  for (const auto& s : answer.shown) {
    const size_t n = s.end - s.first;
    if (const GrepStream::Range* r = made(s)) {
      order.insert(order.end(), {static_cast<uint32_t>(at), r->array, r->start, r->count});
    } else {
      VORN_TRY(writer.move_to(at));
      const vorn::search::FileGrepResult& f = answer.files[s.file];
      if (const vorn::search::SettledFile* q = still_queued(s))
        VORN_TRY(writer.add(f.path, q->lines, s.first, s.end, false, GrepStream::hashes_of(*q)));
      else
        VORN_TRY(writer.add(f.path, f.lines, s.first, s.end, false));
    }
    at += n;
  }
  VORN_TRY(writer.finish());
  if (!order.empty()) {
    void* data = nullptr;
    VORN_TRY_AS(napi_value ranges, create_typed_array(env, napi_uint32_array, order.size(), sizeof(uint32_t), &data));
    std::memcpy(data, order.data(), order.size() * sizeof(uint32_t));
    VORN_TRY_AS(napi_value gather, script_function(env, "grep.gatherRecords", kGatherRecordsScript));
    napi_value args[] = {list, records, ranges};
    VORN_TRY_AS(napi_value undefined, js_undefined(env));
    VORN_NAPI(napi_call_function(env, undefined, gather, 3, args, nullptr), "Failed to write grep matches");
  }
  return write_grep_totals(env, answer, list);
}

// The blocking task of grep, holding the stream of settled files when the
// call may show every matched line.
struct GrepSlot final : TaskSlotBase {
  engine::GrepOptions options;
  engine::GrepMatchSink on_match;
  std::shared_ptr<GrepStream> stream;
  std::optional<vorn::search::GrepAnswer> answer;

  void run() override {
    try {
      vorn::search::SettledSink settled;
      if (stream) {
        settled = [s = stream.get(), self = stream](std::vector<vorn::search::SettledFile>&& files) {
          s->hand_over(std::move(files), self);
        };
      }
      auto r = lift(service::grep(options, on_match, token, stream ? &settled : nullptr));
      if (stream) stream->finished.store(true, std::memory_order_release);
      // An abort that came while the answer was put together still counts.
      if (stream && stream->refused.load(std::memory_order_acquire))
        error = JsError{napi_generic_failure, stream->refusal, nullptr};
      else if (auto aborted = token.check(); r && !aborted.ok()) error = lift(aborted).error();
      else if (r) answer.emplace(std::move(r).value());
      else error = std::move(r).error();
    } catch (...) {
      error = JsError{napi_generic_failure, panic_text(std::current_exception()), nullptr};
    }
    on_match = nullptr;  // no call can follow the end of the work
  }
  Res<napi_value> convert(napi_env env) override {
    // The records are made here, on the JavaScript thread: an abort that
    // came after the search ends the call instead.
    if (stream && stream->refused.load(std::memory_order_acquire))
      return js_fail(napi_generic_failure, stream->refusal);
    if (auto aborted = token.check(); !aborted.ok()) return base::err(lift(aborted).error());
    if (stream && stream->records && stream->used()) return write_streamed_answer(env, *answer, *stream);
    return write_grep_answer(env, *answer);
  }
  // Destroyed on the JavaScript thread when the task settles.
  ~GrepSlot() override {
    if (stream) stream->dispose();
  }
};

// Listings run to 100,000 entries. Each path becomes a string here; kinds,
// times and sizes go over in typed arrays (NaN for an absent time or size),
// and a compiled loop turns them into the records in place: an object
// literal costs a fraction of an object built with Node-API calls.
// Builds the match records from parallel arrays. The paths come either as
// the strings of `list`, or cut from `text`, which holds the ASCII ones
// joined, at the ends given in `ends`; an end of 0xffffffff takes the next
// string of `made` instead (a path that is not ASCII). Cutting one string
// apart here is cheaper than making each path a string through the API.
constexpr const char* kGlobMatchesScript = R"JS((function (list, text, ends, made, kinds, mtimes, sizes) {
  'use strict';
  const n = kinds.length;
  let start = 0;
  let next = 0;
  for (let i = 0; i < n; i++) {
    let path;
    if (ends === null) {
      path = list[i];
    } else {
      const end = ends[i];
      if (end === 0xffffffff) {
        path = made[next++];
      } else {
        path = text.substring(start, end);
        start = end;
      }
    }
    const fileType = kinds[i], mtime = mtimes[i], size = sizes[i];
    if (mtime === mtime) {
      list[i] = size === size ? { path, fileType, mtime, size } : { path, fileType, mtime };
    } else {
      list[i] = size === size ? { path, fileType, size } : { path, fileType };
    }
  }
  return list;
}))JS";

// Paths joined into one string up to this many bytes; a larger list makes a
// string per path.
constexpr size_t kJoinedPathsLimit = size_t{64} << 20;

Res<napi_value> fill_match_records(napi_env env, napi_value list, napi_value text, napi_value ends, napi_value made,
                                   napi_value kinds, napi_value mtimes, napi_value sizes) {
  VORN_TRY_AS(napi_value fill, script_function(env, "globMatches", kGlobMatchesScript));
  napi_value args[] = {list, text, ends, made, kinds, mtimes, sizes};
  napi_value undefined;
  VORN_NAPI(napi_get_undefined(env, &undefined), "Failed to create napi undefined value");
  napi_value out;
  VORN_NAPI(napi_call_function(env, undefined, fill, 7, args, &out), "Failed to build the result list");
  return out;
}

// The paths of `n` matches (`path_of(i)`) and their typed columns made into
// the records.
template <class PathOf>
Res<napi_value> write_match_records(napi_env env, size_t n, PathOf&& path_of, napi_value kinds, napi_value mtimes,
                                    napi_value sizes) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += path_of(i).size();
  napi_value list, text, ends, made;
  if (total <= kJoinedPathsLimit) {
    VORN_TRY_AS(list, create_array(env, 0));
    VORN_TRY_AS(made, create_array(env, 0));
    void* ends_data = nullptr;
    VORN_TRY_AS(ends, create_typed_array(env, napi_uint32_array, n, sizeof(uint32_t), &ends_data));
    auto* end_out = static_cast<uint32_t*>(ends_data);
    // Made a string as it lies where the host allows: no second copy.
    auto shared_joined = std::make_shared<std::string>();
    std::string& joined = *shared_joined;
    joined.reserve(total);
    uint32_t made_count = 0;
    for (size_t i = 0; i < n; ++i) {
      std::string_view path = path_of(i);
      if (base::utf8::is_ascii(path)) {
        joined += path;
        end_out[i] = static_cast<uint32_t>(joined.size());
        continue;
      }
      end_out[i] = 0xffffffff;
      HandleScope scope{env};
      VORN_NAPI(napi_open_handle_scope(env, &scope.scope), "Failed to open a handle scope");
      VORN_TRY_AS(napi_value value, js_string(env, path));
      VORN_TRY(set_element(env, made, made_count++, value));
    }
    VORN_TRY_AS(text, js_shared_text(env, std::move(shared_joined)));
  } else {
    VORN_TRY_AS(list, create_array(env, n));
    VORN_TRY_AS(text, js_null(env));
    ends = made = text;
    constexpr size_t kBatch = 4096;
    for (size_t start = 0; start < n; start += kBatch) {
      HandleScope scope{env};
      VORN_NAPI(napi_open_handle_scope(env, &scope.scope), "Failed to open a handle scope");
      for (size_t i = start; i < std::min(n, start + kBatch); ++i) {
        std::string_view path = path_of(i);
        napi_value value;
        if (base::utf8::is_ascii(path)) {
          VORN_TRY_AS(value, js_ascii(env, path));
        } else {
          VORN_TRY_AS(value, js_string(env, path));
        }
        VORN_TRY(set_element(env, list, static_cast<uint32_t>(i), value));
      }
    }
  }
  return fill_match_records(env, list, text, ends, made, kinds, mtimes, sizes);
}

Res<napi_value> write_glob_matches(napi_env env, const std::vector<engine::GlobMatch>& matches) {
  const size_t n = matches.size();
  VORN_TRY(check_heap_room(heap_room(env), static_cast<double>(n) * kEntryRecordBytes, counted(n, "matched paths")));
  void* kinds_data = nullptr;
  void* mtimes_data = nullptr;
  void* sizes_data = nullptr;
  VORN_TRY_AS(napi_value kinds, create_typed_array(env, napi_int32_array, n, sizeof(int32_t), &kinds_data));
  VORN_TRY_AS(napi_value mtimes, create_typed_array(env, napi_float64_array, n, sizeof(double), &mtimes_data));
  VORN_TRY_AS(napi_value sizes, create_typed_array(env, napi_float64_array, n, sizeof(double), &sizes_data));
  auto* kind_out = static_cast<int32_t*>(kinds_data);
  auto* mtime_out = static_cast<double*>(mtimes_data);
  auto* size_out = static_cast<double*>(sizes_data);
  constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
  for (size_t i = 0; i < n; ++i) {
    const engine::GlobMatch& m = matches[i];
    kind_out[i] = static_cast<int32_t>(m.file_type);
    // A NaN time or size cannot come from the file system.
    mtime_out[i] = m.mtime.value_or(kAbsent);
    size_out[i] = m.size.value_or(kAbsent);
  }
  return write_match_records(
      env, n, [&](size_t i) { return std::string_view(matches[i].path); }, kinds, mtimes, sizes);
}

// The kind, time and size columns of a listing's first `n` entries as typed arrays over them.
struct LentColumns {
  napi_value kinds, mtimes, sizes;
};
Res<LentColumns> lend_columns(napi_env env, const engine::EntryColumns& c, size_t n) {
  const std::shared_ptr<const void> owner = c.data;
  const engine::EntryColumns::Data& d = *c.data;
  LentColumns out{};
  VORN_TRY_AS(out.kinds, lent_typed_array(env, napi_int32_array, d.kinds.data(), n, sizeof(int32_t), owner));
  VORN_TRY_AS(out.mtimes, lent_typed_array(env, napi_float64_array, d.mtimes.data(), n, sizeof(double), owner));
  VORN_TRY_AS(out.sizes, lent_typed_array(env, napi_float64_array, d.sizes.data(), n, sizeof(double), owner));
  return out;
}

// A listing's typed arrays lie over its columns where the host allows (else
// they are copies), and when every path is ASCII their joined text becomes
// the string the paths are cut from as it lies: the JavaScript thread copies
// nothing and touches no fresh memory before it makes the records.
Res<napi_value> write_listing_entries(napi_env env, const engine::EntryColumns& c) {
  const size_t n = c.size();
  VORN_TRY(check_heap_room(heap_room(env), static_cast<double>(n) * kEntryRecordBytes, counted(n, "entries")));
  VORN_TRY_AS(LentColumns lent, lend_columns(env, c, n));
  const auto [kinds, mtimes, sizes] = lent;
  const std::shared_ptr<const void> owner = c.data;
  const engine::EntryColumns::Data& d = *c.data;
  if (!c.ascii || d.text.size() > kJoinedPathsLimit)
    return write_match_records(env, n, [&](size_t i) { return c.path(i); }, kinds, mtimes, sizes);
  // The list has its room from the start: no backing store grown and copied.
  VORN_TRY_AS(napi_value list, create_array(env, n));
  VORN_TRY_AS(napi_value made, create_array(env, 0));
  VORN_TRY_AS(napi_value ends, lent_typed_array(env, napi_uint32_array, d.ends.data(), n, sizeof(uint32_t), owner));
  VORN_TRY_AS(napi_value text, js_shared_text(env, d.text, owner, true));
  return fill_match_records(env, list, text, ends, made, kinds, mtimes, sizes);
}

Res<napi_value> write_glob_result(napi_env env, const engine::GlobResult& result) {
  VORN_TRY_AS(auto keys, record_keys<engine::GlobResult>(env));
  std::array<napi_value, record_field_count<engine::GlobResult>()> preset{};
  VORN_TRY_AS(preset[0], write_glob_matches(env, result.matches));
  return write_record_keyed<engine::GlobResult>(env, result, keys.data(), preset.data());
}

Res<napi_value> write_list_workspace_result(napi_env env, const engine::ListWorkspaceResult& result,
                                            napi_value entries = nullptr) {
  VORN_TRY_AS(auto keys, record_keys<engine::ListWorkspaceResult>(env));
  std::array<napi_value, record_field_count<engine::ListWorkspaceResult>()> preset{};
  if (entries) {
    preset[0] = entries;
  } else {
    VORN_TRY_AS(preset[0], write_listing_entries(env, result.entries));
  }
  return write_record_keyed<engine::ListWorkspaceResult>(env, result, keys.data(), preset.data());
}

// Records of one batch of a listing, numbered on from `at`: record k goes
// to slot k % 4096 of array k / 4096 of `out` (arrays made whole as they are
// first needed, so that none grows and is copied). The paths are cut from
// `text` at `ends`, or (ends null) taken from `paths`. An ASCII batch's
// text moves into the string its paths are cut from.
constexpr const char* kListingBatchScript = R"JS((function listingBatch(out, at, text, ends, paths, kinds, mtimes, sizes) {
  'use strict';
  const n = kinds.length;
  let start = 0;
  let chunk = null;
  let slot = 0;
  for (let i = 0; i < n; i++) {
    if (chunk === null || slot === 4096) {
      const k = at + i;
      chunk = out[k >>> 12];
      if (chunk === undefined) {
        chunk = new Array(4096);
        out[k >>> 12] = chunk;
      }
      slot = k & 4095;
    }
    let path;
    if (ends === null) {
      path = paths[i];
    } else {
      const end = ends[i];
      path = text.substring(start, end);
      start = end;
    }
    const fileType = kinds[i], mtime = mtimes[i], size = sizes[i];
    if (mtime === mtime) {
      chunk[slot++] = size === size ? { path, fileType, mtime, size } : { path, fileType, mtime };
    } else {
      chunk[slot++] = size === size ? { path, fileType, size } : { path, fileType };
    }
  }
}))JS";

Done write_listing_batch(napi_env env, napi_value out, uint32_t at, const engine::EntryColumns& c) {
  const size_t n = c.size();
  VORN_TRY_AS(LentColumns lent, lend_columns(env, c, n));
  const auto [kinds, mtimes, sizes] = lent;
  const std::shared_ptr<const void> owner = c.data;
  const engine::EntryColumns::Data& d = *c.data;
  VORN_TRY_AS(napi_value text, js_null(env));
  napi_value ends = text, paths = text;
  if (c.ascii) {
    VORN_TRY_AS(ends, lent_typed_array(env, napi_uint32_array, d.ends.data(), n, sizeof(uint32_t), owner));
    // A batch's text is far below the size from which js_shared_text lends
    // it, but the records' paths are cut from it: a string over the batch's
    // own bytes spares the copy and the fresh heap pages it would take. The
    // paths keep that string, so it keeps the text alone, not the columns.
    auto bytes = std::make_shared<const std::string>(std::move(c.data->text));
    VORN_TRY_AS(text, js_latin1_shared(env, *bytes, bytes));
  } else {
    VORN_TRY_AS(paths, create_array(env, n));
    for (size_t i = 0; i < n; ++i) {
      VORN_TRY_AS(napi_value path, js_string(env, c.path(i)));
      VORN_TRY(set_element(env, paths, static_cast<uint32_t>(i), path));
    }
  }
  VORN_TRY_AS(napi_value at_value, js_u32(env, at));
  VORN_TRY_AS(napi_value fill, script_function(env, "listingBatch", kListingBatchScript));
  napi_value args[] = {out, at_value, text, ends, paths, kinds, mtimes, sizes};
  VORN_TRY_AS(napi_value undefined, js_undefined(env));
  VORN_NAPI(napi_call_function(env, undefined, fill, 8, args, nullptr), "Failed to build the listing's records");
  return {};
}

// Records of a listing made while the walk still runs: the walker threads
// hand over the entries of the directories they have read, and the
// JavaScript thread, idle while it waits, makes their records at once, each
// at its number in one array. The answer then only puts them in path order.
struct ListingStream {
  HandOver<vorn::search::ListedBatch> queue;
  // JavaScript thread only.
  napi_env env = nullptr;
  napi_ref made = nullptr;  // the records made, in arrays of 4,096 by number; null once let go
  uint32_t count = 0;       // records in it
  std::optional<JsError> error;

  // Walker threads.
  void hand_over(vorn::search::ListedBatch&& batch, const std::shared_ptr<ListingStream>& self) {
    queue.put(self, [&](auto& pending) { pending.push_back(std::move(batch)); });
  }

  bool open() const { return made != nullptr; }
  // Every batch handed over is taken in its turn.
  bool wants_more() const { return true; }
  bool more_to_take() { return queue.more(); }

  // JavaScript thread: makes the records of the batches handed over so far.
  Done take(napi_env e) {
    std::vector<vorn::search::ListedBatch> batches = queue.take();
    if (!made || batches.empty() || error) return {};
    size_t entries = 0;
    for (const auto& b : batches) entries += b.columns.size();
    VORN_TRY(check_heap_room(heap_room(e), static_cast<double>(entries) * kEntryRecordBytes,
                             "more than " + counted(count, "entries")));
    HandleScope scope{e};
    VORN_NAPI(napi_open_handle_scope(e, &scope.scope), "Failed to open a handle scope");
    napi_value all;
    VORN_NAPI(napi_get_reference_value(e, made, &all), "Failed to read a reference");
    for (const auto& b : batches) {
      // Numbered in the order they come: each one starts where the last ended.
      if (b.first != count) return js_fail(napi_generic_failure, "Listing batches out of order");
      VORN_TRY(write_listing_batch(e, all, b.first, b.columns));
      count += static_cast<uint32_t>(b.columns.size());
    }
    return {};
  }

  // JavaScript thread: lets go of the records and of the wake-up.
  void dispose() {
    if (made) napi_delete_reference(env, made);
    made = nullptr;
    queue.wake.release();
  }
};

// Puts the records in path order: those made ahead by their numbers, the
// others (made now, in order) where the numbers say none was.
constexpr const char* kGatherListingScript = R"JS((function gatherListing(list, made, numbers, rest) {
  'use strict';
  let next = 0;
  for (let i = 0, n = numbers.length; i < n; i++) {
    const k = numbers[i];
    list[i] = k === 0xffffffff ? rest[next++] : made[k >>> 12][k & 4095];
  }
  return list;
}))JS";

Res<napi_value> write_streamed_listing(napi_env env, const engine::ListWorkspaceResult& result, ListingStream& stream) {
  VORN_TRY(stream.take(env));
  if (stream.error) return base::err(*stream.error);
  const engine::EntryColumns& c = result.entries;
  const engine::EntryColumns::Data& d = *c.data;
  const size_t n = d.made.size();
  if (n == 0) return write_list_workspace_result(env, result);
  // The entries whose records were not made ahead are the columns' own.
  size_t rest = 0;
  for (uint32_t k : d.made) {
    if (k == engine::EntryColumns::kNotMade) ++rest;
    else if (k >= stream.count) return js_fail(napi_generic_failure, "Listing record missing");
  }
  if (rest != c.size()) return js_fail(napi_generic_failure, "Listing entries out of step");
  VORN_TRY_AS(napi_value others, write_listing_entries(env, c));
  napi_value made;
  VORN_NAPI(napi_get_reference_value(env, stream.made, &made), "Failed to read a reference");
  VORN_TRY_AS(napi_value numbers, lent_typed_array(env, napi_uint32_array, d.made.data(), n, sizeof(uint32_t), c.data));
  VORN_TRY_AS(napi_value list, create_array(env, n));
  VORN_TRY_AS(napi_value gather, script_function(env, "gatherListing", kGatherListingScript));
  napi_value args[] = {list, made, numbers, others};
  VORN_TRY_AS(napi_value undefined, js_undefined(env));
  napi_value entries;
  VORN_NAPI(napi_call_function(env, undefined, gather, 4, args, &entries), "Failed to build the result list");
  return write_list_workspace_result(env, result, entries);
}

// The blocking task of listWorkspace, with the stream of its records made
// while it walks.
struct ListingSlot final : TaskSlotBase {
  engine::ListWorkspaceOptions options;
  std::shared_ptr<ListingStream> stream;
  std::optional<engine::ListWorkspaceResult> result;

  void run() override {
    try {
      vorn::search::ListedBatchSink sink;
      if (stream) {
        sink = [s = stream.get(), self = stream](vorn::search::ListedBatch&& batch) {
          s->hand_over(std::move(batch), self);
        };
      }
      auto r = lift(service::list_workspace(options, token, stream ? &sink : nullptr));
      if (r) result.emplace(std::move(r).value());
      else error = std::move(r).error();
    } catch (...) {
      error = JsError{napi_generic_failure, panic_text(std::current_exception()), nullptr};
    }
  }
  Res<napi_value> convert(napi_env env) override {
    Res<napi_value> out = stream && stream->made ? write_streamed_listing(env, *result, *stream)
                                                 : write_list_workspace_result(env, *result);
    // Up to 100,000 entries: freed on a pool thread, not this one.
    base::submit_worker([done = std::move(result)]() mutable { done.reset(); });
    result.reset();
    return out;
  }
  // Destroyed on the JavaScript thread when the task settles.
  ~ListingSlot() override {
    if (stream) stream->dispose();
  }
};

Res<napi_value> grep_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options", "onMatch");
  VORN_TRY_AS(auto options, args.record<engine::GrepOptions>(0));
  VORN_TRY(check_no_nul(options.path, "GrepOptions.path"));
  VORN_TRY_AS(auto stream, args.label(1, make_optional_stream<engine::GrepMatch>(env, args[1])));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  auto slot = std::make_unique<GrepSlot>();
  slot->label = "grep";
  slot->token = std::move(token);
  // Only an answer that shows every matched line can be made while the search
  // runs, and only without a match callback, which is fed from the answer's lines.
  if (options.mode.value_or(engine::GrepOutputMode::Content) == engine::GrepOutputMode::Content &&
      options.offset.value_or(0) == 0 && !options.max_count && !stream) {
    VORN_TRY_AS(slot->stream, new_record_stream(env, "grep_records", &GrepStream::records));
    slot->token.ensure_state();
    slot->stream->token = slot->token;
  }
  slot->options = std::move(options);
  slot->on_match = stream.sink();
  return queue_task(env, std::move(slot));
}

// Fills list[at ..] with the records of one batch of `search`, as
// lineRecords does for grep. meta holds five numbers a record: text, start
// and end in the text, line number and a slot of `seen`. A text of
// 0xffffffff takes the record made natively at index start of `made`; one of
// 0xfffffffe takes the string in the slot of `seen` (a line seen before); a
// string made here goes into its slot unless that is 0xffffffff.
constexpr const char* kSearchRecordsScript = R"JS((function searchRecords(list, at, count, meta, texts, made, seen) {
  'use strict';
  for (let j = 0, end = count * 5; j < end; j += 5) {
    const text = meta[j];
    let line;
    if (text >= 0xfffffffe) {
      if (text === 0xffffffff) {
        list[at++] = made[meta[j + 1]];
        continue;
      }
      line = seen[meta[j + 4]];
    } else {
      line = texts[text].substring(meta[j + 1], meta[j + 2]);
      const slot = meta[j + 4];
      if (slot !== 0xffffffff) seen[slot] = line;
    }
    list[at++] = { lineNumber: meta[j + 3], line };
  }
}))JS";

// The records of `search`, in batches like grep's: a plain line (ASCII,
// whole, no context) is a slice of a string over the list's block of texts,
// made by the records script from numbers; any other line is made here. A
// string over the block holds no more than kTextWindow bytes, well under the
// longest string the host makes; a longer block takes several.
Res<napi_value> write_search_records(napi_env env, const vorn::search::LineList& lines) {
  const size_t n = lines.size();
  VORN_TRY_AS(napi_value list, create_array(env, n));
  if (n == 0) return list;
  if (n > UINT32_MAX) return js_fail(napi_generic_failure, "Too many search matches");
  VORN_TRY_AS(auto keys, record_keys<engine::SearchMatch>(env));
  napi_value fill = nullptr;
  if (auto script = script_function(env, "search.records", kSearchRecordsScript)) {
    fill = script.value();
  } else {
    bool pending = false;
    napi_value ignored;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
  }
  constexpr size_t kBatch = 65536;
  constexpr size_t kWords = 5;
  constexpr size_t kTextWindow = size_t{256} << 20;
  if (!fill) {
    for (size_t start = 0; start < n; start += kBatch) {
      HandleScope scope{env};
      VORN_NAPI(napi_open_handle_scope(env, &scope.scope), "Failed to open a handle scope");
      for (size_t k = start; k < std::min(n, start + kBatch); ++k) {
        VORN_TRY_AS(napi_value item, write_line_record(env, keys, nullptr, lines, k));
        VORN_TRY(set_element(env, list, static_cast<uint32_t>(k), item));
      }
    }
    return list;
  }
  LineTextCache cache(n);
  VORN_TRY_AS(napi_value seen, create_array(env, cache.slot_count()));
  VORN_TRY_AS(napi_value texts, create_array(env, 0));
  void* data = nullptr;
  VORN_TRY_AS(napi_value meta, create_typed_array(env, napi_uint32_array, std::min(n, kBatch) * kWords,
                                                  sizeof(uint32_t), &data));
  auto* words = static_cast<uint32_t*>(data);
  VORN_TRY_AS(napi_value undefined, js_undefined(env));
  const std::string_view block = lines.block_text();
  uint32_t text_count = 0;
  size_t window_start = 0, window_end = 0;  // the block bytes of the last string made over it
  size_t counted_end = 0;                   // the host has been told of the bytes before this
  for (size_t start = 0; start < n; start += kBatch) {
    HandleScope scope{env};
    VORN_NAPI(napi_open_handle_scope(env, &scope.scope), "Failed to open a handle scope");
    const size_t end = std::min(n, start + kBatch);
    napi_value made = nullptr;
    uint32_t made_count = 0;
    for (size_t k = start; k < end; ++k) {
      uint32_t* m = words + (k - start) * kWords;
      const vorn::search::LineList::Context* context = lines.context(k);
      const std::string_view text = lines.text(k);
      const size_t from = lines.offset(k), to = from + text.size();
      const bool plain = lines.ascii(k) && !lines.truncated(k) && text.size() <= kTextWindow &&
                         (!context || (context->before.empty() && context->after.empty()));
      if (!plain) {
        if (!made) {
          VORN_TRY_AS(made, create_array(env, 0));
        }
        VORN_TRY_AS(napi_value item, write_line_record(env, keys, nullptr, lines, k));
        VORN_TRY(set_element(env, made, made_count, item));
        m[0] = 0xffffffffu;
        m[1] = made_count++;
        m[2] = m[3] = 0;
        m[4] = kNoSlot;
        continue;
      }
      m[3] = lines.line_number(k);
      m[4] = kNoSlot;
      if (!text.empty()) {
        const LineTextCache::Found found = cache.find_or_add(lines, k, vorn::search::line_text_hash(text));
        m[4] = found.slot;
        if (found.seen) {
          m[0] = 0xfffffffeu;
          m[1] = m[2] = 0;
          continue;
        }
      }
      if (text_count == 0 || from < window_start || to > window_end) {
        window_start = from;
        window_end = std::min(block.size(), from + kTextWindow);
        const size_t fresh = window_end - std::max(window_start, std::min(counted_end, window_end));
        counted_end = std::max(counted_end, window_end);
        VORN_TRY_AS(napi_value string, js_latin1_shared(env, block.substr(window_start, window_end - window_start),
                                                        lines.block(), fresh));
        VORN_TRY(set_element(env, texts, text_count++, string));
      }
      m[0] = text_count - 1;
      m[1] = static_cast<uint32_t>(from - window_start);
      m[2] = static_cast<uint32_t>(to - window_start);
    }
    napi_value args[7];
    args[0] = list;
    VORN_TRY_AS(args[1], js_u32(env, static_cast<uint32_t>(start)));
    VORN_TRY_AS(args[2], js_u32(env, static_cast<uint32_t>(end - start)));
    args[3] = meta;
    args[4] = texts;
    if (!made) {
      VORN_TRY_AS(made, create_array(env, 0));
    }
    args[5] = made;
    args[6] = seen;
    VORN_NAPI(napi_call_function(env, undefined, fill, 7, args, nullptr), "Failed to write search matches");
  }
  return list;
}

Res<napi_value> search_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("content", "options");
  VORN_TRY_AS(auto content, args.with(0, read_text_or_bytes));
  VORN_TRY_AS(auto options, args.record<engine::SearchOptions>(1));
  auto [data, size] = content_bytes(content);
  vorn::search::SearchLines found = service::search(data, size, options);
  // The text is not needed past the search.
  content = TextOrBytes{};
  engine::SearchResult totals;
  VORN_TRY_AS(auto keys, record_keys<engine::SearchResult>(env));
  std::array<napi_value, record_field_count<engine::SearchResult>()> preset{};
  const size_t n = found.lines.size();
  if (found.error) {
    totals.error = std::move(found.error);
  } else if (auto room = check_heap_room(heap_room(env), static_cast<double>(n) * (kLineRecordBytes + kListSlotBytes),
                                         counted(n, "matched lines"));
             !room) {
    // search never throws: an answer the heap cannot hold is told in `error`.
    totals.error = status_and_message(room.error());
  } else {
    totals.match_count = found.match_count;
    totals.limit_reached = found.limit_reached;
    VORN_TRY_AS(preset[0], write_search_records(env, found.lines));
  }
  return write_record_keyed<engine::SearchResult>(env, totals, keys.data(), preset.data());
}

// Whether a string holds a literal, searched where the string lies. The
// method is taken when the helper is first compiled.
constexpr const char* kIncludesScript = R"JS((() => {
  'use strict';
  const includes = String.prototype.includes, apply = Reflect.apply;
  return (text, literal) => apply(includes, text, [literal]);
})())JS";

Res<napi_value> has_match_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("content", "pattern", "ignoreCase", "multiline");
  VORN_TRY_AS(napi_valuetype content_type, args.with(0, type_of));
  TextOrBytes content;
  if (content_type != napi_string) {
    VORN_TRY_AS(content, args.with(0, read_text_or_bytes));
  }
  VORN_TRY_AS(auto pattern, args.with(1, read_text_or_bytes));
  VORN_TRY_AS(auto ignore_case, args.optional<bool>(2));
  VORN_TRY_AS(auto multiline, args.optional<bool>(3));
  std::string pattern_text;
  if (pattern.is_text) {
    pattern_text = std::move(pattern.text);
  } else {
    std::string_view bytes(reinterpret_cast<const char*>(pattern.bytes), pattern.size);
    if (auto bad = base::utf8::validate(bytes)) {
      return args.label(1, Res<napi_value>(js_fail(napi_generic_failure, "Invalid UTF-8 in pattern: " + bad->message())));
    }
    pattern_text.assign(reinterpret_cast<const char*>(pattern.bytes), pattern.size);
  }
  VORN_TRY_AS(auto test, lift(service::prepare_has_match(pattern_text, ignore_case.value_or(false),
                                                         multiline.value_or(false))));
  if (content_type != napi_string) {
    auto [data, size] = content_bytes(content);
    return js_bool(env, service::has_match(data, size, test));
  }
  if (test.literals.size() == 1) {
    // A plain literal is looked for in the string itself: no copy, and the
    // search stops at the first hit. Several are found faster in one scan of
    // the copy for all of them than in a scan of the string for each.
    VORN_TRY_AS(napi_value includes, script_function(env, "includes", kIncludesScript));
    napi_value undefined;
    VORN_NAPI(napi_get_undefined(env, &undefined), "Failed to create napi undefined value");
    VORN_TRY_AS(napi_value needle, js_string(env, test.literals.front()));
    napi_value call_args[] = {args[0], needle};
    napi_value found;
    VORN_NAPI(napi_call_function(env, undefined, includes, 2, call_args, &found), "Failed to search the text");
    return found;
  }
  // Otherwise the text is copied once into a reused buffer and converted
  // where it is not ASCII.
  VORN_TRY_AS(std::string_view text, args.with(0, read_string_view));
  return js_bool(env, service::has_match(reinterpret_cast<const uint8_t*>(text.data()), text.size(), test));
}

Res<napi_value> glob_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options", "onMatch");
  VORN_TRY_AS(auto options, args.record<engine::GlobOptions>(0));
  VORN_TRY(check_no_nul(options.path, "GlobOptions.path"));
  VORN_TRY_AS(auto stream, args.label(1, make_optional_stream<engine::GlobMatch>(env, args[1])));
  // Unicode white space at either end of a glob pattern is not part of it.
  options.pattern = std::string(base::utf8::trim_white_space(options.pattern));
  if (options.pattern.empty()) options.pattern = "*";
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  return queue_blocking<engine::GlobResult>(
      env, "glob", std::move(token),
      [options = std::move(options), sink = stream.sink()](const AbortToken& t) mutable {
        auto r = lift(service::glob(options, sink, t));
        sink = nullptr;
        return r;
      },
      &write_glob_result);
}

Res<napi_value> fuzzy_find_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options");
  VORN_TRY_AS(auto options, args.record<engine::FuzzyFindOptions>(0));
  VORN_TRY(check_no_nul(options.path, "FuzzyFindOptions.path"));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  return queue_blocking<engine::FuzzyFindResult>(
      env, "fuzzy_find", std::move(token),
      [options = std::move(options)](const AbortToken& t) { return lift(service::fuzzy_find(options, t)); });
}

Res<napi_value> list_workspace_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("options");
  VORN_TRY_AS(auto options, args.record<engine::ListWorkspaceOptions>(0));
  VORN_TRY(check_no_nul(options.path, "ListWorkspaceOptions.path"));
  auto token = make_abort_token(env, options.timeout_ms, options.signal);
  options.signal.reset();
  auto slot = std::make_unique<ListingSlot>();
  slot->label = "listWorkspace";
  slot->token = std::move(token);
  VORN_TRY_AS(slot->stream, new_record_stream(env, "listing_records", &ListingStream::made));
  slot->options = std::move(options);
  return queue_task(env, std::move(slot));
}

Res<napi_value> invalidate_fs_scan_cache_body(napi_env env, napi_callback_info info) {
  VORN_ARGS("path");
  VORN_TRY_AS(auto path, args.path<std::optional<std::string>>(0));
  VORN_TRY(lift(service::invalidate_fs_scan_cache(path)));
  return js_undefined(env);
}

}  // namespace

napi_value grep(napi_env env, napi_callback_info info) { return js_callback<grep_body>(env, info); }
napi_value search(napi_env env, napi_callback_info info) { return js_callback<search_body>(env, info); }
napi_value has_match(napi_env env, napi_callback_info info) { return js_callback<has_match_body>(env, info); }
napi_value glob(napi_env env, napi_callback_info info) { return js_callback<glob_body>(env, info); }
napi_value fuzzy_find(napi_env env, napi_callback_info info) { return js_callback<fuzzy_find_body>(env, info); }
napi_value list_workspace(napi_env env, napi_callback_info info) { return js_callback<list_workspace_body>(env, info); }
napi_value invalidate_fs_scan_cache(napi_env env, napi_callback_info info) {
  return js_callback<invalidate_fs_scan_cache_body>(env, info);
}

}  // namespace vorn::exports

namespace vorn::napi {
Res<napi_value> write_entry_columns(napi_env env, const engine::EntryColumns& columns) {
  return exports::write_listing_entries(env, columns);
}
}  // namespace vorn::napi

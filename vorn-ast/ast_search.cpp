#include "vorn-ast/ast_search.hpp"

#include <sched.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/parallel.hpp"
#include "base/rooted_dir.hpp"
#include "base/utf8.hpp"
#include "vorn-ast/compile.hpp"
#include "vorn-ast/ops.hpp"
#include "vorn-ast/parse_memo.hpp"
#include "vorn-ast/search_files.hpp"
#include "vorn-match/matcher.hpp"
#include "vorn-match/replace.hpp"
#include "vorn-match/tree_arena.hpp"

namespace vorn::ast {
namespace {

constexpr uint32_t kU32Max = UINT32_MAX;

uint32_t cap_u32(uint64_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }

match::AstMatchStrictness strictness_of(const std::optional<engine::AstMatchStrictness>& s) {
  return s ? static_cast<match::AstMatchStrictness>(*s) : match::AstMatchStrictness::Smart;
}

// The searched directory, opened once for every file below it.
using OpenedRoot = base::Result<base::RootedDir>;

// ERROR nodes, not missing ones: tree-sitter flags both, so the walk runs only when it flags.
bool has_error_nodes(const match::SourceTree& tree) {
  TSNode root = ts_tree_root_node(tree.tree());
  if (!ts_node_has_error(root)) return false;
  return match::has_error_node(tree.root());
}

std::string parse_error_text(std::string_view display) {
  return std::string(display) + ": parse error (syntax tree contains error nodes)";
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += ": ";
    out += p;
  }
  return out;
}

base::Status check(const base::AbortToken& token) { return token.check(); }

// ---- astGrep ----------------------------------------------------------------

base::Result<std::vector<std::string>> validate_patterns(const std::optional<engine::StringList>& patterns) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  if (patterns) {
    for (const std::string& p : *patterns) {
      std::string_view t = base::utf8::trim_white_space(p);
      if (t.empty() || seen.count(t)) continue;
      seen.insert(t);
      out.emplace_back(t);
    }
  }
  if (out.empty()) return base::fail("`patterns` is required and must include at least one non-empty pattern");
  return out;
}

struct CompiledPatternSet {
  std::string text;
  std::unordered_map<uint8_t, match::StructuralPattern> compiled;
  std::unordered_map<uint8_t, std::string> errors;
  // Per language: texts a file must hold for the pattern to match in it.
  std::unordered_map<uint8_t, std::vector<std::string>> required;
};

// A match found in the file being searched, before its record is built.
struct Found {
  uint32_t start_row, start_byte, end_row, end_byte;
  uint64_t seq;  // order of discovery: pattern, then pre-order
  match::StructuralMatch m;
};

// The result order within one file. Rows and bytes order exactly as lines and character columns
// do, since a column grows with the byte offset along a line.
bool found_before(const Found& a, const Found& b) {
  if (a.start_row != b.start_row) return a.start_row < b.start_row;
  if (a.start_byte != b.start_byte) return a.start_byte < b.start_byte;
  if (a.end_row != b.end_row) return a.end_row < b.end_row;
  if (a.end_byte != b.end_byte) return a.end_byte < b.end_byte;
  return a.seq < b.seq;
}

// Keeps the first `keep` matches of a file in result order, whatever their number.
class BestMatches {
 public:
  explicit BestMatches(uint64_t keep) : keep_(keep) {}
  void add(Found f) {
    if (keep_ == 0) return;
    items_.push_back(std::move(f));
    if (items_.size() >= 2 * keep_ && items_.size() >= 64) trim();
  }
  std::vector<Found> take_sorted() {
    trim();
    std::sort(items_.begin(), items_.end(), found_before);
    return std::move(items_);
  }

 private:
  void trim() {
    if (items_.size() <= keep_) return;
    std::nth_element(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(keep_), items_.end(),
                     found_before);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(keep_), items_.end());
  }
  uint64_t keep_;
  std::vector<Found> items_;
};

engine::AstMatch build_match(const Found& f, std::string_view display, match::ColumnCounter& starts,
                             match::ColumnCounter& ends, bool with_meta) {
  const match::SyntaxNode& n = f.m.node;
  engine::AstMatch out;
  out.path = std::string(display);
  out.text = std::string(n.text());
  out.byte_start = f.start_byte;
  out.byte_end = f.end_byte;
  out.start_line = std::min(f.start_row, kU32Max - 1) + 1;
  out.end_line = std::min(f.end_row, kU32Max - 1) + 1;
  out.start_column = cap_u32(uint64_t{starts.column(f.start_byte)} + 1);
  out.end_column = cap_u32(uint64_t{ends.column(f.end_byte)} + 1);
  if (with_meta) {
    std::map<std::string, std::string> meta;
    for (auto& [k, v] : f.m.env.into_text_map()) meta.emplace(k, std::move(v));
    out.meta_variables = std::move(meta);
  }
  return out;
}

Found found_of(match::StructuralMatch m, uint64_t seq) {
  TSNode raw = m.node.raw();
  return Found{ts_node_start_point(raw).row, ts_node_start_byte(raw), ts_node_end_point(raw).row,
               ts_node_end_byte(raw), seq, std::move(m)};
}

// The processors the calling thread may run on: more threads than that would only take turns,
// each holding a tree meanwhile.
size_t processors_to_run_on() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return SIZE_MAX;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : SIZE_MAX;
}

// Files from this size on are searched before the others.
constexpr uint64_t kEarlyFileBytes = 256 * 1024;
// How much text of such files may be searched at once: a JavaScript tree takes about 24 times
// its text's size, so this holds the trees in flight to about 300 MB. One always may.
constexpr uint64_t kEarlyBytesInFlight = 12 << 20;
// Smaller files may have large trees too: a JavaScript tree takes about 24 times its text, a
// minified file's (its tokens a few bytes each, nearly every one a node) about 70 times, so a
// minified file of a hundred kilobytes holds some 7 MB while it is searched. Files whose trees,
// counted at kTreeBytesPerTextByte (kMinifiedTreeBytesPerTextByte) times their text, reach a
// megabyte (some 43 KB of text, 15 KB minified) are searched only so many at once, in file
// order but each as soon as it fits (ahead of the other files, within the merge window), so
// that the threads do not meet on several of them and are not left waiting for them at the
// end. Files whose trees are smaller are never held back.
constexpr uint64_t kTreeBytesPerTextByte = 24;
constexpr uint64_t kMinifiedTreeBytesPerTextByte = 72;
constexpr uint64_t kLargeTreeBytes = 1 << 20;
constexpr uint64_t kLargeTreeBytesInFlight = 8 << 20;
// Files that may have such a tree if minified are told so by their first bytes: fewer than a
// few line breaks in their first kilobytes.
constexpr uint64_t kMinifiedCheckBytes = kLargeTreeBytes / kMinifiedTreeBytesPerTextByte;
constexpr size_t kMinifiedHead = 4096;
constexpr size_t kMinifiedHeadLines = 4;

bool looks_minified(std::string_view head) {
  return head.size() == kMinifiedHead &&
         static_cast<size_t>(std::count(head.begin(), head.end(), '\n')) < kMinifiedHeadLines;
}

base::Result<std::string> read_source(const OpenedRoot& dir, const SearchFile& f) {
  if (!dir) return base::err(dir.error());
  auto text = dir->read_file(f.rel, kMaxSourceBytes);
  if (!text) return base::err(std::move(text).error());
  if (text->size() > kMaxDenseSourceBytes && looks_minified(std::string_view(*text).substr(0, kMinifiedHead)))
    return base::fail("File too large: " + std::to_string(text->size()) +
                      " bytes of code with hardly a line break, more than the limit of " +
                      std::to_string(kMaxDenseSourceBytes) + " bytes for such a file");
  if (base::utf8::validate(*text)) return base::fail("stream did not contain valid UTF-8");
  return std::move(*text);
}

// One file's share of a search: its problems in the order they arose, its match count and its
// first `keep` matches in result order.
struct FileOutcome {
  std::vector<std::string> problems;
  std::vector<engine::AstMatch> kept;
  uint64_t count = 0;
};

base::Result<FileOutcome> search_file(const GroupedFile& g, const std::vector<CompiledPatternSet>& sets,
                                      const OpenedRoot& dir, uint64_t keep, bool with_meta,
                                      const base::AbortToken& token) {
  FileOutcome out;
  if (auto message = token.check_message()) return base::fail(*message);
  const std::string_view display = g.file->display;
  if (!g.lang) {
    for (const auto& set : sets) out.problems.push_back(joined({set.text, display, g.error}));
    return out;
  }
  auto text = read_source(dir, *g.file);
  if (!text) {
    for (const auto& set : sets) out.problems.push_back(joined({set.text, display, text.error().message}));
    return out;
  }
  std::vector<std::pair<const match::StructuralPattern*, const std::vector<std::string>*>> work;
  for (const auto& set : sets) {
    if (auto message = token.check_message()) return base::fail(*message);
    if (auto e = set.errors.find(g.lang->value()); e != set.errors.end()) {
      out.problems.push_back(joined({set.text, display, e->second}));
    } else if (auto c = set.compiled.find(g.lang->value()); c != set.compiled.end()) {
      work.emplace_back(&c->second, &set.required.at(g.lang->value()));
    }
  }
  if (work.empty()) return out;
  // The walk goes only where the rarest of the texts a match needs occurs; a pattern with one
  // of them missing cannot match at all. A file where none can match is parsed only to tell
  // whether its tree holds errors, which the memo may already know.
  std::vector<std::optional<std::string_view>> anchors;
  anchors.reserve(work.size());
  bool may_match = false;
  for (auto [pattern, required] : work) {
    anchors.push_back(match::rarest_text(*required, *text));
    may_match = may_match || anchors.back();
  }
  const ParseMemoKey memo_key = ParseMemoKey::of(*text, g.lang->value());
  if (!may_match) {
    if (auto known = ParseMemo::global().has_errors(memo_key)) {
      if (*known) out.problems.push_back(parse_error_text(display));
      return out;
    }
  }
  // The tree and everything the search makes of it live in the thread's arena until the file
  // is done: freeing it is then one step, whatever its size.
  match::TreeArenaScope arena;
  auto tree = parse_owned_source(std::move(*text), *g.lang, &token);
  if (!tree) {
    if (auto message = token.check_message()) return base::fail(*message);
    out.problems.push_back(joined({display, status_text(base::Failure{tree.error().message()})}));
    return out;
  }
  const bool errors = has_error_nodes(*tree);
  ParseMemo::global().remember(memo_key, errors);
  if (errors) out.problems.push_back(parse_error_text(display));

  BestMatches best(keep);
  for (size_t w = 0; w < work.size(); ++w) {
    if (auto st = check(token); !st) return base::err(std::move(st).error());
    const std::optional<std::string_view>& anchor = anchors[w];
    if (!anchor) continue;
    match::FindAllIter it(tree->root(), *work[w].first, *anchor);
    while (auto m = it.next()) {
      if (auto message = token.check_message()) return base::fail(*message);
      best.add(found_of(std::move(*m), out.count));
      ++out.count;
    }
  }
  if (out.count == 0) return out;
  match::ColumnCounter starts(tree->source()), ends(tree->source());
  const std::vector<Found> sorted = best.take_sorted();
  out.kept.reserve(sorted.size());
  for (const Found& f : sorted) out.kept.push_back(build_match(f, display, starts, ends, with_meta));
  return out;
}

// ---- astEdit ----------------------------------------------------------------

struct RewriteRule {
  std::string pattern;
  std::string replacement;
  match::StructuralPattern compiled;
  // The template parsed once, over a shared copy its literal pieces point into.
  std::shared_ptr<const std::string> template_text;
  match::ReplacementTemplate parsed;
  bool valid_utf8 = false;
};

struct PendingWrite {
  const SearchFile* file;
  std::string text;
  uint64_t read_hash;
  size_t read_size;
  size_t first_change, change_count;  // the file's entries in `changes`
  size_t file_change;                 // its entry in `file_changes`
};

uint64_t content_hash(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }

// Whether the rewritten text parses worse than the text it came from: an error or a missing
// node where the original tree had none, or an error node where it had only missing ones.
base::Result<bool> rewrite_breaks_parse(const match::SourceTree& before, const std::string& after,
                                        SourceLanguage lang, const base::AbortToken& token) {
  if (after == before.source()) return false;
  auto tree = parse_owned_source(after, lang, &token);
  if (!tree) {
    if (auto st = token.check(); !st) return base::err(std::move(st).error());
    return true;
  }
  const bool had_any = ts_node_has_error(ts_tree_root_node(before.tree()));
  const bool has_any = ts_node_has_error(ts_tree_root_node(tree->tree()));
  if (!has_any) return false;
  if (!had_any) return true;
  return has_error_nodes(*tree) && !has_error_nodes(before);
}

// Why a file was left unwritten; every such file is reported and its changes leave the result.
const char* skipped_reason(base::ReplaceOutcome outcome) {
  switch (outcome) {
    case base::ReplaceOutcome::Changed: return ": file changed since it was read; not written";
    case base::ReplaceOutcome::Vanished: return ": file vanished since it was read; not written";
    case base::ReplaceOutcome::NotWritable: return ": file is not writable; not written";
    case base::ReplaceOutcome::Replaced: break;
  }
  return "";
}

}  // namespace

base::Result<engine::AstFindResult> run_ast_grep(const engine::AstFindOptions& options, const base::AbortToken& token,
                                                 search::FsScanCache& cache) {
  auto patterns = validate_patterns(options.patterns);
  if (!patterns) return base::err(std::move(patterns).error());
  const auto strictness = strictness_of(options.strictness);
  const bool with_meta = options.include_meta.value_or(false);
  const uint64_t offset = options.offset.value_or(0);
  const uint64_t limit = std::max<uint32_t>(options.limit.value_or(50), 1);
  const uint64_t wanted = offset + limit;
  auto lang = trimmed_lang(options.lang);

  auto list = resolve_search_files(options.path, options.glob, token, cache);
  if (!list) return base::err(std::move(list).error());
  if (!lang) {
    filter_files_by_language(*list, std::nullopt);
  } else if (auto known = SourceLanguage::from_name(*lang)) {
    filter_files_by_language(*list, known);
  }
  auto grouping = group_files_by_language(*list, lang, token);
  if (!grouping) return base::err(std::move(grouping).error());

  std::vector<CompiledPatternSet> sets;
  for (const std::string& p : *patterns) {
    if (auto st = check(token); !st) return base::err(std::move(st).error());
    CompiledPatternSet set{p, {}, {}, {}};
    for (SourceLanguage l : grouping->in_use) {
      if (auto st = check(token); !st) return base::err(std::move(st).error());
      auto compiled = compile_pattern(p, options.selector, strictness, l);
      if (compiled) {
        set.required.emplace(l.value(), match::required_texts(*compiled));
        set.compiled.emplace(l.value(), std::move(*compiled));
      }
      else set.errors.emplace(l.value(), status_text(compiled.error()));
    }
    sets.push_back(std::move(set));
  }

  engine::AstFindResult result;
  result.files_searched = cap_u32(grouping->files.size());
  std::vector<std::string> problems;
  uint64_t total = 0, files_with_matches = 0;
  const OpenedRoot dir = base::RootedDir::open(list->root);

  // Files are searched on the worker pool, several at once, and their outcomes merged in file
  // order, so the result is the one a search file after file gives. What waits to be merged is
  // bounded: a file may start only while the matches held for files not yet merged stay below
  // a cap, and within a window of the first of them (the first one may always start). The
  // largest files, whose parse takes longest, start first, so that the other threads are not
  // left idle behind one of them near the end or inside the window; files with large trees go
  // apart too (see kLargeTreeBytes).
  const std::vector<GroupedFile>& files = grouping->files;
  const size_t n = files.size();
  const size_t helpers = n > 1 ? std::min({base::worker_count(), processors_to_run_on(), n}) - 1 : 0;
  const size_t window = 256 * (helpers + 1);
  const uint64_t held_cap = std::clamp<uint64_t>(4 * wanted, 1024, 65536);
  std::vector<std::pair<uint64_t, size_t>> early;  // {size, file}, largest first
  // Files not taken in file order: the early ones, and those with large trees.
  std::vector<bool> apart(n, false);
  // The estimated tree of each file whose tree is large (0 for the others); known only when
  // several threads share the search (a lone thread holds one tree at a time whatever its size).
  std::vector<uint64_t> large_tree;
  std::vector<std::pair<uint64_t, size_t>> large;  // {tree, file}, in file order
  if (helpers > 0 && dir) {
    // The threads ask for the sizes together: one after the other they take a while.
    std::vector<uint64_t> sizes(n, 0);
    large_tree.assign(n, 0);
    std::atomic<size_t> next_size{0};
    auto size_files = [&] {
      constexpr size_t kStep = 256;
      for (size_t from = next_size.fetch_add(kStep); from < n; from = next_size.fetch_add(kStep)) {
        for (size_t i = from; i < std::min(n, from + kStep); ++i) {
          if (!files[i].lang) continue;
          const uint64_t size = sizes[i] = dir->size_hint(files[i].file->rel);
          if (size < kMinifiedCheckBytes || size >= kEarlyFileBytes) continue;
          const bool minified = looks_minified(dir->head_hint(files[i].file->rel, kMinifiedHead));
          const uint64_t tree = size * (minified ? kMinifiedTreeBytesPerTextByte : kTreeBytesPerTextByte);
          if (tree >= kLargeTreeBytes) large_tree[i] = tree;
        }
      }
    };
    base::run_with_helpers(helpers, size_files);
    for (size_t i = 0; i < n; ++i) {
      if (sizes[i] >= kEarlyFileBytes) {
        early.emplace_back(sizes[i], i);
        apart[i] = true;
      } else if (large_tree[i] > 0) {
        large.emplace_back(large_tree[i], i);
        apart[i] = true;
      }
    }
    std::sort(early.begin(), early.end(), std::greater<>());
  }
  // Which files are done, and the outcomes not yet merged of those that have something to
  // merge (most have neither a match nor a problem).
  std::vector<uint8_t> done(n, 0);
  std::vector<std::unique_ptr<FileOutcome>> slots(n);
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0, merged = 0, next_early = 0, next_large = 0;
  uint64_t held = 0, early_in_flight = 0, large_in_flight = 0;
  bool stop = false;
  std::optional<std::string> error;
  // The kept matches of the merged files, file by file: they go into the result once their
  // number is known, each file's as the one copy of them (a result grown match by match would
  // hold up to twice their number in its spare room, and both copies while it moves them).
  std::vector<std::vector<engine::AstMatch>> kept_parts;
  uint64_t kept = 0;
  auto merge = [&](FileOutcome& out) {
    for (std::string& p : out.problems) problems.push_back(std::move(p));
    if (out.count == 0) return;
    total += out.count;
    ++files_with_matches;
    if (kept >= wanted || out.kept.empty()) return;
    if (out.kept.size() > wanted - kept) out.kept.resize(wanted - kept);
    kept += out.kept.size();
    kept_parts.push_back(std::move(out.kept));
  };
  auto work = [&]() {
    for (;;) {
      size_t i;
      uint64_t keep, early_size = 0, large_size = 0;
      {
        std::unique_lock lock(mu);
        auto early_fits = [&] {
          return next_early < early.size() &&
                 (early_in_flight == 0 || early_in_flight + early[next_early].first <= kEarlyBytesInFlight);
        };
        // The next large file may start ahead of the others, within the window.
        auto large_fits = [&] {
          return next_large < large.size() && large[next_large].second < merged + window &&
                 (large_in_flight == 0 || large_in_flight + large[next_large].first <= kLargeTreeBytesInFlight);
        };
        cv.wait(lock, [&] {
          while (next < n && apart[next]) ++next;
          if (stop || early_fits() || large_fits()) return true;
          if (next >= n) return next_early >= early.size() && next_large >= large.size();
          return next == merged || (next < merged + window && held < held_cap);
        });
        if (stop) return;
        if (early_fits()) {
          early_size = early[next_early].first;
          early_in_flight += early_size;
          i = early[next_early++].second;
        } else if (large_fits()) {
          large_size = large[next_large].first;
          large_in_flight += large_size;
          i = large[next_large++].second;
        } else {
          if (next >= n) return;
          i = next++;
        }
        // What is merged so far only grows, so this keeps at least what the file needs.
        keep = wanted > kept ? wanted - kept : 0;
      }
      base::Result<FileOutcome> out = base::fail("astGrep search failed");
      try {
        out = search_file(files[i], sets, dir, keep, with_meta, token);
      } catch (const std::exception& e) {
        out = base::fail(std::string("astGrep search failed: ") + e.what());
      } catch (...) {
      }
      std::lock_guard lock(mu);
      if (early_size > 0) {
        early_in_flight -= early_size;
        cv.notify_all();
      }
      if (large_size > 0) {
        large_in_flight -= large_size;
        cv.notify_all();
      }
      if (!out) {
        if (!error) error = std::move(out.error().message);
        stop = true;
        cv.notify_all();
        return;
      }
      if (out->count > 0 || !out->problems.empty()) {
        held += out->kept.size();
        slots[i] = std::make_unique<FileOutcome>(std::move(*out));
      }
      done[i] = 1;
      bool advanced = false;
      while (merged < n && done[merged]) {
        if (std::unique_ptr<FileOutcome>& slot = slots[merged]) {
          held -= slot->kept.size();
          merge(*slot);
          slot.reset();
        }
        ++merged;
        advanced = true;
      }
      if (advanced) cv.notify_all();
    }
  };
  // A run that fails past the handlers above (no memory to merge) stops
  // the others, which may wait on its merge, and fails the call.
  auto stopping_work = [&] {
    // A thread done with its share keeps no tree memory for a next file.
    struct ReleaseKept {
      ~ReleaseKept() { match::tree_arena_release_kept(); }
    } release_kept;
    try {
      work();
    } catch (...) {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      cv.notify_all();
      throw;
    }
  };
  base::run_with_helpers(helpers, stopping_work);
  // The trees' memory that the next search would find kept goes back to the system.
  match::tree_arena_trim();
  if (error) return base::fail(std::move(*error));

  // Files came in display-path order and each file's matches in result order, so the kept
  // matches are the first of the whole result: past the offset, they are its page, left in
  // the runs they came in.
  if (kept > offset) {
    uint64_t skip = offset;
    for (std::vector<engine::AstMatch>& part : kept_parts) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      if (skip > 0) {
        part.erase(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(skip));
        skip = 0;
      }
      result.matches.runs.push_back(std::move(part));
    }
  }
  kept_parts.clear();
  result.limit_reached = total > wanted;
  result.total_matches = cap_u32(total);
  result.files_with_matches = cap_u32(files_with_matches);
  if (!problems.empty()) result.parse_errors = std::move(problems);
  return result;
}

namespace {

using Rewrites = std::vector<std::pair<std::string, std::string>>;

// The pattern->rewrite pairs, in byte order of their patterns.
base::Result<Rewrites> collect_rewrites(const engine::AstReplaceOptions& options) {
  Rewrites rewrites;
  if (options.rewrites) {
    for (const auto& [k, v] : *options.rewrites) {
      if (k.empty()) return base::fail("`rewrites` keys must be non-empty pattern strings");
      rewrites.emplace_back(k, v);
    }
  }
  if (rewrites.empty()) return base::fail("`rewrites` is required and must include at least one pattern->rewrite mapping");
  std::sort(rewrites.begin(), rewrites.end());
  return rewrites;
}

struct EditSettings {
  match::AstMatchStrictness strictness;
  bool dry_run;
  uint64_t max_replacements;
  uint64_t max_files;
  bool strict;  // a file or pattern that cannot be used fails the run instead of being reported
};

EditSettings edit_settings(const engine::AstReplaceOptions& options) {
  return EditSettings{
      .strictness = strictness_of(options.strictness),
      .dry_run = options.dry_run.value_or(true),
      .max_replacements = options.max_replacements ? std::max<uint32_t>(*options.max_replacements, 1) : kU32Max,
      .max_files = options.max_files ? std::max<uint32_t>(*options.max_files, 1) : kU32Max,
      .strict = options.fail_on_parse_error.value_or(false),
  };
}

// The one language of the run: the one named, or else the one language of all the files. The
// files are narrowed to those of a language.
base::Result<SourceLanguage> choose_edit_language(const std::optional<std::string>& lang_text, SearchFileList& list,
                                                  const base::AbortToken& token) {
  if (lang_text) {
    auto lang = SourceLanguage::from_name(*lang_text);
    if (!lang) return base::err(unsupported_language_error(*lang_text));
    filter_files_by_language(list, lang);
    return *lang;
  }
  filter_files_by_language(list, std::nullopt);
  std::set<std::string_view> names;
  std::optional<SourceLanguage> only;
  for (const SearchFile& f : list.files) {
    if (auto st = check(token); !st) return base::err(std::move(st).error());
    if (auto l = SourceLanguage::from_path(f.rel)) {
      names.insert(l->name());
      only = l;
    }
  }
  if (names.empty()) return base::fail("`lang` is required for ast_edit when no files match path/glob");
  if (names.size() > 1) {
    std::string all;
    for (std::string_view n : names) {
      if (!all.empty()) all += ", ";
      all += n;
    }
    return base::fail("`lang` is required for ast_edit when path/glob resolves to multiple languages: " + all);
  }
  return *only;
}

// The rewrites compiled for the run's language. A pattern that does not compile is reported,
// or fails the run when it is strict.
base::Result<std::vector<RewriteRule>> compile_rewrites(const Rewrites& rewrites, const engine::AstReplaceOptions& options,
                                                        const EditSettings& settings, SourceLanguage lang,
                                                        const base::AbortToken& token, std::vector<std::string>& problems) {
  std::vector<RewriteRule> rules;
  for (const auto& [pattern, replacement] : rewrites) {
    if (auto st = check(token); !st) return base::err(std::move(st).error());
    auto compiled = compile_pattern(pattern, options.selector, settings.strictness, lang);
    if (!compiled) {
      if (settings.strict) return base::err(std::move(compiled).error());
      problems.push_back(pattern + ": " + status_text(compiled.error()));
      continue;
    }
    auto shared = std::make_shared<const std::string>(replacement);
    auto parsed = match::ReplacementTemplate::parse(*shared);
    const bool valid = !base::utf8::validate(*shared);
    rules.push_back(RewriteRule{pattern, replacement, std::move(*compiled), std::move(shared), std::move(parsed), valid});
  }
  return rules;
}

// A file read and parsed for editing, with what is needed to tell later whether it changed.
struct EditedSource {
  match::SourceTree tree;
  uint64_t read_hash;
  size_t read_size;
};

// One run over the files: their changes gather in `result`, the texts to write in `writes`.
class EditRun {
 public:
  EditRun(const EditSettings& settings, SourceLanguage lang, const std::vector<RewriteRule>& rules,
          const SearchFileList& list, const base::AbortToken& token, engine::AstReplaceResult& result,
          std::vector<std::string>& problems)
      : settings_(settings), lang_(lang), rules_(rules), list_(list), token_(token), result_(result),
        problems_(problems), dir_(base::RootedDir::open(list.root)) {}

  // Every file, until a limit is reached.
  base::Status edit_files() {
    for (const SearchFile& f : list_.files) {
      if (auto st = check(token_); !st) return base::err(std::move(st).error());
      auto go_on = edit_file(f);
      if (!go_on) return base::err(std::move(go_on).error());
      if (!*go_on) break;
    }
    return {};
  }

  // Writes each file only while it still holds what was read.
  base::Status write_files();

  uint64_t touched() const { return touched_; }

 private:
  // Reports a problem with a file or fails with it, as the run is strict.
  base::Status report(std::string problem) {
    if (settings_.strict) return base::fail(std::move(problem));
    problems_.push_back(std::move(problem));
    return {};
  }

  // Whether to go on to the next file.
  base::Result<bool> edit_file(const SearchFile& f);
  // The file's text and tree, or nothing when it was reported and is skipped.
  base::Result<std::optional<EditedSource>> read_for_edit(const SearchFile& f);
  // Whether the replacement limit cut the file's changes short.
  base::Result<bool> find_changes(const SearchFile& f, const match::SourceTree& tree,
                                  std::vector<engine::AstReplaceChange>& changes);
  // Whether to go on to the next file.
  base::Result<bool> take_changes(const SearchFile& f, EditedSource& src, std::vector<engine::AstReplaceChange>& changes,
                                  bool limit_hit);

  const EditSettings& settings_;
  const SourceLanguage lang_;
  const std::vector<RewriteRule>& rules_;
  const SearchFileList& list_;
  const base::AbortToken& token_;
  engine::AstReplaceResult& result_;
  std::vector<std::string>& problems_;
  const OpenedRoot dir_;
  std::vector<PendingWrite> writes_;
  uint64_t replacements_ = 0, touched_ = 0;
  // The parts of every replacement text held so far (see kMaxReplacementParts).
  uint64_t parts_ = 0;
};

base::Result<bool> EditRun::edit_file(const SearchFile& f) {
  auto src = read_for_edit(f);
  if (!src) return base::err(std::move(src).error());
  if (!*src) return true;
  std::vector<engine::AstReplaceChange> changes;
  auto limit_hit = find_changes(f, (*src)->tree, changes);
  if (!limit_hit) return base::err(std::move(limit_hit).error());
  if (changes.empty()) return !*limit_hit;
  return take_changes(f, **src, changes, *limit_hit);
}

base::Result<std::optional<EditedSource>> EditRun::read_for_edit(const SearchFile& f) {
  auto text = read_source(dir_, f);
  if (!text) {
    if (auto st = report(std::string(f.display) + ": " + text.error().message); !st) return base::err(std::move(st).error());
    return std::optional<EditedSource>();
  }
  const uint64_t read_hash = content_hash(*text);
  const size_t read_size = text->size();
  auto tree = parse_owned_source(std::move(*text), lang_, &token_);
  if (!tree) {
    if (auto st = check(token_); !st) return base::err(std::move(st).error());
    if (auto st = report(std::string(f.display) + ": " + status_text(base::Failure{tree.error().message()})); !st) {
      return base::err(std::move(st).error());
    }
    return std::optional<EditedSource>();
  }
  if (has_error_nodes(*tree)) {
    if (auto st = report(parse_error_text(f.display)); !st) return base::err(std::move(st).error());
    return std::optional<EditedSource>();
  }
  return std::optional<EditedSource>(EditedSource{std::move(*tree), read_hash, read_size});
}

base::Result<bool> EditRun::find_changes(const SearchFile& f, const match::SourceTree& tree,
                                         std::vector<engine::AstReplaceChange>& changes) {
  match::ColumnCounter columns(tree.source());
  // The changes show the file's text through one shared copy of it: nested matches would
  // otherwise each hold their own copy of much the same text.
  std::shared_ptr<const std::string> source;
  bool source_valid = false;
  for (const RewriteRule& rule : rules_) {
    match::FindAllIter it(tree.root(), rule.compiled);
    while (auto m = it.next()) {
      if (auto st = check(token_); !st) return base::err(std::move(st).error());
      if (replacements_ + changes.size() >= settings_.max_replacements) {
        result_.limit_reached = true;
        return true;
      }
      if (!source) {
        source = std::make_shared<const std::string>(tree.source());
        source_valid = !base::utf8::validate(*source);
      }
      engine::PieceText rendered = match::render_replacement_pieces(rule.parsed, rule.template_text, *m, source);
      // A template that repeats its captures many times, over many matches, holds a part per
      // capture per match: past the budget the run stops as at the replacement limit.
      if (parts_ + rendered.pieces.size() > kMaxReplacementParts) {
        result_.limit_reached = true;
        return true;
      }
      parts_ += rendered.pieces.size();
      // Pieces of valid texts cut at node boundaries join into valid text; only otherwise is
      // the whole checked.
      if (!source_valid || !rule.valid_utf8) {
        if (auto bad = base::utf8::validate(rendered.str())) {
          return base::fail(std::string(f.display) + ": replacement text is not valid UTF-8: " + bad->message());
        }
      }
      const match::SyntaxNode& n = m->node;
      TSNode raw = n.raw();
      engine::AstReplaceChange c;
      c.path = f.display;
      c.byte_start = n.start_byte();
      c.byte_end = n.end_byte();
      c.before.pieces.push_back(engine::TextPiece{source, c.byte_start, c.byte_end});
      c.after = std::move(rendered);
      c.deleted_length = c.byte_end - c.byte_start;
      c.start_line = std::min(ts_node_start_point(raw).row, kU32Max - 1) + 1;
      c.end_line = std::min(ts_node_end_point(raw).row, kU32Max - 1) + 1;
      c.start_column = cap_u32(uint64_t{columns.column(c.byte_start)} + 1);
      c.end_column = cap_u32(uint64_t{columns.column(c.byte_end)} + 1);
      changes.push_back(std::move(c));
    }
  }
  return false;
}

base::Result<bool> EditRun::take_changes(const SearchFile& f, EditedSource& src,
                                         std::vector<engine::AstReplaceChange>& changes, bool limit_hit) {
  const match::SourceTree& tree = src.tree;
  if (touched_ == settings_.max_files) {
    result_.limit_reached = true;
    return false;
  }
  // Overlapping edits (nested matches) are found from their ranges alone, before any
  // replacement text is made: a dry run lists them; only writing them fails.
  std::vector<TextEdit> edits;
  edits.reserve(changes.size());
  for (const auto& c : changes) edits.push_back(TextEdit{c.byte_start, c.deleted_length, {}});
  base::Result<std::string> edited = base::fail("");
  if (auto ordered = order_text_edits(edits); !ordered) {
    if (!settings_.dry_run) return base::err(std::move(ordered).error());
  } else {
    // The rewritten file is held to the size of a file read for matching: a template that
    // repeats its captures, over many matches, would otherwise grow the text (and the parse
    // that checks it) without end. Its size is known from the pieces, before any is copied.
    uint64_t rewritten = tree.source().size();
    for (const auto& c : changes) rewritten = rewritten - c.deleted_length + c.after.size();
    if (rewritten > kMaxSourceBytes) {
      std::string problem = std::string(f.display) + ": the rewritten file would hold " + std::to_string(rewritten) +
                            " bytes, more than the limit of " + std::to_string(kMaxSourceBytes) +
                            "; file left unchanged";
      if (auto st = report(std::move(problem)); !st) return base::err(std::move(st).error());
      return !limit_hit;
    }
    edits.clear();
    for (const auto& c : changes) edits.push_back(TextEdit{c.byte_start, c.deleted_length, c.after.str()});
    edited = apply_text_edits(tree.source(), std::move(edits));
    if (!edited && !settings_.dry_run) return base::err(std::move(edited).error());
  }
  // A rewrite must leave code that parses as well as before: a capture that took less than
  // the pattern meant, or a template that does not fit its place, would otherwise be written.
  if (edited) {
    auto broken = rewrite_breaks_parse(tree, *edited, lang_, token_);
    if (!broken) return base::err(std::move(broken).error());
    if (*broken) {
      if (auto st = report(std::string(f.display) + ": the rewrite would add parse errors; file left unchanged"); !st) {
        return base::err(std::move(st).error());
      }
      return !limit_hit;
    }
  }
  result_.file_changes.push_back(engine::AstReplaceFileChange{std::string(f.display), cap_u32(changes.size())});
  if (!settings_.dry_run && *edited != tree.source()) {
    writes_.push_back(PendingWrite{&f, std::move(*edited), src.read_hash, src.read_size, result_.changes.size(),
                                   changes.size(), result_.file_changes.size() - 1});
  }
  ++touched_;
  replacements_ += changes.size();
  for (auto& c : changes) result_.changes.push_back(std::move(c));
  return !limit_hit;
}

base::Status EditRun::write_files() {
  std::vector<std::string> written;
  std::vector<const PendingWrite*> unchanged_skipped;
  // A failure part-way says which files already hold their new text.
  auto failing = [&](std::string message) {
    for (size_t i = 0; i < written.size(); ++i) message += (i ? ", " : "; files already written: ") + written[i];
    return base::fail(std::move(message));
  };
  for (const PendingWrite& w : writes_) {
    if (auto st = check(token_); !st) return failing(st.error().message);
    auto still_current = [&](std::string_view now) {
      return now.size() == w.read_size && content_hash(now) == w.read_hash;
    };
    auto replaced = dir_ ? dir_->replace_file(w.file->rel, w.text, still_current)
                         : base::Result<base::ReplaceOutcome>(base::err(dir_.error()));
    if (!replaced) return failing("Failed to write " + list_.absolute(*w.file) + ": " + replaced.error().message);
    if (*replaced != base::ReplaceOutcome::Replaced) {
      problems_.push_back(std::string(w.file->display) + skipped_reason(*replaced));
      unchanged_skipped.push_back(&w);
      continue;
    }
    written.emplace_back(w.file->display);
  }
  // A file left unwritten makes no changes: its entries leave the result.
  for (auto it = unchanged_skipped.rbegin(); it != unchanged_skipped.rend(); ++it) {
    const PendingWrite& w = **it;
    auto first = result_.changes.begin() + static_cast<std::ptrdiff_t>(w.first_change);
    result_.changes.erase(first, first + static_cast<std::ptrdiff_t>(w.change_count));
    result_.file_changes.erase(result_.file_changes.begin() + static_cast<std::ptrdiff_t>(w.file_change));
    --touched_;
  }
  return {};
}

// The result: its files in path order, its counts, and the problems met on the way.
engine::AstReplaceResult finish_edit(engine::AstReplaceResult result, std::vector<std::string> problems,
                                     std::optional<uint64_t> touched) {
  if (touched) {
    std::stable_sort(result.file_changes.begin(), result.file_changes.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
    result.total_replacements = cap_u32(result.changes.size());
    result.files_touched = cap_u32(*touched);
  }
  if (!problems.empty()) result.parse_errors = std::move(problems);
  return result;
}

}  // namespace

base::Result<engine::AstReplaceResult> run_ast_edit(const engine::AstReplaceOptions& options,
                                                    const base::AbortToken& token, search::FsScanCache& cache) {
  auto rewrites = collect_rewrites(options);
  if (!rewrites) return base::err(std::move(rewrites).error());
  const EditSettings settings = edit_settings(options);
  auto lang_text = trimmed_lang(options.lang);
  auto list = resolve_search_files(options.path, options.glob, token, cache);
  if (!list) return base::err(std::move(list).error());
  auto lang = choose_edit_language(lang_text, *list, token);
  if (!lang) return base::err(std::move(lang).error());

  engine::AstReplaceResult result;
  result.files_searched = cap_u32(list->files.size());
  result.applied = !settings.dry_run;
  std::vector<std::string> problems;
  auto rules = compile_rewrites(*rewrites, options, settings, *lang, token, problems);
  if (!rules) return base::err(std::move(rules).error());
  // With no pattern left there is nothing to do.
  if (rules->empty()) return finish_edit(std::move(result), std::move(problems), std::nullopt);

  EditRun run(settings, *lang, *rules, *list, token, result, problems);
  if (auto st = run.edit_files(); !st) return base::err(std::move(st).error());
  if (auto st = run.write_files(); !st) return base::err(std::move(st).error());
  return finish_edit(std::move(result), std::move(problems), run.touched());
}

}  // namespace vorn::ast

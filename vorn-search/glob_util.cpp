/*
 * Turns a glob into a matcher and runs it over the entries of a directory scan. A pattern is first
 * normalised, then its brace groups are expanded into plain alternatives, and each alternative
 * gets a cheap string comparison where its form allows one and a full wildcard match otherwise. A
 * search takes its entries from the scan cache or a fresh scan, filters them in scan order, and
 * only then sorts and cuts the list. Errors and aborts travel back as failed results through each
 * step.
 */
#include "vorn-search/glob_util.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "vorn-search/wildmatch.hpp"

namespace vorn::search {
namespace {

// Far more alternatives than any hand-written pattern needs; beyond this a
// pattern such as "{a,b}{a,b}..." would exhaust memory.
constexpr size_t kMaxAlternatives = 4096;
// What expanding may write besides the pattern itself: patterns nested many
// groups deep ("{{{...a...}}}") or with a long text around many groups are
// refused rather than copied once per group.
constexpr size_t kMaxExpandedBytes = size_t{64} << 20;

// Offset just past the class that opens at `i`, or npos when it is not closed.
size_t class_end(std::string_view s, size_t i) {
  size_t k = i + 1;
  if (k < s.size() && (s[k] == '!' || s[k] == '^')) ++k;
  // A "]" directly after the opening or the negation is a member, not the end: "[]a]" read from 0
  // gives 4, while "[]" counts as unclosed.
  if (k < s.size() && s[k] == ']') ++k;
  while (k < s.size() && s[k] != ']') ++k;
  return k < s.size() ? k + 1 : std::string_view::npos;
}

// Working state for one glob: `glob` is kept for error texts, `out` collects the finished
// alternatives in order, and `error` is set when expand returns false.
struct Expander {
  std::string_view glob;
  std::vector<std::string> out;
  std::string error;

  // Expands the groups of `s` one at a time, first group first, taking the
  // branches in order (as recursing on each branch would), from a list of
  // texts still to expand rather than the stack.
  bool expand(std::string s) {
    // `written` starts at the pattern's own size and grows only after the check below, so it never
    // exceeds `budget` and the subtraction there cannot wrap.
    const size_t budget = kMaxExpandedBytes + s.size();
    size_t written = s.size();
    std::vector<std::string> pending;
    pending.push_back(std::move(s));
    // Half-open offsets into `t`, the text of the current round, so they must be used before the
    // next round replaces it.
    struct Span {
      size_t start, end;
    };
    std::vector<Span> branches;
    while (!pending.empty()) {
      std::string t = std::move(pending.back());
      pending.pop_back();
      size_t open = std::string::npos;
      // Finds the first group that is not inside a class. Commas met on the way are ordinary text,
      // and a "}" here has no partner, since the scan stops at the first "{".
      for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '[') {
          size_t end = class_end(t, i);
          if (end == std::string::npos) return fail("unclosed character class; missing ']'");
          // The loop's own increment then lands just past the class, so braces and commas inside
          // it stay literal.
          i = end - 1;
        } else if (t[i] == '{') {
          open = i;
          break;
        } else if (t[i] == '}') {
          return fail("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
        }
      }
      if (open == std::string::npos) {
        if (out.size() >= kMaxAlternatives) return fail("too many alternatives in brace groups");
        out.push_back(std::move(t));
        continue;
      }
      branches.clear();
      size_t start = open + 1;
      // Only commas at depth 0 split the group. "{a,{b,c}}d" gives the branches "a" and "{b,c}";
      // the texts "ad" and "{b,c}d" follow, and the second is expanded in a later round, for the
      // final order "ad", "bd", "cd".
      int depth = 0;
      size_t close = std::string::npos;
      for (size_t i = open + 1; i < t.size(); ++i) {
        char c = t[i];
        if (c == '[') {
          size_t end = class_end(t, i);
          if (end == std::string::npos) return fail("unclosed character class; missing ']'");
          i = end - 1;
          continue;
        }
        if (c == '{') ++depth;
        if (c == '}') {
          if (depth == 0) {
            close = i;
            break;
          }
          --depth;
        }
        if (c == ',' && depth == 0) {
          branches.push_back({start, i});
          start = i + 1;
        }
      }
      if (close == std::string::npos) return fail("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
      branches.push_back({start, close});
      std::string_view prefix = std::string_view(t).substr(0, open);
      std::string_view suffix = std::string_view(t).substr(close + 1);
      // Last branch first onto the list, so that the first comes off it first.
      for (auto b = branches.rbegin(); b != branches.rend(); ++b) {
        // "{,a}b" yields only "ab", and a group whose branches are all empty yields no alternative
        // from this text.
        if (b->start == b->end) continue;  // empty branches are dropped
        const size_t size = prefix.size() + (b->end - b->start) + suffix.size();
        if (size > budget - written) return fail("too many alternatives in brace groups");
        written += size;
        std::string next;
        next.reserve(size);
        next.append(prefix).append(t, b->start, b->end - b->start).append(suffix);
        pending.push_back(std::move(next));
      }
    }
    return true;
  }

  // Quotes the whole original glob rather than the partly expanded text, and returns false so that
  // callers can return it directly.
  bool fail(const char* why) {
    error = "error parsing glob '" + std::string(glob) + "': " + why;
    return false;
  }
};

// Braces need no test: after expansion they can remain only inside a class, and its "[" already
// makes the text not plain.
bool is_plain(std::string_view s) {
  return s.find_first_of("*?[") == std::string_view::npos;
}

}  // namespace

// Compares plain counts, so "{a,{b" gains "}}". Surplus closing braces are left in place for the
// expansion to refuse.
std::string balance_braces(std::string_view text) {
  std::string out(text);
  size_t opens = std::count(text.begin(), text.end(), '{');
  size_t closes = std::count(text.begin(), text.end(), '}');
  if (closes < opens) out.append(opens - closes, '}');
  return out;
}

base::Result<GlobMatcher> compile_glob(std::string_view glob) {
  Expander ex{glob, {}, {}};
  if (!ex.expand(std::string(glob))) return base::fail(ex.error);
  GlobMatcher m;
  for (std::string& alt : ex.out) {
    GlobMatcher::Alternative a;
    std::string_view v = alt;
    if (v == "**" || v == "**/" || v == "**/**") {
      a.shape = GlobMatcher::Shape::Everything;
    } else if (is_plain(v)) {
      a.shape = GlobMatcher::Shape::Literal;
      a.fixed = alt;
    } else if (v.rfind("**/", 0) == 0 && is_plain(v.substr(3)) && v.find('/', 3) == std::string_view::npos) {
      a.shape = GlobMatcher::Shape::AnyDepthName;
      a.fixed = alt.substr(3);
    } else if (v.rfind("**/*", 0) == 0 && v.size() > 4 && is_plain(v.substr(4)) &&
               v.find('/', 4) == std::string_view::npos) {
      a.shape = GlobMatcher::Shape::AnyDepthSuffix;
      a.fixed = alt.substr(4);
    } else {
      a.wild = WildPattern(alt, kWildStarStarAnywhere);
    }
    // Moved last, because `v` looks into `alt` and the branches above still read both.
    a.glob = std::move(alt);
    m.alternatives_.push_back(std::move(a));
  }
  return m;
}

// One matching alternative is enough; a matcher without alternatives matches nothing.
bool GlobMatcher::matches(std::string_view path) const {
  for (const Alternative& a : alternatives_) {
    switch (a.shape) {
      case Shape::Everything:
        return true;
      case Shape::Literal:
        if (path == a.fixed) return true;
        break;
      case Shape::AnyDepthName: {
        size_t slash = path.rfind('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name == a.fixed) return true;
        break;
      }
      case Shape::AnyDepthSuffix: {
        size_t slash = path.rfind('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name.size() >= a.fixed.size() && name.substr(name.size() - a.fixed.size()) == a.fixed) return true;
        break;
      }
      case Shape::Wild:
        if (a.wild.matches(path)) return true;
        break;
    }
  }
  return false;
}

base::Result<GlobMatcher> build_glob_matcher(std::string_view pattern, bool recursive) {
  std::string text(pattern);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (recursive) {
    bool keep = text.find('/') != std::string::npos || (text.size() >= 2 && text.rfind("**", 0) == 0);
    // A single group of plain names is also kept: "{a.txt,b.txt}" matches those paths only at the
    // top, whereas "{*.c,*.h}" gets the prefix and matches at any depth.
    if (!keep && text.size() > 2 && text.front() == '{' && text.back() == '}') {
      std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
      keep = inner.find_first_of("*?[]{}") == std::string_view::npos;
    }
    if (!keep) text = "**/" + text;
  }
  text = balance_braces(text);
  auto compiled = compile_glob(text);
  if (!compiled.ok()) return base::fail("Invalid glob pattern: " + compiled.error().message);
  return compiled;
}

base::Result<std::vector<GlobMatch>> filter_glob_matches(const ScanList& entries, const GlobMatcher& matcher,
                                                         const GlobConfig& config, const GlobMatchSink* on_match,
                                                         const base::AbortToken& token) {
  std::vector<GlobMatch> out;
  // Needed because the limit below is tested only after a match has been added, which would let
  // one through.
  if (config.max_results == 0) return out;
  for (const ScanEntry& e : entries) {
    if (auto message = token.check_message()) return base::fail(*message);
    if (path_has_component(e.rel_path, ".git")) continue;
    if (!config.include_node_modules && path_has_component(e.rel_path, "node_modules")) continue;
    if (!matcher.matches(e.rel_path)) continue;
    // Relies on the stored kind and FileType using the same numbers.
    FileType type = static_cast<FileType>(e.kind);
    if (config.file_type && *config.file_type != type) {
      // Only a link can still qualify after a mismatch, and only when something other than links
      // is wanted.
      if (*config.file_type == FileType::Symlink || type != FileType::Symlink) continue;
      // A link counts as the kind of its target when a file or directory is wanted.
      struct stat st;
      std::string full = config.root == "/" ? "/" + e.disk_path() : config.root + "/" + e.disk_path();
      // Follows the link, so one whose target is missing is dropped.
      if (::stat(full.c_str(), &st) != 0) continue;
      FileType resolved;
      if (S_ISDIR(st.st_mode)) resolved = FileType::Dir;
      else if (S_ISREG(st.st_mode)) resolved = FileType::File;
      else continue;
      if (resolved != *config.file_type) continue;
      // The match reports the target's kind, while its time and size below remain those of the
      // scan entry.
      type = resolved;
    }
    GlobMatch m;
    m.path = e.rel_path;
    m.file_type = type;
    m.mtime = e.mtime_ms;
    m.size = e.size;
    // Called before the move empties `m`, and before any sorting, so the receiver sees matches in
    // scan order.
    if (on_match && *on_match) (*on_match)(m);
    out.push_back(std::move(m));
    // With sorting on, every match is needed first, since the newest may come last in the scan.
    if (!config.sort_by_mtime && out.size() >= config.max_results) break;
  }
  return out;
}

base::Result<GlobResult> glob_with_config(const GlobConfig& config, const GlobMatchSink* on_match,
                                   const base::AbortToken& token, FsScanCache& cache) {
  // Built before the zero-limit return, so a bad pattern is reported even when no results are
  // wanted.
  auto matcher = build_glob_matcher(config.pattern, config.recursive);
  if (!matcher.ok()) return base::err(std::move(matcher).error());
  if (config.max_results == 0) return GlobResult{};
  ScanFlags flags;
  flags.include_hidden = config.include_hidden;
  flags.use_gitignore = config.use_gitignore;
  flags.skip_node_modules = !config.include_node_modules;
  flags.follow_links = false;
  flags.collect_metadata = config.sort_by_mtime;

  std::vector<GlobMatch> matches;
  if (config.use_cache) {
    auto outcome = cache.get_or_scan(config.root, flags, token);
    if (!outcome.ok()) return base::err(std::move(outcome).error());
    auto filtered = filter_glob_matches(*outcome->entries, *matcher, config, on_match, token);
    if (!filtered.ok()) return base::err(std::move(filtered).error());
    matches = std::move(filtered).value();
    // An empty answer from an old enough cached scan may just be out of date, so it is checked
    // against a new one. The first pass matched nothing and so never called `on_match`; the second
    // cannot report a match twice.
    if (matches.empty() && outcome->age_ms >= cache.empty_recheck_ms()) {
      auto fresh = cache.rescan(config.root, flags, true, token);
      if (!fresh.ok()) return base::err(std::move(fresh).error());
      auto again = filter_glob_matches(**fresh, *matcher, config, on_match, token);
      if (!again.ok()) return base::err(std::move(again).error());
      matches = std::move(again).value();
    }
  } else {
    auto fresh = cache.rescan(config.root, flags, false, token);
    if (!fresh.ok()) return base::err(std::move(fresh).error());
    auto filtered = filter_glob_matches(**fresh, *matcher, config, on_match, token);
    if (!filtered.ok()) return base::err(std::move(filtered).error());
    matches = std::move(filtered).value();
  }
  if (config.sort_by_mtime) {
    // Newest first; a missing time counts as 0. Times 5, none, 9 come out as 9, 5, none, and equal
    // times keep their scan order.
    std::stable_sort(matches.begin(), matches.end(), [](const GlobMatch& a, const GlobMatch& b) {
      return a.mtime.value_or(0) > b.mtime.value_or(0);
    });
    if (matches.size() > config.max_results) matches.resize(config.max_results);
  }
  GlobResult result;
  // Counted after the cut and before the move, so it is the number of matches returned, not of all
  // that were found.
  result.total_matches = static_cast<uint32_t>(std::min<size_t>(matches.size(), UINT32_MAX));
  result.matches = std::move(matches);
  return result;
}

base::Result<GlobResult> run_glob(const GlobOptions& options, const GlobMatchSink* on_match,
                                  const base::AbortToken& token, FsScanCache& cache) {
  auto root = resolve_search_dir(options.path);
  if (!root.ok()) return base::err(std::move(root).error());
  GlobConfig config;
  config.root = std::move(root).value();
  config.pattern = options.pattern;
  // No limit given means no limit at all, while an explicit 0 gives an empty result.
  config.max_results = options.max_results ? *options.max_results : UINT64_MAX;
  config.recursive = options.recursive.value_or(true);
  config.include_hidden = options.hidden.value_or(false);
  config.use_gitignore = options.gitignore.value_or(true);
  // Unless the caller decides, naming node_modules in the pattern is what lets the search enter
  // it; otherwise such a pattern could find nothing there.
  config.include_node_modules =
      options.include_node_modules.value_or(options.pattern.find("node_modules") != std::string::npos);
  config.sort_by_mtime = options.sort_by_mtime.value_or(false);
  config.use_cache = options.cache.value_or(false);
  config.file_type = options.file_type;
  return glob_with_config(config, on_match, token, cache);
}

}  // namespace vorn::search

/*
 * Runs the line search and the yes-or-no match test over a single text in memory. For a search,
 * the options become a sink configuration, a fresh searcher and sink collect the lines, and these
 * are then turned into match records. The match test compiles its pattern through a small
 * per-thread cache and can also offer plain literals, so that a caller may look for them itself. A
 * failed search is reported in the result's error field, while the match test returns an error
 * result.
 */
#include "vorn-search/grep_text.hpp"

#include "base/lru.hpp"
#include "base/utf8.hpp"

namespace vorn::search {

void resolve_context(std::optional<uint32_t> before, std::optional<uint32_t> after, std::optional<uint32_t> both,
                     GrepOutputMode mode, uint32_t& out_before, uint32_t& out_after) {
  // Giving either side switches the common count off for both: before 2 with a common count of 5
  // yields 2 and 0, not 2 and 5.
  if (before || after) {
    out_before = before.value_or(0);
    out_after = after.value_or(0);
  } else {
    out_before = out_after = both.value_or(0);
  }
  if (mode != GrepOutputMode::Content) out_before = out_after = 0;
}

std::vector<SearchMatch> collect_search_matches(LineList&& lines) {
  std::vector<SearchMatch> out;
  out.reserve(lines.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    SearchMatch s;
    s.line_number = lines.line_number(k);
    s.line = lines.text(k);
    // The mutable overload is used so that the context vectors can be moved out; a record's
    // context fields are set only when there are such lines.
    if (LineList::Context* c = lines.context(k)) {
      if (!c->before.empty()) s.context_before = std::move(c->before);
      if (!c->after.empty()) s.context_after = std::move(c->after);
    }
    if (lines.truncated(k)) s.truncated = true;
    out.push_back(std::move(s));
  }
  lines.clear();
  return out;
}

SearchLines search_content_lines(std::string_view content, const SearchOptions& options) {
  SearchLines result;
  auto regex = build_grep_regex(options.pattern, options.ignore_case.value_or(false), options.multiline.value_or(false));
  if (!regex) {
    result.error = "GenericFailure, " + regex.error().message;
    return result;
  }
  GrepSinkConfig config;
  config.mode = options.mode.value_or(GrepOutputMode::Content);
  // The mode must be settled first, since every mode but content forces both counts to zero.
  resolve_context(options.context_before, options.context_after, options.context, config.mode, config.context_before,
                  config.context_after);
  config.offset = options.offset.value_or(0);
  if (options.max_count) config.max_count = *options.max_count;
  config.max_columns = options.max_columns;
  LineSearcher searcher = new_line_searcher(config.context_before, config.context_after);
  // A sink of its own: one that lends its list from call to call would hand
  // over a copy of the entries.
  GrepSink sink(config);
  if (base::Status status = searcher.search(**regex, content, sink); !status) {
    result.error = status.error().message;
    return result;
  }
  SinkOutcome outcome = std::move(sink).finish();
  result.lines = std::move(outcome.lines);
  // Counts matches seen, not lines returned: it includes those skipped by the offset and the one
  // that stopped the search after the maximum.
  result.match_count = outcome.matches_seen > 4294967295ull ? 4294967295u : static_cast<uint32_t>(outcome.matches_seen);
  result.limit_reached = outcome.limit_reached;
  return result;
}

SearchResult search_content(std::string_view content, const SearchOptions& options) {
  SearchLines found = search_content_lines(content, options);
  SearchResult result;
  if (found.error) {
    result.error = std::move(found.error);
    return result;
  }
  result.matches = collect_search_matches(std::move(found.lines));
  result.match_count = found.match_count;
  result.limit_reached = found.limit_reached;
  return result;
}

base::Result<HasMatchTest> prepare_has_match(std::string_view pattern, bool ignore_case, bool multiline) {
  // Callers test many texts against a few patterns: the last few compiled
  // ones are kept, per thread.
  constexpr size_t kCachedPatterns = 8;
  thread_local base::LruCache<base::TextKey, HasMatchTest> cache{kCachedPatterns};
  // Both flags change the compiled program, so they are part of the cache key: the same pattern
  // with and without case folding gets two entries.
  const uint32_t bits = (ignore_case ? 1u : 0u) | (multiline ? 2u : 0u);
  if (const HasMatchTest* hit = cache.get(base::TextKeyRef{pattern, bits})) return *hit;
  auto regex = build_grep_regex(pattern, ignore_case, multiline);
  // A pattern that fails to compile returns here without being cached, so it is compiled again on
  // the next call.
  if (!regex) return base::err(std::move(regex).error());
  HasMatchTest test;
  test.regex = std::move(regex).value();
  const LiteralScan* scan = test.regex->prefilter();
  // The whole-text test answers at the first literal hit exactly when the
  // literal decides and no match can span lines. Each literal costs the
  // caller one pass over its text: past a few, one copy and one scan cost less.
  constexpr size_t kPlainLiterals = 8;
  bool plain = scan && scan->literals().size() <= kPlainLiterals && test.regex->literal_decides() &&
               !test.regex->can_match_newline();
  // One unsuitable literal rules out the whole list, because a caller testing only the others
  // could miss a match. The list then stays empty and the regex has to decide.
  for (size_t i = 0; plain && i < scan->literals().size(); ++i) {
    const LiteralFinder& l = scan->literals()[i];
    plain = !l.folds() && !l.needle().empty() && base::utf8::is_valid(l.needle()) &&
            l.needle().find("\xEF\xBF\xBD") == std::string::npos;
  }
  if (plain)
    for (const LiteralFinder& l : scan->literals()) test.literals.push_back(l.needle());
  return cache.put(base::TextKey{std::string(pattern), bits}, std::move(test));
}

base::Result<bool> has_match(std::string_view content, std::string_view pattern, bool ignore_case, bool multiline) {
  auto test = prepare_has_match(pattern, ignore_case, multiline);
  if (!test) return base::err(std::move(test).error());
  // Uses the compiled regex even when literals are available; those serve callers of the two-step
  // form.
  return buffer_has_match(*test->regex, content);
}

}  // namespace vorn::search

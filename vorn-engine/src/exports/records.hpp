/*
 * Tells the JavaScript converters at compile time how the engine's enumerations and plain structs
 * look on the other side, as specialisations of EnumInfo and Record. Two local macros generate
 * them: one lists an enumeration's members, the other pairs property names with pointers to struct
 * members. Generic code such as `args.record` and `write_record_keyed` is instantiated with these
 * types, so no record needs a hand-written converter. Order is part of the contract, because the
 * search glue fills and picks fields by position. The tables hold no state and take part in
 * nothing at run time beyond being read.
 */
#pragma once
// One declaration per option record, result record and enumeration: field
// names and order as JavaScript sees them.
#include "base/profiler.hpp"
#include "napi/convert.hpp"
#include "vorn-ast/records.hpp"
#include "vorn-iso/records.hpp"
#include "vorn-search/records.hpp"
#include "vorn-shell/records.hpp"
#include "vorn-term/records.hpp"
#include "vorn-text/records.hpp"

namespace vorn::engine {
// The work profile is the profiler's own record.
using WorkProfile = base::WorkProfile;
}  // namespace vorn::engine

namespace vorn::napi {

// Each member is written as its name, its JavaScript text and its number; enumerations with
// `is_str` false have nullptr for the text. The braces of the members pass through __VA_ARGS__,
// since their commas would otherwise split them into separate macro arguments.
#define VORN_ENUM(E, is_str, ...)                                       \
  template <>                                                           \
  struct EnumInfo<engine::E> {                                          \
    static constexpr const char* type_name = #E;                        \
    static constexpr bool is_string = is_str;                           \
    static constexpr EnumMember members[] = {__VA_ARGS__};              \
  }

// The text is what JavaScript uses and differs from the member name in case: `Smart` is "smart".
// Changing a text breaks callers even though the C++ still compiles.
VORN_ENUM(AstMatchStrictness, true, {"Cst", "cst", 0}, {"Smart", "smart", 1}, {"Ast", "ast", 2},
          {"Relaxed", "relaxed", 3}, {"Signature", "signature", 4}, {"Template", "template", 5});
VORN_ENUM(IsoChangeKind, false, {"Added", nullptr, 0}, {"Modified", nullptr, 1}, {"Removed", nullptr, 2});
// The numbers are written out and not derived from position, so a new backend can be added without
// shifting the others.
VORN_ENUM(IsoBackendKind, false, {"Apfs", nullptr, 0}, {"Btrfs", nullptr, 1}, {"Zfs", nullptr, 2},
          {"LinuxReflink", nullptr, 3}, {"Overlayfs", nullptr, 4}, {"WindowsBlockClone", nullptr, 5},
          {"Projfs", nullptr, 6}, {"Rcopy", nullptr, 7});
// Starts at 1, unlike most enumerations here, so 0 names no event type.
VORN_ENUM(KeyEventType, false, {"Press", nullptr, 1}, {"Repeat", nullptr, 2}, {"Release", nullptr, 3});
VORN_ENUM(GrepOutputMode, true, {"Content", "content", 0}, {"Count", "count", 1},
          {"FilesWithMatches", "filesWithMatches", 2});
VORN_ENUM(MacOSAppearance, true, {"Dark", "dark", 0}, {"Light", "light", 1});
VORN_ENUM(ProcessStatus, true, {"Running", "running", 0}, {"Exited", "exited", 1});
VORN_ENUM(Ellipsis, false, {"Unicode", nullptr, 0}, {"Ascii", nullptr, 1}, {"Omit", nullptr, 2});
// Here the text repeats the member name exactly, capitals included, where the other string
// enumerations use a lower-case first letter.
VORN_ENUM(Encoding, true, {"O200kBase", "O200kBase", 0}, {"Cl100kBase", "Cl100kBase", 1});
// Starts at 1. The glob writer casts a match's file type straight to an integer without looking
// here, so these numbers must equal the values of the C++ enumeration: a directory is 2 on both
// routes.
VORN_ENUM(FileType, false, {"File", nullptr, 1}, {"Dir", nullptr, 2}, {"Symlink", nullptr, 3});
#undef VORN_ENUM

// The alias `T` exists for the field macro, which names members as `&T::member`. A struct member
// left out of the list is not part of the record, and a renamed one stops the build; a misspelt
// property name is caught by nothing at compile time.
#define VORN_RECORD(R, ...)                                             \
  template <>                                                           \
  struct Record<engine::R> {                                            \
    using T = engine::R;                                                \
    static constexpr const char* name = #R;                             \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);        \
  }
// Works only inside a record declaration, where `T` is the struct being described. Both macros are
// undefined again at the end, which keeps so short a name out of the files that include this
// header.
#define F(js, member) field(js, &T::member)

// Option records of the shell road, terminals and processes.
VORN_RECORD(MinimizerOptions, F("enabled", enabled), F("settingsPath", settings_path), F("settingsHash", settings_hash),
            F("only", only), F("except", except), F("maxCaptureBytes", max_capture_bytes));
// Settings for a shell as a whole; what belongs to one command is in ShellRunOptions.
VORN_RECORD(ShellOptions, F("sessionEnv", session_env), F("snapshotPath", snapshot_path), F("minimizer", minimizer));
VORN_RECORD(ShellRunOptions, F("command", command), F("cwd", cwd), F("env", env), F("timeoutMs", timeout_ms),
            F("signal", signal));
// The fields of ShellOptions and ShellRunOptions together, 3 and 5 making 8, for a command run
// without a separate shell object. A field added to either of those may be wanted here as well.
VORN_RECORD(ShellExecuteOptions, F("command", command), F("cwd", cwd), F("env", env), F("sessionEnv", session_env),
            F("timeoutMs", timeout_ms), F("snapshotPath", snapshot_path), F("minimizer", minimizer),
            F("signal", signal));
// On start, `timeoutMs` and `signal` become the abort token, and the other fields go into the
// start request.
VORN_RECORD(PtyStartOptions, F("command", command), F("cwd", cwd), F("env", env), F("timeoutMs", timeout_ms),
            F("signal", signal), F("cols", cols), F("rows", rows), F("shell", shell));
// Unlike in PtyStartOptions, `timeoutMs` does not go into the abort token; the service takes it as
// a wait of its own.
VORN_RECORD(ProcessTerminateOptions, F("group", group), F("gracefulMs", graceful_ms), F("timeoutMs", timeout_ms),
            F("signal", signal));
// The limit is handed to the service, and only the signal goes into the token.
VORN_RECORD(ProcessWaitOptions, F("timeoutMs", timeout_ms), F("signal", signal));
VORN_RECORD(MacOSPowerAssertionOptions, F("reason", reason), F("idle", idle), F("system", system), F("user", user),
            F("display", display));
VORN_RECORD(HtmlToMarkdownOptions, F("cleanContent", clean_content), F("skipImages", skip_images), F("signal", signal));

// Option records of file search.
VORN_RECORD(GrepOptions, F("pattern", pattern), F("path", path), F("glob", glob), F("type", type),
            F("ignoreCase", ignore_case), F("multiline", multiline), F("hidden", hidden), F("gitignore", gitignore),
            F("cache", cache), F("maxCount", max_count), F("offset", offset), F("contextBefore", context_before),
            F("contextAfter", context_after), F("context", context), F("maxColumns", max_columns), F("mode", mode),
            F("signal", signal), F("timeoutMs", timeout_ms));
// The part of GrepOptions that concerns text already in memory. It has no path or glob, and no
// `signal` or `timeoutMs` either, since `search` runs synchronously.
VORN_RECORD(SearchOptions, F("pattern", pattern), F("ignoreCase", ignore_case), F("multiline", multiline),
            F("maxCount", max_count), F("offset", offset), F("contextBefore", context_before),
            F("contextAfter", context_after), F("context", context), F("maxColumns", max_columns), F("mode", mode));
// `pattern` is not used as given: the glue trims white space at both ends and puts `*` in place of
// an empty result, so "  " matches like "*".
VORN_RECORD(GlobOptions, F("pattern", pattern), F("path", path), F("fileType", file_type), F("recursive", recursive),
            F("hidden", hidden), F("maxResults", max_results), F("gitignore", gitignore), F("cache", cache),
            F("sortByMtime", sort_by_mtime), F("includeNodeModules", include_node_modules), F("signal", signal),
            F("timeoutMs", timeout_ms));
VORN_RECORD(FuzzyFindOptions, F("query", query), F("path", path), F("hidden", hidden), F("gitignore", gitignore),
            F("cache", cache), F("maxResults", max_results), F("signal", signal), F("timeoutMs", timeout_ms));
VORN_RECORD(ListWorkspaceOptions, F("path", path), F("maxDepth", max_depth), F("hidden", hidden),
            F("gitignore", gitignore), F("collectAgentsMd", collect_agents_md), F("timeoutMs", timeout_ms),
            F("signal", signal));

// Option records of code search.
VORN_RECORD(AstFindOptions, F("patterns", patterns), F("lang", lang), F("path", path), F("glob", glob),
            F("selector", selector), F("strictness", strictness), F("limit", limit), F("offset", offset),
            F("includeMeta", include_meta), F("context", context), F("signal", signal), F("timeoutMs", timeout_ms));
VORN_RECORD(AstReplaceOptions, F("rewrites", rewrites), F("lang", lang), F("path", path), F("glob", glob),
            F("selector", selector), F("strictness", strictness), F("dryRun", dry_run),
            F("maxReplacements", max_replacements), F("maxFiles", max_files),
            F("failOnParseError", fail_on_parse_error), F("signal", signal), F("timeoutMs", timeout_ms));
VORN_RECORD(SummaryOptions, F("code", code), F("lang", lang), F("path", path), F("minBodyLines", min_body_lines),
            F("minCommentLines", min_comment_lines), F("unfoldUntilLines", unfold_until_lines),
            F("unfoldLimitLines", unfold_limit_lines));
VORN_RECORD(BlockRangeOptions, F("code", code), F("lang", lang), F("path", path), F("line", line));
// The member is `operator_` because `operator` is a C++ keyword; JavaScript sees the plain name.
VORN_RECORD(HighlightColors, F("comment", comment), F("keyword", keyword), F("function", function),
            F("variable", variable), F("string", string), F("number", number), F("type", type),
            F("operator", operator_), F("punctuation", punctuation), F("inserted", inserted), F("deleted", deleted));

// Result records.
VORN_RECORD(MinimizedOutput, F("filter", filter), F("text", text), F("originalText", original_text),
            F("inputBytes", input_bytes), F("outputBytes", output_bytes));
VORN_RECORD(ShellRunResult, F("cancelled", cancelled), F("timedOut", timed_out), F("exitCode", exit_code),
            F("minimized", minimized), F("minimizerWarnings", minimizer_warnings));
// The same three leading fields as ShellRunResult, so callers can read the outcome of either kind
// of run alike.
VORN_RECORD(PtyRunResult, F("cancelled", cancelled), F("timedOut", timed_out), F("exitCode", exit_code));
VORN_RECORD(BashFixupResult, F("command", command), F("stripped", stripped));
VORN_RECORD(AstMatch, F("path", path), F("text", text), F("byteStart", byte_start), F("byteEnd", byte_end),
            F("startLine", start_line), F("startColumn", start_column), F("endLine", end_line),
            F("endColumn", end_column), F("metaVariables", meta_variables));
VORN_RECORD(AstFindResult, F("matches", matches), F("totalMatches", total_matches),
            F("filesWithMatches", files_with_matches), F("filesSearched", files_searched),
            F("limitReached", limit_reached), F("parseErrors", parse_errors));
VORN_RECORD(AstReplaceChange, F("path", path), F("before", before), F("after", after), F("byteStart", byte_start),
            F("byteEnd", byte_end), F("deletedLength", deleted_length), F("startLine", start_line),
            F("startColumn", start_column), F("endLine", end_line), F("endColumn", end_column));
VORN_RECORD(AstReplaceFileChange, F("path", path), F("count", count));
VORN_RECORD(AstReplaceResult, F("changes", changes), F("fileChanges", file_changes),
            F("totalReplacements", total_replacements), F("filesTouched", files_touched),
            F("filesSearched", files_searched), F("applied", applied), F("limitReached", limit_reached),
            F("parseErrors", parse_errors));
VORN_RECORD(SummarySegment, F("kind", kind), F("startLine", start_line), F("endLine", end_line), F("text", text));
VORN_RECORD(SummaryResult, F("parsed", parsed), F("elided", elided), F("totalLines", total_lines),
            F("segments", segments), F("language", language));
VORN_RECORD(BlockRange, F("startLine", start_line), F("endLine", end_line));
VORN_RECORD(ContextLine, F("lineNumber", line_number), F("line", line));
// The search glue picks keys by position: 0 is `path`, 1 `lineNumber`, 2 `line`, then the two
// contexts and `truncated` at 5. Insert nothing before `matchCount` without changing that code.
// Its records script also spells out the first three names, so a rename must be made there too.
VORN_RECORD(GrepMatch, F("path", path), F("lineNumber", line_number), F("line", line),
            F("contextBefore", context_before), F("contextAfter", context_after), F("truncated", truncated),
            F("matchCount", match_count));
// `matches` must stay first: the writer makes that array itself and hands it over in slot 0.
VORN_RECORD(GrepResult, F("matches", matches), F("totalMatches", total_matches),
            F("filesWithMatches", files_with_matches), F("filesSearched", files_searched),
            F("limitReached", limit_reached));
// GrepMatch without `path` and `matchCount`, in the same order. The shared line writer subtracts 1
// from each key's position when there is no path, so `lineNumber` moves from 1 to 0; the two lists
// must change together.
VORN_RECORD(SearchMatch, F("lineNumber", line_number), F("line", line), F("contextBefore", context_before),
            F("contextAfter", context_after), F("truncated", truncated));
// `matches` is filled through slot 0 here as well. `error` carries a failed search or an answer
// too large for the heap.
VORN_RECORD(SearchResult, F("matches", matches), F("matchCount", match_count), F("limitReached", limit_reached),
            F("error", error));
// The scripts that build glob matches and listing entries spell out these four names themselves,
// so a rename here does not reach the records they make.
VORN_RECORD(GlobMatch, F("path", path), F("fileType", file_type), F("mtime", mtime), F("size", size));
// `matches` has to be first, as the glob writer presets slot 0 with the finished array.
VORN_RECORD(GlobResult, F("matches", matches), F("totalMatches", total_matches));
VORN_RECORD(FuzzyMatch, F("path", path), F("isDirectory", is_directory), F("score", score));
VORN_RECORD(FuzzyFindResult, F("matches", matches), F("totalMatches", total_matches));
// `entries` has to be first for the same reason; the listing's records are made separately and put
// into slot 0.
VORN_RECORD(ListWorkspaceResult, F("entries", entries), F("agentsMdFiles", agents_md_files),
            F("truncated", truncated));
VORN_RECORD(IsoProbeResult, F("available", available), F("kind", kind), F("reason", reason));
VORN_RECORD(IsoResolution, F("kind", kind), F("candidates", candidates), F("fellBack", fell_back),
            F("reason", reason));
// JavaScript reads the kind of change as `op`, while the C++ member is `kind`; the two names are
// meant to be matched here and nowhere else.
VORN_RECORD(IsoChange, F("path", path), F("op", kind), F("diff", diff));
VORN_RECORD(IsoDiffOptions, F("timeoutMs", timeout_ms), F("signal", signal));
VORN_RECORD(IsoDiffResult, F("files", files));
VORN_RECORD(KittyKeyEvent, F("codepoint", codepoint), F("modifier", modifier), F("shiftedKey", shifted_key),
            F("baseLayoutKey", base_layout_key), F("eventType", event_type));
VORN_RECORD(ExtractedSegments, F("before", before), F("beforeWidth", before_width), F("after", after),
            F("afterWidth", after_width));
VORN_RECORD(SlicedText, F("text", text), F("width", width));
VORN_RECORD(ClipboardImage, F("data", data), F("mimeType", mime_type));
// Macro arguments are looked up in `engine`, which is why the profiler's struct has an alias
// there.
VORN_RECORD(WorkProfile, F("folded", folded), F("summary", summary), F("totalMs", total_ms),
            F("sampleCount", sample_count), F("svg", svg));

#undef F
#undef VORN_RECORD

}  // namespace vorn::napi

/*
 * Turns TOML filter definitions into compiled filters, finds the one that fits a program and runs
 * it over captured output. Loading goes from the parsed document through strict readers to plain
 * definitions and then to compiled patterns; a problem at either stage fails the whole file, so no
 * partly loaded list comes out. Lookup takes the first match in list order, which loading sets by
 * filter name. A run passes one text through a fixed order of steps and falls back to the input
 * when replacements outgrow it or when a failed command would be left with blank output.
 */
#include "vorn-shell/minimizer/pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include <toml++/toml.h>

#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

namespace {

// Reading a parsed document into the records, strictly: the first problem
// ends the read with a text that names its place in the file.
class SchemaError {
 public:
  // Holds the position as well as the problem, because the node is out of reach where
  // load_pipeline_file catches this.
  std::string message;
};

std::string where(const toml::node& node) {
  const auto& begin = node.source().begin;
  if (!begin) return {};
  return "line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) + ": ";
}

// Throwing spares the nested readers from passing failures up by hand; load_pipeline_file catches
// the error and makes a failed result of it. Since this never returns, a reader may end with it
// and needs no value to return.
[[noreturn]] void schema_fail(const toml::node& node, const std::string& what) {
  throw SchemaError{where(node) + what};
}

// TOML has separate date, time and date-time types; they share the default text.
const char* type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    default: return "a date or time";
  }
}

[[noreturn]] void wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
  schema_fail(node, "invalid type for `" + std::string(key) + "`: expected " + std::string(expected) + ", found " +
                        type_name(node));
}

// Nothing is converted: an integer 5 where a string belongs is an error, not "5".
std::string read_string(const toml::node& node, std::string_view key) {
  if (auto s = node.as_string()) return s->get();
  wrong_type(node, key, "a string");
}

bool read_bool(const toml::node& node, std::string_view key) {
  if (auto b = node.as_boolean()) return b->get();
  wrong_type(node, key, "a boolean");
}

// Both bounds are inclusive. `what` words the expectation for a wrong type and for a value out of
// range alike: -1 for `head_lines` gives "invalid value -1 for `head_lines`: expected a
// non-negative integer", while 3.0 fails earlier, as a float.
int64_t read_integer(const toml::node& node, std::string_view key, int64_t lo, int64_t hi, std::string_view what) {
  auto i = node.as_integer();
  if (!i) wrong_type(node, key, what);
  int64_t v = i->get();
  if (v < lo || v > hi) {
    schema_fail(node, "invalid value " + std::to_string(v) + " for `" + std::string(key) + "`: expected " +
                          std::string(what));
  }
  return v;
}

// TOML integers are signed 64-bit, so the upper bound shuts out nothing and the cast keeps the
// value.
uint64_t read_count(const toml::node& node, std::string_view key) {
  return static_cast<uint64_t>(
      read_integer(node, key, 0, std::numeric_limits<int64_t>::max(), "a non-negative integer"));
}

const toml::array& read_array(const toml::node& node, std::string_view key) {
  if (auto a = node.as_array()) return *a;
  wrong_type(node, key, "an array");
}

const toml::table& read_table(const toml::node& node, std::string_view key, std::string_view record) {
  if (auto t = node.as_table()) return *t;
  wrong_type(node, key, record);
}

std::vector<std::string> read_string_list(const toml::node& node, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& item : read_array(node, key)) out.push_back(read_string(item, key));
  return out;
}

// The range is checked before the narrowing cast, so a listed code can't wrap round to a different
// one.
std::vector<int32_t> read_exit_list(const toml::node& node, std::string_view key) {
  std::vector<int32_t> out;
  for (const auto& item : read_array(node, key)) {
    out.push_back(static_cast<int32_t>(read_integer(item, key, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max(), "a 32-bit integer")));
  }
  return out;
}

// Rejects keys outside `allowed` and checks that `required` are present.
void check_keys(const toml::table& table, std::string_view record, std::initializer_list<std::string_view> allowed,
                std::initializer_list<std::string_view> required) {
  // Unknown keys are looked for first, so a misspelt required key is reported under the name the
  // user wrote: `patern` in a replace table is named as unknown instead of `pattern` as missing.
  // The error points at the key's value; a missing field can only point at the table.
  for (const auto& [key, value] : table) {
    std::string_view k = key.str();
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
      std::string list;
      for (std::string_view a : allowed) list += (list.empty() ? "`" : ", `") + std::string(a) + "`";
      schema_fail(value, "unknown field `" + std::string(k) + "` in " + std::string(record) + ", expected one of " +
                             list);
    }
  }
  for (std::string_view r : required) {
    if (!table.contains(r)) schema_fail(table, "missing field `" + std::string(r) + "` in " + std::string(record));
  }
}

ReplaceDef read_replace(const toml::node& node) {
  const auto& t = read_table(node, "replace", "a replace table");
  check_keys(t, "replace", {"pattern", "replacement"}, {"pattern", "replacement"});
  // check_keys has already thrown if either key is absent, so both pointers can be dereferenced
  // here.
  return ReplaceDef{read_string(*t.get("pattern"), "pattern"), read_string(*t.get("replacement"), "replacement")};
}

MatchOutputDef read_match_output(const toml::node& node) {
  const auto& t = read_table(node, "match_output", "a match_output table");
  check_keys(t, "match_output", {"pattern", "message", "unless"}, {"pattern", "message"});
  MatchOutputDef def{read_string(*t.get("pattern"), "pattern"), read_string(*t.get("message"), "message"), {}};
  if (auto u = t.get("unless")) def.unless = read_string(*u, "unless");
  return def;
}

PipelineDef read_pipeline_def(const toml::node& node, const std::string& name) {
  const auto& t = read_table(node, name, "a filter table");
  check_keys(t, "filter `" + name + "`",
             {"description", "match_command", "match_subcommand", "strip_ansi", "replace", "match_output",
              "strip_lines_matching", "keep_lines_matching", "truncate_lines_at", "head_lines", "tail_lines",
              "max_lines", "on_empty", "only_on_exit", "except_on_exit"},
             {"match_command"});
  PipelineDef def;
  // Every key here has passed check_keys, so a new one must be added both to the list above and to
  // this chain. In the list alone it would be accepted and then ignored.
  for (const auto& [key, value] : t) {
    std::string_view k = key.str();
    if (k == "description") def.description = read_string(value, k);
    else if (k == "match_command") def.match_command = read_string(value, k);
    else if (k == "match_subcommand") def.match_subcommand = read_string(value, k);
    else if (k == "strip_ansi") def.strip_ansi = read_bool(value, k);
    else if (k == "replace") {
      // Rules keep their order in the file, which matters because each one works on what the rule
      // before it left.
      for (const auto& item : read_array(value, k)) def.replace.push_back(read_replace(item));
    } else if (k == "match_output") {
      for (const auto& item : read_array(value, k)) def.match_output.push_back(read_match_output(item));
    } else if (k == "strip_lines_matching") def.strip_lines_matching = read_string_list(value, k);
    else if (k == "keep_lines_matching") def.keep_lines_matching = read_string_list(value, k);
    else if (k == "truncate_lines_at") def.truncate_lines_at = read_count(value, k);
    else if (k == "head_lines") def.head_lines = read_count(value, k);
    else if (k == "tail_lines") def.tail_lines = read_count(value, k);
    else if (k == "max_lines") def.max_lines = read_count(value, k);
    else if (k == "on_empty") def.on_empty = read_string(value, k);
    else if (k == "only_on_exit") def.only_on_exit = read_exit_list(value, k);
    else if (k == "except_on_exit") def.except_on_exit = read_exit_list(value, k);
  }
  return def;
}

PipelineTest read_test(const toml::node& node) {
  const auto& t = read_table(node, "tests", "a test table");
  check_keys(t, "test", {"name", "input", "expected", "exit"}, {"name", "input", "expected"});
  PipelineTest test{read_string(*t.get("name"), "name"), read_string(*t.get("input"), "input"),
                    read_string(*t.get("expected"), "expected"), {}};
  if (auto e = t.get("exit")) {
    test.exit = static_cast<int32_t>(read_integer(*e, "exit", std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max(), "a 32-bit integer"));
  }
  return test;
}

// The file as read, with its patterns still plain text. Names can't repeat within a list, since
// TOML rejects duplicate keys.
struct PipelineFile {
  std::optional<uint32_t> schema_version;
  std::vector<std::pair<std::string, PipelineDef>> filters;  // byte order of the names
  std::vector<std::pair<std::string, std::vector<PipelineTest>>> tests;
};

// Each of the three parts may be absent: an empty document gives empty lists and no version.
PipelineFile read_pipeline_file(const toml::table& root) {
  PipelineFile file;
  if (auto v = root.get("schema_version")) {
    // The upper bound is the largest uint32_t, so the cast keeps the number.
    file.schema_version = static_cast<uint32_t>(read_integer(*v, "schema_version", 0, 4294967295LL,
                                                             "an integer from 0 to 4294967295"));
  }
  if (auto f = root.get("filters")) {
    for (const auto& [key, value] : read_table(*f, "filters", "a table of filters")) {
      std::string name(key.str());
      file.filters.emplace_back(name, read_pipeline_def(value, name));
    }
  }
  if (auto t = root.get("tests")) {
    for (const auto& [key, value] : read_table(*t, "tests", "a table of test lists")) {
      std::vector<PipelineTest> list;
      for (const auto& item : read_array(value, key.str())) list.push_back(read_test(item));
      file.tests.emplace_back(std::string(key.str()), std::move(list));
    }
  }
  auto by_name = [](const auto& a, const auto& b) { return a.first < b.first; };
  // This order decides between overlapping filters, because find_compiled_filter returns the first
  // that fits: of `build-a` and `build-b` matching the same program, `build-a` wins. Renaming a
  // filter can therefore change which one runs.
  std::sort(file.filters.begin(), file.filters.end(), by_name);
  std::sort(file.tests.begin(), file.tests.end(), by_name);
  return file;
}

}  // namespace

// Compiles every pattern up front, so that a bad one shows when the file loads and not in the
// middle of a run. It stops at the first problem; the definition is taken by value because its
// strings are moved into the result.
base::Result<CompiledFilter> compile_pipeline_def(std::string name, PipelineDef def) {
  // The compiled filter has room for a single line filter, so a definition with both kinds can't
  // be represented. An empty list counts as not given: `strip_lines_matching = []` beside a filled
  // keep list passes.
  if (!def.strip_lines_matching.empty() && !def.keep_lines_matching.empty()) {
    return base::fail("strip_lines_matching and keep_lines_matching are mutually exclusive");
  }
  CompiledFilter out;
  auto command = FilterRegex::compile(def.match_command);
  if (!command) return base::fail("invalid match_command: " + command.error().message);
  out.match_command = std::move(*command);
  if (def.match_subcommand) {
    auto sub = FilterRegex::compile(*def.match_subcommand);
    if (!sub) return base::fail("invalid match_subcommand: " + sub.error().message);
    out.match_subcommand = std::move(*sub);
  }
  for (auto& r : def.replace) {
    auto re = FilterRegex::compile(r.pattern);
    if (!re) return base::fail("invalid replace pattern '" + r.pattern + "': " + re.error().message);
    out.replace_rules.push_back(CompiledReplaceRule{std::move(*re), std::move(r.replacement)});
  }
  for (auto& m : def.match_output) {
    auto re = FilterRegex::compile(m.pattern);
    if (!re) return base::fail("invalid match_output pattern '" + m.pattern + "': " + re.error().message);
    CompiledMatchOutputRule rule{std::move(*re), std::move(m.message), {}};
    if (m.unless) {
      auto u = FilterRegex::compile(*m.unless);
      if (!u) return base::fail("invalid match_output unless: " + u.error().message);
      rule.unless = std::move(*u);
    }
    out.match_output_rules.push_back(std::move(rule));
  }
  if (!def.strip_lines_matching.empty()) {
    auto set = FilterRegexSet::compile(def.strip_lines_matching);
    if (!set) return base::fail("invalid strip_lines_matching: " + set.error().message);
    out.line_filter = LineFilter{LineFilter::Kind::Strip, std::move(*set)};
  } else if (!def.keep_lines_matching.empty()) {
    auto set = FilterRegexSet::compile(def.keep_lines_matching);
    if (!set) return base::fail("invalid keep_lines_matching: " + set.error().message);
    out.line_filter = LineFilter{LineFilter::Kind::Keep, std::move(*set)};
  }
  out.name = std::move(name);
  out.description = std::move(def.description);
  out.strip_ansi = def.strip_ansi;
  out.truncate_lines_at = def.truncate_lines_at;
  // The limits stay optional, so a given 0 is a real limit and not the same as none: with
  // `max_lines = 0` select_cut_and_limit writes no line, only the marker with the count.
  out.head_lines = def.head_lines;
  out.tail_lines = def.tail_lines;
  out.max_lines = def.max_lines;
  out.on_empty = std::move(def.on_empty);
  out.only_on_exit = std::move(def.only_on_exit);
  out.except_on_exit = std::move(def.except_on_exit);
  return out;
}

// `label` opens each error message, so that a reader can tell which source failed, as in
// "[builtin] TOML parse error: ...".
base::Result<LoadedPipelineFile> load_pipeline_file(std::string_view text, std::string_view label) {
  std::string prefix = "[" + std::string(label) + "] ";
  PipelineFile file;
  try {
    // The parsed tree lives only inside this block. The records own copies of their strings, so
    // nothing in `file` points back into it.
    toml::table root = toml::parse(text);
    file = read_pipeline_file(root);
  } catch (const toml::parse_error& e) {
    std::string pos;
    if (e.source().begin) {
      pos = "line " + std::to_string(e.source().begin.line) + ", column " + std::to_string(e.source().begin.column) +
            ": ";
    }
    return base::fail(prefix + "TOML parse error: " + pos + std::string(e.description()));
  } catch (const SchemaError& e) {
    return base::fail(prefix + "TOML parse error: " + e.message);
  }
  // A file without a version is accepted. The check comes after the whole file is read, so a file
  // of another version that also has unknown filter fields is reported for those fields first.
  if (file.schema_version && *file.schema_version != 1) {
    return base::fail(prefix + "unsupported schema_version " + std::to_string(*file.schema_version) +
                      " (expected 1)");
  }
  auto filters = std::make_shared<FilterList>();
  // Errors are gathered across filters, one per line, so that a single load names every filter
  // that fails. Each filter still reports only its first problem.
  std::string errors;
  for (auto& [name, def] : file.filters) {
    // The name is copied, not moved, because the error text below needs it.
    auto compiled = compile_pipeline_def(name, std::move(def));
    if (compiled) {
      filters->push_back(std::move(*compiled));
    } else {
      if (!errors.empty()) errors += "\n";
      errors += prefix + "filter '" + name + "': " + compiled.error().message;
    }
  }
  // One bad filter rejects the rest too, even those that compiled.
  if (!errors.empty()) return base::fail(errors);
  LoadedPipelineFile loaded;
  loaded.filters = std::move(filters);
  loaded.tests = std::move(file.tests);
  return loaded;
}

// The embedded text is parsed on the first call only; other threads arriving meanwhile wait for
// it. Later calls return the same object unchanged, so pointers that find_compiled_filter hands
// out from its list stay good between runs.
const LoadedPipelineFile& load_builtin_filters() {
  static std::once_flag once;
  static LoadedPipelineFile loaded;
  std::call_once(once, [] {
    auto result = load_pipeline_file(builtin_filter_text(), "builtin");
    if (result) {
      loaded = std::move(*result);
    } else {
      // A failure here is not passed to the caller: it is reported once on stderr and the process
      // carries on without embedded filters.
      std::string line = "[vorn-engine minimizer] failed to load built-in filters: " + result.error().message + "\n";
      (void)!::fwrite(line.data(), 1, line.size(), stderr);
      // Callers dereference `filters` without a check, so an empty list is put in place of a null
      // pointer.
      loaded.filters = std::make_shared<FilterList>();
    }
  });
  return loaded;
}

// The result points into `filters`, so it must not be used after that list is changed or
// destroyed.
const CompiledFilter* find_compiled_filter(const FilterList& filters, std::string_view program,
                                           std::optional<std::string_view> subcommand) {
  // A missing subcommand is searched as empty text, so a filter with a match_subcommand fits the
  // bare program only if its pattern can match nothing at all.
  std::string_view sub = subcommand.value_or(std::string_view());
  for (const auto& f : filters) {
    if (!f.match_command.search(program)) continue;
    if (f.match_subcommand && !f.match_subcommand->search(sub)) continue;
    return &f;
  }
  return nullptr;
}

// An empty only_on_exit admits every code, and except_on_exit has the last word. With only [0, 1]
// and except [1], exit 0 runs the filter, 1 is skipped by the second list and 2 by the first.
bool exit_code_skips_filter(const CompiledFilter& filter, int32_t exit_code) {
  auto holds = [&](const std::vector<int32_t>& codes) {
    return std::find(codes.begin(), codes.end(), exit_code) != codes.end();
  };
  if (!filter.only_on_exit.empty() && !holds(filter.only_on_exit)) return true;
  return holds(filter.except_on_exit);
}

namespace {

// The text between steps: a view of the input until a step rewrites it, so
// that steps which change nothing copy nothing.
struct StepText {
  // Points either at the caller's input or at `owned` in this same object. A copy of the struct
  // made after set() would still view the first object's buffer, so it is passed by reference.
  std::string_view view;
  std::string owned;
  void set(std::string text) {
    // `text` is complete by now, so the caller may have built it from `view`, whose old buffer is
    // given up here.
    owned = std::move(text);
    view = owned;
  }
};

bool holds_byte(std::string_view text, char c) { return std::memchr(text.data(), c, text.size()) != nullptr; }

// Whether rebuilding every line cut at `max` characters gives the text back:
// no line longer than `max` bytes, no "\r", a final line feed.
bool lines_fit(std::string_view text, uint64_t max) {
  if (text.empty()) return true;
  // A rebuild ends every line with a line feed, so "abc" would come back as "abc\n" and doesn't
  // fit. Requiring the final line feed also means the search below always finds one.
  if (text.back() != '\n' || holds_byte(text, '\r')) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    const char* nl = static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
    size_t end = static_cast<size_t>(nl - text.data());
    // This compares bytes while the cut counts characters. A line has no more characters than
    // bytes, so a true result is right; a multi-byte line may fail needlessly, which costs a
    // rebuild and nothing else.
    if (end - pos > max) return false;
    pos = end + 1;
  }
  return true;
}

// The line filter, the cut of long lines and the line limit in one pass: only the lines the
// limit keeps are written, the rest are counted. For a text without "\r" this gives what the
// three steps give one after the other (each of them reads its lines back unchanged).
std::string select_cut_and_limit(std::string_view text, const CompiledFilter& filter) {
  // One flag serves both kinds: a line is dropped when its match result differs from `keep`. Keep
  // drops lines that don't match, Strip those that do.
  const bool keep = filter.line_filter.kind == LineFilter::Kind::Keep;
  // The set is dereferenced unchecked, so this may run only when the filter has a line filter;
  // run_compiled_filter tests for that.
  const FilterRegexSet& set = *filter.line_filter.set;
  const uint64_t limit = filter.max_lines.value_or(std::numeric_limits<uint64_t>::max());
  std::string out;
  // Without a limit most of the text may stay; with one, little does.
  if (!filter.max_lines) out.reserve(text.size());
  uint64_t kept = 0;
  for_each_line(text, [&](std::string_view line) {
    if (set.matches(line) != keep) return true;
    // The count goes on past the limit to give the marker its number. With a limit of 2 and 5
    // selected lines, two are written, `kept` ends at 5 and the marker stands for 3.
    if (kept++ < limit) {
      if (filter.truncate_lines_at) out += truncate_line(line, *filter.truncate_lines_at);
      else out.append(line);
      out.push_back('\n');
    }
    return true;
  });
  if (kept > limit) put_line(out, truncated_marker(kept - limit));
  return out;
}

// The line filter, the cut of long lines and the head, tail and line limits, one step after
// the other.
void run_line_steps(const CompiledFilter& filter, StepText& text) {
  // Lines are selected first, so that the limits below count only those that survive and don't
  // spend their room on noise.
  if (filter.line_filter.kind == LineFilter::Kind::Strip) text.set(strip_lines(text.view, *filter.line_filter.set));
  else if (filter.line_filter.kind == LineFilter::Kind::Keep) text.set(keep_lines(text.view, *filter.line_filter.set));
  if (filter.truncate_lines_at && !lines_fit(text.view, *filter.truncate_lines_at)) {
    std::string out;
    // The extra byte is for the line feed that a last line without one gains.
    out.reserve(text.view.size() + 1);
    for (std::string_view line : split_lines(text.view)) {
      out += truncate_line(line, *filter.truncate_lines_at);
      out += '\n';
    }
    text.set(std::move(out));
  }
  if (filter.head_lines || filter.tail_lines || filter.max_lines) {
    uint64_t lines = count_lines(text.view);
    uint64_t head = filter.head_lines.value_or(0), tail = filter.tail_lines.value_or(0);
    if (filter.head_lines && filter.tail_lines) {
      // Testing `lines > head` first keeps the unsigned subtraction from wrapping. The text is cut
      // only when something lies between the two ends: with head 3 and tail 4, 10 lines give 7 > 4
      // and are cut, while 7 lines give 4 > 4 and stay whole.
      if (lines > head && lines > tail && lines - head > tail) text.set(head_tail_lines(text.view, head, tail));
    } else if (filter.head_lines) {
      if (lines > head) text.set(head_lines(text.view, head));
    } else if (filter.tail_lines) {
      if (lines > tail) text.set(tail_lines(text.view, tail));
    }
    // Counted afresh, because the head and tail steps may have changed the number of lines.
    if (filter.max_lines && count_lines(text.view) > *filter.max_lines) text.set(max_lines(text.view, *filter.max_lines));
  }
}

}  // namespace

// Later steps see what earlier ones left: escapes go first so that patterns meet plain text, and
// replacements come before the whole-text rules and the line filter. The result is a string of its
// own and doesn't depend on `input` staying alive.
std::string run_compiled_filter(const CompiledFilter& filter, std::string_view input, int32_t exit_code) {
  StepText text{input, {}};
  if (filter.strip_ansi && (holds_byte(input, '\x1b') || holds_byte(input, '\r'))) text.set(strip_ansi(input));
  if (!filter.replace_rules.empty()) {
    // Replacements may not make the output outgrow the input (beyond the
    // final line feed a rebuild adds): a filter that would only grows nothing.
    size_t budget = input.size() + 1;
    // Declared outside the loop so that their memory is reused from line to line.
    std::string out, line_buf, next;
    for (std::string_view line : split_lines(text.view)) {
      line_buf.assign(line);
      // Rules chain within a line: with a to b and then b to c, "a" ends up as "c". They are given
      // one line at a time, so a pattern can't match across lines.
      for (const auto& rule : filter.replace_rules) {
        next.clear();
        // Giving up drops the whole filter, not just this rule: the input goes back as it came,
        // escapes included, and no later step runs.
        if (!rule.pattern.replace_all(line_buf, rule.replacement, next, budget)) return std::string(input);
        line_buf.swap(next);
      }
      out += line_buf;
      out += '\n';
      // The lines may each stay within the budget and still exceed it together. For an input of 10
      // bytes the budget is 11, so a rebuild that reaches 12 is given up.
      if (out.size() > budget) return std::string(input);
    }
    text.set(std::move(out));
  }
  // The message replaces the entire output, so it is used only after success; a failed command
  // keeps its own words. The first rule that matches without its `unless` matching too wins, and
  // the line steps and on_empty are passed over.
  if (exit_code == 0) {
    for (const auto& rule : filter.match_output_rules) {
      if (rule.pattern.search(text.view) && !(rule.unless && rule.unless->search(text.view))) return rule.message;
    }
  }
  // The single pass needs a line filter to apply and can't do head or tail limits. A text with
  // "\r" also takes the separate steps, since the two ways are known to agree only without it.
  if (filter.line_filter.kind != LineFilter::Kind::None && !filter.head_lines && !filter.tail_lines &&
      !holds_byte(text.view, '\r')) {
    text.set(select_cut_and_limit(text.view, filter));
  } else {
    run_line_steps(filter, text);
  }
  // A failure must not end up silent, so its full input is returned. After a success on_empty
  // speaks if given; otherwise the blank text stands, and ok_for_blank_success in minimize.cpp may
  // turn it into "OK".
  if (is_blank(text.view)) {
    if (exit_code != 0) return std::string(input);
    if (filter.on_empty) return *filter.on_empty;
  }
  // The buffer can be moved out only when the view is of `owned`. If no step rewrote the text, the
  // view is still the caller's input and has to be copied.
  if (!text.owned.empty() && text.view.data() == text.owned.data()) return std::move(text.owned);
  return std::string(text.view);
}

}  // namespace vorn::shell::minimizer

// Shrinks next builds, prettier runs and prisma commands, run directly or
// through npx, bunx or bun.
#include "vorn-shell/minimizer/filters/families.hpp"

namespace vorn::shell::minimizer {

namespace {

// Condenses the output of web build tools by sorting its lines into those that report a result and
// those that only show progress. The tool is found from the program, its subcommand or, for some
// bun runs, the words of the command line; the matching summary then reads the text with its
// escapes removed. Two summaries keep chosen lines and fall back to a head and a tail when none
// was kept, while the prettier one rewrites its findings as a heading and a list. The exit code
// matters throughout: after a failure, lines that would otherwise be dropped can stay.
constexpr size_t kMaxListedErrors = 20;
constexpr size_t kMaxListedFiles = 30;

bool is_spinner_frame(char32_t c) {
  switch (c) {
    case U'⠋': case U'⠙': case U'⠹': case U'⠸': case U'⠼':
    case U'⠴': case U'⠦': case U'⠧': case U'⠇': case U'⠏': case U' ':
      return true;
    default:
      return false;
  }
}

bool is_spinner_line(std::string_view t) {
  // Steps by decoded characters, since the braille frames take several bytes each. An empty text
  // passes as a spinner line; the callers skip blank lines before they ask.
  for (size_t i = 0; i < t.size();) {
    auto d = base::utf8::decode_at(t, i);
    if (!is_spinner_frame(d.cp)) return false;
    i += d.len;
  }
  return true;
}

// Each "character" is a UTF-8 string of several bytes, so it is matched as a substring rather than
// as a char.
bool has_char(std::string_view t, std::initializer_list<std::string_view> chars) { return contains_any(t, chars); }

bool looks_like_formattable_path(std::string_view word) {
  std::string_view p = trim(word);
  if (p.empty() || p.starts_with("-")) return false;
  // Words with blanks but no slash are read as a sentence, while "my docs/a.md" can still be a
  // path.
  if (contains(p, " ") && !contains(p, "/")) return false;
  // Cuts a position off the path: "src/app.ts:3:4" becomes "src/app.ts", whose extension is "ts".
  // Without a colon, find gives npos and substr keeps everything.
  p = p.substr(0, p.find(':'));
  size_t dot = p.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? p : p.substr(dot + 1);
  static constexpr std::string_view kExtensions[] = {"js",   "ts",   "md",   "jsx",  "tsx",   "mdx",    "css",
                                                     "yml",  "vue",  "json", "scss", "sass",  "html",   "yaml",
                                                     "jsonc", "svelte", "graphql"};
  for (std::string_view e : kExtensions) {
    if (ext == e) return true;
  }
  return false;
}

void write_file_list(std::string& out, const std::vector<std::string_view>& files) {
  for (size_t i = 0; i < files.size() && i < kMaxListedFiles; ++i) put_line(out, trim_end(files[i]));
  // With 34 files, 30 are listed and the last line says 4 more.
  if (files.size() > kMaxListedFiles) out += "... +" + std::to_string(files.size() - kMaxListedFiles) + " more files\n";
}

std::string next_summary(std::string_view s, int32_t exit_code) {
  std::string kept;
  bool kept_any = false;
  bool in_table = false;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    auto keep = [&] {
      put_line(kept, t);
      kept_any = true;
    };
    if (t.empty()) {
      // Inside the route table a run of blank lines shrinks to one, and none is written before the
      // first kept line.
      if (in_table && kept_any && !kept.ends_with("\n\n")) kept.push_back('\n');
      continue;
    }
    std::string l = ascii_lower(t);
    // Results are tested before the progress prefixes below, so "✓ Compiled successfully" is kept
    // although "✓" lines are otherwise dropped.
    if (contains_any(l, {"error", "failed", "warning", "warn ", "compiled successfully", "built in ", "compiled in ",
                         "failed to compile"}) ||
        starts_with_any(l, {"error:", "warning:"})) {
      keep();
      continue;
    }
    // The legend explains the same symbols that mark table rows, so it has to be recognised and
    // dropped before the row test sees it.
    bool legend = (t.starts_with("○") && contains(t, "Static")) ||
                  (t.starts_with("●") && contains_any(t, {"SSG", "Dynamic"})) ||
                  (t.starts_with("ƒ") && contains(t, "Dynamic"));
    if (starts_with_any(t, {"▲", "-", "✓"}) || legend ||
        starts_with_any(l, {"creating an optimized", "compiling", "collecting page data", "generating static pages",
                            "finalizing page optimization", "collecting build traces", "linting and checking"}) ||
        is_spinner_line(t)) {
      continue;
    }
    if (t.starts_with("Route (") || (t.starts_with("Page") && contains(t, "Size"))) {
      keep();
      // Stays set to the end of the output, so rows after a blank line or a second heading still
      // count as table rows.
      in_table = true;
      continue;
    }
    if (in_table) {
      // Only this copy loses its tree characters, for the test; the line kept still has them. "├ ○
      // /about" is reduced to "○ /about", which matches.
      std::string_view row = t;
      while (!row.empty()) {
        if (row.starts_with(" ")) {
          row.remove_prefix(1);
        } else if (starts_with_any(row, {"└", "┌", "├", "─", "│"})) {
          row.remove_prefix(3);  // each tree character is three bytes
        } else {
          break;
        }
      }
      if (starts_with_any(row, {"○", "●", "ƒ", "λ", "+", "First Load JS"})) {
        keep();
        continue;
      }
    }
    // After a failure, lines that matched nothing are kept too, since they may hold the details of
    // the error.
    if (exit_code != 0) keep();
  }
  return kept_any ? kept : head_tail_lines(s, 80, 80);
}

std::string prettier_summary(std::string_view s, int32_t exit_code) {
  if (trim(s).empty()) return "Prettier: no output\n";
  // Both lists hold views into `s`, so the text must outlive the building of the result.
  std::vector<std::string_view> errors;
  std::vector<std::string_view> files;
  bool checking = false;
  bool all_formatted = false;
  bool written = false;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    std::string l = ascii_lower(t);
    if (contains(l, "checking formatting")) {
      checking = true;
    } else if (contains(l, "all matched files use prettier")) {
      // Status sentences are matched before the "[warn]" branch, so they set flags or are passed
      // over instead of being tested as file names.
      all_formatted = true;
    } else if (contains(l, "code style issues found")) {
    } else if (contains(l, "[error]") || l.starts_with("error")) {
      errors.push_back(t);
    } else if (contains(l, "[warn]")) {
      std::string_view r = t;
      while (r.starts_with("[warn]")) r.remove_prefix(6);
      // "[warn] src/a.ts" leaves "src/a.ts"; a warning whose rest does not look like a path is not
      // listed.
      r = trim(r);
      if (looks_like_formattable_path(r)) files.push_back(r);
    } else {
      auto words = split_white_space(t);
      std::string_view w = words.empty() ? std::string_view() : words[0];
      // A write run prints a path with a time, such as "src/a.ts 45ms", so the first word alone is
      // the file. A bare path, as a listing prints it, falls to the next test, which takes the
      // whole line.
      if (looks_like_formattable_path(w) && contains_any(l, {"ms", "unchanged", "written"})) {
        files.push_back(w);
        written = true;
      } else if (looks_like_formattable_path(t)) {
        files.push_back(t);
      }
    }
  }
  std::string out;
  // Errors outrank the file lists whatever the exit code, so a run that found both reports only
  // the errors.
  if (!errors.empty()) {
    out = "Prettier errors\n";
    for (size_t i = 0; i < errors.size() && i < kMaxListedErrors; ++i) put_line(out, trim_end(errors[i]));
    if (errors.size() > kMaxListedErrors) {
      out += "... +" + std::to_string(errors.size() - kMaxListedErrors) + " more errors\n";
    }
  } else if (exit_code == 0 && !checking) {
    // Without the "checking formatting" line, success with no files named gives no count to
    // report, only that the run completed.
    if (!written && files.empty()) return "Prettier: completed\n";
    out = "Prettier: " + std::to_string(files.size()) + " file(s) written\n";
    write_file_list(out, files);
  } else if (exit_code == 0 && all_formatted && files.empty()) {
    out = "Prettier: all files formatted\n";
  } else if (exit_code == 0 && files.empty()) {
    out = "Prettier: no formatting issues\n";
  } else {
    // Reached after a failure or when a check named files: exit code 1 with two "[warn]" paths
    // gives "2 file(s) need formatting".
    out = "Prettier: " + std::to_string(files.size()) + " file(s) need formatting\n";
    write_file_list(out, files);
  }
  return out;
}

// Only check, list and write runs print a file report; without one of those
// flags prettier prints formatted code (or its version), which is the
// output itself.
bool prettier_reports_files(std::string_view command) {
  for (std::string_view word : split_white_space(command)) {
    if (word == "--check" || word == "-c" || word == "--list-different" || word == "-l" || word == "--write" ||
        word == "-w") {
      return true;
    }
  }
  return false;
}

std::string prisma_summary(std::string_view s, int32_t exit_code) {
  std::string kept;
  // Set by a heading that announces database changes and cleared by a line that reports a result.
  // While set, lines that look like changes are kept, though outside such a section the same "-"
  // or "+" lines could be mere decoration.
  bool in_changes = false;
  for (std::string_view line : split_lines(s)) {
    std::string_view t = trim(line);
    if (t.empty()) continue;
    // Boxed lines go first, before any test on their words, so a framed notice is dropped even if
    // it mentions a warning.
    if (has_char(t, {"│", "┌", "┐", "└", "┘", "▀", "▄", "█"})) continue;
    std::string l = ascii_lower(t);
    if (starts_with_any(l, {"prisma schema loaded from", "datasource ", "generator ", "start by importing",
                            "import { prismaclient", "tips:", "run prisma", "running generate"}) ||
        contains(l, "learn more about prisma")) {
      continue;
    }
    if (contains_any(l, {"the following changes", "changes to your database"})) {
      put_line(kept, t);
      in_changes = true;
      continue;
    }
    // Tested before the result words, so "ALTER TABLE" on a table called "error_log" is kept as a
    // change and does not end the section.
    if (in_changes && (starts_with_any(t, {"*", "+", "-", "~", "CREATE ", "ALTER ", "DROP "}) ||
                       contains_any(t, {"CREATE TABLE", "ALTER TABLE", "DROP TABLE"}))) {
      put_line(kept, t);
      continue;
    }
    if (contains(l, "generated prisma client") || (contains(l, "generated ") && contains(l, "@prisma/client")) ||
        contains_any(l, {"migration", "database is now in sync", "database schema is up to date",
                         "your database is now in sync", "no pending migrations", "already in sync", "drift detected",
                         "failed", "error", "warning"}) ||
        l.starts_with("schema pushed")) {
      put_line(kept, t);
      in_changes = false;
      continue;
    }
    // After a failure other lines stay as well, except spinner frames, and they end the list of
    // changes.
    if (exit_code != 0 && !is_spinner_line(t)) {
      put_line(kept, t);
      in_changes = false;
    }
  }
  return !kept.empty() ? kept : head_tail_lines(s, 80, 80);
}

}  // namespace

std::optional<std::string_view> web_build_has_filter(std::string_view program, Subcommand subcommand) {
  // A tool run directly is its own answer and needs no subcommand; the runners below are
  // recognised by what they run. "tsc" and "eslint" are accepted through npx and bunx, but have no
  // summary here and get the plain head and tail.
  if (program == "next" || program == "prisma" || program == "prettier") return program;
  if (!subcommand) return std::nullopt;
  std::string_view sub = *subcommand;
  if (program == "bun" && (sub == "prettier" || sub == "prisma" || sub == "next")) return sub;
  if ((program == "npx" || program == "bunx") &&
      (sub == "tsc" || sub == "next" || sub == "eslint" || sub == "prisma" || sub == "prettier")) {
    return sub;
  }
  return std::nullopt;
}

MinimizeOutcome filter_web_build(const FilterContext& context, std::string_view output, int32_t exit_code) {
  std::string s = strip_ansi(output);
  std::optional<std::string_view> tool = web_build_has_filter(context.program, context.subcommand);
  // For "bun run prettier --check ." the subcommand is "run", which names no tool, so the
  // command's words are searched and the first known name wins.
  if (!tool && context.program == "bun" && (context.subcommand == "exec" || context.subcommand == "run")) {
    for (std::string_view word : split_command_line(context.command)) {
      if (word == "next" || word == "prisma" || word == "prettier") {
        tool = word;
        break;
      }
    }
  }
  std::string result;
  // An empty optional compares unequal to every name, so an unknown tool reaches the last branch
  // without a separate check.
  if (tool == "next") {
    result = next_summary(s, exit_code);
  } else if (tool == "prettier") {
    // Formatted code must not be condensed, so the untouched `output` is passed on rather than the
    // stripped `s`.
    if (!prettier_reports_files(context.command)) return passthrough_outcome(output);
    result = prettier_summary(s, exit_code);
  } else if (tool == "prisma") {
    result = prisma_summary(s, exit_code);
  } else {
    result = head_tail_lines(s, 120, 80);
  }
  // Repeated lines are folded after the summary, so lines that become neighbours once others are
  // dropped are folded too.
  return filter_outcome(output, collapse_repeated_lines(result));
}

}  // namespace vorn::shell::minimizer

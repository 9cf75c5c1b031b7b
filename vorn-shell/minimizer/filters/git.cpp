// git and yadm: one line per commit for logs, a stat and the first changed
// lines of each hunk for diffs, head and tail for everything long.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

namespace {

constexpr std::string_view kGitSubcommands[] = {"log",   "add",    "tag",    "diff",   "show",   "push",   "pull",
                                                "fetch", "stash",  "merge",  "clean",  "reset",  "commit", "branch",
                                                "rebase", "switch", "restore", "worktree", "checkout"};

bool git_word_is_one_of(std::string_view word, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (word == s) return true;
  return false;
}

// Commands that print a file or a patch verbatim: `git show REV:PATH` and
// `git stash show -p`.
bool is_raw_view(std::string_view command) {
  auto words = split_white_space(command);
  // "W1 ... W2" holds when some W2 follows the first W1: one pass each.
  auto first = [&](std::string_view w) {
    // The result is an index, and words.size() when the word is absent. The loop below then starts
    // past the end and finds nothing.
    return static_cast<size_t>(std::find(words.begin(), words.end(), w) - words.begin());
  };
  // With "git show HEAD:a.txt" the word after "show" holds a colon, so the output is taken as a
  // file's content. Words that begin with a dash are skipped because an option such as
  // "--format=%h:%s" may hold a colon without naming a path.
  for (size_t j = first("show") + 1; j < words.size(); ++j)
    if (!words[j].starts_with('-') && contains(words[j], ":")) return true;
  bool patch = std::find(words.begin(), words.end(), "-p") != words.end() ||
               std::find(words.begin(), words.end(), "--patch") != words.end();
  if (!patch) return false;
  // The bounds test must come before the search: with no "stash" in the command, begin() + stash +
  // 1 would step past the end of the vector.
  size_t stash = first("stash");
  return stash < words.size() && std::find(words.begin() + stash + 1, words.end(), "show") != words.end();
}

// One commit of a log. The id has at most seven characters; the note is the text after the hash
// or, failing that, the first usable line below it, and may stay empty.
struct LogEntry {
  std::string id;
  std::string note;
};

// The header is the whole "@@" line. Context lines are not stored, so lines holds added and
// removed lines, each cut by truncate_line.
struct DiffHunk {
  std::string header;
  std::vector<std::string> lines;
};

// Both counts cover every changed line seen for the file, including those the report later leaves
// out, so the stat stays right when hunks are shortened.
struct DiffFile {
  std::string name;
  uint64_t insertions = 0;
  uint64_t deletions = 0;
  std::vector<DiffHunk> hunks;
};

}  // namespace

bool git_has_filter(std::optional<std::string_view> subcommand) {
  if (!subcommand) return false;
  for (auto s : kGitSubcommands)
    if (*subcommand == s) return true;
  return false;
}

// Works in one pass: a "commit " line opens an entry, and the first suitable line after it fills
// an empty note. Text without such lines, as from a one-line log format, takes the second path,
// which drops author and date lines and keeps the ends.
std::string compact_git_log(std::string_view text) {
  std::vector<LogEntry> entries;
  bool open = false;
  for (auto line : split_lines(text)) {
    if (line.starts_with("commit ")) {
      auto rest = trim(line.substr(7));
      auto blank = rest.find(' ');
      LogEntry e;
      // "commit 0123456789ab" gives the id "0123456". Without a blank, find returns npos and
      // substr takes the whole rest as the hash.
      e.id = std::string(first_chars(rest.substr(0, blank), 7));
      if (blank != std::string_view::npos) e.note = std::string(trim(rest.substr(blank + 1)));
      entries.push_back(std::move(e));
      open = true;
      continue;
    }
    // The open test has to come first, since back() on an empty vector is undefined. Once the note
    // is filled, the rest of the commit's lines are skipped.
    if (!open || !entries.back().note.empty()) continue;
    auto t = trim(line);
    if (t.empty() || t.starts_with("Author:") || t.starts_with("Date:") || t.starts_with("Merge:")) continue;
    // Rows of a stat, such as "a.cpp | 3 ++-" and "1 file changed", must not be taken for the
    // commit's message when the message is empty.
    if (contains(t, "|") || contains(t, "files changed") || contains(t, "file changed")) continue;
    entries.back().note = std::string(t);
  }
  std::string out;
  if (!entries.empty()) {
    auto put = [&](const LogEntry& e) {
      out += e.id;
      if (!e.note.empty()) out += ' ' + e.note;
      out += '\n';
    };
    // The limit equals the 32 first plus the 16 last entries, so the two loops below cannot
    // overlap. With 50 entries they print 0 to 31 and 34 to 49, and the marker reports 2 omitted.
    if (entries.size() <= 48) {
      for (auto& e : entries) put(e);
    } else {
      for (size_t i = 0; i < 32; ++i) put(entries[i]);
      out += "… " + std::to_string(entries.size() - 48) + " commits omitted …\n";
      for (size_t i = entries.size() - 16; i < entries.size(); ++i) put(entries[i]);
    }
    return out;
  }
  for (auto line : split_lines(text)) {
    auto lead = trim_start(line);
    if (lead.starts_with("Author:") || lead.starts_with("Date:")) continue;
    out += trim_end(line);
    out += '\n';
  }
  return head_tail_lines(out, 32, 16);
}

// Collects files and hunks in one pass, then writes a stat, the totals and a shortened list of
// changes. Text in which no changed line is found under a "diff --git" header, such as the output
// of a plain stat, comes back as it was.
std::string summarize_git_diff(std::string_view text) {
  std::vector<DiffFile> files;
  bool file_open = false, hunk_open = false;
  // "+++"/"---" are file headers only until the file's first hunk; inside a
  // hunk they are changed lines ("-- x" removed, "++i" added).
  bool in_hunks = false;
  auto close_hunk = [&] { hunk_open = false; };
  for (auto line : split_lines(text)) {
    if (line.size() >= 11 && line.starts_with("diff --git ")) {
      auto words = split_white_space(line.substr(11));
      if (words.size() >= 2) {
        close_hunk();
        DiffFile f;
        // The second word is the new path. A path with blanks is split wrongly here, but the "+++
        // b/" line replaces the name later. A deleted file has "+++ /dev/null" instead, so it
        // keeps this name.
        auto name = words[1];
        if (name.starts_with("b/")) name.remove_prefix(2);
        f.name = std::string(name);
        files.push_back(std::move(f));
        file_open = true;
        // Without this reset the "---" and "+++" headers of the second and later files would be
        // counted as a removed and an added line.
        in_hunks = false;
      }
      continue;
    }
    if (!in_hunks && line.starts_with("+++ b/")) {
      if (file_open) files.back().name = std::string(line.substr(6));
      continue;
    }
    if (line.starts_with("@@")) {
      close_hunk();
      if (file_open) {
        files.back().hunks.push_back(DiffHunk{std::string(line), {}});
        hunk_open = true;
        in_hunks = true;
      }
      continue;
    }
    if (!in_hunks && line.size() >= 3 && (line.starts_with("+++") || line.starts_with("---"))) continue;
    // Skips everything before the first file header, and guards the line[0] reads below against an
    // empty line.
    if (!file_open || line.empty()) continue;
    if (line[0] == '+' || line[0] == '-') {
      auto& f = files.back();
      (line[0] == '+' ? f.insertions : f.deletions) += 1;
      if (hunk_open) f.hunks.back().lines.push_back(truncate_line(line, 160));
    }
  }
  // Pure renames, mode changes and binary files have no counted lines and leave the report here.
  // The stat below divides by each file's total, so a file with a zero total must not get through.
  std::erase_if(files, [](const DiffFile& f) { return f.insertions == 0 && f.deletions == 0; });
  if (files.empty()) return std::string(text);

  uint64_t total_ins = 0, total_del = 0;
  // The totals are summed over the whole list, so the summary also covers files beyond the 20
  // shown in the stat and the 12 shown with changes.
  for (auto& f : files) total_ins += f.insertions, total_del += f.deletions;
  std::string out;
  for (size_t i = 0; i < files.size() && i < 20; ++i) {
    auto& f = files[i];
    uint64_t total = f.insertions + f.deletions;
    uint64_t n = total < 24 ? total : 24;
    // Scales the bar to at most 24 signs and rounds the plus share up, so even a single insertion
    // shows. With 1 insertion and 99 deletions, n is 24 and plus is (24 + 99) / 100 = 1, leaving
    // 23 minus signs. The share cannot exceed n, so n - plus does not wrap.
    uint64_t plus = (n * f.insertions + total - 1) / total;
    out += f.name + " | " + std::to_string(total) + ' ' + std::string(plus, '+') + std::string(n - plus, '-') + '\n';
  }
  if (files.size() > 20) out += "… " + std::to_string(files.size() - 20) + " files omitted from stat\n";
  out += std::to_string(files.size()) + (files.size() == 1 ? " file changed, " : " files changed, ") +
         std::to_string(total_ins) + " insertions(+), " + std::to_string(total_del) + " deletions(-)\n";
  out += "\n--- Changes ---\n";
  for (size_t i = 0; i < files.size() && i < 12; ++i) {
    auto& f = files[i];
    out += "\nFile: " + f.name + '\n';
    for (size_t h = 0; h < f.hunks.size() && h < 8; ++h) {
      auto& hunk = f.hunks[h];
      out += hunk.header + '\n';
      for (size_t k = 0; k < hunk.lines.size() && k < 6; ++k) out += "  " + hunk.lines[k] + '\n';
      if (hunk.lines.size() > 6) out += "  … " + std::to_string(hunk.lines.size() - 6) + " changed lines omitted\n";
    }
    if (f.hunks.size() > 8) out += "  … " + std::to_string(f.hunks.size() - 8) + " hunks omitted\n";
  }
  if (files.size() > 12) out += "\n… " + std::to_string(files.size() - 12) + " files omitted from changes\n";
  return out;
}

MinimizeOutcome filter_git(const FilterContext& context, std::string_view output) {
  // This must come before the subcommand is looked at: file contents and stash patches are handed
  // back with their escape codes, not summarized.
  if (is_raw_view(context.command)) return passthrough_outcome(output);
  std::string text = strip_ansi(output);
  std::string_view sub = context.subcommand.value_or("");
  std::string result;
  if (sub == "log") {
    result = compact_git_log(text);
  } else if (sub == "diff") {
    result = summarize_git_diff(text);
  } else if (git_word_is_one_of(sub, {"tag", "stash", "branch"})) {
    result = summarize_entries(text, 40);
  } else if (sub == "show") {
    result = head_tail_lines(text, 80, 40);
  } else if (git_word_is_one_of(sub, {"add", "push", "pull", "fetch", "merge", "clean", "reset", "rebase", "switch", "commit",
                             "restore", "checkout"})) {
    // Repeats are collapsed first so that they do not use up the 80 leading and 40 trailing lines.
    result = head_tail_lines(collapse_repeated_lines(text), 80, 40);
  } else {
    // Reached by "worktree", by a missing subcommand and by any other word: the text loses its
    // escape codes and is not shortened here.
    result = std::move(text);
  }
  return filter_outcome(output, std::move(result));
}

}  // namespace vorn::shell::minimizer

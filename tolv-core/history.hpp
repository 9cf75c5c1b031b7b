#pragma once
// Command history and the history file: one line per entry, optionally
// preceded by a "#<seconds>" timestamp line.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tolv-core/error.hpp"
#include "tolv-core/open_files.hpp"

namespace tolv {

class Interpreter;
class VariableEnvironment;

struct HistoryItem {
  std::string command_line;
  uint64_t id = 0;
  std::optional<std::chrono::sys_seconds> timestamp;
  bool dirty = false;
};

class History {
 public:
  Result<uint64_t> add(HistoryItem item);
  static Result<History> load_from_file(OpenFile file);
  // Appends the entries of history-file text, skipping its first
  // `skip_lines` lines; returns the number of lines the text has.
  size_t append_file_text(std::string_view text, size_t skip_lines = 0);
  // Opens `path` (created 0600 when missing, since it records every command
  // typed) and writes the entries; with `unsaved_only` only the last
  // `unsaved()` ones, which then count as saved.
  Status save_to_file(const std::string& path, bool append, bool unsaved_only, bool timestamps);

  // Removes every entry; ids keep counting from where they were.
  void clear();
  // Removes the entry at `position` (0 the oldest); false when there is none.
  bool remove_nth_item(size_t position);
  // The entry at `position`, or nullptr past the end.
  const HistoryItem* at(size_t position) const;

  // Lines of the history file this history has read or written, so that
  // reading the file again can start after them.
  size_t lines_in_file() const { return lines_in_file_; }
  void set_lines_in_file(size_t n) { lines_in_file_ = n; }

  // The number the oldest entry is listed under: 1 until entries are cut from the front.
  uint64_t base() const { return base_; }
  // The most entries kept (HISTSIZE), none for no limit. A limit below the
  // size cuts the oldest entries at once; the listing then starts at the
  // number of entries cut, as bash's does.
  void set_limit(std::optional<size_t> limit);
  // How many of the newest entries were recorded since the file was last
  // appended to, counted as bash counts them: removing any entry takes one
  // off, a limit caps the count at the entries kept.
  size_t unsaved() const { return unsaved_; }

  const std::vector<uint64_t>& ids() const { return ids_; }
  const HistoryItem* get(uint64_t id) const;
  uint64_t next_id() const { return next_id_; }
  size_t size() const { return ids_.size(); }

 private:
  std::vector<uint64_t> ids_;
  std::unordered_map<uint64_t, std::shared_ptr<HistoryItem>> items_;
  uint64_t next_id_ = 0;
  size_t lines_in_file_ = 0;
  uint64_t base_ = 1;
  std::optional<size_t> limit_;
  size_t unsaved_ = 0;
};

// The history an interpreter may change: clones share one until either side
// changes it, so a shared one is copied first.
History& writable_history(std::shared_ptr<History>& history);

inline constexpr uint64_t kMaxHistoryFileSize = 1073741824;

// HISTFILE when set, else ".tolv_history" in HOME; nothing without either.
std::optional<std::string> history_file_path(const VariableEnvironment& env);
// Loads the file at `path`, refusing one larger than 1 GiB.
Result<History> load_history_file(const std::string& path);
// The whole text of the history file at `path`, refusing one larger than 1 GiB.
Result<std::string> read_history_file(const std::string& path);
// Keeps the last `max_entries` command lines of the file at `path` (a
// missing file stays missing). Timestamp lines do not count; the one before
// the first kept line goes with the lines dropped.
Status truncate_history_file(const std::string& path, size_t max_entries);
// Assigning HISTFILESIZE a number cuts the history file to that many entries
// at once, in an interpreter that keeps history.
void history_file_size_assigned(Interpreter& shell);
// Assigning HISTSIZE a number keeps at most that many entries in the list (a
// negative one, an empty or unset HISTSIZE, no limit).
void history_size_assigned(Interpreter& shell);
// `set -o history` in a shell that has no sizes yet gives it bash's: HISTSIZE
// 500 and HISTFILESIZE the HISTSIZE, the list kept to that from then on (not
// once the script has read a command with history on). Unsetting HISTSIZE
// later lifts the limit.
void history_turned_on(Interpreter& shell);
// The history an ending shell leaves in HISTFILE, as bash's does when it
// records history: the entries not yet written are appended (the whole list
// written when more were recorded than it holds), then the file is cut to
// HISTFILESIZE. Nothing is written while HISTFILE is `unless_file`.
void save_history_at_exit(Interpreter& shell, const std::optional<std::string>& unless_file = std::nullopt);

}  // namespace tolv

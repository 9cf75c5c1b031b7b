/*
 * Builds the minimizer state from the caller's options and an optional TOML settings file, and
 * answers per-program questions from it. Options are applied first; the file's text is then read,
 * checked against an optional hash, and parsed twice, once for settings and once for filters.
 * Values from the file therefore replace those from the options. Program names are folded to lower
 * case both when stored and when looked up, so the two sides must keep using the same folding.
 */
#include "vorn-shell/minimizer/state.hpp"

#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <toml++/toml.h>

#include "base/case_map.hpp"
#include "base/rooted_dir.hpp"
#include "base/utf8.hpp"
#include "vorn-shell/minimizer/pipeline.hpp"

namespace vorn::shell::minimizer {

// Names that differ only in case become one entry. Lookups in the result must fold the name with
// to_lower_full too, or they miss.
std::unordered_set<std::string> lowercase_name_set(const std::vector<std::string>& names) {
  std::unordered_set<std::string> out;
  for (const auto& n : names) out.insert(vorn::base::to_lower_full(n));
  return out;
}

// The header only declares this type, so code that includes just the header can hold a pointer to
// it without needing toml++.
struct ProgramSettings {
  toml::table table;
};

namespace {

// Raises small limits to the minimum: 0 and 500 both become 1024, while 5000 stays. There is no
// upper bound here.
uint32_t capture_floor(uint32_t value) { return value <= kMinCaptureBytes ? kMinCaptureBytes : value; }

// Expands only "~" and a leading "~/". A form such as "~name/x" comes back unchanged, as does
// every path when HOME is not set.
std::string expand_settings_path(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (!home) return path;
  std::string h = home;
  if (path == "~") return h;
  if (path.starts_with("~/")) {
    std::string rest = path.substr(2);
    // "~//etc/x" leaves "/etc/x", which is already absolute and so replaces the home directory
    // instead of being appended to it.
    if (rest.starts_with("/")) return rest;
    if (h.ends_with("/")) return h + rest;
    return h + "/" + rest;
  }
  return path;
}

// Settings files are small: the bound keeps a mistaken path (a device, a
// huge log) from filling the host's memory. Opened without blocking and
// refused unless regular, so a FIFO cannot stall the caller.
constexpr uint64_t kMaxSettingsBytes = 8u << 20;

std::optional<std::string> read_file(const std::string& path, std::vector<std::string>& warnings) {
  int error_number = 0;
  auto text = base::read_regular_file(path, kMaxSettingsBytes, &error_number);
  if (text) return std::move(*text);
  // A missing or unreadable file is silently left out, as before; a file
  // that is the wrong kind or too large is said so.
  if (error_number == EINVAL || error_number == EFBIG)
    warnings.push_back("settings file " + text.error().message + "; ignoring file");
  return std::nullopt;
}

// XXH64 with seed 0, as 16 lower-case digits padded with zeros; the 17th byte of the buffer holds
// the terminator.
std::string hash_hex(std::string_view bytes) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(XXH64(bytes.data(), bytes.size(), 0)));
  return digits;
}

// Lets the expected hash be written with upper-case hex digits, although hash_hex produces
// lower-case ones.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The settings keys of the file; nothing when a key has the wrong type.
struct SettingsFile {
  std::optional<int64_t> schema_version;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> only;
  std::optional<std::vector<std::string>> except;
  std::optional<uint32_t> max_capture_bytes;
  // The pointers borrow from the parsed root table and are valid only while it lives.
  std::vector<std::pair<std::string, const toml::table*>> tables;
};

// All or nothing: one item that is not a string rejects the whole list. An empty array gives an
// empty list, which differs from no result.
std::optional<std::vector<std::string>> string_list(const toml::node& node) {
  const auto* array = node.as_array();
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *array) {
    const auto* s = item.as_string();
    if (!s) return std::nullopt;
    out.push_back(s->get());
  }
  return out;
}

std::optional<uint32_t> u32(const toml::node& node) {
  const auto* i = node.as_integer();
  // The range is checked before the cast, because 4294967296 would otherwise wrap to 0.
  if (!i || i->get() < 0 || i->get() > 4294967295LL) return std::nullopt;
  return static_cast<uint32_t>(i->get());
}

// One known key of the wrong type rejects the whole file's settings, so the caller never applies
// half of them.
std::optional<SettingsFile> read_settings(const toml::table& root) {
  SettingsFile file;
  for (const auto& [key, value] : root) {
    std::string_view k = key.str();
    if (k == "schema_version") {
      auto v = u32(value);
      if (!v) return std::nullopt;
      file.schema_version = *v;
    } else if (k == "enabled") {
      const auto* b = value.as_boolean();
      if (!b) return std::nullopt;
      file.enabled = b->get();
    } else if (k == "only" || k == "except") {
      auto list = string_list(value);
      if (!list) return std::nullopt;
      (k == "only" ? file.only : file.except) = std::move(list);
    } else if (k == "max_capture_bytes") {
      auto v = u32(value);
      if (!v) return std::nullopt;
      file.max_capture_bytes = *v;
    } else if (k != "filters" && k != "tests") {
      // Any other key is taken as a program name if its value is a table, and ignored if it is
      // not.
      if (const auto* t = value.as_table()) file.tables.emplace_back(std::string(k), t);
    }
  }
  return file;
}

// Each early return comes before the first setting is written, so a rejected file leaves the
// earlier settings as they were.
void apply_settings_file(MinimizerState& state, std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return;  // the filter loader reports the syntax error
  }
  auto file = read_settings(root);
  if (!file) return;
  // A file without schema_version is accepted; only a version that is present and not 1 is
  // refused.
  if (file->schema_version && *file->schema_version != 1) {
    state.warnings.push_back("unsupported schema_version " + std::to_string(*file->schema_version) +
                             " in settings file (expected 1)");
    return;
  }
  if (file->enabled) state.enabled = *file->enabled;
  // The list replaces the one from the options and is not merged with it, so `only = []` in the
  // file lifts an earlier restriction.
  if (file->only) state.only = lowercase_name_set(*file->only);
  if (file->except) state.except = lowercase_name_set(*file->except);
  if (file->max_capture_bytes) state.max_capture_bytes = capture_floor(*file->max_capture_bytes);
  for (const auto& [key, table] : file->tables) {
    // The table is copied because `root` is destroyed on return. Of two keys that differ only in
    // case, the one visited later wins.
    state.program_settings[vorn::base::to_lower_full(key)] = std::make_shared<const ProgramSettings>(ProgramSettings{*table});
  }
}

}  // namespace

MinimizerState load_minimizer_state(const MinimizerOptions& options) {
  MinimizerState state;
  if (options.enabled) state.enabled = *options.enabled;
  if (options.only) state.only = lowercase_name_set(*options.only);
  if (options.except) state.except = lowercase_name_set(*options.except);
  if (options.max_capture_bytes) state.max_capture_bytes = capture_floor(*options.max_capture_bytes);
  if (!options.settings_path || options.settings_path->empty()) return state;
  std::string path = expand_settings_path(*options.settings_path);
  auto text = read_file(path, state.warnings);
  if (!text || base::utf8::validate(*text)) return state;
  // Checked before any parsing, so a file with the wrong hash contributes neither settings nor
  // filters. An empty hash counts as none given.
  if (options.settings_hash && !options.settings_hash->empty()) {
    std::string got = hash_hex(*text);
    if (!equal_ignoring_ascii_case(got, *options.settings_hash)) {
      state.warnings.push_back("settings_hash mismatch for " + path + " (expected " + *options.settings_hash +
                               ", got " + got + "); ignoring file");
      return state;
    }
  }
  apply_settings_file(state, *text);
  // Runs even when apply_settings_file returned early; a syntax error it passed over becomes a
  // warning here.
  auto filters = load_pipeline_file(*text, "user");
  if (!filters) {
    state.warnings.push_back("user filters: " + filters.error().message);
  } else if (!filters->filters->empty()) {
    state.user_filters = filters->filters;
  }
  return state;
}

// The global switch comes first, then `except`, which beats `only`. With only {git, ls} and except
// {git}, "LS" is enabled, while "git" and "cargo" are not.
bool is_program_enabled(const MinimizerState& state, std::string_view program) {
  if (!state.enabled) return false;
  std::string name = vorn::base::to_lower_full(program);
  if (!state.except.empty() && state.except.contains(name)) return false;
  if (!state.only.empty()) return state.only.contains(name);
  return true;
}

// The pointer is borrowed from the state's entry and must not outlive it; null means the file had
// no table for this program.
const ProgramSettings* lookup_program_settings(const MinimizerState& state, std::string_view program) {
  auto it = state.program_settings.find(vorn::base::to_lower_full(program));
  return it == state.program_settings.end() ? nullptr : it->second.get();
}

}  // namespace vorn::shell::minimizer

// cat/read of a manifest shows its name and dependencies; a large source
// file shows its imports and top-level declarations.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-shell/minimizer/filters/families.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

namespace {

// Condenses the view of a single file. summarize_file_view takes the operands from the command
// line and goes on only when there is exactly one, then chooses by file name. The three known
// manifests are parsed into this struct, which manifest_summary prints, while files with a known
// source extension go to source_outline. An empty result means that the view is shown as it is.
struct Manifest {
  std::optional<std::string> name;
  std::vector<std::string> deps;
};

// Removes whole runs of the given characters from both ends without pairing them, so "[[bin]]"
// with "[]" gives "bin".
std::string_view strip_quotes(std::string_view w, std::string_view quotes) {
  while (!w.empty() && quotes.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && quotes.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

// A redirection word ("2>/dev/null", ">", "<in") names no file to view.
// Returns the operator's length when `w` starts with one, else 0.
size_t redirection_length(std::string_view w) {
  size_t i = 0;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
  if (i < w.size() && w[i] == '&') ++i;
  // Digits alone are no redirection, so a file named "2" remains an operand. For "2>&1" the length
  // is 3 and the target is attached; for "2>" it equals the word's length and the target is the
  // next word.
  if (i == w.size() || (w[i] != '>' && w[i] != '<')) return 0;
  while (i < w.size() && (w[i] == '>' || w[i] == '<' || w[i] == '&' || w[i] == '|')) ++i;
  return i;
}

// The operands after the program word (options and redirections left
// out), or nothing when no word names the program.
std::optional<std::vector<std::string_view>> file_operands(const FilterContext& context) {
  // Words are split at white space without regard to quotes. A quoted name with a space therefore
  // counts as two operands, and "cat a.py | head" as three, so both views are left as they are.
  auto words = split_white_space(context.command);
  size_t i = 0;
  for (; i < words.size(); ++i) {
    auto w = strip_quotes(words[i], "'\"");
    auto slash = w.rfind('/');
    auto last = slash == std::string_view::npos ? w : w.substr(slash + 1);
    // Compares the last path component, so "/bin/cat" is found as "cat".
    if (last == context.program) break;
  }
  if (i == words.size()) return std::nullopt;
  std::vector<std::string_view> operands;
  for (++i; i < words.size(); ++i) {
    auto w = strip_quotes(words[i], "'\"");
    // Tests the word with its quotes still on, so a quoted ">" is an operand.
    if (auto n = redirection_length(words[i])) {
      if (n == words[i].size()) ++i;  // the target is the next word
      continue;
    }
    if (w.starts_with('-')) continue;
    operands.push_back(w);
  }
  return operands;
}

Manifest go_manifest(std::string_view s) {
  Manifest m;
  bool block = false;
  auto requirement = [&](std::string_view line) {
    auto words = split_white_space(line);
    if (words.empty() || words[0].starts_with("//")) return;
    std::string entry(words[0]);
    // Only the module and its version are taken: "a/b v1 // indirect" becomes "a/b v1".
    if (words.size() > 1) entry += " " + std::string(words[1]);
    m.deps.push_back(std::move(entry));
  };
  for (auto line : split_lines(s)) {
    auto t = trim(line);
    if (t.size() >= 7 && t.starts_with("module ")) {
      m.name = std::string(trim(t.substr(7)));
    } else if (t == "require (") {
      block = true;
    } else if (block && t == ")") {
      block = false;
    } else if (block) {
      // Only lines inside a require block get here; those of other blocks fit no branch and are
      // passed over.
      requirement(t);
    } else if (t.size() >= 8 && t.starts_with("require ")) {
      requirement(t.substr(8));
    }
  }
  return m;
}

Manifest npm_manifest(std::string_view s) {
  Manifest m;
  // With exceptions turned off, broken JSON gives a discarded value, which leads to an empty
  // manifest. The ordered type keeps the dependencies in file order.
  auto doc = nlohmann::ordered_json::parse(s.begin(), s.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return m;
  if (auto it = doc.find("name"); it != doc.end() && it->is_string()) m.name = it->get<std::string>();
  for (const char* key : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) continue;
    for (auto& [name, value] : it->items()) {
      // A version that is empty or not a string is left out, and the name stands alone.
      if (value.is_string() && !value.get_ref<const std::string&>().empty())
        m.deps.push_back(name + " " + value.get<std::string>());
      else
        m.deps.push_back(name);
    }
  }
  return m;
}

Manifest cargo_manifest(std::string_view s) {
  Manifest m;
  std::optional<std::string> section;
  for (auto line : split_lines(s)) {
    auto t = trim(line);
    if (!t.empty() && t.front() == '[' && t.back() == ']') {
      section = std::string(strip_quotes(t, "[]"));
      continue;
    }
    // Keys before the first section header belong to no table and are ignored.
    if (!section) continue;
    if (*section == "package") {
      // The first match wins; later lines that start with "name" change nothing.
      if (!m.name && t.starts_with("name") && contains(t, "=")) m.name = std::string(strip_quotes(trim(t.substr(t.find('=') + 1)), "\""));
      continue;
    }
    // The section name must match exactly, so a longer name that merely contains "dependencies" is
    // not read.
    if (*section != "dependencies" && *section != "dev-dependencies" && *section != "build-dependencies") continue;
    if (t.empty() || t.starts_with('#') || !contains(t, "=")) continue;
    auto eq = t.find('=');
    auto key = trim(t.substr(0, eq));
    if (key.empty()) continue;
    auto value = trim(t.substr(eq + 1));
    std::optional<std::string> version;
    if (value.starts_with('"')) {
      version = std::string(strip_quotes(value, "\""));
    } else if (auto at = value.find("version"); at != std::string_view::npos) {
      auto veq = value.find('=', at);
      if (veq != std::string_view::npos) {
        // For { version = "1.0", features = [] } v starts at the opening quote, the closing one is
        // at index 4, and the three characters between them are the version.
        auto v = trim(value.substr(veq + 1));
        auto close = v.starts_with('"') ? v.find('"', 1) : std::string_view::npos;
        if (close != std::string_view::npos) {
          version = std::string(v.substr(1, close - 1));
        } else {
          // Without a closed quoted string, the first word serves, freed of a trailing comma or
          // brace.
          auto words = split_white_space(v);
          if (!words.empty()) version = std::string(strip_quotes(words[0], ",}"));
        }
      }
    }
    // A dependency without a version, such as one with only a path, is listed by its name.
    m.deps.push_back(version ? std::string(key) + " " + *version : std::string(key));
  }
  return m;
}

std::string manifest_summary(std::string_view file, const Manifest& m) {
  std::string out(file);
  if (m.name) out += ": " + *m.name;
  // The count is the full total, though only 15 are listed: 20 dependencies end with "… 5 more".
  out += "\ndependencies: " + std::to_string(m.deps.size()) + "\n";
  for (size_t i = 0; i < m.deps.size() && i < 15; ++i) out += "  " + m.deps[i] + "\n";
  if (m.deps.size() > 15) out += "  … " + std::to_string(m.deps.size() - 15) + " more\n";
  return out;
}

constexpr std::string_view kOutlineExtensions[] = {"rs",  "ts",  "js",  "py",  "go",   "cc",    "kt", "rb",
                                                   "tsx", "jsx", "cpp", "hpp", "java", "swift", "c",  "h"};

bool has_outline_extension(std::string_view name) {
  if (name == "..") return false;
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".py" does not qualify.
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  // The longest listed extension has five letters, so anything longer can be turned down early.
  if (ext.empty() || ext.size() > 5) return false;
  for (auto e : kOutlineExtensions)
    if (ext == e) return true;
  return false;
}

bool prefixed(std::string_view t, std::string_view p) { return t.size() >= p.size() && t.starts_with(p); }

bool is_import_line(std::string_view t) {
  if (t.size() < 4 || t.starts_with("//")) return false;
  return prefixed(t, "use ") || prefixed(t, "mod ") || prefixed(t, "import ") || prefixed(t, "from ") ||
         prefixed(t, "package ");
}

// Takes off one leading modifier before the keyword test, so "pub fn run()" is tested as "fn
// run()".
bool is_declaration(std::string_view t) {
  std::string_view r = t;
  if (prefixed(t, "pub "))
    r = t.substr(4);
  else if (prefixed(t, "export "))
    r = t.substr(7);
  else if (prefixed(t, "async "))
    r = t.substr(6);
  for (auto k : {"fn ", "struct ", "enum ", "trait ", "impl ", "type ", "class ", "interface ", "function ", "def "})
    if (prefixed(r, k)) return true;
  return false;
}

std::string source_outline(std::string_view s) {
  auto lines = split_lines(s);
  // Both limits must hold for the text to stay whole: 20 lines of 700 bytes make 14000 bytes and
  // are outlined.
  if (lines.size() < 160 && s.size() < 12000) return std::string(s);
  std::string out;
  uint64_t imports = 0, decls = 0;
  // Imports and declarations are collected in separate passes, so imports come first wherever they
  // stand, and each kind has its own cap.
  for (auto line : lines) {
    if (imports == 40) break;
    auto t = trim(line);
    if (!is_import_line(t)) continue;
    out += truncate_line(t, 140) + "\n";
    ++imports;
  }
  if (imports > 0) out += "\n";
  for (auto line : lines) {
    if (decls == 80) break;
    // Indented lines are skipped, which confines the outline to top-level declarations; imports
    // may be indented.
    if (line.empty() || trim_start(line).size() != line.size()) continue;
    auto t = trim(line);
    if (!is_declaration(t)) continue;
    std::string u = truncate_line(t, 160);
    std::string_view v = u;
    // The body is replaced whether it opens at the line's end or within it: "struct P { x: i32 }"
    // becomes "struct P { ... }". The line is truncated before this, so a brace beyond the cut is
    // not seen.
    if (v.ends_with('{'))
      out += std::string(trim_end(v.substr(0, v.size() - 1))) + " { ... }";
    else if (auto brace = v.find('{'); brace != std::string_view::npos)
      out += std::string(trim_end(v.substr(0, brace))) + " { ... }";
    else
      out += u;
    out += "\n";
    ++decls;
  }
  // Imports alone would say little about the file, so without any declaration the head and tail of
  // the text are shown.
  if (decls == 0) return head_tail_lines(s, 60, 30);
  if (imports + decls < lines.size()) out += "… " + std::to_string(lines.size()) + " lines summarized\n";
  return out;
}

}  // namespace

std::optional<std::string> summarize_file_view(const FilterContext& context, std::string_view text) {
  auto operands = file_operands(context);
  // Only a view of exactly one file is summarised: "cat a b" shows both.
  if (!operands || operands->size() != 1) return std::nullopt;
  std::string_view path = operands->front();
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name.empty()) return std::nullopt;
  if (name == "go.mod" || name == "package.json" || name == "Cargo.toml") {
    Manifest m = name == "go.mod" ? go_manifest(text) : name == "package.json" ? npm_manifest(text) : cargo_manifest(text);
    // A manifest that is broken or lists no dependencies falls through; none of the three names
    // has an outline extension, so it is shown as it is.
    if (!m.deps.empty()) return manifest_summary(name, m);
  }
  if (has_outline_extension(name)) return source_outline(text);
  return std::nullopt;
}

}  // namespace vorn::shell::minimizer

/*
 * Turns a type name into a filter and tests paths against it. resolve_file_type_filter cleans the
 * name and looks it up in a constant table: a hit gives a filter that views the static lists of
 * that row, a miss gives one that owns the text. matches then compares the last path component,
 * first as a whole name and then by what follows its last dot. Both comparisons ignore ASCII case
 * only.
 */
#include "vorn-search/file_type.hpp"

#include <array>

#include "base/case_map.hpp"
#include "base/utf8.hpp"

namespace vorn::search {
namespace {

using Sv = std::string_view;

// A lookup takes the first row that lists the name and no other. The type "sh" therefore covers
// .zsh files through its extensions, while the type "zsh" finds its own row and leaves .sh files
// out.
struct Row {
  std::span<const Sv> names_of_type;
  std::span<const Sv> extensions;
  std::span<const Sv> file_names;
};

// The spans in kRows only view their elements, so each list is a named array at namespace scope
// that lives as long as the program.
#define VORN_LIST(name, ...) constexpr Sv name[] = {__VA_ARGS__};
VORN_LIST(t_c, "c")
VORN_LIST(e_c, "c", "h")
VORN_LIST(t_cpp, "cpp", "cxx")
VORN_LIST(e_cpp, "cpp", "cc", "cxx", "hpp", "hxx", "hh")
VORN_LIST(t_cs, "cs", "csharp")
VORN_LIST(e_cs, "cs", "csx")
VORN_LIST(t_css, "css")
VORN_LIST(e_css, "css")
VORN_LIST(t_docker, "docker", "dockerfile")
VORN_LIST(f_docker, "dockerfile")
VORN_LIST(t_fish, "fish")
VORN_LIST(e_fish, "fish")
VORN_LIST(t_go, "go")
VORN_LIST(e_go, "go")
VORN_LIST(t_html, "html")
VORN_LIST(e_html, "html", "htm")
VORN_LIST(t_java, "java")
VORN_LIST(e_java, "java")
VORN_LIST(t_js, "js", "javascript")
VORN_LIST(e_js, "js", "jsx", "mjs", "cjs")
VORN_LIST(t_json, "json")
VORN_LIST(e_json, "json", "jsonc", "json5")
VORN_LIST(t_kt, "kt", "kotlin")
VORN_LIST(e_kt, "kt", "kts")
VORN_LIST(t_less, "less")
VORN_LIST(e_less, "less")
VORN_LIST(t_make, "make", "makefile")
VORN_LIST(f_make, "makefile")
VORN_LIST(t_md, "md", "markdown")
VORN_LIST(e_md, "md", "markdown", "mdx")
VORN_LIST(t_php, "php")
VORN_LIST(e_php, "php", "phtml")
VORN_LIST(t_py, "py", "python")
VORN_LIST(e_py, "py", "pyi")
VORN_LIST(t_rb, "rb", "ruby")
VORN_LIST(e_rb, "rb", "rake", "gemspec")
VORN_LIST(t_rs, "rs", "rust")
VORN_LIST(e_rs, "rs")
VORN_LIST(t_sass, "sass")
VORN_LIST(e_sass, "sass")
VORN_LIST(t_scss, "scss")
VORN_LIST(e_scss, "scss")
VORN_LIST(t_sh, "sh", "bash")
VORN_LIST(e_sh, "sh", "bash", "zsh")
VORN_LIST(t_toml, "toml")
VORN_LIST(e_toml, "toml")
VORN_LIST(t_ts, "ts", "typescript")
VORN_LIST(e_ts, "ts", "tsx", "mts", "cts")
VORN_LIST(t_xml, "xml")
VORN_LIST(e_xml, "xml")
VORN_LIST(t_yml, "yml", "yaml")
VORN_LIST(e_yml, "yaml", "yml")
VORN_LIST(t_zsh, "zsh")
VORN_LIST(e_zsh, "zsh")
#undef VORN_LIST

const Row kRows[] = {
    {t_c, e_c, {}},         {t_cpp, e_cpp, {}},   {t_cs, e_cs, {}},     {t_css, e_css, {}},
    {t_docker, {}, f_docker}, {t_fish, e_fish, {}}, {t_go, e_go, {}},     {t_html, e_html, {}},
    {t_java, e_java, {}},   {t_js, e_js, {}},     {t_json, e_json, {}}, {t_kt, e_kt, {}},
    {t_less, e_less, {}},   {t_make, {}, f_make}, {t_md, e_md, {}},     {t_php, e_php, {}},
    {t_py, e_py, {}},       {t_rb, e_rb, {}},     {t_rs, e_rs, {}},     {t_sass, e_sass, {}},
    {t_scss, e_scss, {}},   {t_sh, e_sh, {}},     {t_toml, e_toml, {}}, {t_ts, e_ts, {}},
    {t_xml, e_xml, {}},     {t_yml, e_yml, {}},   {t_zsh, e_zsh, {}},
};

// Only A to Z are folded, so bytes from 0x80 up must be equal on both sides.
bool ascii_iequal(Sv a, Sv b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// validate gives a value that tests true for bad text, hence the negation.
bool valid_utf8(Sv s) { return !base::utf8::validate(s); }

}  // namespace

// Both spans are kept as views, so the lists must outlive the filter. custom_ stays unset, and
// matches picks its branch by that.
FileTypeFilter FileTypeFilter::known(std::span<const Sv> extensions, std::span<const Sv> names) {
  FileTypeFilter f;
  f.extensions_ = extensions;
  f.names_ = names;
  return f;
}

FileTypeFilter FileTypeFilter::custom(std::string text) {
  FileTypeFilter f;
  f.custom_ = std::move(text);
  return f;
}

bool FileTypeFilter::matches(std::string_view path) const {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  Sv last = slash == Sv::npos ? path : path.substr(slash + 1);
  bool ordinary = !last.empty() && last != "." && last != ".." && valid_utf8(last);
  Sv name = ordinary ? last : Sv();
  if (custom_) {
    if (ascii_iequal(name, *custom_)) return true;
  } else {
    for (Sv n : names_)
      if (ascii_iequal(name, n)) return true;
  }
  if (last == "..") return false;
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden name and not an extension: ".go" fails here, while "a.tar.go"
  // goes on with "go".
  if (dot == Sv::npos || dot == 0) return false;
  Sv ext = name.substr(dot + 1);
  if (ext.empty()) return false;
  if (custom_) return ascii_iequal(ext, *custom_);
  for (Sv e : extensions_)
    if (ascii_iequal(ext, e)) return true;
  return false;
}

std::optional<FileTypeFilter> resolve_file_type_filter(const std::optional<std::string>& type) {
  if (!type) return std::nullopt;
  std::string text(base::utf8::trim_white_space(*type));
  if (text.empty()) return std::nullopt;
  size_t dots = text.find_first_not_of('.');
  // For a name made only of dots, find_first_not_of gives npos, and substr would throw on it.
  text = dots == std::string::npos ? std::string() : text.substr(dots);
  // The lookup below is an exact comparison with lower-case text, so this must come first: ".TS"
  // becomes "ts" and finds the row with tsx, mts and cts.
  text = base::to_lower_full(text);
  for (const Row& row : kRows)
    for (Sv n : row.names_of_type)
      if (n == text) return FileTypeFilter::known(row.extensions, row.file_names);
  return FileTypeFilter::custom(std::move(text));
}

}  // namespace vorn::search

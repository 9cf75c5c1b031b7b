/*
 * Answers questions about source languages from one constant table whose row index equals the
 * SourceLanguage value. Names and file paths are looked up by walking the blank-separated word
 * lists row by row, so the first row that lists a word wins. Patterns get their `$` signs swapped
 * for the language's own meta character, and parsing hands the text, with a descriptor built from
 * the row, to the functions of vorn::match. Apart from the sorted list of names, which is built
 * once on first use, the code keeps no changing state.
 */
#include "vorn-ast/language.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/utf8.hpp"
#include "vorn-ast/grammars.hpp"
#include "vorn-match/meta_var.hpp"

namespace vorn::ast {
namespace {

using GrammarFn = const TSLanguage* (*)();

// One table entry. Aliases must be lower case, because from_name lower-cases its input and then
// compares exactly; extensions are compared as they stand. The `meta` character replaces `$` in
// patterns, and U'$' there means that patterns stay unchanged.
struct LanguageRow {
  std::string_view name;
  std::string_view aliases;     // blank-separated
  std::string_view extensions;  // blank-separated, without the dot
  char32_t meta;
  GrammarFn grammar;  // null: no grammar package ships C sources for it
};

// In UTF-8 the first takes two bytes and the second four, so a pattern grows when they replace
// `$`: `$A` becomes three or five bytes long, and offsets into it no longer match the text before
// the swap.
constexpr char32_t kMicro = U'\u00B5';
constexpr char32_t kPlane1 = U'\U00010000';

// In SourceLanguage order.
constexpr std::array<LanguageRow, SourceLanguage::kCount> kLanguages{{
    {"astro", "astro", "astro", U'$', nullptr},
    {"bash", "bash bats ksh sh zsh", "bash bats cgi command env fcgi ksh sh tmux tool zsh", U'$', tree_sitter_bash},
    {"c", "c h", "c h", kPlane1, tree_sitter_c},
    {"cmake", "cmake", "cmake", kMicro, nullptr},
    {"cpp", "cpp c++ cc cu cxx hh hpp ino", "cc hpp cpp c++ hh cxx cu ino", kPlane1, tree_sitter_cpp},
    {"csharp", "csharp c# cs", "cs", kMicro, tree_sitter_c_sharp},
    {"dart", "dart", "dart", U'$', tree_sitter_dart},
    {"clojure", "clojure clj cljc cljs clojurescript edn", "clj cljs cljc edn", U'$', nullptr},
    {"css", "css", "css scss", U'_', tree_sitter_css},
    {"diff", "diff patch", "diff patch", U'$', nullptr},
    {"dockerfile", "dockerfile containerfile docker", "dockerfile", kMicro, nullptr},
    {"elixir", "elixir ex exs", "ex exs", kMicro, tree_sitter_elixir},
    {"erlang", "erlang erl hrl", "erl hrl", kMicro, nullptr},
    {"go", "go golang", "go", kMicro, tree_sitter_go},
    {"graphql", "graphql gql", "graphql gql", U'$', nullptr},
    {"haskell", "haskell hs", "hs", kMicro, tree_sitter_haskell},
    {"hcl", "hcl terraform tf tfvars", "hcl tf tfvars", kMicro, tree_sitter_hcl},
    {"html", "html htm xhtml", "html htm xhtml", U'z', tree_sitter_html},
    {"ini", "ini cfg conf config properties", "ini cfg conf properties", kMicro, nullptr},
    {"java", "java", "java", U'$', tree_sitter_java},
    {"javascript", "javascript cjs js jsx mjs", "cjs js mjs jsx", U'$', tree_sitter_javascript},
    {"json", "json", "json", U'$', tree_sitter_json},
    {"just", "just justfile", "", kMicro, nullptr},
    {"julia", "julia jl", "jl", kMicro, tree_sitter_julia},
    {"kotlin", "kotlin kt ktm kts", "kt ktm kts", kMicro, tree_sitter_kotlin},
    {"lua", "lua", "lua", U'$', tree_sitter_lua},
    {"make", "make gnumake mak makefile mk", "mk mak", kMicro, tree_sitter_make},
    {"markdown", "markdown md mdx", "md markdown mdx", U'$', tree_sitter_markdown},
    {"nix", "nix", "nix", U'_', tree_sitter_nix},
    {"objc", "objc m mm obj-c objective-c", "m", kPlane1, tree_sitter_objc},
    {"ocaml", "ocaml ml", "ml", kMicro, tree_sitter_ocaml},
    {"odin", "odin", "odin", kMicro, tree_sitter_odin},
    {"perl", "perl pl pm", "pl pm", kMicro, tree_sitter_perl},
    {"php", "php", "php", kMicro, tree_sitter_php},
    {"powershell", "powershell ps1 psm1", "ps1 psm1", kMicro, tree_sitter_powershell},
    {"protobuf", "protobuf proto", "proto", kMicro, nullptr},
    {"python", "python py py3 pyi", "py py3 pyi bzl", kMicro, tree_sitter_python},
    {"r", "r", "r", kMicro, tree_sitter_r},
    {"regex", "regex re", "", U'$', tree_sitter_regex},
    {"ruby", "ruby gemspec rb rbw", "rb rbw gemspec", kMicro, tree_sitter_ruby},
    {"rust", "rust rs", "rs", kMicro, tree_sitter_rust},
    {"scala", "scala sbt sc", "scala sc sbt", U'$', tree_sitter_scala},
    {"solidity", "solidity sol", "sol", U'$', tree_sitter_solidity},
    {"sql", "sql", "sql", kMicro, tree_sitter_sql},
    {"starlark", "starlark bazel bzl skylark star", "star bzl", kMicro, tree_sitter_starlark},
    {"svelte", "svelte", "svelte", U'$', tree_sitter_svelte},
    {"swift", "swift", "swift", kMicro, tree_sitter_swift},
    {"toml", "toml", "toml", U'$', tree_sitter_toml},
    {"tlaplus", "tlaplus pcal pluscal tla tla+", "tla", kMicro, tree_sitter_tlaplus},
    {"tsx", "tsx", "tsx", U'$', tree_sitter_tsx},
    {"typescript", "typescript cts mts ts", "ts cts mts", U'$', tree_sitter_typescript},
    {"verilog", "verilog sv svh systemverilog v vh", "v sv svh vh", kMicro, tree_sitter_verilog},
    {"vue", "vue", "vue", U'$', tree_sitter_vue},
    {"xml", "xml plist svg xsl xslt", "xml xsl xslt svg plist", U'$', tree_sitter_xml},
    {"yaml", "yaml yml", "yaml yml", U'$', tree_sitter_yaml},
    // The zig grammar published on npm uses snake_case kind names.
    {"zig", "zig", "zig", kMicro, tree_sitter_zig},
}};

// The index is not checked, so `lang` must hold one of the 56 enumerators; SourceLanguage::kNone
// (255) lies past the end of the table.
const LanguageRow& row(SourceLanguage lang) { return kLanguages[lang.value()]; }

// Calls fn(word) for each blank-separated word; stops when fn returns true.
template <class F>
bool any_word(std::string_view list, F&& fn) {
  while (!list.empty()) {
    size_t blank = list.find(' ');
    if (fn(list.substr(0, blank))) return true;
    // The last word has no blank after it. Without this exit npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return false;
}

}  // namespace

// The whole trimmed, lower-cased name must equal one alias: ` TypeScript ` finds `typescript`,
// while `type` finds nothing.
std::optional<SourceLanguage> SourceLanguage::from_name(std::string_view name) {
  std::string key(base::utf8::trim_white_space(name));
  for (char& ch : key) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (key.empty()) return std::nullopt;
  for (size_t i = 0; i < kLanguages.size(); ++i) {
    if (any_word(kLanguages[i].aliases, [&](std::string_view w) { return w == key; })) {
      // The row number is the enum value, which holds only while the table keeps the order of the
      // enum.
      return SourceLanguage(static_cast<Value>(i));
    }
  }
  return std::nullopt;
}

std::string_view SourceLanguage::name() const { return row(*this).name; }

// Takes the extension without its dot and respects case, so `PY` finds nothing. Table order
// settles shared extensions: `bzl` stands in the rows of both python and starlark, and the earlier
// python row wins, although the name `bzl` means starlark in from_name.
std::optional<SourceLanguage> language_for_extension(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  for (size_t i = 0; i < kLanguages.size(); ++i) {
    if (any_word(kLanguages[i].extensions, [&](std::string_view w) { return w == extension; })) {
      return SourceLanguage(static_cast<SourceLanguage::Value>(i));
    }
  }
  return std::nullopt;
}

std::optional<SourceLanguage> SourceLanguage::from_path(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.empty() || file == "." || file == "..") return std::nullopt;
  // A name that is not valid UTF-8 is no plain name.
  if (!base::utf8::is_valid(file)) return std::nullopt;
  if (file == "Makefile" || file == "makefile" || file == "GNUmakefile") return SourceLanguage::Make;
  if (file == "Justfile" || file == "justfile") return SourceLanguage::Just;
  if (file == "CMakeLists.txt") return SourceLanguage::Cmake;
  if (file == "Dockerfile" || file == "dockerfile" || file == "Containerfile" || file == "containerfile") {
    return SourceLanguage::Dockerfile;
  }
  // Comes before the extension lookup, so `Dockerfile.py` is a Dockerfile and not Python.
  if (file.starts_with("Dockerfile.") || file.starts_with("dockerfile.")) return SourceLanguage::Dockerfile;
  size_t dot = file.find_last_of('.');
  // A leading dot starts a hidden name, not an extension: `.bash` gives no language, while `.x.sh`
  // has its last dot at index 2 and gives bash.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return language_for_extension(file.substr(dot + 1));
}

char32_t meta_var_char(SourceLanguage lang) { return row(lang).meta; }

// Replaces a run of `$` when a capital ASCII letter or `_` follows it or when it is exactly three
// long; other runs stay. With U+00B5 as the sign, `$A + $b` becomes `µA + $b`, `$$$` becomes
// `µµµ`, and `$$` before a lower-case letter is left alone.
std::string substitute_meta_var_char(std::string_view text, char32_t c) {
  std::string sign;
  base::utf8::append_utf8(sign, c);
  std::string out;
  out.reserve(text.size() + 8);
  size_t run = 0;
  auto flush = [&](bool replace) {
    for (size_t k = 0; k < run; ++k) out += replace ? std::string_view(sign) : std::string_view("$");
    run = 0;
  };
  for (char ch : text) {
    if (ch == '$') {
      ++run;
      continue;
    }
    if (run) flush(ch == '_' || (ch >= 'A' && ch <= 'Z') || run == 3);
    out += ch;
  }
  // A run at the end has no next character, so only its length decides: a trailing `$` stays, a
  // trailing `$$$` is replaced.
  if (run) flush(run == 3);
  return out;
}

std::string preprocess_pattern(SourceLanguage lang, std::string_view pattern) {
  char32_t c = meta_var_char(lang);
  if (c == U'$') return std::string(pattern);
  return substitute_meta_var_char(pattern, c);
}

const std::vector<std::string_view>& supported_language_names() {
  static std::once_flag once;
  static std::vector<std::string_view> names;
  // call_once lets several threads ask at the same time. The views point at string literals in the
  // table, so they stay valid for the life of the program.
  std::call_once(once, [] {
    for (const auto& r : kLanguages) {
      any_word(r.aliases, [&](std::string_view w) {
        names.push_back(w);
        // Returning false keeps any_word going to the last word.
        return false;
      });
    }
    std::stable_sort(names.begin(), names.end());
  });
  return names;
}

base::Failure unsupported_language_error(std::string_view name) {
  std::string list;
  for (auto n : supported_language_names()) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  return base::Failure{"Unsupported language '" + std::string(name) + "'. Supported: " + list};
}

base::Failure grammar_load_error(uint32_t version) {
  return base::Failure{"Failed to load tree-sitter language: Incompatible language version " +
                       std::to_string(version) + ". Expected minimum " + std::to_string(match::kMinAbiVersion) +
                       ", maximum " + std::to_string(match::kMaxAbiVersion)};
}

const TSLanguage* grammar_for(SourceLanguage lang) {
  GrammarFn fn = row(lang).grammar;
  return fn ? fn() : nullptr;
}

bool has_grammar(SourceLanguage lang) { return row(lang).grammar != nullptr; }

// For a language without a grammar, such as astro, the descriptor carries a null grammar pointer;
// has_grammar tells beforehand.
match::LanguageDescriptor descriptor(SourceLanguage lang) {
  return match::LanguageDescriptor{lang.value(), lang.name(), grammar_for(lang), meta_var_char(lang)};
}

base::Result<match::SourceTree, match::GrammarParseError> parse_source(std::string_view text, SourceLanguage lang) {
  return match::parse_with_grammar(text, descriptor(lang));
}

// Unlike parse_source, moves the text into the parser instead of passing a view, and can be given
// an abort token.
base::Result<match::SourceTree, match::GrammarParseError> parse_owned_source(std::string text, SourceLanguage lang,
                                                                          const base::AbortToken* cancel) {
  return match::parse_owned_with_grammar(std::move(text), descriptor(lang), cancel);
}

}  // namespace vorn::ast

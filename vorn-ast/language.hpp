#pragma once
// The languages of code search: names, aliases, file extensions, the meta-variable character of
// their patterns, and their grammars.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "vorn-match/syntax.hpp"

namespace vorn::ast {

class SourceLanguage {
 public:
  enum Value : uint8_t {
    Astro, Bash, C, Cmake, Cpp, Csharp, Dart, Clojure, Css, Diff, Dockerfile, Elixir, Erlang, Go,
    Graphql, Haskell, Hcl, Html, Ini, Java, Javascript, Json, Just, Julia, Kotlin, Lua, Make,
    Markdown, Nix, Objc, Ocaml, Odin, Perl, Php, Powershell, Protobuf, Python, R, Regex, Ruby,
    Rust, Scala, Solidity, Sql, Starlark, Svelte, Swift, Toml, Tlaplus, Tsx, Typescript, Verilog,
    Vue, Xml, Yaml, Zig,
  };
  static constexpr size_t kCount = 56;
  static constexpr uint8_t kNone = 255;

  constexpr SourceLanguage(Value v) : v_(v) {}
  constexpr Value value() const { return v_; }
  constexpr operator Value() const { return v_; }

  // From a `lang` option: trimmed of Unicode white space, ASCII letters lower-cased.
  static std::optional<SourceLanguage> from_name(std::string_view name);
  // From a file path: special file names first, then the extension.
  static std::optional<SourceLanguage> from_path(std::string_view path);
  std::string_view name() const;

 private:
  Value v_;
};

std::optional<SourceLanguage> language_for_extension(std::string_view extension);
char32_t meta_var_char(SourceLanguage lang);
std::string substitute_meta_var_char(std::string_view text, char32_t c);
std::string preprocess_pattern(SourceLanguage lang, std::string_view pattern);

// The 151 accepted names in byte order.
const std::vector<std::string_view>& supported_language_names();
base::Failure unsupported_language_error(std::string_view name);
base::Failure grammar_load_error(uint32_t version);

// The grammar, or null for a language whose grammar is not built into this engine.
const TSLanguage* grammar_for(SourceLanguage lang);
bool has_grammar(SourceLanguage lang);
match::LanguageDescriptor descriptor(SourceLanguage lang);

base::Result<match::SourceTree, match::GrammarParseError> parse_source(std::string_view text, SourceLanguage lang);
base::Result<match::SourceTree, match::GrammarParseError> parse_owned_source(std::string text, SourceLanguage lang,
                                                                          const base::AbortToken* cancel = nullptr);

}  // namespace vorn::ast

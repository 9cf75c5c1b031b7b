/*
 * Declares the entry points of the tree-sitter parsers, each returning a pointer to a grammar's
 * constant tables, which the caller must not free. The list is not the same as the list of
 * languages: kinds.cpp has rows, such as astro and cmake, with no function here.
 */
#pragma once
// Language functions of the grammars compiled into vorn_grammars.
#include <tree_sitter/api.h>

extern "C" {
// C linkage leaves the names unmangled, so a declaration has to spell the generated parser's
// symbol exactly. A wrong spelling still compiles and fails only at link time, once something uses
// it.
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
// Spelled with an underscore, unlike the csharp row in kinds.cpp.
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_dart(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_haskell(void);
const TSLanguage* tree_sitter_hcl(void);
const TSLanguage* tree_sitter_html(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_json(void);
const TSLanguage* tree_sitter_julia(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_make(void);
const TSLanguage* tree_sitter_markdown(void);
const TSLanguage* tree_sitter_nix(void);
const TSLanguage* tree_sitter_objc(void);
const TSLanguage* tree_sitter_ocaml(void);
const TSLanguage* tree_sitter_odin(void);
const TSLanguage* tree_sitter_perl(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_powershell(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_r(void);
const TSLanguage* tree_sitter_regex(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_solidity(void);
const TSLanguage* tree_sitter_sql(void);
const TSLanguage* tree_sitter_starlark(void);
const TSLanguage* tree_sitter_svelte(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_toml(void);
const TSLanguage* tree_sitter_tlaplus(void);
// A grammar apart from typescript: in TSX, `<T>x` opens an element and is not a cast.
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_verilog(void);
const TSLanguage* tree_sitter_vue(void);
const TSLanguage* tree_sitter_xml(void);
const TSLanguage* tree_sitter_yaml(void);
const TSLanguage* tree_sitter_zig(void);
}

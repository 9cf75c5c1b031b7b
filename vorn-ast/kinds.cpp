/*
 * Answers, per language, which syntax node kinds are comments, imports or foldable blocks. The
 * facts sit in one constant table indexed by the language's value, where the import and block
 * kinds are blank-separated strings. The first query that needs these lists splits the whole table
 * into vectors, and later queries share them read-only. The comment kind is a single name and is
 * read straight from the table. Names and words are views into string literals, so results stay
 * valid after the call.
 */
#include "vorn-ast/kinds.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace vorn::ast {
namespace {

using L = SourceLanguage;

// One language's row. The row's position is its only tie to a language, so a new language needs
// its row at the matching index. A row too many does not compile, but one too few does: the array
// fills its end with empty rows, and the rows after the gap answer for the wrong language.
struct KindRow {
  std::string_view comment;  // empty: none
  // Names must match the grammar's node kinds letter for letter, as they are compared as whole
  // strings. A misspelled name raises no error and just never matches.
  std::string_view imports;  // blank-separated
  std::string_view blocks;   // blank-separated
};

// Shared by the javascript, tsx and typescript rows. Adjacent literals are joined without a
// separator, so the blank that ends a line is needed: without it `object` and `object_type` would
// become one word, `objectobject_type`. The same holds for the longer rows below.
constexpr std::string_view kJsBlocks =
    "array class_body enum_body function_body interface_body jsx_element jsx_self_closing_element object "
    "object_type statement_block switch_body template_string";

// In SourceLanguage order.
constexpr std::array<KindRow, SourceLanguage::kCount> kKinds{{
    /*astro*/ {"", "", "element frontmatter_js_block script_element style_element"},
    /*bash*/ {"", "", "array case_statement compound_statement do_group heredoc_body if_statement subshell"},
    /*c*/
    {"comment", "preproc_include",
     "compound_statement concatenated_string enumerator_list field_declaration_list initializer_list string_literal"},
    /*cmake*/ {"", "", "argument_list body"},
    /*cpp*/
    {"comment", "preproc_include",
     "compound_statement concatenated_string declaration_list enumerator_list field_declaration_list "
     "initializer_list raw_string_literal requires_clause string_literal"},
    /*csharp*/
    {"comment", "using_directive",
     "block declaration_list enum_member_declaration_list initializer_expression interpolated_string_expression "
     "raw_string_literal switch_expression"},
    /*dart*/
    {"", "import_or_export",
     "block class_body enum_body extension_body function_expression_body list_literal mixin_body "
     "set_or_map_literal string_literal"},
    /*clojure*/ {"", "", "list_lit map_lit set_lit str_lit vec_lit"},
    /*css*/ {"", "", "block keyframe_block_list"},
    /*diff*/ {"", "", ""},
    /*dockerfile*/ {"", "", "shell_command"},
    /*elixir*/ {"", "", "do_block list map sigil string"},
    /*erlang*/ {"", "", "case_expr fun_decl if_expr list map_expr receive_expr record_decl tuple"},
    /*go*/
    {"comment", "import_declaration",
     "block composite_literal const_declaration expression_switch_statement field_declaration_list "
     "import_spec_list interface_type interpreted_string_literal raw_string_literal select_statement "
     "type_switch_statement var_declaration"},
    /*graphql*/ {"", "", "enum_values_definition fields_definition input_fields_definition schema_definition"},
    /*haskell*/ {"", "", "case class data_type do function imports instance let list local_binds tuple"},
    /*hcl*/ {"", "", "body object"},
    /*html*/ {"", "", "element script_element style_element"},
    /*ini*/ {"", "", ""},
    /*java*/
    {"block_comment", "import_declaration",
     "annotation_type_body array_initializer block class_body constructor_body enum_body interface_body "
     "string_literal switch_block"},
    /*javascript*/ {"comment", "import_statement", kJsBlocks},
    /*json*/ {"", "", "array object"},
    /*just*/ {"", "", "recipe_body"},
    /*julia*/
    {"", "using_statement import_statement",
     "do_clause function_definition module_definition string_literal struct_definition vector_expression"},
    /*kotlin*/
    {"block_comment", "",
     "class_body collection_literal enum_class_body function_body import_list multi_line_string_literal "
     "when_expression"},
    /*lua*/ {"comment", "", "block string table_constructor"},
    /*make*/ {"", "", "recipe"},
    /*markdown*/ {"", "", "fenced_code_block list pipe_table"},
    /*nix*/ {"", "", "attrset_expression indented_string_expression let_expression list_expression"},
    /*objc*/
    {"comment", "preproc_include import_declaration",
     "array_literal class_implementation class_interface compound_statement dictionary_literal initializer_list "
     "instance_variables protocol_declaration string_literal"},
    /*ocaml*/
    {"", "open_module",
     "let_expression list_expression match_case match_expression record_declaration signature structure "
     "value_definition variant_declaration"},
    /*odin*/ {"", "", "block enum_declaration struct struct_declaration union_declaration"},
    /*perl*/ {"", "use_statement", "block heredoc_content list_expression regexp_content"},
    /*php*/
    {"comment", "namespace_use_declaration",
     "array_creation_expression compound_statement declaration_list enum_declaration_list heredoc match_block "
     "nowdoc"},
    /*powershell*/
    {"", "",
     "array_expression class_statement expandable_here_string_literal hash_literal_expression param_block "
     "script_block statement_block verbatim_here_string_characters"},
    /*protobuf*/ {"", "import", "enum_body message_body oneof service"},
    /*python*/
    {"comment", "import_statement import_from_statement future_import_statement",
     "argument_list block dictionary dictionary_comprehension generator_expression import_from_statement list "
     "list_comprehension parameters parenthesized_expression set set_comprehension string subscript tuple"},
    /*r*/ {"", "", "braced_expression call string"},
    /*regex*/ {"", "", ""},
    /*ruby*/ {"comment", "", "array block body_statement case do_block hash heredoc_body method"},
    /*rust*/
    {"block_comment", "use_declaration extern_crate_declaration",
     "array_expression block declaration_list enum_variant_list field_declaration_list macro_definition "
     "match_block ordered_field_declaration_list raw_string_literal struct_expression token_tree "
     "tuple_expression use_list where_clause"},
    /*scala*/
    {"block_comment", "import import_declaration",
     "block collection_literal enum_body for_expression match_expression string template_body"},
    /*solidity*/ {"", "import_directive", "contract_body enum_body function_body struct_body"},
    /*sql*/ {"", "", "case column_definitions"},
    /*starlark*/ {"", "", "block dictionary list string"},
    /*svelte*/ {"", "", "element script_element style_element"},
    /*swift*/
    {"comment", "import_declaration",
     "array_literal class_body computed_property dictionary_literal enum_class_body function_body lambda_literal "
     "multi_line_string_literal protocol_body"},
    /*toml*/ {"", "", ""},
    /*tlaplus*/ {"", "", "let_in module theorem"},
    /*tsx*/ {"comment", "import_statement", kJsBlocks},
    /*typescript*/ {"comment", "import_statement", kJsBlocks},
    /*verilog*/
    {"", "",
     "case_statement function_declaration list_of_port_declarations module_declaration seq_block "
     "task_declaration"},
    /*vue*/ {"", "", "element script_element style_element template_element"},
    /*xml*/ {"", "", "element"},
    /*yaml*/ {"", "", ""},
    // The zig grammar built here names its kinds in snake_case: a block, the container
    // declarations and initializer lists.
    /*zig*/
    {"", "",
     "block enum_declaration initializer_list opaque_declaration struct_declaration union_declaration"},
}};

// Splits at single blanks and copies no text. "array object" gives "array" and "object", and an
// empty string gives no words. Two blanks in a row, or one at the start, would add an empty word
// to the list.
std::vector<std::string_view> split_words(std::string_view list) {
  std::vector<std::string_view> words;
  while (!list.empty()) {
    size_t blank = list.find(' ');
    words.push_back(list.substr(0, blank));
    // Ends the loop after the last word. Going on would compute npos + 1, which wraps to 0, so
    // nothing would be removed and the same word would be added forever.
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return words;
}

// The split form of the table, with both arrays indexed by language value just as the rows are.
struct KindLists {
  std::array<std::vector<std::string_view>, SourceLanguage::kCount> imports, blocks;
};

// Builds the lists for all languages on first use and returns the same object from then on.
// Nothing changes it after that, so threads can read it without a lock and references into it stay
// good.
const KindLists& lists() {
  static std::once_flag once;
  static KindLists built;
  // Threads that arrive during the build wait here until it is done. If an allocation throws, the
  // flag stays unset and the next call builds again, which is harmless because the loop assigns
  // each slot afresh instead of appending.
  std::call_once(once, [] {
    for (size_t i = 0; i < kKinds.size(); ++i) {
      built.imports[i] = split_words(kKinds[i].imports);
      built.blocks[i] = split_words(kKinds[i].blocks);
    }
  });
  return built;
}

// Exact comparison, so `block` does not match `block_comment`. A linear scan is enough, since the
// longest list has about fifteen names.
bool contains(const std::vector<std::string_view>& list, std::string_view kind) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}

}  // namespace

// Gives at most one kind per language. For java that is `block_comment`, so a `//` comment, which
// that grammar calls `line_comment`, is not covered by the answer.
std::optional<std::string_view> comment_kind(SourceLanguage lang) {
  std::string_view kind = kKinds[lang.value()].comment;
  // An empty field becomes nullopt, so callers get no empty name to compare kinds with.
  if (kind.empty()) return std::nullopt;
  return kind;
}

// The index is not checked here or in the functions below: the language's value must be less than
// kCount. The reference points into the shared lists, so callers need no copy, and a language
// without import kinds gives an empty vector.
const std::vector<std::string_view>& import_kinds(SourceLanguage lang) { return lists().imports[lang.value()]; }

const std::vector<std::string_view>& foldable_block_kinds(SourceLanguage lang) {
  return lists().blocks[lang.value()];
}

// Not exclusive with is_foldable_block_kind: python's `import_from_statement` is in both lists, so
// for a caller that asks both questions the order of the tests matters.
bool is_import_kind(SourceLanguage lang, std::string_view kind) { return contains(import_kinds(lang), kind); }

// Tests the kind name alone. Whether a particular node is long enough to be worth folding is not
// looked at here.
bool is_foldable_block_kind(SourceLanguage lang, std::string_view kind) {
  return contains(foldable_block_kinds(lang), kind);
}

}  // namespace vorn::ast

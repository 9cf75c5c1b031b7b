// The TextMate grammars that highlighting uses, embedded as the npm package
// ships them (VORN_TM_GRAMMAR_DIR is its grammar folder, set by the build).
#include "vorn-text/highlight_grammars.hpp"

#ifndef VORN_TM_GRAMMAR_DIR
#error "VORN_TM_GRAMMAR_DIR must name the folder of the grammar files"
#endif

#include "base/embed.hpp"

// Each of these lines provides two symbols that the table below uses: the name itself for the
// first byte and the name with _end for the position after the last. The folder must expand to a
// string literal, because it is joined to the file name as an adjacent literal. A new grammar
// needs a line here and an entry in the table.
VORN_EMBED_FILE(vorn_tm_actionscript_3, VORN_TM_GRAMMAR_DIR "/actionscript-3.json");
VORN_EMBED_FILE(vorn_tm_applescript, VORN_TM_GRAMMAR_DIR "/applescript.json");
// The symbol follows the file name, not the scope: this one is registered as source.batchfile.
VORN_EMBED_FILE(vorn_tm_bat, VORN_TM_GRAMMAR_DIR "/bat.json");
// Serves the NAnt Build File syntax as well as XML.
VORN_EMBED_FILE(vorn_tm_xml, VORN_TM_GRAMMAR_DIR "/xml.json");
VORN_EMBED_FILE(vorn_tm_csharp, VORN_TM_GRAMMAR_DIR "/csharp.json");
VORN_EMBED_FILE(vorn_tm_cpp, VORN_TM_GRAMMAR_DIR "/cpp.json");
// No syntax selects this grammar directly. It can be reached only when the loader asks for its
// scope name.
VORN_EMBED_FILE(vorn_tm_cpp_macro, VORN_TM_GRAMMAR_DIR "/cpp-macro.json");
VORN_EMBED_FILE(vorn_tm_c, VORN_TM_GRAMMAR_DIR "/c.json");
VORN_EMBED_FILE(vorn_tm_css, VORN_TM_GRAMMAR_DIR "/css.json");
VORN_EMBED_FILE(vorn_tm_clojure, VORN_TM_GRAMMAR_DIR "/clojure.json");
VORN_EMBED_FILE(vorn_tm_d, VORN_TM_GRAMMAR_DIR "/d.json");
VORN_EMBED_FILE(vorn_tm_diff, VORN_TM_GRAMMAR_DIR "/diff.json");
VORN_EMBED_FILE(vorn_tm_erlang, VORN_TM_GRAMMAR_DIR "/erlang.json");
// Shared by plain HTML and the ASP, Erlang, JSP and Tcl page syntaxes, so a change of this file
// affects all five.
VORN_EMBED_FILE(vorn_tm_html, VORN_TM_GRAMMAR_DIR "/html.json");
// Like the C++ macro grammar, available to the loader by scope name but not named by a syntax.
VORN_EMBED_FILE(vorn_tm_html_derivative, VORN_TM_GRAMMAR_DIR "/html-derivative.json");
VORN_EMBED_FILE(vorn_tm_go, VORN_TM_GRAMMAR_DIR "/go.json");
VORN_EMBED_FILE(vorn_tm_groovy, VORN_TM_GRAMMAR_DIR "/groovy.json");
VORN_EMBED_FILE(vorn_tm_haskell, VORN_TM_GRAMMAR_DIR "/haskell.json");
// Also colours Kotlin, whose aliases point to the Java syntax.
VORN_EMBED_FILE(vorn_tm_java, VORN_TM_GRAMMAR_DIR "/java.json");
// The Java Properties syntax uses this grammar.
VORN_EMBED_FILE(vorn_tm_ini, VORN_TM_GRAMMAR_DIR "/ini.json");
VORN_EMBED_FILE(vorn_tm_json, VORN_TM_GRAMMAR_DIR "/json.json");
// Also used for JavaScript (Rails) and, by way of the aliases, for TypeScript labels such as "ts"
// and "tsx".
VORN_EMBED_FILE(vorn_tm_javascript, VORN_TM_GRAMMAR_DIR "/javascript.json");
// One grammar for the three regular expression syntaxes, the JavaScript one included, although its
// scope is source.regexp.python.
VORN_EMBED_FILE(vorn_tm_regexp, VORN_TM_GRAMMAR_DIR "/regexp.json");
VORN_EMBED_FILE(vorn_tm_bibtex, VORN_TM_GRAMMAR_DIR "/bibtex.json");
VORN_EMBED_FILE(vorn_tm_latex, VORN_TM_GRAMMAR_DIR "/latex.json");
VORN_EMBED_FILE(vorn_tm_tex, VORN_TM_GRAMMAR_DIR "/tex.json");
VORN_EMBED_FILE(vorn_tm_common_lisp, VORN_TM_GRAMMAR_DIR "/common-lisp.json");
VORN_EMBED_FILE(vorn_tm_lua, VORN_TM_GRAMMAR_DIR "/lua.json");
VORN_EMBED_FILE(vorn_tm_make, VORN_TM_GRAMMAR_DIR "/make.json");
VORN_EMBED_FILE(vorn_tm_markdown, VORN_TM_GRAMMAR_DIR "/markdown.json");
VORN_EMBED_FILE(vorn_tm_matlab, VORN_TM_GRAMMAR_DIR "/matlab.json");
// Shared by OCaml, OCamllex, OCamlyacc and camlp4.
VORN_EMBED_FILE(vorn_tm_ocaml, VORN_TM_GRAMMAR_DIR "/ocaml.json");
VORN_EMBED_FILE(vorn_tm_objective_cpp, VORN_TM_GRAMMAR_DIR "/objective-cpp.json");
// Besides Objective-C this serves the label "h", whose last match is that syntax, and the alias
// "swift".
VORN_EMBED_FILE(vorn_tm_objective_c, VORN_TM_GRAMMAR_DIR "/objective-c.json");
VORN_EMBED_FILE(vorn_tm_php, VORN_TM_GRAMMAR_DIR "/php.json");
VORN_EMBED_FILE(vorn_tm_pascal, VORN_TM_GRAMMAR_DIR "/pascal.json");
VORN_EMBED_FILE(vorn_tm_perl, VORN_TM_GRAMMAR_DIR "/perl.json");
VORN_EMBED_FILE(vorn_tm_python, VORN_TM_GRAMMAR_DIR "/python.json");
VORN_EMBED_FILE(vorn_tm_r, VORN_TM_GRAMMAR_DIR "/r.json");
VORN_EMBED_FILE(vorn_tm_erb, VORN_TM_GRAMMAR_DIR "/erb.json");
VORN_EMBED_FILE(vorn_tm_haml, VORN_TM_GRAMMAR_DIR "/haml.json");
// Also used for Ruby on Rails and for the Elixir aliases.
VORN_EMBED_FILE(vorn_tm_ruby, VORN_TM_GRAMMAR_DIR "/ruby.json");
VORN_EMBED_FILE(vorn_tm_sql, VORN_TM_GRAMMAR_DIR "/sql.json");
VORN_EMBED_FILE(vorn_tm_rst, VORN_TM_GRAMMAR_DIR "/rst.json");
VORN_EMBED_FILE(vorn_tm_rust, VORN_TM_GRAMMAR_DIR "/rust.json");
VORN_EMBED_FILE(vorn_tm_scala, VORN_TM_GRAMMAR_DIR "/scala.json");
// Three shell syntaxes share this grammar, and "fish" is among the extensions that lead to it.
VORN_EMBED_FILE(vorn_tm_shellscript, VORN_TM_GRAMMAR_DIR "/shellscript.json");
VORN_EMBED_FILE(vorn_tm_tcl, VORN_TM_GRAMMAR_DIR "/tcl.json");
VORN_EMBED_FILE(vorn_tm_yaml, VORN_TM_GRAMMAR_DIR "/yaml.json");
// Neither this scope nor the SCSS one is named by a syntax. The label "sass" is an extension of
// Ruby Haml and so leads to the HAML grammar instead.
VORN_EMBED_FILE(vorn_tm_sass, VORN_TM_GRAMMAR_DIR "/sass.json");
VORN_EMBED_FILE(vorn_tm_scss, VORN_TM_GRAMMAR_DIR "/scss.json");

namespace vorn::text::highlight {

// The scope names must equal the grammar names in the syntax table byte for byte; one that differs
// is not found. Lookup takes the first match, and since no scope occurs twice the order is free. A
// const array would be local to this source file by default; the extern declaration in the
// included header is what makes it visible to the highlighter.
const EmbeddedGrammar kEmbeddedGrammars[] = {
    {"source.actionscript.3", vorn_tm_actionscript_3, vorn_tm_actionscript_3_end},
    {"source.applescript", vorn_tm_applescript, vorn_tm_applescript_end},
    {"source.batchfile", vorn_tm_bat, vorn_tm_bat_end},
    {"text.xml", vorn_tm_xml, vorn_tm_xml_end},
    {"source.cs", vorn_tm_csharp, vorn_tm_csharp_end},
    {"source.cpp", vorn_tm_cpp, vorn_tm_cpp_end},
    {"source.cpp.embedded.macro", vorn_tm_cpp_macro, vorn_tm_cpp_macro_end},
    {"source.c", vorn_tm_c, vorn_tm_c_end},
    {"source.css", vorn_tm_css, vorn_tm_css_end},
    {"source.clojure", vorn_tm_clojure, vorn_tm_clojure_end},
    {"source.d", vorn_tm_d, vorn_tm_d_end},
    {"source.diff", vorn_tm_diff, vorn_tm_diff_end},
    {"source.erlang", vorn_tm_erlang, vorn_tm_erlang_end},
    {"text.html.basic", vorn_tm_html, vorn_tm_html_end},
    {"text.html.derivative", vorn_tm_html_derivative, vorn_tm_html_derivative_end},
    {"source.go", vorn_tm_go, vorn_tm_go_end},
    {"source.groovy", vorn_tm_groovy, vorn_tm_groovy_end},
    {"source.haskell", vorn_tm_haskell, vorn_tm_haskell_end},
    {"source.java", vorn_tm_java, vorn_tm_java_end},
    {"source.ini", vorn_tm_ini, vorn_tm_ini_end},
    {"source.json", vorn_tm_json, vorn_tm_json_end},
    {"source.js", vorn_tm_javascript, vorn_tm_javascript_end},
    {"source.regexp.python", vorn_tm_regexp, vorn_tm_regexp_end},
    {"text.bibtex", vorn_tm_bibtex, vorn_tm_bibtex_end},
    {"text.tex.latex", vorn_tm_latex, vorn_tm_latex_end},
    {"text.tex", vorn_tm_tex, vorn_tm_tex_end},
    {"source.commonlisp", vorn_tm_common_lisp, vorn_tm_common_lisp_end},
    {"source.lua", vorn_tm_lua, vorn_tm_lua_end},
    {"source.makefile", vorn_tm_make, vorn_tm_make_end},
    {"text.html.markdown", vorn_tm_markdown, vorn_tm_markdown_end},
    {"source.matlab", vorn_tm_matlab, vorn_tm_matlab_end},
    {"source.ocaml", vorn_tm_ocaml, vorn_tm_ocaml_end},
    {"source.objcpp", vorn_tm_objective_cpp, vorn_tm_objective_cpp_end},
    {"source.objc", vorn_tm_objective_c, vorn_tm_objective_c_end},
    {"source.php", vorn_tm_php, vorn_tm_php_end},
    {"source.pascal", vorn_tm_pascal, vorn_tm_pascal_end},
    {"source.perl", vorn_tm_perl, vorn_tm_perl_end},
    {"source.python", vorn_tm_python, vorn_tm_python_end},
    {"source.r", vorn_tm_r, vorn_tm_r_end},
    {"text.html.erb", vorn_tm_erb, vorn_tm_erb_end},
    {"text.haml", vorn_tm_haml, vorn_tm_haml_end},
    {"source.ruby", vorn_tm_ruby, vorn_tm_ruby_end},
    {"source.sql", vorn_tm_sql, vorn_tm_sql_end},
    {"source.rst", vorn_tm_rst, vorn_tm_rst_end},
    {"source.rust", vorn_tm_rust, vorn_tm_rust_end},
    {"source.scala", vorn_tm_scala, vorn_tm_scala_end},
    {"source.shell", vorn_tm_shellscript, vorn_tm_shellscript_end},
    {"source.tcl", vorn_tm_tcl, vorn_tm_tcl_end},
    {"source.yaml", vorn_tm_yaml, vorn_tm_yaml_end},
    {"source.sass", vorn_tm_sass, vorn_tm_sass_end},
    {"source.css.scss", vorn_tm_scss, vorn_tm_scss_end},
};
// Counted here because the header declares the array without a bound, so sizeof works only where
// the initializer is visible.
const size_t kEmbeddedGrammarCount = sizeof(kEmbeddedGrammars) / sizeof(kEmbeddedGrammars[0]);

}  // namespace vorn::text::highlight

/*
 * Turns source text into terminal-coloured text. A language label is resolved to a syntax by
 * extension, then name, then alias; the syntax names a TextMate grammar, which is loaded once per
 * thread and run over the text line by line. Each token's scope list is reduced to a colour slot,
 * and the token's text is written between that slot's colour and a reset. Wherever a step finds
 * nothing, the text goes out uncoloured rather than failing. The grammar and slot memos outlive a
 * call, so the grammar must be reset before each new text.
 */
#include "vorn-text/highlight.hpp"

#include <chrono>
#include <memory>
#include <unordered_map>

#include "vorn-text/highlight_grammars.hpp"
#include "vorn-text/textmate.hpp"

namespace vorn::text::highlight {

namespace {

// The views and pointers refer to string literals, so a Syntax can be kept and passed around for
// the life of the program.
struct Syntax {
  const char* name;
  std::vector<std::string_view> extensions;
  const char* grammar;  // scope name of the TextMate grammar, "" for plain text
};

// The syntax set in its fixed order. Syntaxes whose language has no grammar
// here highlight as plain text.
const std::vector<Syntax>& syntaxes() {
  // Built on first use and never changed, so pointers into it stay valid. Order matters because
  // lookups run from the end: "h" stands under C++, C, Objective-C++ and Objective-C, and resolves
  // to Objective-C, the last of them. Moving or appending an entry can change what a shared
  // extension means.
  static const std::vector<Syntax> table = {
      {"Plain Text", {"txt"}, ""},
      {"ASP", {"asa"}, ""},
      {"HTML (ASP)", {"asp"}, "text.html.basic"},
      {"ActionScript", {"as"}, "source.actionscript.3"},
      {"AppleScript", {"applescript", "script editor"}, "source.applescript"},
      {"Batch File", {"bat", "cmd"}, "source.batchfile"},
      {"NAnt Build File", {"build"}, "text.xml"},
      {"C#", {"cs", "csx"}, "source.cs"},
      {"C++", {"cpp", "cc", "cp", "cxx", "c++", "C", "h", "hh", "hpp", "hxx", "h++", "inl", "ipp"}, "source.cpp"},
      {"C", {"c", "h"}, "source.c"},
      {"CSS", {"css", "css.erb", "css.liquid"}, "source.css"},
      {"Clojure", {"clj"}, "source.clojure"},
      {"D", {"d", "di"}, "source.d"},
      {"Diff", {"diff", "patch"}, "source.diff"},
      {"Erlang", {"erl", "hrl", "Emakefile", "emakefile"}, "source.erlang"},
      {"HTML (Erlang)", {"yaws"}, "text.html.basic"},
      {"Go", {"go"}, "source.go"},
      {"Graphviz (DOT)", {"dot", "DOT", "gv"}, ""},
      {"Groovy", {"groovy", "gvy", "gradle"}, "source.groovy"},
      {"HTML", {"html", "htm", "shtml", "xhtml", "inc", "tmpl", "tpl"}, "text.html.basic"},
      {"Haskell", {"hs"}, "source.haskell"},
      {"Literate Haskell", {"lhs"}, "source.haskell"},
      {"Java Server Page (JSP)", {"jsp"}, "text.html.basic"},
      {"Java", {"java", "bsh"}, "source.java"},
      {"JavaDoc", {}, ""},
      {"Java Properties", {"properties"}, "source.ini"},
      {"JSON",
       {"json", "sublime-settings", "sublime-menu", "sublime-keymap", "sublime-mousemap", "sublime-theme",
        "sublime-build", "sublime-project", "sublime-completions", "sublime-commands", "sublime-macro",
        "sublime-color-scheme"},
       "source.json"},
      {"JavaScript", {"js", "htc"}, "source.js"},
      {"Regular Expressions (Javascript)", {}, "source.regexp.python"},
      {"BibTeX", {"bib"}, "text.bibtex"},
      {"LaTeX Log", {}, ""},
      {"LaTeX", {"tex", "ltx"}, "text.tex.latex"},
      {"TeX", {"sty", "cls"}, "text.tex"},
      {"Lisp", {"lisp", "cl", "clisp", "l", "mud", "el", "scm", "ss", "lsp", "fasl"}, "source.commonlisp"},
      {"Lua", {"lua"}, "source.lua"},
      {"Make Output", {}, ""},
      {"Makefile", {"make", "GNUmakefile", "makefile", "Makefile", "OCamlMakefile", "mak", "mk"}, "source.makefile"},
      {"Markdown", {"md", "mdown", "markdown", "markdn"}, "text.html.markdown"},
      {"MultiMarkdown", {}, "text.html.markdown"},
      {"MATLAB", {"matlab"}, "source.matlab"},
      {"OCaml", {"ml", "mli"}, "source.ocaml"},
      {"OCamllex", {"mll"}, "source.ocaml"},
      {"OCamlyacc", {"mly"}, "source.ocaml"},
      {"camlp4", {}, "source.ocaml"},
      {"Objective-C++", {"mm", "M", "h"}, "source.objcpp"},
      {"Objective-C", {"m", "h"}, "source.objc"},
      {"PHP Source", {}, "source.php"},
      {"PHP", {"php", "php3", "php4", "php5", "php7", "phps", "phpt", "phtml"}, "source.php"},
      {"Pascal", {"pas", "p", "dpr"}, "source.pascal"},
      {"Perl", {"pl", "pm", "pod", "t", "PL"}, "source.perl"},
      {"Python",
       {"py", "py3", "pyw", "pyi", "pyx", "pyx.in", "pxd", "pxd.in", "pxi", "pxi.in", "rpy", "cpy", "SConstruct",
        "Sconstruct", "sconstruct", "SConscript", "gyp", "gypi", "Snakefile", "wscript"},
       "source.python"},
      {"Regular Expressions (Python)", {}, "source.regexp.python"},
      {"R Console", {}, "source.r"},
      {"R", {"R", "r", "s", "S", "Rprofile"}, "source.r"},
      {"Rd (R Documentation)", {"rd"}, ""},
      {"HTML (Rails)", {"rails", "rhtml", "erb", "html.erb"}, "text.html.erb"},
      {"JavaScript (Rails)", {"js.erb"}, "source.js"},
      {"Ruby Haml", {"haml", "sass"}, "text.haml"},
      {"Ruby on Rails", {"rxml", "builder"}, "source.ruby"},
      {"SQL (Rails)", {"erbsql", "sql.erb"}, "source.sql"},
      {"Regular Expression", {"re"}, "source.regexp.python"},
      {"reStructuredText", {"rst", "rest"}, "source.rst"},
      {"Ruby",
       {"rb",         "Appfile",    "Appraisals", "Berksfile",  "Brewfile",  "capfile",   "cgi",       "Cheffile",
        "config.ru",  "Deliverfile", "Fastfile",  "fcgi",       "Gemfile",   "gemspec",   "Guardfile", "irbrc",
        "jbuilder",   "podspec",    "prawn",      "rabl",       "rake",      "Rakefile",  "Rantfile",  "rbx",
        "rjs",        "ruby.rail",  "Scanfile",   "simplecov",  "Snapfile",  "thor",      "Thorfile",  "Vagrantfile"},
       "source.ruby"},
      {"Cargo Build Results", {}, ""},
      {"Rust", {"rs"}, "source.rust"},
      {"SQL", {"sql", "ddl", "dml"}, "source.sql"},
      {"Scala", {"scala", "sbt"}, "source.scala"},
      {"Bourne Again Shell (bash)",
       {"sh", "bash", "zsh", "fish", ".bash_aliases", ".bash_completions", ".bash_functions", ".bash_login",
        ".bash_logout", ".bash_profile", ".bash_variables", ".bashrc", ".profile", ".textmate_init"},
       "source.shell"},
      {"Shell-Unix-Generic", {}, "source.shell"},
      {"commands-builtin-shell-bash", {}, "source.shell"},
      {"HTML (Tcl)", {"adp"}, "text.html.basic"},
      {"Tcl", {"tcl"}, "source.tcl"},
      {"Textile", {"textile"}, ""},
      {"XML", {"xml", "xsd", "xslt", "tld", "dtml", "rss", "opml", "svg"}, "text.xml"},
      {"YAML", {"yaml", "yml", "sublime-syntax"}, "source.yaml"},
  };
  return table;
}

// The target is looked up as a syntax name first and then like a label of its own, so it need not
// be spelled as in the syntax table.
struct AliasGroup {
  std::vector<std::string_view> aliases;
  const char* target;
};

// Consulted for colouring only after extensions and names have failed. "kotlin" needs it to reach
// Java, while "js" has already matched as an extension of JavaScript.
const std::vector<AliasGroup>& aliases() {
  static const std::vector<AliasGroup> table = {
      {{"ts", "tsx", "typescript", "js", "jsx", "javascript", "mjs", "cjs"}, "JavaScript"},
      {{"py", "python"}, "Python"},
      {{"rb", "ruby"}, "Ruby"},
      {{"rs", "rust"}, "Rust"},
      {{"go", "golang"}, "Go"},
      {{"java"}, "Java"},
      {{"kt", "kotlin"}, "Java"},
      {{"swift"}, "Objective-C"},
      {{"c", "h"}, "C"},
      {{"cpp", "cc", "cxx", "c++", "hpp", "hxx", "hh"}, "C++"},
      {{"cs", "csharp"}, "C#"},
      {{"php"}, "PHP"},
      {{"sh", "bash", "zsh", "shell"}, "Bash"},
      {{"ps1", "powershell"}, "PowerShell"},
      {{"html", "htm", "astro", "vue", "svelte"}, "HTML"},
      {{"css"}, "CSS"},
      {{"scss"}, "SCSS"},
      {{"sass"}, "Sass"},
      {{"less"}, "LESS"},
      {{"json"}, "JSON"},
      {{"yaml", "yml"}, "YAML"},
      {{"toml"}, "TOML"},
      {{"xml"}, "XML"},
      {{"md", "markdown"}, "Markdown"},
      {{"sql"}, "SQL"},
      {{"lua"}, "Lua"},
      {{"perl", "pl", "pm"}, "Perl"},
      {{"r"}, "R"},
      {{"scala"}, "Scala"},
      {{"clj", "clojure"}, "Clojure"},
      {{"ex", "exs", "elixir"}, "Ruby"},
      {{"erl", "erlang"}, "Erlang"},
      {{"hs", "haskell"}, "Haskell"},
      {{"ml", "ocaml"}, "OCaml"},
      {{"vim"}, "VimL"},
      {{"graphql", "gql"}, "GraphQL"},
      {{"proto", "protobuf"}, "Protocol Buffers"},
      {{"tf", "hcl", "terraform"}, "Terraform"},
      {{"dockerfile", "docker", "containerfile"}, "Dockerfile"},
      {{"makefile", "make", "just", "justfile"}, "Makefile"},
      {{"cmake", "cmakelists"}, "CMake"},
      {{"ini", "cfg", "conf", "config", "properties"}, "INI"},
      {{"diff", "patch"}, "Diff"},
      {{"gitignore", "gitattributes", "gitmodules"}, "Git Ignore"},
  };
  return table;
}

// Folds A to Z alone by adding 32, as 'R' (82) becomes 'r' (114). Other bytes must match exactly,
// so the result does not depend on the locale and UTF-8 letters are not folded.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The last syntax with a matching extension, then the last with a matching name.
const Syntax* by_extension_or_name(std::string_view lang) {
  const auto& set = syntaxes();
  // Walking backwards makes the later entry win. "C" is an extension of C++ but, with case
  // ignored, also matches "c" of the C entry behind it, so both spellings give C.
  for (auto it = set.rbegin(); it != set.rend(); ++it) {
    for (auto ext : it->extensions) {
      if (equals_ignoring_ascii_case(ext, lang)) return &*it;
    }
  }
  // A separate pass, so that an extension anywhere in the table beats a name anywhere in it.
  // "javascript" is no extension and is found here by name.
  for (auto it = set.rbegin(); it != set.rend(); ++it) {
    if (equals_ignoring_ascii_case(it->name, lang)) return &*it;
  }
  return nullptr;
}

// Groups are tried from the front, unlike the syntaxes, so an alias listed twice would belong to
// its first group.
const AliasGroup* alias_group(std::string_view lang) {
  for (const auto& g : aliases()) {
    for (auto a : g.aliases) {
      if (equals_ignoring_ascii_case(a, lang)) return &g;
    }
  }
  return nullptr;
}

// Returns a pointer into the static table, or null when neither the label nor its alias target
// leads to a syntax.
const Syntax* find(std::string_view lang) {
  if (const Syntax* s = by_extension_or_name(lang)) return s;
  const AliasGroup* g = alias_group(lang);
  if (!g) return nullptr;
  const auto& set = syntaxes();
  // The target is compared with its exact case against names before extensions get a say.
  for (auto it = set.rbegin(); it != set.rend(); ++it) {
    if (std::string_view(it->name) == g->target) return &*it;
  }
  // Catches targets that are not syntax names. "shell" has the target "Bash", which matches the
  // extension "bash" and so gives Bourne Again Shell (bash). "powershell" finds nothing here and
  // ends as null.
  return by_extension_or_name(g->target);
}

// Passed to the grammar loader as its way to find grammar text. The view covers embedded bytes and
// owns nothing; an unknown scope name gives an empty view.
std::string_view embedded_grammar(std::string_view scope_name) {
  for (size_t i = 0; i < kEmbeddedGrammarCount; ++i) {
    const auto& g = kEmbeddedGrammars[i];
    if (g.scope_name == scope_name) return {g.begin, static_cast<size_t>(g.end - g.begin)};
  }
  return {};
}

// The slot rules, tested in order on one scope.
int compute_slot(std::string_view scope) {
  // A selector matches the whole scope or a prefix that ends at a dot: "string" matches "string"
  // and "string.quoted.double", but not "strings".
  auto matches = [&](std::string_view selector) {
    return scope.size() >= selector.size() && scope.compare(0, selector.size(), selector) == 0 &&
           (scope.size() == selector.size() || scope[selector.size()] == '.');
  };
  struct Rule {
    std::vector<std::string_view> selectors;
    int slot;
  };
  // The first match wins, so a narrow selector must stand before the broad one that contains it.
  // "keyword.operator" gets 7 only because it precedes "keyword", which would give 1; likewise
  // "constant.numeric" gives 5 and "constant.character" 4 ahead of the plain "constant". The
  // numbers index Colors.
  static const std::vector<Rule> rules = {
      {{"comment"}, 0},
      {{"markup.inserted"}, 9},
      {{"markup.deleted"}, 10},
      {{"meta.diff.header", "meta.diff.range"}, 1},
      {{"string", "constant.character", "meta.string"}, 4},
      {{"constant.numeric", "constant.integer"}, 5},
      {{"keyword.operator"}, 7},
      {{"keyword", "storage.type", "storage.modifier"}, 1},
      {{"entity.name.function", "support.function", "meta.function-call", "variable.function"}, 2},
      {{"entity.name.type", "support.type", "support.class", "entity.name.class", "entity.name.struct",
        "entity.name.enum", "entity.name.interface", "entity.name.trait"},
       6},
      {{"punctuation.accessor"}, 7},
      {{"punctuation"}, 8},
      {{"variable", "entity.name", "meta.path"}, 3},
      {{"constant"}, 5},
  };
  for (const auto& r : rules) {
    for (auto s : r.selectors) {
      if (matches(s)) return r.slot;
    }
  }
  // No rule applies, as for a root scope such as "source.cpp". The caller then looks at the
  // enclosing scope.
  return -1;
}

// A grammar per thread with its slot memos: the slot of each scope and of
// each scope list (innermost scope with a slot wins), never cleared.
struct ThreadGrammar {
  std::unique_ptr<textmate::Grammar> grammar;
  // Indexed by scope id. A stored -1 means computed and without a slot, which must stay distinct
  // from -2 or such scopes would be matched against the rules again each time.
  std::vector<int8_t> scope_slot;  // -2: not computed yet
  // Indexed by scope list id, with the same meaning for -1 and -2.
  std::vector<int8_t> list_slot;

  // Every list met on the walk out gets the slot found, so that deep
  // nesting costs one step per new list rather than one per level.
  int slot_of_list(uint32_t list) {
    // Tokenizing can add lists after the memo was last sized, so it grows to the current count;
    // entries already computed keep their values.
    if (list >= list_slot.size()) list_slot.resize(grammar->scope_list_count(), -2);
    if (list_slot[list] != -2) return list_slot[list];
    int slot = -1;
    walked.clear();
    for (uint32_t l = list; l != textmate::Grammar::kNoList;) {
      // An enclosing list with a known answer ends the walk, even when that answer is -1, since it
      // already accounts for everything outside it.
      if (list_slot[l] != -2) {
        slot = list_slot[l];
        break;
      }
      walked.push_back(l);
      const auto& node = grammar->scope_list(l);
      if (node.scope >= scope_slot.size()) scope_slot.resize(node.scope + 1, -2);
      if (scope_slot[node.scope] == -2) scope_slot[node.scope] = static_cast<int8_t>(compute_slot(grammar->scope_name(node.scope)));
      if (scope_slot[node.scope] >= 0) {
        slot = scope_slot[node.scope];
        break;
      }
      l = node.parent;
    }
    // Lists left behind on the way had no slot of their own, so they share the result. For
    // source.js > string.quoted > meta.x, asked at meta.x, the two inner lists both get 4 and
    // source.js is not visited.
    for (uint32_t l : walked) list_slot[l] = static_cast<int8_t>(slot);
    return slot;
  }
  // Scratch space for slot_of_list, kept as a member so that its storage is reused between calls.
  std::vector<uint32_t> walked;
};

// Returns null when the grammar cannot be loaded. The cache is per thread, so no lock is needed
// although tokenizing changes the grammar's state; the pointer must stay on the thread that
// obtained it.
ThreadGrammar* grammar_for(const char* scope_name) {
  thread_local std::unordered_map<std::string, std::unique_ptr<ThreadGrammar>> cache;
  auto it = cache.find(scope_name);
  if (it != cache.end()) return it->second.get();
  auto tg = std::make_unique<ThreadGrammar>();
  tg->grammar = textmate::Grammar::load(scope_name, embedded_grammar);
  // Taken before tg is moved into the map. The object itself stays where it is, also when the map
  // rehashes, so p remains valid.
  ThreadGrammar* p = tg->grammar ? tg.get() : nullptr;
  // A failed load is stored as null, so later calls on this thread do not try it again.
  cache.emplace(scope_name, p ? std::move(tg) : nullptr);
  return p;
}

// One call may take this long; what is left after it is copied uncoloured,
// so that no input holds the JavaScript thread for long. Instrumented builds
// run several times slower and get the same amount of work, not of time.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kCallBudget = std::chrono::seconds(60);
#else
constexpr auto kCallBudget = std::chrono::seconds(10);
#endif

}  // namespace

std::string highlight_code(std::string_view code, const std::optional<std::string>& lang, const Colors& colors) {
  std::string out;
  if (code.empty()) return out;
  out.reserve(code.size() * 2);
  const Syntax* syntax = lang ? find(*lang) : nullptr;
  // The test of the first character singles out syntaxes with an empty grammar name, which are
  // plain text.
  ThreadGrammar* tg = syntax && *syntax->grammar ? grammar_for(syntax->grammar) : nullptr;
  if (!tg) {
    out.assign(code);
    return out;
  }
  // The grammar is shared by the calls on this thread, so whatever the previous text left open is
  // dropped before the first line.
  tg->grammar->reset();
  auto deadline = std::chrono::steady_clock::now() + kCallBudget;
  std::vector<textmate::Token> tokens;
  size_t pos = 0;
  while (pos < code.size()) {
    size_t nl = code.find('\n', pos);
    // A line keeps its newline; the last one may have none. For "a\nb" the lines are "a\n" and
    // "b".
    size_t end = nl == std::string_view::npos ? code.size() : nl + 1;
    std::string_view line = code.substr(pos, end - pos);
    // Checked between lines only, so one very long line can run past the budget. Lines finished
    // before the deadline keep their colours.
    if (std::chrono::steady_clock::now() > deadline) {
      out.append(code.substr(pos));
      break;
    }
    tokens.clear();
    tg->grammar->tokenize_line(line, tokens);
    for (size_t k = 0; k < tokens.size(); ++k) {
      size_t a = tokens[k].start;
      // A token reaches to the start of the next one, or to the end of the line. Starts of 0, 3
      // and 4 in a 9-byte line give the pieces 0-3, 3-4 and 4-9. Text before the first start would
      // not be written, so the tokens must begin at 0.
      size_t b = k + 1 < tokens.size() ? tokens[k + 1].start : line.size();
      if (a >= line.size()) break;
      b = std::min(b, line.size());
      if (b <= a) continue;
      std::string_view piece = line.substr(a, b - a);
      int slot = tg->slot_of_list(tokens[k].scopes);
      if (slot >= 0 && !colors[slot].empty()) {
        out += colors[slot];
        out += piece;
        // Resets the foreground colour alone, so a background or bold set around the text stays in
        // force.
        out += "\x1b[39m";
      } else {
        out += piece;
      }
    }
    pos = end;
  }
  return out;
}

// An alias counts as supported even when its target leads to no syntax: "toml" gives true here,
// while highlight_code returns such text uncoloured.
bool supports_language(std::string_view lang) { return alias_group(lang) != nullptr || find(lang) != nullptr; }

std::vector<std::string> supported_languages() {
  std::vector<std::string> names;
  for (const auto& s : syntaxes()) names.emplace_back(s.name);
  return names;
}

std::optional<std::string> find_syntax(std::string_view lang) {
  if (const Syntax* s = find(lang)) return std::string(s->name);
  return std::nullopt;
}

int scope_slot(std::string_view scope) { return compute_slot(scope); }

}  // namespace vorn::text::highlight

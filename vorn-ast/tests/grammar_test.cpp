// Every built grammar loads, parses a small real source of its language cleanly, and knows every
// node kind that the per-language kind tables name.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "vorn-ast/kinds.hpp"
#include "vorn-ast/language.hpp"
#include "vorn-match/matcher.hpp"

using vorn::ast::SourceLanguage;
using L = SourceLanguage;

namespace {

// Languages no grammar package ships C sources for.
const std::set<L::Value> kWithoutGrammar = {L::Astro, L::Cmake,   L::Clojure, L::Diff, L::Dockerfile,
                                            L::Erlang, L::Graphql, L::Ini,     L::Just, L::Protobuf};

// Kinds the tables name that the built grammar does not have.
const std::set<std::pair<L::Value, std::string_view>> kLackingKinds = {
    {L::Dart, "mixin_body"},
    {L::Kotlin, "import_list"},
    {L::Kotlin, "multi_line_string_literal"},
    {L::Objc, "import_declaration"},
    {L::Scala, "collection_literal"},
    // One block list serves javascript, typescript and tsx; each grammar lacks some of it.
    {L::Javascript, "enum_body"},
    {L::Javascript, "function_body"},
    {L::Javascript, "interface_body"},
    {L::Javascript, "object_type"},
    {L::Typescript, "function_body"},
    {L::Typescript, "jsx_element"},
    {L::Typescript, "jsx_self_closing_element"},
    {L::Tsx, "function_body"},
};

// Kinds that exist only as anonymous tokens (kinds are compared by name, so these still count).
const std::set<std::pair<L::Value, std::string_view>> kAnonymousKinds = {
    {L::Scala, "import"},
};

// Holds one source for each language that is not in kWithoutGrammar; a language found in neither
// fails the first test below with "no sample source". A sample has to parse without a single error
// node, so it should stay short and use plain syntax. The escapes are those of C++: `\\n` in the C
// sample reaches the parser as a backslash and an n, while `\n` is a real line break. The tabs in
// the Make sample are needed, because recipe lines begin with one, and the Regex sample has no
// final newline, as that would be part of the pattern.
const std::map<L::Value, std::string> kSamples = {
    {L::Bash, "#!/bin/sh\nfor f in *.txt; do\n  if [ -s \"$f\" ]; then echo \"$f\"; fi\ndone\n"},
    {L::C, "#include <stdio.h>\nint main(void) {\n  int xs[] = {1, 2};\n  printf(\"%d\\n\", xs[0]);\n  return 0;\n}\n"},
    {L::Cpp, "#include <vector>\ntemplate <class T> T sum(const std::vector<T>& v) {\n  T s{};\n  for (auto x : v) s += x;\n  return s;\n}\n"},
    {L::Csharp, "using System;\nnamespace App {\n  class Program {\n    static void Main(string[] args) { Console.WriteLine(\"hi\"); }\n  }\n}\n"},
    {L::Dart, "import 'dart:math';\nclass Point {\n  final int x;\n  Point(this.x);\n}\nvoid main() { print(Point(1).x); }\n"},
    {L::Css, ".box > a:hover {\n  color: #fff;\n  margin: 0 auto;\n}\n@media (max-width: 600px) { .box { display: none; } }\n"},
    {L::Elixir, "defmodule Greeter do\n  def hello(name) do\n    \"Hello, #{name}\"\n  end\nend\n"},
    {L::Go, "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfor i := 0; i < 3; i++ {\n\t\tfmt.Println(i)\n\t}\n}\n"},
    {L::Haskell, "module Main where\n\nmain :: IO ()\nmain = print (sum [1, 2, 3])\n"},
    {L::Hcl, "resource \"aws_instance\" \"web\" {\n  ami   = \"ami-123\"\n  count = 2\n  tags = { Name = \"web\" }\n}\n"},
    {L::Html, "<!DOCTYPE html>\n<html><head><title>T</title></head>\n<body><p class=\"a\">Hi</p></body></html>\n"},
    {L::Java, "import java.util.List;\npublic class Main {\n  public static void main(String[] args) {\n    System.out.println(List.of(1, 2));\n  }\n}\n"},
    {L::Javascript, "import fs from 'fs';\nconst add = (a, b) => a + b;\nclass A { m() { return `x${add(1, 2)}`; } }\nexport default A;\n"},
    {L::Json, "{\"name\": \"x\", \"list\": [1, 2.5, true, null], \"obj\": {}}\n"},
    {L::Julia, "module M\nfunction f(x::Int)\n    return x + 1\nend\nstruct P\n    a::Int\nend\nend\n"},
    {L::Kotlin, "package demo\n\nfun main() {\n    val xs = listOf(1, 2, 3)\n    println(xs.map { it * 2 })\n}\n"},
    {L::Lua, "local function add(a, b)\n  return a + b\nend\nlocal t = { x = 1, [2] = 'y' }\nprint(add(t.x, 2))\n"},
    {L::Make, "CC := gcc\nall: main.o\n\t$(CC) -o app main.o\n\nclean:\n\trm -f *.o\n"},
    {L::Markdown, "# Title\n\nSome *text* here.\n\n- one\n- two\n\n```sh\necho hi\n```\n"},
    {L::Nix, "{ pkgs ? import <nixpkgs> {} }:\nlet x = 1; in\npkgs.mkShell { buildInputs = [ pkgs.hello ]; }\n"},
    {L::Objc, "#import <Foundation/Foundation.h>\n@interface Foo : NSObject\n- (void)bar;\n@end\n@implementation Foo\n- (void)bar { NSLog(@\"hi\"); }\n@end\n"},
    {L::Ocaml, "let rec fact n = if n <= 1 then 1 else n * fact (n - 1)\nlet () = print_int (fact 5)\n"},
    {L::Odin, "package main\n\nimport \"core:fmt\"\n\nmain :: proc() {\n\tfmt.println(\"hi\")\n}\n"},
    {L::Perl, "use strict;\nmy @xs = (1, 2, 3);\nforeach my $x (@xs) {\n  print \"$x\\n\";\n}\n"},
    {L::Php, "<?php\nnamespace App;\nuse Foo\\Bar;\nfunction add(int $a, int $b): int { return $a + $b; }\necho add(1, 2);\n"},
    {L::Powershell, "param([string]$Name = 'x')\nfunction Get-Hi { Write-Output \"Hi $Name\" }\nGet-Hi\n"},
    {L::Python, "import os\n\ndef walk(path):\n    for name in os.listdir(path):\n        yield name\n\nprint(list(walk('.')))\n"},
    {L::R, "f <- function(x) {\n  x + 1\n}\nprint(f(2))\n"},
    {L::Regex, "^(?:[a-z]+)\\d{2,3}$"},
    {L::Ruby, "require 'set'\nclass Foo\n  def bar(x)\n    [1, 2].map { |y| y + x }\n  end\nend\n"},
    {L::Rust, "use std::collections::HashMap;\nfn main() {\n    let mut m = HashMap::new();\n    m.insert(1, \"a\");\n    println!(\"{:?}\", m);\n}\n"},
    {L::Scala, "object Main {\n  def main(args: Array[String]): Unit = {\n    val xs = List(1, 2)\n    println(xs.map(_ + 1))\n  }\n}\n"},
    {L::Solidity, "pragma solidity ^0.8.0;\ncontract C {\n  uint256 public x;\n  function set(uint256 v) public { x = v; }\n}\n"},
    {L::Sql, "SELECT a, count(*) FROM t WHERE b > 1 GROUP BY a ORDER BY a;\n"},
    {L::Starlark, "cc_library(\n    name = \"lib\",\n    srcs = [\"a.cc\"],\n)\n"},
    {L::Svelte, "<script>\n  let count = 0;\n</script>\n<button on:click={() => count++}>{count}</button>\n"},
    {L::Swift, "import Foundation\nstruct P { let x: Int }\nfunc f(_ p: P) -> Int { return p.x + 1 }\nprint(f(P(x: 1)))\n"},
    {L::Toml, "[package]\nname = \"x\"\nversion = \"0.1.0\"\n\n[deps]\nserde = { version = \"1\" }\n"},
    {L::Tlaplus, "---- MODULE M ----\nEXTENDS Naturals\nVARIABLE x\nInit == x = 0\nNext == x' = x + 1\n====\n"},
    {L::Tsx, "import React from 'react';\nexport function App(props: { n: number }) {\n  return <div className=\"a\">{props.n}</div>;\n}\n"},
    {L::Typescript, "interface P { x: number }\nexport function f<T extends P>(p: T): number {\n  return p.x as number;\n}\n"},
    {L::Verilog, "module top(input clk, output reg q);\n  always @(posedge clk) begin\n    q <= ~q;\n  end\nendmodule\n"},
    {L::Vue, "<template>\n  <div>{{ msg }}</div>\n</template>\n<script>\nexport default { data() { return { msg: 'hi' } } }\n</script>\n"},
    {L::Xml, "<?xml version=\"1.0\"?>\n<root a=\"1\"><child>text</child><empty/></root>\n"},
    {L::Yaml, "name: x\nlist:\n  - 1\n  - two\nmap: {a: 1}\n"},
    {L::Zig, "const std = @import(\"std\");\npub fn main() void {\n    std.debug.print(\"hi\\n\", .{});\n}\n"},
};

// Relies on the enum values running from 0 to kCount - 1 without gaps, so that a loop over indices
// visits every language.
SourceLanguage lang_at(size_t i) { return SourceLanguage(static_cast<L::Value>(i)); }

}  // namespace

// Takes every language through the same steps: grammar present, ABI version in range, sample
// found, sample parsed, tree without errors. The order matters, as each step uses what the one
// before it has established.
TEST(Grammars, EachBuiltGrammarLoadsAndParsesASampleCleanly) {
  for (size_t i = 0; i < SourceLanguage::kCount; ++i) {
    SourceLanguage lang = lang_at(i);
    // Failures inside the loop would otherwise all point to the same source line; the trace adds
    // the name of the language.
    SCOPED_TRACE(std::string(lang.name()));
    // The set is checked, not just skipped: once a grammar is built for one of these languages,
    // this expectation fails until the language is removed from the set and given a sample.
    if (kWithoutGrammar.count(lang.value())) {
      EXPECT_FALSE(vorn::ast::has_grammar(lang));
      continue;
    }
    const TSLanguage* grammar = vorn::ast::grammar_for(lang);
    // Fatal, because the next call reads the version out of the grammar. An ASSERT ends the whole
    // test, so languages later in the enum are not tried; the EXPECT checks let the loop go on.
    ASSERT_NE(grammar, nullptr);
    uint32_t abi = ts_language_abi_version(grammar);
    // The same bounds, 13 and 15, appear in the message that grammar_load_error builds.
    EXPECT_GE(abi, 13u);
    EXPECT_LE(abi, 15u);
    auto sample = kSamples.find(lang.value());
    // Stops before the iterator is dereferenced; at end() there is no sample to read.
    ASSERT_NE(sample, kSamples.end()) << "no sample source";
    auto tree = vorn::ast::parse_source(sample->second, lang);
    // The result holds a tree only when ok, so this must come before every use of `tree->` below.
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    EXPECT_EQ(tree->language(), lang.value());
    // An empty tree would contain no error node either, so the next check alone could pass without
    // anything having been parsed.
    EXPECT_GT(tree->root().child_count(), 0u);
    // On failure the tree is printed as an S-expression, which shows where in the sample the error
    // node sits.
    EXPECT_FALSE(vorn::match::has_error_node(tree->root())) << ts_node_string(tree->root().raw());
  }
}

// Compares the complete message, since callers see this text; compile_pattern also embeds it in an
// error of its own. For Astro it starts with "Unsupported language 'astro'". The source "x" plays
// no part, as the missing grammar alone causes the failure.
TEST(Grammars, LanguagesWithoutGrammarFailWithAClearError) {
  for (L::Value v : kWithoutGrammar) {
    SourceLanguage lang(v);
    auto tree = vorn::ast::parse_source("x", lang);
    // Fatal, because error() is read next and exists only on failure.
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().message(), "Unsupported language '" + std::string(lang.name()) +
                                          "': no tree-sitter grammar for it is built into this engine");
  }
}

// Kinds are matched by their spelling, so a misspelled or renamed one would raise no error: the
// folding code would simply never match it. Looking up each name in the grammar itself makes such
// a mistake visible, for instance after a grammar update.
TEST(Grammars, EveryKindOfTheKindTablesResolves) {
  for (size_t i = 0; i < SourceLanguage::kCount; ++i) {
    SourceLanguage lang = lang_at(i);
    // Languages without a grammar may still have entries in the tables, but there is nothing to
    // look them up in.
    if (!vorn::ast::has_grammar(lang)) continue;
    const TSLanguage* grammar = vorn::ast::grammar_for(lang);
    // Copied into a vector of its own, because the import and comment kinds are appended to it.
    std::vector<std::string_view> kinds = vorn::ast::foldable_block_kinds(lang);
    for (auto k : vorn::ast::import_kinds(lang)) kinds.push_back(k);
    // A language may have no comment kind, in which case there is nothing to add.
    if (auto c = vorn::ast::comment_kind(lang)) kinds.push_back(*c);
    for (std::string_view kind : kinds) {
      bool lacking = kLackingKinds.count({lang.value(), kind}) > 0;
      // The lookup keeps named and anonymous symbols apart. Scala's "import" is a bare token, so
      // it must be looked up with `named` false; asking for a named symbol would not find it.
      bool named = kAnonymousKinds.count({lang.value(), kind}) == 0;
      TSSymbol symbol =
          ts_language_symbol_for_name(grammar, kind.data(), static_cast<uint32_t>(kind.size()), named);
      // Symbol 0 means that the grammar does not know the name. The comparison works in both
      // directions: a kind that is not listed as lacking must resolve, and a listed one must not.
      // For Javascript "enum_body", lacking is true and the symbol has to be 0; if a later grammar
      // gains that kind, the test fails until the entry is removed from kLackingKinds.
      EXPECT_EQ(symbol != 0, !lacking) << lang.name() << ": " << kind;
    }
  }
}

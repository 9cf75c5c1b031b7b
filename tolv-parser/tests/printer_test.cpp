/*
 * Checks the printer in two ways. The first test has bash source a script of functions and list
 * them with declare -f, then compares each listing exactly with what print_function makes of the
 * same parsed source. run_reference and split_listing serve that test, turning the shell's output
 * into a map from name to text. The second test needs no shell: it prints a parsed program, parses
 * the result and requires the next print to be identical.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <unistd.h>

#include "tolv-parser/parser.hpp"
#include "tolv-parser/printer.hpp"

using namespace tolv::parser;

namespace {

// Function definitions laid out the way the reference shell's `declare -f` shows them.
const char* const kFunctions = R"SH(f1() { echo hi; ls -l | wc -l && echo ok || echo no; sleep 1 & }
f2() { if a; then b; elif c; then d; else e; fi; }
f3() { for i in a b "c d"; do echo $i; done; for j; do :; done; }
f4() { while read -r x; do echo "$x"; done < file; until false; do break; done; }
f5() { case $1 in a|b) echo ab ;; c) echo c ;& d) ;;& *) echo star; esac; }
f6() { ( cd /tmp; ls ) > out 2>&1; { a; b; } | c; }
f7() { (( x = 1 + 2 )); [[ -f $a && ! $b == c* || ( $d =~ ^x ) ]]; for ((i=0; i<3; i++)); do :; done; }
f8() { x=1 y=(1 2 3) z[2]=a; local a=b; cat <<EOF
hello $x
EOF
cat <<-'E'
	tab
	E
}
f9() { echo a >x >>y <z 2>&1 3<&- 4>&5- &>w &>>v <>u >|t <<< "str"; }
f10() { ! true; time ls; time -p ls; a | b |& c; coproc { cat; }; coproc N { ls; }; coproc cat > o; coproc N2 ls; }
f11() { select x in a b; do break; done; }
f12() { echo $(ls  -l) `pwd` $((1+2)) ${a:-b} <(ls) >(cat); }
function f13 { echo kw; }
f14() ( echo subshell )
f15() { f() { inner; }; }
f17() {
  # comment
  echo one

  echo two
}
f18() { if a; then :; fi > out; while :; do :; done 2>/dev/null & }
f19() { echo "a
b"; }
f20() { x=$'a\tb' ; echo ${#x} ${x/a/b} ${x%%b} "${arr[@]}"; }
g1() { a & b; c & }
g2() { if a; b; then c; fi; while a; b; do c; done; }
g3() { echo <&5 0<&5 1>x 2>x 0<x <&-; echo >&2 2>&1 1>&2; }
g4() { x=$'it\'s'; y=$'\n' ; }
g5() { { a; } & ( b ) & }
g9() { a=(); b=([1]=x [k]=y); declare -A c=([a]=1); }
g10() { echo {1..3} ~/x ~user a\ b 'q' "d"; }
g11() { ls; } > f 2>&1
g13() { case x in (a) b;; esac; case y in *) ;; esac; }
g15() { echo $( if a; then b; fi ) $(a;b) $(a | b) "$(x)"; }
)SH";

// Returns the shell's listing, or an empty string if the temporary file or the pipe can't be
// opened. The caller asserts that the split listing is not empty, so such a failure is not taken
// for a match.
std::string run_reference(const std::string& script) {
  char path[] = "/tmp/tolv-printer-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  // mkstemp also opens the file, but only its unique path is needed, as the stream below opens it
  // again by name.
  close(fd);
  { std::ofstream(path) << script; }
  // The block around the stream has ended, so the script is flushed and closed before the shell
  // reads it. popen passes this line to sh, and the single quotes keep source and declare together
  // as one argument of -c.
  std::string cmd = std::string("/bin/bash -c 'source ") + path + "; declare -f' 2>/dev/null";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    pclose(f);
  }
  unlink(path);
  return out;
}

// Splits a `declare -f` listing into name -> text.
std::map<std::string, std::string> split_listing(const std::string& s) {
  // A header is the name, then " () " with its trailing blank, then a newline. Function f inside
  // f15 gets no entry, because i jumps past the whole outer body.
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t sp = s.find(" () \n", i);
    if (sp == std::string::npos) break;
    std::string name = s.substr(i, sp - i);
    // the closing line starts with "}" in the first column
    size_t end = s.find("\n}", sp);
    // The closing line can carry redirections, as for g11, so the entry runs to the end of that
    // line and not just to the brace.
    end = s.find('\n', end + 1);
    if (end == std::string::npos) end = s.size();
    out[name] = s.substr(i, end - i);
    i = end + 1;
  }
  return out;
}

}  // namespace

TEST(Printer, FunctionListingMatchesReferenceShell) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no reference shell";
  auto expected = split_listing(run_reference(kFunctions));
  ASSERT_FALSE(expected.empty());
  auto prog = parse_program(kFunctions);
  ASSERT_TRUE(prog.ok()) << prog.error().to_string();
  // Counted so that a function missing from the parsed program is noticed; the loop alone only
  // checks those it meets.
  size_t seen = 0;
  for (auto& cc : prog->complete_commands) {
    for (auto& item : cc->items) {
      // The script holds nothing but function definitions, so the first command of each item must
      // be one.
      const auto* f = item.and_or.first.commands.at(0)->as<FunctionRef>();
      ASSERT_NE(f, nullptr);
      ++seen;
      auto it = expected.find((*f)->name);
      ASSERT_NE(it, expected.end()) << (*f)->name;
      EXPECT_EQ(print_function(**f), it->second) << (*f)->name;
    }
  }
  EXPECT_EQ(seen, expected.size());
}

TEST(Printer, PrintedProgramsParseToTheSameLayout) {
  const char* cases[] = {
      "a && b || c; d & e",
      "if a; then b; elif c; then d; fi; case x in a) ;; *) y;& esac",
      "for i in 1 2; do echo \"$i\" >&2; done 2>/dev/null | cat",
      "cat <<EOF | grep x\nbody\nEOF\necho next",
      "x=(a [2]=b) y+=1 cmd {fd}>out <<<'s' &>>log",
      "f() ( cd / ) ; function g { [[ -n $x || ( a < b ) ]]; }",
      "coproc { a; }; time -p ! a |& b; coproc N ( cat )",
      "echo $(a;b) $'q\\'x' `c`",
  };
  for (const char* text : cases) {
    auto first = parse_program(text);
    ASSERT_TRUE(first.ok()) << text;
    // Comparing two prints, not the print with its source, leaves the printer free to choose its
    // layout while here-documents, substitutions and arrays must still read back.
    std::string printed = print_program(*first);
    auto second = parse_program(printed);
    ASSERT_TRUE(second.ok()) << text << "\nprinted:\n" << printed << "\n" << second.error().to_string();
    EXPECT_EQ(print_program(*second), printed) << text;
  }
}

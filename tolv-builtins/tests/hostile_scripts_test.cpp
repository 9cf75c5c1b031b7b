// Hostile scripts: deep recursion, runaway loops, huge expansions and
// malformed syntax. Each runs on a fresh shell under a time budget and must
// end cleanly: the run returns a status, and everything the run pushed
// (call frames, loop depth, traps in progress) is unwound.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/abort.hpp"
#include "base/remove_tree.hpp"
#include "tolv-builtins/framework.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_create.hpp"

namespace tolv {
namespace {

// Returns n copies of s end to end, so repeat("! ", 3) is "! ! ! ", and an n of 0 gives an empty
// string. The full size is reserved first, so the loop appends without regrowing the buffer.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Puts n openers before middle and n closers after it: nest("$(", "echo", ")", 2) is "$($(echo))".
// The pieces are joined with nothing between them, so any space or semicolon the syntax needs must
// be part of the arguments.
std::string nest(std::string_view open, std::string_view middle, std::string_view close, size_t n) {
  return repeat(open, n) + std::string(middle) + repeat(close, n);
}

// Builds the list in three parts: fixed one-liners, constructs nested at three depths, and valid
// scripts cut short. Scripts are held as std::string because one entry contains a NUL byte; it is
// built with an explicit length of 8, since a plain literal would end at "echo a".
std::vector<std::string> hostile_scripts() {
  std::vector<std::string> s = {
      // recursion
      "f() { f; }; f",
      "f() { f \"$@\" x; }; f",
      "f() { g; }; g() { f; }; f",
      "f() { local x=$1; f $((x+1)); }; f 0",
      "f() { f; f; }; f",
      "f() { x=$(f); }; f",
      "f() { (f); }; f",
      "f() { eval f; }; f",
      "f() { f | f; }; f",
      "f() { f & }; f",
      "f() { [[ $(f) ]]; }; f",
      "f() { echo $(( $(f) + 1 )); }; f",
      "trap 'f' EXIT; f() { exit; }; f",
      "f() { trap f RETURN; }; f",
      "trap 'echo ${x?}' ERR; false",
      "alias a=a; a",
      "shopt -s expand_aliases; alias a='b ' b='a '; a a a a",
      // runaway loops
      "while :; do :; done",
      "until false; do :; done",
      "for ((;;)); do :; done",
      "for ((i=0; ; i++)); do x=$i; done",
      "while true; do echo y; done",
      "while :; do x+=a; done",
      "while :; do a+=(x); done",
      "x=a; while :; do x=$x$x; done",
      "a=(x); while :; do a=(\"${a[@]}\" \"${a[@]}\"); done",
      "while :; do break 0; done",
      "while :; do continue; done",
      "x=oops; while true; do break $x; done",
      "x=oops; while true; do continue $x; done",
      "while [[ 1 ]]; do (( i++ )); done",
      "select x in a b; do :; done",
      "while read -r x; do :; done < /dev/zero",
      "cat /dev/zero | while :; do :; done",
      "yes | { while :; do :; done; }",
      "case x in x) while :; do :; done;; esac",
      // huge expansions
      "echo {1..10000000}",
      "echo {1..1000000000000}",
      "echo {a..z}{a..z}{a..z}{a..z}{a..z}",
      "echo {1..9}{1..9}{1..9}{1..9}{1..9}{1..9}{1..9}{1..9}{1..9}",
      "printf '%*s' 1000000000 x",
      "printf '%.*s' 2147483647 x",
      "printf '%2147483647d' 1",
      "printf -v x '%*s' 100000000 y; x=${x// /$x}",
      "x=$(printf '%0100000000d' 0); y=${x//0/00}",
      "x=abcdefgh; x=${x//?/$x$x$x$x}; x=${x//?/$x}; x=${x//?/$x}",
      "a[2**62]=1; a[-1]=2; echo ${a[@]}",
      "a[9223372036854775807]=1; echo ${!a[@]} ${a[@]:9223372036854775806}",
      "echo $((2**63)) $((-2**63)) $((2**-1))",
      "echo $(( (1<<63) / -1 ))",
      "echo $(( -9223372036854775808 % -1 ))",
      "x=-9223372036854775808; echo $(( x / -1 )) $(( x % -1 ))",
      "(( x = -9223372036854775808, x /= -1 ))",
      "echo $((1/0)) $((1%0))",
      "echo $(( 1 ? 2 : ))",
      "echo $(( a[a[a[a[a[a[a[a[1]]]]]]]] ))",
      "x='x'; echo $((x))",
      "x='y'; y='x'; echo $((x))",
      "s=abc; echo ${s:9223372036854775807:9223372036854775807} ${s: -9223372036854775808}",
      "s=abc; echo ${s:1:-9223372036854775808}",
      "echo ${#x[@]} ${!x[@]} ${x[@]:1:-1}",
      "echo ${!#} ${!@} ${!*}",
      "x=; echo ${x:?} ; echo never",
      "echo ${x/#/$(echo a)} ${x/%/b} ${x//\\//c}",
      "[[ aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa! =~ ^(a+)+$ ]]",
      "[[ aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa =~ (a|aa)*b ]]",
      "shopt -s extglob; x=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; [[ $x == +(+(a))b ]]",
      "x=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; [[ $x == *a*a*a*a*a*a*a*a*a*a*a*b ]]",
      "x=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; echo ${x//*a*a*a*a*a*a*a*b/}",
      "IFS=; x=$(printf '%01000000d' 0); set -- $x $x $x; echo $#",
      "exec 99>&-; exec 2>&-; echo x >&99",
      "exec {fd}>&-; echo ${fd}",
      "ulimit -n 0; echo x",
      "read -n 2147483648 x </dev/null",
      "shift 9223372036854775807",
      "set -- $(seq 1 10); shift -1",
      "return 9999999999999999999",
      "exit 9999999999999999999",
      "kill -0 0",
      "echo $'\\x' $'\\u' $'\\U110000' $'\\777' $'\\c'",
      "printf '%b' '\\c' '\\0777' '\\x' '\\u' '\\U7fffffff'",
      "printf '%q %d %i %x %c %e %g' '' '' x 9999999999999999999999 '' x y",
      "printf '%' ; printf '%z'; printf '%-+ #0'",
      "test ( ( ( ( ( ( ( ( ( ( ; [ ! ! ! ! ! ! ! ! ; [ -t",
      std::string("echo a\0b", 8),
      "echo \xff\xfe\xc3 \xe2\x82",
  };
  // deep nesting of each construct that nests
  for (size_t n : {50, 500, 5000}) {
    s.push_back(nest("$(", "echo", ")", n));
    s.push_back(nest("`", "echo", "`", std::min<size_t>(n, 50)));
    s.push_back(nest("(", "echo", ")", n));
    // The middle carries its own semicolon because a closing brace is recognised only where a
    // command could start.
    s.push_back(nest("{ ", "echo;", " }", n));
    // Here the arithmetic result stands in command position, while the next entry passes the same
    // nesting to echo as an argument.
    s.push_back(nest("$((", "1", "))", n));
    s.push_back("echo " + nest("$((", "1", "))", n));
    // One arithmetic expansion holds all the parentheses, so the depth falls on the expression
    // itself and not on nested expansions.
    s.push_back("echo $((" + nest("(", "1", ")", n) + "))");
    // x is unset in a fresh shell, so each default is expanded in turn, down to y.
    s.push_back("echo " + nest("${x:-", "y", "}", n));
    s.push_back("echo " + nest("\"$(echo ", "x", ")\"", n));
    s.push_back(nest("if true; then ", "echo", "; fi", n));
    // The outermost condition is false, so no body runs and the depth matters to parsing alone.
    // The for loops below do enter each body once, which nests them at run time too.
    s.push_back(nest("while false; do ", ":", "; done", n));
    s.push_back(nest("for i in 1; do ", ":", "; done", n));
    s.push_back(nest("case x in x) ", ":", ";; esac", n));
    s.push_back("[[ " + nest("( ", "x", " )", n) + " ]]");
    s.push_back("[[ " + repeat("! ", n) + "x ]]");
    s.push_back("echo $(( " + repeat("-", n) + "1 ))");
    // With a=(1), the innermost a[0] is 1 and the unset a[1] counts as 0, so by bash's rules the
    // index flips between 0 and 1 at each level and stays small however deep it goes.
    s.push_back("a=(1); echo ${a[" + nest("a[", "0", "]", n) + "]}");
    // A chain, not a nest: n of 5000 asks for a pipeline of 5001 commands.
    s.push_back(repeat("echo x | ", n) + "cat");
    s.push_back(repeat("true && ", n) + "true");
    // Each pair doubles the number of words, so thirty pairs already ask for 2^30, over a billion.
    s.push_back("echo " + repeat("{a,b}", std::min<size_t>(n, 30)));
  }
  // malformed syntax: prefixes of valid scripts cut at every few bytes
  const std::string valid[] = {
      "f() { for i in \"$@\"; do case $i in a|b) echo \"${i}x\";; *) [[ $i == c* ]] && echo $((i+1));; esac; done; }; f a b c",
      "x=$(cat <<EOF\nline ${HOME} $(echo sub)\nEOF\n); if [ -n \"$x\" ]; then echo \"${x%% *}\"; elif false; then :; fi",
      "a=([0]=x [2]='y z'); for k in \"${!a[@]}\"; do printf '%s=%q\\n' \"$k\" \"${a[$k]}\"; done | while read -r l; do echo \"$l\"; done",
      "while (( n < 3 )); do n=$((n+1)); { echo $n >&2; } 2>/dev/null; done; echo ${n:+set} ${n//1/one} $'esc\\t'",
  };
  for (const auto& v : valid) {
    // Cuts have lengths 1, 6, 11 and so on, staying below the full size, so neither an empty
    // script nor the complete one is added.
    for (size_t cut = 1; cut < v.size(); cut += 5) s.push_back(v.substr(0, cut));
  }
  return s;
}

// Owns one scratch directory per test; all the scripts share it as their working directory.
class HostileScripts : public ::testing::Test {
 protected:
  // mkdtemp fills in the template in place, hence the writable array. A fatal failure here keeps
  // the test body from running.
  void SetUp() override {
    char tmpl[] = "/tmp/tolv-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)vorn::base::remove_tree(dir_); }
  std::string dir_;
};

TEST_F(HostileScripts, EachEndsCleanlyWithItsStateUnwound) {
  const auto scripts = hostile_scripts();
  // Guards against the list shrinking unnoticed; the nesting loop alone supplies 60 entries, 20
  // for each depth.
  EXPECT_GE(scripts.size(), 200u);
  for (const auto& text : scripts) {
    // Set only once the run has returned, so it stays false if the shell could not be created.
    bool ran = false;
    std::string leftover;
    // The lambda captures by reference and writes ran and leftover, so the thread must be joined
    // before they are read or go out of scope.
    ShellThread runner([&] {
      InterpreterCreateOptions o;
      o.builtins = builtins::default_builtins(true);
      o.working_dir = dir_;
      o.skip_environment_import = true;
      o.max_function_call_depth = 200;
      auto created = Interpreter::create(o);
      if (!created.ok()) return;
      Interpreter& shell = **created;
      auto params = shell.default_execution_parameters();
      auto state = std::make_shared<vorn::base::AbortState>();
      // The budget has to be in params before the run starts, as a script like "while :; do :;
      // done" has no end of its own. The state is kept outside the token so that it can be aborted
      // again below.
      params.cancel_token = vorn::base::AbortToken::make(300, state);
      (void)run_script_text(shell, text, "hostile", params);
      ran = true;
      // These checks come straight after the run, before any cleanup, so they see the state just
      // as the script left it.
      if (!shell.call_stack.empty()) leftover += " call frames: " + std::to_string(shell.call_stack.size());
      if (shell.function_count || shell.sourced_script_count) leftover += " function or source counts";
      if (shell.loop_depth) leftover += " loop depth: " + std::to_string(shell.loop_depth);
      if (!shell.active_trap_signals.empty()) leftover += " traps in progress";
      // Background jobs may outlast the script. Each is aborted before it is waited for, since
      // waiting first could block on an endless one, and all this happens while the shell that
      // holds them still exists.
      state->abort(vorn::base::AbortReason::User);
      for (auto& job : shell.jobs.jobs()) {
        job.abort_tasks();
        (void)job.wait();
      }
    });
    runner.join();
    // Keeps failure messages readable: 5000 nested "$(" around echo make a script of 15004
    // characters.
    const std::string shown = text.size() > 120 ? text.substr(0, 120) + "..." : text;
    EXPECT_TRUE(ran) << shown;
    EXPECT_EQ(leftover, "") << shown;
  }
}

}  // namespace
}  // namespace tolv

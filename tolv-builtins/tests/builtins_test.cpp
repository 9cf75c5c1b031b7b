/*
 * Exercises the shell's builtins at three depths: the registration table with its help texts, the
 * argument parsers and resource helpers called on their own, and whole builtins run against an
 * interpreter. A test that runs builtins first sets the state they read, such as call frames, loop
 * depth, last status or options, and then compares status, control flow, captured text or error.
 * One interpreter often serves many calls within a test, so what an earlier step set or changed
 * holds for the later ones and their order matters. A failure arrives either as a nonzero status
 * in the result or as an error beside it, and the checks keep the two apart.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "tolv-builtins/flow_control.hpp"
#include "tolv-builtins/resources.hpp"
#include "tolv-builtins/tests/shell_fixture.hpp"

using namespace tolv;
using namespace tolv::builtins;
using tolv::builtins::testing::call_builtin;

namespace {

// Sets just the kind, name and arguments; anything else in the frame keeps its default.
CallFrame frame(CallFrameKind kind, std::string name, std::vector<std::string> args) {
  CallFrame f;
  f.kind = kind;
  f.name = std::move(name);
  f.args = std::move(args);
  return f;
}

// Takes the larger of the two builtin sets, since the tests call names such as `exit`, `enable`
// and `help` by looking them up in this table. Call frames, loop depth and options are left for
// each test to set.
Interpreter shell_with_builtins() {
  Interpreter s;
  s.builtins = default_builtins(true);
  return s;
}

}  // namespace

TEST(BuiltinTable, Contents) {
  // The flag chooses between the two sets: 36 entries without it, 61 with it. `.` belongs to both,
  // while its other name `source` is in the larger one only.
  auto small = default_builtins(false);
  EXPECT_EQ(small.size(), 36u);
  for (const char* absent : {"source", "echo", "test", "[", "declare", "typeset", "printf", "builtin", "caller"})
    EXPECT_FALSE(small.count(absent)) << absent;
  for (const char* present : {".", "local", "help"}) EXPECT_TRUE(small.count(present)) << present;
  auto all = default_builtins(true);
  EXPECT_EQ(all.size(), 61u);
  int special = 0, declaration = 0;
  for (auto& [name, reg] : all) {
    // A bool adds 0 or 1, so the sums count the flagged entries.
    special += reg.special;
    declaration += reg.declaration;
    EXPECT_FALSE(reg.disabled);
  }
  // HelpAndEnable counts the lines of `enable -as` against this same 16, so a change to the
  // special builtins has to be made in both tests.
  EXPECT_EQ(special, 16);
  // `builtin export a=$x` splits $x, as bash does: builtin is no declaration builtin.
  EXPECT_EQ(declaration, 5);
  EXPECT_FALSE(all.at("builtin").declaration);
}

TEST(HelpContent, UsageAndSummaryLines) {
  auto table = default_builtins(true);
  // The name goes in twice, once to find the entry and once for the text to show, which is how one
  // command can present itself as `.` or as `source`. The star takes the value unchecked, so the
  // two helpers suit only content that can be produced.
  auto usage = [&](const std::string& name) {
    return *table.at(name).content(name, HelpContentKind::UsageLine, {});
  };
  auto summary = [&](const std::string& name) {
    return *table.at(name).content(name, HelpContentKind::OneLineSummary, {});
  };
  EXPECT_EQ(usage("type"), "type: type [-afPpt] [NAMES]\n");
  EXPECT_EQ(usage("enable"), "enable: enable [-anpsfd] [NAMES]\n");
  EXPECT_EQ(usage("exec"), "exec: exec [-acl] [ARGS]\n");
  EXPECT_EQ(usage("."), ".: . SCRIPT_PATH [SCRIPT_ARGS]\n");
  EXPECT_EQ(usage("source"), "source: source SCRIPT_PATH [SCRIPT_ARGS]\n");
  EXPECT_EQ(usage("break"), "break: break [WHICH_LOOP]\n");
  EXPECT_EQ(usage("shift"), "shift: shift [N]\n");
  EXPECT_EQ(usage("times"), "times: times \n");
  EXPECT_EQ(usage("logout"), "logout: logout [CODE]\n");
  EXPECT_EQ(usage("disown"), "disown: disown [-ahr] [JOB_SPECS]\n");
  EXPECT_EQ(usage("help"), "help: help [-dms] [TOPIC_PATTERNS]\n");
  // The texts of `true` and `:` end without the newline that the others have, and `true` also
  // lacks the "name: " head. The exact strings hold both differences in place.
  EXPECT_EQ(usage("true"), "true");
  EXPECT_EQ(usage(":"), ":: :");
  EXPECT_EQ(summary("times"), "times - Report on usage time\n");
  EXPECT_EQ(summary("logout"), "logout - Exit a login shell\n");
  EXPECT_EQ(summary("disown"), "disown - Remove jobs from the current shell\n");
  EXPECT_EQ(summary("enable"), "enable - Enable, disable, or display built-in commands\n");
  EXPECT_EQ(summary(":"), ": - Null command");
  auto man = table.at("cd").content("cd", HelpContentKind::ManualPage, {});
  EXPECT_FALSE(man.ok());
  // Two wordings exist for this failure, one here and one for `true` below. No command name stands
  // before the message at this level; it gains "help: " when the help builtin itself runs, as
  // HelpAndEnable shows.
  EXPECT_EQ(table.at("help").content("help", HelpContentKind::ManualPage, {}).error().message(),
            "not yet implemented: man page rendering is not yet implemented");
  EXPECT_EQ(table.at("true").content("true", HelpContentKind::ManualPage, {}).error().message(),
            "not yet implemented: man page not yet implemented");

  // The last argument switches styling on or off. The two texts must differ, yet only in their
  // escape sequences, so stripping the styled one has to give the plain one.
  auto styled = *table.at("type").content("type", HelpContentKind::FullHelp, {true});
  auto plain = *table.at("type").content("type", HelpContentKind::FullHelp, {false});
  EXPECT_NE(styled, plain);
  EXPECT_EQ(strip_ansi(styled), plain);
  EXPECT_EQ(plain.find("tolv-builtins"), std::string::npos);
  // rfind with position 0 can match at the very start only, which makes this a prefix test; the
  // same idiom is used further down.
  EXPECT_EQ(plain.rfind("Inspect the type of a named shell item\n\nUsage: type [OPTIONS] [NAMES]...\n", 0), 0u);
}

TEST(HelpContent, VariableBuiltinsHideThePlusForms) {
  auto table = default_builtins(true);
  for (const char* name : {"declare", "typeset", "local", "readonly", "export", "unset", "getopts", "set", "shopt",
                           "alias", "unalias"}) {
    auto full = table.at(name).content(name, HelpContentKind::FullHelp, {false});
    // Has to end the test on failure rather than just record it, because the next check reaches
    // through `full` for its value.
    ASSERT_TRUE(full.ok()) << name;
    EXPECT_EQ(full->find("--+"), std::string::npos) << name;
    EXPECT_TRUE(table.at(name).content(name, HelpContentKind::UsageLine, {}).ok()) << name;
  }
  EXPECT_EQ(*table.at("declare").content("declare", HelpContentKind::OneLineSummary, {}),
            "declare - Display or update variables and their attributes\n");
  EXPECT_EQ(*table.at("getopts").content("getopts", HelpContentKind::UsageLine, {}),
            "getopts: getopts OPTIONS_STRING VARIABLE_NAME [ARGS]\n");
}

TEST(Builtins, FlowControlStatuses) {
  Interpreter shell = shell_with_builtins();
  // `return` is refused unless a function or sourced script is running, so this frame stays on the
  // stack for the whole test.
  shell.call_stack.push_back(frame(CallFrameKind::Function, "f", {}));
  shell.loop_depth = 1;  // break and continue read their operands inside a loop only
  struct Case {
    std::vector<std::string> words;
    // What the shell does next. Normal means the script goes on, even after a failure such as
    // `logout` outside a login shell.
    ControlFlowTag flow;
    // Loops to leave beyond the innermost one: `break 3` gives 3 - 1 = 2 and `break 128` gives
    // 127. The number is not cut down to the real depth, which is 1 here. UINT64_MAX stands for
    // all loops.
    uint64_t levels;
    // Statuses wrap to one byte: `return 300` gives 300 - 256 = 44, 256 gives 0 and -1 gives 255.
    uint8_t status;
  } cases[] = {
      {{"break"}, ControlFlowTag::BreakLoop, 0, 0},
      {{"break", "3"}, ControlFlowTag::BreakLoop, 2, 0},
      // A count below one fails and leaves every loop; a word that is no
      // number ends the shell.
      {{"break", "0"}, ControlFlowTag::BreakLoop, UINT64_MAX, 1},
      {{"continue", "-1"}, ControlFlowTag::BreakLoop, UINT64_MAX, 1},
      {{"break", "128"}, ControlFlowTag::BreakLoop, 127, 0},
      {{"break", " 2 "}, ControlFlowTag::BreakLoop, 1, 0},
      {{"continue", "2"}, ControlFlowTag::ContinueLoop, 1, 0},
      {{"continue", "abc"}, ControlFlowTag::ExitShell, 0, 128},
      {{"break", ""}, ControlFlowTag::ExitShell, 0, 128},
      {{"return", "300"}, ControlFlowTag::ReturnFromFunctionOrScript, 0, 44},
      {{"return", "256"}, ControlFlowTag::ReturnFromFunctionOrScript, 0, 0},
      {{"return", "-1"}, ControlFlowTag::ReturnFromFunctionOrScript, 0, 255},
      {{"exit", "-1"}, ControlFlowTag::ExitShell, 0, 255},
      {{"exit", "256"}, ControlFlowTag::ExitShell, 0, 0},
      {{"exit", "abc"}, ControlFlowTag::ExitShell, 0, 2},
      {{":", "--help"}, ControlFlowTag::Normal, 0, 0},
      {{"true", "-x"}, ControlFlowTag::Normal, 0, 0},
      {{"false", "--help"}, ControlFlowTag::Normal, 0, 1},
      // Not a login shell: logout fails and the shell goes on.
      {{"logout"}, ControlFlowTag::Normal, 0, 1},
      {{"logout", "3"}, ControlFlowTag::Normal, 0, 1},
      {{"disown", "%1"}, ControlFlowTag::Normal, 0, 1},
  };
  for (auto& c : cases) {
    auto r = call_builtin(shell, c.words);
    // These cases report through status and control flow alone, even `exit abc`, which ends the
    // shell with 2. An error beside the result would be another kind of failure, tested below.
    ASSERT_FALSE(r.error) << c.words[0];
    EXPECT_EQ(r.result.next_control_flow.tag, c.flow) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
    EXPECT_EQ(r.result.next_control_flow.levels, c.levels) << c.words[0];
    EXPECT_EQ(r.result.exit_code.status(), c.status) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
  }
  // A second operand after a number abandons the top-level command with
  // status 1; after a word that is no number the usual failure stands.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"break", "1", "2"}, {"continue", "1", "2"}, {"return", "1", "2"}, {"exit", "1", "x"}, {"shift", "1", "2"}}) {
    // The first operand is judged before the surplus one, so the second need not be a number:
    // `exit 1 x` fails for having too many operands, while `exit x 2` fails because of the x.
    auto r = call_builtin(shell, words);
    ASSERT_TRUE(r.error) << words[0];
    EXPECT_TRUE(r.error->abandons_top_command()) << words[0];
    EXPECT_EQ(exit_status_for_error(*r.error).status(), 1) << words[0];
  }
  EXPECT_EQ(call_builtin(shell, {"break", "x", "2"}).result.exit_code.status(), 128);
  EXPECT_EQ(call_builtin(shell, {"exit", "x", "2"}).result.exit_code.status(), 2);
  // Outside any loop break and continue ignore their operands.
  shell.loop_depth = 0;
  // Inside a loop these same words end the shell with status 128; here the x is not even looked
  // at.
  EXPECT_EQ(call_builtin(shell, {"break", "x", "2"}).result.next_control_flow.tag, ControlFlowTag::BreakLoop);
  // With a loop around it this call would abandon the top-level command, as checked above.
  EXPECT_EQ(call_builtin(shell, {"continue", "1", "2"}).result.exit_code.status(), 0);
  // return with no operand gives the previous status.
  shell.set_last_exit_status(1);
  EXPECT_EQ(call_builtin(shell, {"return"}).result.exit_code.status(), 1);
  EXPECT_EQ(call_builtin(shell, {"logout"}).err, "logout: not login shell: use `exit'\n");
  // A login shell leaves by logout as by exit.
  shell.options.login_shell = true;
  auto out = call_builtin(shell, {"logout", "7"});
  EXPECT_EQ(out.result.next_control_flow.tag, ControlFlowTag::ExitShell);
  EXPECT_EQ(out.result.exit_code.status(), 7);
  // 5 differs from the 7 just passed and from the 1 set earlier, so the next check can succeed
  // only if a bare `logout` hands on the previous status.
  shell.set_last_exit_status(5);
  EXPECT_EQ(call_builtin(shell, {"logout"}).result.exit_code.status(), 5);
  EXPECT_EQ(call_builtin(shell, {"logout", "x"}).result.exit_code.status(), 2);
}

TEST(Builtins, ReturnOutsideFunctionAndShift) {
  Interpreter shell = shell_with_builtins();
  // The call stack is empty here, so `return` has nothing to return from: it fails with status 2
  // and the flow stays Normal, which lets the script go on.
  auto r = call_builtin(shell, {"return"});
  EXPECT_EQ(r.result.exit_code.status(), 2);
  EXPECT_EQ(r.result.next_control_flow.tag, ControlFlowTag::Normal);
  EXPECT_EQ(r.err, "return: can only be used in a function or sourced script\n");

  // With no frame on the stack, `shift` works on the shell's own parameters.
  shell.positional_parameters = {"a", "b", "c"};
  // Asking for more than there are, 4 of 3, fails and removes nothing; it does not shift as far as
  // it can.
  EXPECT_EQ(call_builtin(shell, {"shift", "4"}).result.exit_code.status(), 1);
  EXPECT_EQ(shell.positional_parameters.size(), 3u);
  EXPECT_EQ(call_builtin(shell, {"shift", "2"}).result.exit_code.status(), 0);
  EXPECT_EQ(shell.positional_parameters, std::vector<std::string>{"c"});
  EXPECT_EQ(call_builtin(shell, {"shift", "0"}).result.exit_code.status(), 0);

  // A sourced script without arguments shifts its caller's parameters.
  shell.call_stack.push_back(frame(CallFrameKind::Function, "f", {"x", "y"}));
  shell.call_stack.push_back(frame(CallFrameKind::Script, "s", {}));
  EXPECT_EQ(call_builtin(shell, {"shift"}).result.exit_code.status(), 0);
  // Index 0 is the function frame, pushed first and so the caller of the script. It loses x and
  // keeps y.
  EXPECT_EQ(shell.call_stack[0].args, std::vector<std::string>{"y"});

  // Asking `shift` for help counts as a usage failure: status 2, with the text on the error stream
  // and closed by a blank line.
  auto help = call_builtin(shell, {"shift", "--help"});
  EXPECT_EQ(help.result.exit_code.status(), 2);
  EXPECT_EQ(help.err.rfind("Shift positional arguments\n\nUsage: shift [OPTIONS] [N]\n", 0), 0u);
  EXPECT_EQ(help.err.substr(help.err.size() - 2), "\n\n");
}

TEST(Builtins, UsageErrorNamesDotAsTheCommand) {
  // std::get throws if the words parsed after all, so the check also proves that they were
  // rejected. Called as `.`, the usage line carries the program name; called as `source`, it
  // carries that word.
  auto dot = parse_builtin_texts<DotCommand>({".", "-x"});
  EXPECT_NE(std::get<UsageError>(dot).text.find("Usage: tolv-builtins"), std::string::npos);
  auto source = parse_builtin_texts<DotCommand>({"source"});
  EXPECT_EQ(std::get<UsageError>(source).text,
            "error: the following required arguments were not provided:\n  <SCRIPT_PATH>\n\nUsage: source [OPTIONS] "
            "<SCRIPT_PATH> [SCRIPT_ARGS]...\n\nFor more information, try '--help'.\n");
}

TEST(Builtins, HelpAndEnable) {
  Interpreter shell = shell_with_builtins();
  // Both are switched off before anything is listed, since the star in the `help` table, the
  // `enable -n` output and the counts at the end all depend on it.
  shell.builtins.at("exec").disabled = true;
  shell.builtins.at("suspend").disabled = true;

  auto list = call_builtin(shell, {"help"});
  EXPECT_EQ(list.result.exit_code.status(), 0);
  // A cell is two spaces, a mark that is a star for a disabled builtin, and the name padded to 20
  // columns: 1 + 19 for `.`, 4 + 16 for `exec`, 9 + 11 for `readarray`. Names this far apart in
  // one row show that the list runs down the columns.
  std::string first_row = std::string("  ") + " " + "." + std::string(19, ' ') + "  *exec" + std::string(16, ' ') +
                          "   readarray" + std::string(11, ' ') + "\n";
  EXPECT_EQ(list.out.rfind("The following commands are implemented as shell built-ins:\n" + first_row, 0), 0u);

  // A pattern has to fit the whole name, so the beginning of `echo` finds nothing.
  auto none = call_builtin(shell, {"help", "ech"});
  EXPECT_EQ(none.result.exit_code.status(), 1);
  EXPECT_EQ(none.err, "No help topics match 'ech'\n");

  // The topics come out in the order they were asked for, not sorted: `help` before `enable`.
  auto d = call_builtin(shell, {"help", "-d", "help", "enable"});
  EXPECT_EQ(d.out, "help - Display command help\nenable - Enable, disable, or display built-in commands\n");
  EXPECT_EQ(call_builtin(shell, {"help", ":"}).out, "Null command; always returns success.");

  auto man = call_builtin(shell, {"help", "-m", "help"});
  ASSERT_TRUE(man.error);
  EXPECT_EQ(man.error->message(), "help: not yet implemented: man page rendering is not yet implemented");
  // An unimplemented feature has a status of its own, 99, apart from the usual 1 and 2.
  EXPECT_EQ(exit_status_for_error(*man.error).status(), 99);

  auto en = call_builtin(shell, {"enable", "-n"});
  EXPECT_EQ(en.out, "enable -n exec\nenable -n suspend\n");
  // One unknown name sets the status to 1 but draws the only complaint; `echo` after it is
  // accepted.
  auto bad = call_builtin(shell, {"enable", "nosuch", "echo"});
  EXPECT_EQ(bad.result.exit_code.status(), 1);
  EXPECT_EQ(bad.err, "nosuch: not a shell builtin\n");
  auto f = call_builtin(shell, {"enable", "-f", "lib.so", "echo"});
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->message(), "enable: not yet implemented: enable -f");
  // exec is disabled here: -s lists the enabled special builtins, -as all 16
  auto special = call_builtin(shell, {"enable", "-s"});
  // 16 special builtins less `exec` makes 15. `suspend` is disabled as well but is not special, or
  // the count would be 14.
  EXPECT_EQ(std::count(special.out.begin(), special.out.end(), '\n'), 15);
  auto all_special = call_builtin(shell, {"enable", "-as"});
  EXPECT_EQ(std::count(all_special.out.begin(), all_special.out.end(), '\n'), 16);
}

// The texts this shell defines for a file that cannot be sourced (named as invoked) and for
// `builtin --help`, which parses no options.
TEST(Builtins, SourceFailureAndBuiltinHelpTexts) {
  for (const char* name : {"source", "."}) {
    // The temporary Shell is gone at the end of this statement, so only the returned result may be
    // used afterwards.
    auto missing = call_builtin(*Shell().shell, {name, "nosuch-file-here"});
    EXPECT_EQ(missing.status(), 1);
    EXPECT_EQ(missing.err, std::string("error: ") + name + ": failed to source file: nosuch-file-here\n");
  }
  // `builtin` takes its first word as the name of the builtin to run, so --help is looked up in
  // the table and not found.
  auto help = call_builtin(*Shell().shell, {"builtin", "--help"});
  ASSERT_TRUE(help.error);
  EXPECT_EQ(help.error->kind(), ErrorKind::BuiltinNotFound);
  EXPECT_EQ(help.error->message(), "not a shell builtin: --help");
  EXPECT_EQ(help.status(), 1);
}

TEST(Builtins, SpecialErrorsBecomeFatalInPosixMode) {
  Interpreter shell = shell_with_builtins();
  // `times` is special; its output failing to be written is its error.
  auto times_without_output = [&] {
    ExecutionParameters params;
    // Replaces standard output with a file whose writes fail. This is why the test builds its own
    // parameters and calls invoke_builtin directly.
    params.open_files.set(1, OpenFile::failing("no output"));
    ExecutionContext ctx{shell, params, "times"};
    return invoke_builtin(shell.builtins.at("times"), ctx, ArgumentList{"times"});
  };
  shell.options.posix = true;
  auto r = times_without_output();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().fatal());
  shell.options.posix = false;
  // The error itself remains outside POSIX mode; only its being fatal depends on the option, which
  // is read anew at each call.
  EXPECT_FALSE(times_without_output().error().fatal());
  // A regular builtin's failure stays a status, also in POSIX mode.
  shell.options.posix = true;
  auto cd = call_builtin(shell, {"cd", "/nonexistent-directory"});
  // Leaves open whether `cd` fails with an error or by status alone; it must just not be a fatal
  // error.
  EXPECT_FALSE(cd.error && cd.error->fatal());
  EXPECT_NE(cd.result.exit_code.status(), 0);
  shell.options.posix = false;
}

TEST(Resources, LimitsAndUmaskLetters) {
  LimitValue v;
  struct Case {
    const char* text;
    // No value means the text is accepted. For a rejected text this message is all that is
    // compared, and the kind and number in its row are fillers.
    std::optional<std::string> err;
    LimitValue::Kind kind;
    uint64_t number;
  } cases[] = {
      {"", std::nullopt, LimitValue::Kind::Show, 0},
      {"unlimited", std::nullopt, LimitValue::Kind::Unlimited, 0},
      {"soft", std::nullopt, LimitValue::Kind::Soft, 0},
      {"+12", std::nullopt, LimitValue::Kind::Number, 12},
      {"18446744073709551615", std::nullopt, LimitValue::Kind::Number, 18446744073709551615ull},
      {"Unlimited", "invalid digit found in string", LimitValue::Kind::Show, 0},
      {"-12", "invalid digit found in string", LimitValue::Kind::Show, 0},
      {"1.5", "invalid digit found in string", LimitValue::Kind::Show, 0},
      {"18446744073709551616", "number too large to fit in target type", LimitValue::Kind::Show, 0},
  };
  for (auto& c : cases) {
    // Starts each case from a fresh value, so nothing parsed in an earlier round can satisfy a
    // later check.
    v = LimitValue{};
    auto e = parse_limit_value(c.text, &v);
    EXPECT_EQ(e, c.err) << c.text;
    if (!c.err) {
      EXPECT_EQ(v.kind, c.kind);
      EXPECT_EQ(v.number, c.number);
    }
  }
  // An option without a value asks to see the limit, not to set it. -c fills slot 1, the same
  // index at which the table below holds the core size.
  auto ul = parse_builtin_texts<ULimitCommand>({"ulimit", "-c"});
  EXPECT_EQ(std::get<ULimitCommand>(ul).resources[1], (LimitValue{LimitValue::Kind::Show, 0}));
  // A bare number with no option goes to the separate `limit` field and not into a resource slot.
  auto ul2 = parse_builtin_texts<ULimitCommand>({"ulimit", "100"});
  EXPECT_EQ(std::get<ULimitCommand>(ul2).limit, (LimitValue{LimitValue::Kind::Number, 100}));

  Interpreter shell;
  const ResourceDescriptor* table = ulimit_resources();
  EXPECT_EQ(*format_resource_limit(shell, table[10], false), "6");  // pipe size
  // The pipe size can be shown but not changed, whereas the resource at index 0 cannot even be
  // shown.
  EXPECT_EQ(set_resource_limit(shell, table[10].kind, 1, 1).error().message(), "i/o error: unsupported");
  EXPECT_EQ(format_resource_limit(shell, table[0], false).error().message(), "i/o error: unsupported resource");

  // Changing a limit is the interpreter's own; the host keeps its limits.
  struct rlimit before;
  getrlimit(RLIMIT_CORE, &before);
  // Lowers or raises the soft limit only and passes the host's hard limit along, translating the
  // system's infinity into the shell's own constant.
  ASSERT_TRUE(set_resource_limit(shell, table[1].kind, 1024, before.rlim_max == RLIM_INFINITY ? kLimitInfinity : before.rlim_max).ok());
  // The core size is shown in blocks of 512 bytes: 1024 / 512 = 2.
  EXPECT_EQ(*format_resource_limit(shell, table[1], false), "2");
  struct rlimit after;
  getrlimit(RLIMIT_CORE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  // A soft limit above the hard one, 10 over 5, is refused.
  EXPECT_FALSE(set_resource_limit(shell, table[1].kind, 10, 5).ok());

  // Covers one group of three bits, written in the order r, w, x: 6 = 4 + 2 gives "rw", and no
  // bits give an empty text.
  for (auto [bits, want] : std::vector<std::pair<unsigned, std::string>>{{1, "x"}, {2, "w"}, {4, "r"}, {6, "rw"}, {7, "rwx"}, {0, ""}})
    EXPECT_EQ(symbolic_umask(bits), want);
}

TEST(HelpContent, GoldenFullHelp) {
  // A terminal on any standard stream would decide the width in place of COLUMNS, so the fixed
  // text below could not be relied on.
  if (isatty(0) || isatty(1) || isatty(2)) GTEST_SKIP() << "width comes from the terminal";
  setenv("COLUMNS", "100", 1);
  auto table = default_builtins(true);
  // At 100 columns each description fits on one line, which lets the whole text be compared
  // exactly.
  EXPECT_EQ(*table.at("enable").content("enable", HelpContentKind::FullHelp, {false}),
            "Enable, disable, or display built-in commands\n"
            "\n"
            "Usage: enable [OPTIONS] [NAMES]...\n"
            "\n"
            "Arguments:\n"
            "  [NAMES]...  Names of built-in commands to operate on\n"
            "\n"
            "Options:\n"
            "  -a          Print a list of built-in commands\n"
            "  -n          Disables the specified built-in commands\n"
            "  -p          Print a list of built-in commands with reusable output\n"
            "  -s          Only operate on special built-in commands\n"
            "  -f <PATH>   Path to a shared object from which built-in commands will be loaded\n"
            "  -d          Remove the built-in commands loaded from the indicated object path\n"
            "  -h, --help  Print help\n");
  // Narrow terminals wrap descriptions under their column.
  setenv("COLUMNS", "50", 1);
  // The table is the one made at the old width, so COLUMNS has to be read when the help is
  // rendered. Up to "which" the -f line takes 14 + 34 = 48 columns; " built-in" would make it 57,
  // past the 50 allowed, so it moves to the next line, indented by 14.
  std::string narrow = *table.at("enable").content("enable", HelpContentKind::FullHelp, {false});
  EXPECT_NE(narrow.find("  -f <PATH>   Path to a shared object from which\n              built-in"), std::string::npos);
  // The environment belongs to the whole process, so the narrow width must not reach tests that
  // run later.
  unsetenv("COLUMNS");
}

/*
 * Checks how an interpreter gets its first variables: import_environment turns NAME=value strings
 * into exported variables and function definitions, and initialize_well_known_variables then
 * keeps, replaces or adds the shell's own. Most tests run both steps through one helper and read
 * the results back as text. Dynamic variables are worked out from the interpreter at the moment of
 * reading, so a test can change the call stack, an option or an alias and see it in the next read.
 * Expected values come from fixed tables, from system calls or from a real bash. The last tests
 * cover path lists, home directories and the process umask.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "tolv-core/environment_import.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "tolv-core/sys/unix/users.hpp"
#include "tolv-core/tests/shell_fixture.hpp"

using namespace tolv;
using tolv::testing::bash_output;

namespace {

std::string text(const Interpreter& interp, const std::string& name) {
  InterpreterAccess access(interp);
  auto found = interp.env.get(name);
  if (!found) return "<none>";
  return found->second->value.to_text(&access).value_or("<unset>");
}

// Joins the elements with single spaces. A dynamic value is first resolved into a concrete one, so
// the checks after it see the current state. An array without elements gives an empty string,
// unlike <unset>.
std::string values(const Interpreter& interp, const std::string& name) {
  InterpreterAccess access(interp);
  auto found = interp.env.get(name);
  if (!found) return "<none>";
  ShellValue value = found->second->value.resolved_clone(&access);
  if (value.is_unset()) return "<unset>";
  std::string out;
  for (const auto& v : value.element_values(&access)) out += (out.empty() ? "" : " ") + v;
  return out;
}

// The pointer leads into the interpreter's environment and is null for an unknown name, so callers
// that use it directly must know that the variable exists.
const ShellVariable* var(const Interpreter& interp, const std::string& name) {
  auto found = interp.env.get(name);
  return found ? found->second : nullptr;
}

// The import has to come first, because the second step decides by what was imported whether to
// keep a value or supply a default. EXPECT is used since ASSERT can't appear in a function that
// returns a value.
Interpreter fresh(const std::vector<std::string>& env) {
  Interpreter interp;
  EXPECT_TRUE(import_environment(interp, env).ok());
  EXPECT_TRUE(initialize_well_known_variables(interp).ok());
  return interp;
}

}  // namespace

TEST(EnvironmentImport, CraftedEntries) {
  Interpreter interp;
  // A function needs both the prefix and the %% ending: BASH_FUNC_ab is also 12 bytes long but
  // stays a variable, as does the name with a single %. Values start after the first equals sign,
  // so PLAIN becomes a=b.
  ASSERT_TRUE(import_environment(interp, {
                                             "PLAIN=a=b",
                                             "BASH_FUNC_f%%=() { echo hi; }",
                                             "BASH_FUNC_%%=() { :; }",  // 12 bytes: the empty function name
                                             "BASH_FUNC_=x",            // too short to be a function
                                             "BASH_FUNC_ab=y",
                                             "BASH_FUNC_abc%=z",
                                             "OLDPWD=/tmp",
                                             "1bad-name=v",
                                             "NOEQUALS",
                                             "BAD\xff=val\xfe",
                                             "EMPTY=",
                                         })
                  .ok());
  // Bytes that are not valid UTF-8 turn into U+FFFD, the three bytes EF BF BD, in names as well as
  // in values. OLDPWD isn't imported, and an entry without an equals sign leaves no variable.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"PLAIN", "a=b"},          {"BASH_FUNC_", "x"},       {"BASH_FUNC_ab", "y"},
      {"BASH_FUNC_abc%", "z"},   {"1bad-name", "v"},        {"BAD\xEF\xBF\xBD", "val\xEF\xBF\xBD"},
      {"EMPTY", ""},             {"OLDPWD", "<none>"},      {"NOEQUALS", "<none>"},
      {"BASH_FUNC_f%%", "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(interp, c.name), c.want) << c.name;
    // For names expected to be absent, var() returns null and must not be dereferenced.
    if (c.want != "<none>") {
      EXPECT_TRUE(var(interp, c.name)->exported) << c.name;
    }
  }
  // Stops the test before the elements are indexed. Functions wait in this list in the order of
  // their entries, as a name and the unparsed definition.
  ASSERT_EQ(interp.imported_functions.size(), 2u);
  EXPECT_EQ(interp.imported_functions[0].name, "f");
  EXPECT_EQ(interp.imported_functions[0].definition, "() { echo hi; }");
  EXPECT_EQ(interp.imported_functions[1].name, "");
}

TEST(WellKnownVariables, ImportedValuesKeptOrReplaced) {
  // IFS, PWD and UID must not be taken from the environment, while PATH, PS4 and HISTFILE are kept
  // as given.
  Interpreter interp = fresh({"IFS=x", "PATH=/only", "PWD=/nowhere", "OLDPWD=/tmp", "PS4=>> ", "UID=77", "HISTFILE=/h"});
  EXPECT_EQ(text(interp, "IFS"), " \t\n");
  EXPECT_EQ(text(interp, "PATH"), "/only");
  EXPECT_EQ(text(interp, "PWD"), interp.working_dir);
  EXPECT_TRUE(var(interp, "PWD")->exported);
  // The variable exists and is marked for export but has no value, although the environment
  // supplied one.
  EXPECT_EQ(text(interp, "OLDPWD"), "<unset>");
  EXPECT_TRUE(var(interp, "OLDPWD")->exported);
  EXPECT_EQ(text(interp, "PS4"), ">> ");
  EXPECT_EQ(text(interp, "UID"), std::to_string(::getuid()));
  EXPECT_EQ(text(interp, "HISTFILE"), "/h");
  EXPECT_EQ(text(interp, "PS1"), "<none>");  // not interactive

  // With only HOME given, the defaults show. The default PATH is not exported, in contrast to
  // imported variables, and HISTFILE is built from HOME.
  Interpreter bare = fresh({"HOME=/home/x"});
  EXPECT_EQ(text(bare, "PATH"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_FALSE(var(bare, "PATH")->exported);
  EXPECT_EQ(text(bare, "HISTFILE"), "/home/x/.tolv_history");
  EXPECT_EQ(text(bare, "PS4"), "+ ");
  EXPECT_EQ(text(bare, "COMP_WORDBREAKS"), " \t\n\"'><=;|&(:@");
}

TEST(WellKnownVariables, ShellLevel) {
  // The new level is the old one plus one. -1, abc and an empty value count as 0 and give 1.
  // 4294967295 is the largest unsigned 32-bit number, so adding one wraps around to 0. A null
  // entry means that SHLVL is absent.
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {{nullptr, "1"}, {"SHLVL=3", "4"}, {"SHLVL=+3", "4"}, {"SHLVL=-1", "1"},
               {"SHLVL=abc", "1"}, {"SHLVL=", "1"}, {"SHLVL=4294967295", "0"}};
  for (const auto& c : cases) {
    std::vector<std::string> env;
    if (c.env) env.emplace_back(c.env);
    Interpreter interp = fresh(env);
    EXPECT_EQ(text(interp, "SHLVL"), c.want) << (c.env ? c.env : "(absent)");
    EXPECT_TRUE(var(interp, "SHLVL")->exported);
  }
}

TEST(WellKnownVariables, MatchBash) {
  Interpreter interp = fresh({});
  // All values go into one string so that a single bash run can answer for them. Both strings must
  // list the fields in the same order, and both write <unset> for a FUNCNAME without a value.
  std::string ours = text(interp, "UID") + "|" + text(interp, "EUID") + "|" + text(interp, "HOSTNAME") + "|" +
                     text(interp, "OSTYPE") + "|" + text(interp, "HOSTTYPE") + "|" + values(interp, "GROUPS") + "|" +
                     text(interp, "SHELLOPTS") + "|" + text(interp, "BASHOPTS") + "|" + text(interp, "LINENO") +
                     "|" + values(interp, "BASH_ARGV") + "|" + text(interp, "FUNCNAME");
  std::string theirs = bash_output(
      "echo \"$UID|$EUID|$HOSTNAME|$OSTYPE|$HOSTTYPE|${GROUPS[*]}|$SHELLOPTS|$BASHOPTS|$LINENO|${BASH_ARGV[*]}|"
      "${FUNCNAME-<unset>}\"");
  EXPECT_EQ(ours, theirs);
  auto user = get_current_username();
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(*user, bash_output("id -un"));
}

TEST(WellKnownVariables, ReadonlyAndIgnoredAssignments) {
  Interpreter interp = fresh({});
  for (const char* name : {"BASHOPTS", "SHELLOPTS", "BASH_VERSINFO", "EUID", "UID", "PPID"}) {
    EXPECT_FALSE(interp.env.get_mut(name)->assign(AssignedValue::make_scalar("1"), false).ok()) << name;
  }
  EXPECT_EQ(text(interp, "PPID"), std::to_string(::getppid()));
  EXPECT_EQ(text(interp, "BASHPID"), std::to_string(::getpid()));
  // The clone must report another process ID, although both values are read here in the same
  // process.
  EXPECT_NE(text(*interp.clone(), "BASHPID"), text(interp, "BASHPID"));

  // Assignments reach the interpreter: SECONDS counts on from the value,
  // RANDOM starts the sequence a seed gives; EPOCHSECONDS ignores them.
  for (const char* name : {"RANDOM", "SECONDS", "EPOCHSECONDS"}) {
    // The interpreter is passed so that an assignment can change its state. The value has to stay
    // dynamic; if a plain 100 were stored, the variable would stop moving.
    EXPECT_TRUE(interp.env.get_mut(name)->assign(AssignedValue::make_scalar("100"), false, nullptr, &interp).ok())
        << name;
    EXPECT_TRUE(var(interp, name)->value.is_dynamic()) << name;
  }
  int secs = std::stoi(text(interp, "SECONDS"));
  // The range leaves room for a slow run, since SECONDS goes on counting from 100.
  EXPECT_GE(secs, 100);
  EXPECT_LT(secs, 1000);
  EXPECT_GT(std::stoll(text(interp, "EPOCHSECONDS")), 1000);
  // The first number is stored in a statement of its own because C++ doesn't fix the order in
  // which the operands of + are evaluated. Another read of RANDOM before this point would shift
  // the expected pair.
  std::string first_seeded = text(interp, "RANDOM");
  EXPECT_EQ(first_seeded + " " + text(interp, "RANDOM"), "9509 5534");

  // One draw may repeat the first by chance, so it is enough that one of the 20 differs.
  bool differ = false;
  std::string first = text(interp, "RANDOM");
  for (int i = 0; i < 20; ++i) {
    std::string r = text(interp, "RANDOM");
    long v = std::stol(r);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 32767);
    differ |= r != first;
    EXPECT_LE(std::stoull(text(interp, "SRANDOM")), 4294967295ull);
  }
  EXPECT_TRUE(differ);

  long long now = std::stoll(text(interp, "EPOCHSECONDS"));
  // The two clocks are read at different moments, hence the tolerance of five seconds.
  EXPECT_NEAR(std::stod(text(interp, "EPOCHREALTIME")), static_cast<double>(now), 5.0);
  // Always six digits after the point, as scripts cut out microseconds by position.
  EXPECT_EQ(format_epoch_realtime(1700000000'000000000), "1700000000.000000");
  // The argument is in nanoseconds. The last three digits are cut off and not rounded, so
  // 250000999 gives 250000, and 12000 is padded to 000012.
  EXPECT_EQ(format_epoch_realtime(1700000000'250000999), "1700000000.250000");
  EXPECT_EQ(format_epoch_realtime(1700000000'000012000), "1700000000.000012");
}

TEST(WellKnownVariables, CallStackViews) {
  Interpreter interp = fresh({});
  interp.shell_name = "tolv";
  // Without a call frame the name falls back to shell_name. FUNCNAME is then unset, while
  // BASH_LINENO and BASH_SOURCE are arrays without elements.
  EXPECT_EQ(text(interp, "BASH_ARGV0"), "tolv");
  EXPECT_EQ(values(interp, "FUNCNAME"), "<unset>");
  EXPECT_EQ(values(interp, "BASH_LINENO"), "");
  EXPECT_EQ(values(interp, "BASH_SOURCE"), "");
  EXPECT_EQ(text(interp, "LINENO"), "1");

  CallFrame script{CallFrameKind::Script, ScriptKind::Executed, "main.sh", {"a1"}, "main.sh", 1, 7, 0, {}};
  CallFrame sourced{CallFrameKind::Script, ScriptKind::Sourced, "lib.sh", {}, "lib.sh", 1, 3, 0, {}};
  CallFrame fn{CallFrameKind::Function, ScriptKind::Sourced, "f", {"x", "y"}, "lib.sh", 10, 2, 0, {}};
  // The outermost frame comes first and the running one last. The array variables below list them
  // in the opposite order.
  interp.call_stack = {script, sourced, fn};
  EXPECT_EQ(text(interp, "BASH_ARGV0"), "main.sh");
  // The script file itself is the outermost entry, "main" called from line 0.
  EXPECT_EQ(values(interp, "FUNCNAME"), "f source main");
  EXPECT_EQ(values(interp, "BASH_SOURCE"), "lib.sh lib.sh main.sh");
  EXPECT_EQ(values(interp, "BASH_LINENO"), "3 7 0");
  EXPECT_EQ(text(interp, "LINENO"), "11");
  EXPECT_EQ(values(interp, "BASH_ARGV"), "");
  interp.options.extdebug = true;
  // Arguments show only with extdebug on. The innermost frame comes first and its arguments are
  // reversed, so f x y gives y x. BASH_ARGC splits the same list into 2, 0 and 1.
  EXPECT_EQ(values(interp, "BASH_ARGV"), "y x a1");
  EXPECT_EQ(values(interp, "BASH_ARGC"), "2 0 1");

  interp.call_stack = {script};
  EXPECT_EQ(values(interp, "BASH_SOURCE"), "main.sh");
  EXPECT_EQ(values(interp, "BASH_LINENO"), "0");
  // A command string has no file: no entry of its own.
  CallFrame command{CallFrameKind::Script, ScriptKind::CommandString, "tolv", {}, "tolv", 1, 4, 0, {}};
  interp.call_stack = {command, fn};
  EXPECT_EQ(values(interp, "FUNCNAME"), "f");
  EXPECT_EQ(values(interp, "BASH_SOURCE"), "lib.sh");
  EXPECT_EQ(values(interp, "BASH_LINENO"), "4");
  interp.call_stack = {command};
  EXPECT_EQ(values(interp, "BASH_SOURCE"), "");
  EXPECT_EQ(text(interp, "BASH_ARGV0"), "tolv");

  interp.last_pipeline_statuses = {0, 1, 141};
  EXPECT_EQ(values(interp, "PIPESTATUS"), "0 1 141");
  interp.program_location_cache.set("ls", "/bin/ls");
  // Only the elements are listed, so the path appears without its key ls.
  EXPECT_EQ(values(interp, "BASH_CMDS"), "/bin/ls");
  interp.aliases["ll"] = "ls -l";
  EXPECT_EQ(values(interp, "BASH_ALIASES"), "ls -l");
  EXPECT_EQ(text(interp, "HISTCMD"), "0");
}

TEST(SystemDefaults, PathLists) {
  // Empty parts are kept, also after a final colon, because an empty PATH entry stands for the
  // current directory. For the same reason an empty string yields one empty part and not an empty
  // list.
  EXPECT_EQ(split_path_list("/a::b:"), (std::vector<std::string>{"/a", "", "b", ""}));
  EXPECT_EQ(split_path_list(""), (std::vector<std::string>{""}));
  EXPECT_EQ(join_path_list(default_path_value()), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(join_path_list(get_default_standard_path()), bash_output("getconf PATH"));
  EXPECT_EQ(get_user_home_dir("root").value_or(""), bash_output("echo ~root"));
  EXPECT_FALSE(get_user_home_dir("no-such-user-here"));
}

TEST(SystemDefaults, ProcessUmaskReadWithoutChangingIt) {
  // The mask belongs to the whole process, so the old one is put back at the end for the tests
  // that follow.
  const mode_t saved = ::umask(022);
  for (mode_t mask : {mode_t{0}, mode_t{027}, mode_t{0777}, mode_t{0102}}) {
    ::umask(mask);
    EXPECT_EQ(read_process_umask(), mask);
    // umask() returns the previous mask, so this reveals whether the read above changed it.
    EXPECT_EQ(::umask(mask), mask);  // still the mask that was set
  }
  ::umask(saved);
}

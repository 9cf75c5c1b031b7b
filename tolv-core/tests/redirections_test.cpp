// Redirections applied to a command's overlay of descriptors, here-documents
// through a pipe, and the `$(< file)` form of command substitution.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tolv-core/execution.hpp"
#include "tolv-core/external.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/redirections.hpp"
#include "tolv-core/tests/shell_fixture.hpp"
#include "tolv-parser/parser.hpp"

using namespace tolv;
using tolv::testing::TempTree;
using tolv::testing::read_file;

namespace {

// The temporary stream is closed at the end of the statement, so the data is in the file before
// the caller opens it.
void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The redirections of the one simple command in `text`.
std::vector<parser::Redirection> redirections_of(const std::string& text) {
  auto program = parser::parse_program(text);
  EXPECT_TRUE(program.ok()) << text;
  if (!program.ok()) return {};
  const auto& item = program->complete_commands.front()->items.front();
  // Returns a copy, which stays valid after the parsed program is gone.
  return item.and_or.first.commands.front()->as<parser::SimpleCommand>()->redirections;
}

// The caller member is the baseline that apply copies for each command, so one redirection test
// does not disturb the next. Names in the commands are relative and resolve in the temporary
// directory, because that is the shell's working directory.
struct RedirectionShell {
  TempTree tree;
  Interpreter shell;
  ExecutionParameters caller;

  RedirectionShell() {
    shell.working_dir = tree.root();
    shell.open_files.set(0, OpenFile::file(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
    caller = shell.default_execution_parameters();
    // What the caller's descriptors 1 and 2 are before any redirection.
    caller.open_files.set(1, open_write("caller-out"));
    caller.open_files.set(2, open_write("caller-err"));
  }
  OpenFile open_write(const std::string& name) {
    return OpenFile::file(
        UniqueFd(::open(tree.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)));
  }
  // Applies the redirections of `text` to a copy of the caller's parameters.
  Result<ExecutionParameters> apply(const std::string& text) {
    // Redirections change this copy only, so after a failure the caller's descriptors are as they
    // were.
    ExecutionParameters p = caller;
    auto s = apply_redirections(shell, p, redirections_of(text));
    if (!s.ok()) return fail(std::move(s).error());
    return p;
  }
  // Looks the descriptor up as a command would, in the overlay first and then in the shell's
  // table. A failed ASSERT ends this helper but not the test.
  void write_to(ExecutionParameters& p, uint32_t fd, const std::string& text) {
    auto f = p.fd(shell.open_files, fd);
    ASSERT_TRUE(f) << "descriptor " << fd << " is not open";
    ASSERT_TRUE(f->write_all(text).ok());
  }
  std::string file(const std::string& name) { return read_file(tree.path(name)); }
};

}  // namespace

TEST(Redirections, OrderDecidesWhereDuplicatesPoint) {
  RedirectionShell f;
  {
    // Working from left to right, 1 is already the new file when 2 duplicates it.
    auto p = f.apply("cmd >both 2>&1");
    ASSERT_TRUE(p.ok());
    f.write_to(*p, 1, "one\n");
    f.write_to(*p, 2, "two\n");
  }
  EXPECT_EQ(f.file("both"), "one\ntwo\n");  // one file offset for both
  {
    // With the order reversed, 2 duplicates 1 while that is still caller-out, and moving 1
    // afterwards does not affect it.
    auto p = f.apply("cmd 2>&1 >only-out");
    ASSERT_TRUE(p.ok());
    f.write_to(*p, 1, "out\n");
    f.write_to(*p, 2, "err\n");
  }
  EXPECT_EQ(f.file("only-out"), "out\n");
  EXPECT_EQ(f.file("caller-out"), "err\n");
}

TEST(Redirections, MovingAndClosingDescriptors) {
  RedirectionShell f;
  // The trailing dash makes this a move: 4 takes over what 1 referred to, and 1 is closed
  // afterwards.
  auto p = f.apply("cmd 4>&1-");
  ASSERT_TRUE(p.ok());
  f.write_to(*p, 4, "via four\n");
  EXPECT_FALSE(p->fd(f.shell.open_files, 1));
  EXPECT_EQ(f.file("caller-out"), "via four\n");

  auto closed = f.apply("cmd >&-");
  ASSERT_TRUE(closed.ok());
  // Asking for the closed stdout still yields an object; the failure appears when something is
  // written to it.
  auto w = closed->stdout_(f.shell.open_files).write_all("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "i/o error: I/O write error: standard output not available");

  // The first redirection closes 3, so the second has nothing to duplicate.
  auto bad = f.apply("cmd 3>&- >&3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad file descriptor: 3");
  EXPECT_EQ(f.apply("cmd <&9").error().message(), "bad file descriptor: 9");
  // Too large to be a descriptor number at all, so the target itself is rejected instead of being
  // reported as not open.
  EXPECT_EQ(f.apply("cmd >&99999999999").error().message(), "invalid redirection target");
}

// A duplicate the system refuses (here the entry's descriptor is not open
// natively; in practice the descriptor table is full) fails the redirection
// instead of leaving a stand-in that loses everything written to it.
TEST(Redirections, DuplicateThatCannotBeMadeFails) {
  RedirectionShell f;
  // The table has an entry for 7, so the lookup succeeds and it is the system's duplication that
  // fails. Plain, input and moving duplicates must each report that.
  f.shell.open_files.set(7, OpenFile::file(UniqueFd(1 << 20)));
  for (const char* text : {"cmd >&7", "cmd 5<&7", "cmd 5>&7-"}) {
    auto p = f.apply(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_EQ(p.error().message(), "i/o error: Bad file descriptor") << text;
  }
}

TEST(Redirections, FileForms) {
  RedirectionShell f;
  spit(f.tree.path("keep"), "abcdef");
  {
    auto p = f.apply("cmd 1<>keep");
    ASSERT_TRUE(p.ok());
    // The file opens at offset 0 with its contents intact, so two bytes replace "ab" and "cdef"
    // remains.
    f.write_to(*p, 1, "XY");
  }
  EXPECT_EQ(f.file("keep"), "XYcdef");  // neither truncated nor appended
  ASSERT_TRUE(f.apply("cmd <>created").ok());
  EXPECT_EQ(::access(f.tree.path("created").c_str(), F_OK), 0);
  {
    auto p = f.apply("cmd >>keep");
    ASSERT_TRUE(p.ok());
    f.write_to(*p, 1, "!");
  }
  EXPECT_EQ(f.file("keep"), "XYcdef!");
  for (const char* form : {"cmd &>all", "cmd >&all"}) {
    // Old contents are put back for each form, so that "12" proves both truncation and a single
    // offset shared by descriptors 1 and 2.
    spit(f.tree.path("all"), "old contents");
    auto p = f.apply(form);
    ASSERT_TRUE(p.ok()) << form;
    f.write_to(*p, 1, "1");
    f.write_to(*p, 2, "2");
    p = f.caller;  // drop the redirections
    EXPECT_EQ(f.file("all"), "12") << form;
  }
  {
    auto p = f.apply("cmd &>>all");
    ASSERT_TRUE(p.ok());
    f.write_to(*p, 2, "3");
  }
  EXPECT_EQ(f.file("all"), "123");
  // A file name after >& is accepted only without a descriptor number; with 2 in front the word
  // has to be a descriptor.
  EXPECT_EQ(f.apply("cmd 2>&all").error().message(), "invalid redirection target");
  auto missing = f.apply("cmd <nothing-here");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "failed to redirect to " + f.tree.path("nothing-here") + ": No such file or directory (os error 2)");
  {
    // A descriptor variable's file outlives the command's overlay.
    auto p = f.apply("cmd {fd}>x");
    ASSERT_TRUE(p.ok());
  }
  // The shell picks the descriptor itself, here 10, and stores the number in the named variable.
  EXPECT_EQ(f.shell.env.get_str("fd", nullptr), std::optional<std::string>("10"));
  // A new copy of the caller's parameters knows nothing of that redirection, so 10 can only be
  // found in the shell's own table.
  ExecutionParameters after = f.caller;
  f.write_to(after, 10, "kept");
  EXPECT_EQ(f.file("x"), "kept");
}

TEST(Redirections, Noclobber) {
  RedirectionShell f;
  f.shell.options.noclobber = true;
  spit(f.tree.path("existing"), "precious");
  auto refused = f.apply("cmd >existing");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "failed to redirect to " + f.tree.path("existing") + ": File exists (os error 17)");
  EXPECT_EQ(f.file("existing"), "precious");
  {
    // The >| form overrides noclobber for this one redirection.
    auto p = f.apply("cmd >|existing");
    ASSERT_TRUE(p.ok());
    f.write_to(*p, 1, "new");
  }
  EXPECT_EQ(f.file("existing"), "new");
  // Exists already, but it is not a regular file, so noclobber does not refuse it.
  EXPECT_TRUE(f.apply("cmd >/dev/null").ok());
  EXPECT_TRUE(f.apply("cmd >fresh").ok());
}

TEST(Redirections, HereDocumentsOfSeveralMegabytes) {
  RedirectionShell f;
  std::string body;
  // Five megabytes are far more than a pipe holds, so the body cannot be written in full before
  // cat starts to read; writing has to go on while the command runs.
  for (int i = 0; body.size() < 5u << 20; ++i) body += "line " + std::to_string(i) + "\n";
  std::string script = "cat <<'EOF'\n" + body + "EOF\n";
  {
    auto p = f.apply(script);
    ASSERT_TRUE(p.ok());
    p->open_files.set(1, f.open_write("copy"));
    auto r = execute_external_command(f.shell, *p, {"/bin/cat"});
    ASSERT_TRUE(r.ok());
  }
  // Compares with == inside EXPECT_TRUE so that a mismatch prints a size and not megabytes of
  // text.
  EXPECT_TRUE(f.file("copy") == body) << "the copy has " << f.file("copy").size() << " bytes";
  // A command that never reads its input does not make the shell wait.
  {
    auto p = f.apply(script);
    ASSERT_TRUE(p.ok());
    // It exits without reading, which leaves most of the body unwritten in a pipe that has no
    // reader.
    auto r = execute_external_command(f.shell, *p, {"/bin/true"});
    ASSERT_TRUE(r.ok());
  }
  auto small = f.apply("cat <<<'a here-string'");
  ASSERT_TRUE(small.ok());
  char buf[64];
  auto in = small->stdin_(f.shell.open_files);
  // One read is enough, as the text is far smaller than a pipe's capacity. The newline at its end
  // is added by the here-string.
  auto n = in.read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "a here-string\n");
}

TEST(CommandSubstitution, FileFormCopiesBytesAsTheyAre) {
  RedirectionShell f;
  // The explicit length of 17 takes in the literal's closing NUL after the 16 visible bytes.
  // Invalid UTF-8, the trailing newlines and the NUL must all come through unchanged.
  std::string bytes("\xff\xfe not UTF-8 \x80\n\n", 17);
  spit(f.tree.path("data"), bytes);
  for (const char* text : {"< data", "0<data"}) {
    auto out = run_in_subshell_with_output(f.shell, f.caller, text);
    ASSERT_TRUE(out.ok()) << text << ": " << out.error().message();
    EXPECT_EQ(out->bytes, bytes) << text;
    EXPECT_EQ(out->exit_code.status(), 0);
  }
  // A file that cannot be opened fails the substitution as a command:
  // reported on its standard error, status 1, no output.
  auto missing = run_in_subshell_with_output(f.shell, f.caller, "<missing");
  // The call itself succeeds; the failure shows only in the status and in what was written to the
  // caller's descriptor 2.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->exit_code.status(), 1);
  EXPECT_EQ(missing->bytes, "");
  EXPECT_EQ(f.file("caller-err"),
            "error: failed to redirect to " + f.tree.path("missing") + ": No such file or directory (os error 2)\n");
}

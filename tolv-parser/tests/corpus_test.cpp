// Differential check against the reference shell's `-n` mode over the shell
// scripts installed on this machine, plus print-then-parse round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tolv-parser/parser.hpp"
#include "tolv-parser/printer.hpp"

using namespace tolv::parser;
namespace fs = std::filesystem;

// POSIX leaves this declaration to the program. It hands the test's own environment to the spawned
// shell.
extern char** environ;

namespace {

// Enough files to cover the common idioms while keeping the run short.
constexpr size_t kMaxFiles = 400;
// Files of exactly 524288 bytes are still taken; larger ones are passed over in walk.
constexpr uintmax_t kMaxFileSize = 512 * 1024;

bool has_shell_shebang(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  char buf[80] = {};
  // At most 79 bytes are read. A shorter file sets the stream's fail state, but gcount still gives
  // the number of bytes that arrived.
  f.read(buf, sizeof buf - 1);
  std::string_view head(buf, static_cast<size_t>(f.gcount()));
  if (head.substr(0, 2) != "#!") return false;
  // The newline is searched while "#!" is still in front, hence the minus 2. For "#!/bin/sh\n" the
  // newline is at index 9, so 7 characters remain: "/bin/sh". Without a newline, substr clamps the
  // length to what is left.
  head = head.substr(2, head.find('\n') == std::string_view::npos ? head.size() : head.find('\n') - 2);
  while (!head.empty() && head[0] == ' ') head.remove_prefix(1);
  for (std::string_view interp : {"/bin/sh", "/bin/bash", "/usr/bin/sh", "/usr/bin/bash", "/usr/bin/env sh",
                                  "/usr/bin/env bash"}) {
    // The path must end the line or be followed by a blank or carriage return. "/bin/sh -e"
    // matches, while "/bin/shx" does not.
    if (head.substr(0, interp.size()) == interp &&
        (head.size() == interp.size() || head[interp.size()] == ' ' || head[interp.size()] == '\r'))
      return true;
  }
  return false;
}

bool shell_name(const fs::path& p) {
  auto ext = p.extension();
  return ext == ".sh" || ext == ".bash";
}

// Appends matching files to out and keeps what is already there, so several roots can share one
// vector. A root that cannot be opened adds nothing, and an iteration error ends the walk with the
// files found so far.
void walk(const fs::path& root, bool recursive, bool by_shebang, std::vector<fs::path>& out) {
  std::error_code ec;
  auto consider = [&](const fs::directory_entry& e) {
    std::error_code ec2;
    // file_size returns the largest uintmax_t on failure, so an unreadable size is also dropped by
    // the limit.
    if (!e.is_regular_file(ec2) || e.file_size(ec2) > kMaxFileSize || ec2) return;
    // The extension is checked first, so a file is opened for its first line only when the name
    // does not settle it and by_shebang is set.
    if (shell_name(e.path()) || (by_shebang && has_shell_shebang(e.path()))) out.push_back(e.path());
  };
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Skipping links keeps one script from being counted again under another name.
      if (it->is_symlink(ec)) continue;
      consider(*it);
    }
  } else {
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec)) continue;
      consider(*it);
    }
  }
}

std::vector<fs::path> find_corpus() {
  std::vector<fs::path> all;
  // The two program directories are read flat and by shebang as well, since commands there often
  // have no extension. /usr/share is searched in depth but by extension alone, which avoids
  // opening each file in it.
  walk("/usr/bin", false, true, all);
  walk("/usr/sbin", false, true, all);
  walk("/etc", true, true, all);
  walk("/usr/share", true, false, all);
#ifdef TOLV_REPO_DIR
  walk(fs::path(TOLV_REPO_DIR) / "node_modules", true, false, all);
#endif
  // std::unique removes only neighbours, so the sort must come first. It also makes the sample
  // independent of directory order.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.size() <= kMaxFiles) return all;
  // an even, stable sample across the whole list
  std::vector<fs::path> sample;
  // With 1000 files the indices run 0, 2, 5, 7 and so on up to 997. More than kMaxFiles entries
  // are present here, so the step exceeds one and no file is picked twice.
  for (size_t i = 0; i < kMaxFiles; ++i) sample.push_back(all[i * all.size() / kMaxFiles]);
  return sample;
}

// The reference shell rejects a text when `-n` fails or reports a syntax problem
// (some conditional-expression errors are reported with status 0).
bool reference_accepts(const fs::path& p) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Only standard error is captured. The actions run in the order they were added, so the write
  // end must be duplicated onto descriptor 2 before the original is closed.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  posix_spawn_file_actions_addclose(&fa, pipefd[1]);
  std::string path = p.string();
  // posix_spawn wants pointers to non-const char, and path supplies a writable buffer that lives
  // until the call is done.
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-n"), path.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/bash", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its write end before reading. While it stays open, read would never
  // report end of file and the loop below would hang.
  close(pipefd[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  // After a failed spawn pid has no usable value, so waitpid must not be reached. The pipe is
  // already closed by then.
  if (rc != 0) return false;
  int status = 0;
  // Waiting comes after the pipe is drained: a shell with more messages than the pipe holds would
  // block on writing and never exit.
  waitpid(pid, &status, 0);
  // A shell ended by a signal has no exit status and counts as a rejection.
  bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  return !failed && err.find("syntax error") == std::string::npos && err.find("unexpected") == std::string::npos &&
         err.find("expected") == std::string::npos;
}

// A structural dump of a program, words as the printer shows them, spans left out.
struct Dumper {
  ParseSettings st;
  // The visiting methods all append here in traversal order, so two trees are compared by
  // comparing this text.
  std::string out;
  void w(const Word& x) { out += "w<" + print_word(x.text, st) + ">"; }
  void list(const CompoundList& l) {
    out += "L[";
    for (auto& it : l.items) {
      and_or(it.and_or);
      out += it.separator == ListSeparator::Async ? "&" : ";";
    }
    out += "]";
  }
  void and_or(const AndOrList& a) {
    pipe(a.first);
    for (auto& [op, p] : a.rest) {
      out += op == AndOrOp::And ? "&&" : "||";
      pipe(p);
    }
  }
  void pipe(const Pipeline& p) {
    out += "P" + std::to_string(static_cast<int>(p.timing)) + (p.negated ? "!" : "") + "(";
    for (size_t i = 0; i < p.commands.size(); ++i) {
      // Entry i - 1 of pipe_stderr describes the joint between commands i - 1 and i, so the vector
      // needs one entry for each joint.
      if (i) out += p.pipe_stderr[i - 1] ? "|&" : "|";
      cmd(*p.commands[i]);
    }
    out += ")";
  }
  void redirs(const std::vector<Redirection>& rs) {
    for (auto& r : rs) {
      // "<&-" and ">&-" both close; an explicit default descriptor means the same as none
      bool close = (r.kind == RedirectKind::DuplicateInput || r.kind == RedirectKind::DuplicateOutput) &&
                   r.target.text == "-";
      // A closing redirection drops its kind, so `0<&-` and `0>&-` both begin "Rclose:0:". Other
      // kinds are written as their enum number.
      out += "R" + (close ? std::string("close") : std::to_string(static_cast<int>(r.kind))) + ":" +
             (r.fd_variable.empty() ? std::to_string(r.fd.value_or(r.default_fd())) : r.fd_variable) +
             (r.append ? "+" : "");
      w(r.target);
      if (r.heredoc) out += "H<" + r.heredoc->text + ">";
    }
  }
  void cmd(const Command& c) {
    // The type held in the body selects the node overload. A new body type with no matching
    // overload stops the build here.
    std::visit([&](const auto& b) { node(b); }, c.body);
    redirs(c.redirections);
  }
  void node(const SimpleCommand& s) {
    out += "S{";
    for (auto& a : s.assignments) {
      out += "A" + a.name + (a.index ? "[" + *a.index + "]" : "") + (a.append ? "+=" : "=");
      if (a.is_array) {
        out += "(";
        for (auto& e : a.elements) {
          if (e.key) out += "[" + *e.key + "]";
          w(e.value);
        }
        out += ")";
      } else {
        w(a.value);
      }
    }
    for (auto& x : s.words) w(x);
    // Redirections stored in the simple command itself are written inside the braces; cmd then
    // adds those stored on the enclosing Command.
    redirs(s.redirections);
    out += "}";
  }
  void node(const BraceGroup& g) { out += "{"; list(*g.body); out += "}"; }
  void node(const Subshell& g) { out += "("; list(*g.body); out += ")"; }
  void node(const ForClause& f) {
    out += (f.select ? "select " : "for ") + f.variable;
    // a missing word list is printed as in "$@"
    if (f.words && !(f.words->size() == 1 && (*f.words)[0].text == "\"$@\"")) {
      out += " in";
      for (auto& x : *f.words) w(x);
    }
    list(*f.body);
  }
  void node(const ArithFor& f) {
    out += "for((" + f.init.value_or("") + ";" + f.condition.value_or("") + ";" + f.update.value_or("") + "))";
    list(*f.body);
  }
  void node(const CaseClause& c) {
    out += "case";
    w(c.word);
    for (auto& i : c.items) {
      out += "|";
      for (auto& p : i.patterns) w(p);
      // An item without a body writes nothing, while an empty list would still write "L[]", so the
      // two stay distinct.
      if (i.body) list(*i.body);
      out += std::to_string(static_cast<int>(i.terminator));
    }
  }
  // The listing layout writes "elif" as "else if ... fi"; both mean the same,
  // so the dump writes the nested form as elif clauses too.
  static const IfClause* lone_if(const CompoundList& l) {
    // Returns the inner if only when nothing around it would be lost by flattening. A second item,
    // a separator other than Sequential, an && or || chain, negation, timing, a second pipeline
    // stage or a redirection gives null, and the body is then dumped as a real else.
    if (l.items.size() != 1 || l.items[0].separator != ListSeparator::Sequential) return nullptr;
    const AndOrList& a = l.items[0].and_or;
    if (!a.rest.empty() || a.first.negated || a.first.timing != PipelineTiming::None ||
        a.first.commands.size() != 1 || !a.first.commands[0]->redirections.empty())
      return nullptr;
    return a.first.commands[0]->as<IfClause>();
  }
  void else_clauses(const std::vector<ElseClause>& elses) {
    for (auto& e : elses) {
      if (e.condition) {
        out += "elif";
        list(*e.condition);
        list(*e.body);
      } else if (const IfClause* nested = lone_if(*e.body)) {
        out += "elif";
        list(*nested->condition);
        list(*nested->then_body);
        // The nested clause may hold another lone if, so recursion flattens a chain of any length:
        // "else if b; then c; else d; fi" gives elif, the lists of b and c, then else and the list
        // of d.
        else_clauses(nested->else_clauses);
      } else {
        out += "else";
        list(*e.body);
      }
    }
  }
  void node(const IfClause& c) {
    out += "if";
    list(*c.condition);
    list(*c.then_body);
    else_clauses(c.else_clauses);
  }
  void node(const WhileClause& c) {
    out += c.until ? "until" : "while";
    list(*c.condition);
    list(*c.body);
  }
  void node(const ArithCommand& a) { out += "((" + a.expression + "))"; }
  // A missing expression leaves the brackets empty. Otherwise the condition is compared in its
  // printed form, not node by node.
  void node(const CondCommand& c) { out += "[[" + (c.expression ? print_cond(*c.expression) : "") + "]]"; }
  void node(const Coproc& c) {
    out += "coproc" + (c.name ? c.name->text : "");
    cmd(*c.command);
  }
  void node(const FunctionRef& f) {
    out += "fn " + f->name;
    cmd(*f->body);
  }
  // Appends to out without clearing it, so each program needs a fresh Dumper, as dump() creates.
  // The newline keeps the borders between complete commands visible in the comparison.
  std::string program(const Program& p) {
    for (auto& cc : p.complete_commands) {
      list(*cc);
      out += "\n";
    }
    return out;
  }
};

std::string dump(const Program& p) { return Dumper{p.settings, {}}.program(p); }

}  // namespace

// Each file gets two checks. The parser and the shell must agree on accepting it, and an accepted
// program must print to text that parses back to the same dump. Misses are collected rather than
// asserted on the spot, so one run covers the whole sample.
TEST(Corpus, AgreesWithReferenceShellAndRoundTrips) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no reference shell";
  auto files = find_corpus();
  if (files.empty()) GTEST_SKIP() << "no shell scripts found";
  ParseSettings st;
  st.extglob = false;  // what `-n` sees: shopt lines are not run
  size_t agree = 0, accepted = 0, round_trips = 0;
  std::vector<std::string> disagreements, unstable;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    auto ours = parse_program(text, st);
    bool ref = reference_accepts(f);
    // Rejection by both sides counts as agreement too.
    if (ours.ok() == ref) {
      ++agree;
    } else {
      disagreements.push_back(f.string() + ": reference " + (ref ? "accepts" : "rejects") + ", parser " +
                              (ours.ok() ? "accepts" : "rejects: " + ours.error().to_string()));
    }
    // A rejected text has no tree to print, so it stays out of the round-trip total.
    if (!ours.ok()) continue;
    ++accepted;
    std::string printed = print_program(*ours);
    auto again = parse_program(printed, st);
    // The second parse must succeed before its tree is read. Comparing dumps instead of source
    // text lets layout change without failing the check.
    if (again.ok() && dump(*again) == dump(*ours)) {
      ++round_trips;
    } else {
      // With the variable set, both dumps are written for a diff, but only if the printed text
      // parsed again. The names are fixed, so each later mismatch overwrites the earlier pair, and
      // the directory must already exist.
      if (const char* dir = getenv("TOLV_CORPUS_DUMP"); dir && again.ok()) {
        std::ofstream(std::string(dir) + "/a") << dump(*ours);
        std::ofstream(std::string(dir) + "/b") << dump(*again);
      }
      unstable.push_back(f.string() + (again.ok() ? ": tree differs" : ": " + again.error().to_string()));
    }
  }
  // The percentage cannot divide by zero, because an empty file list has already skipped the test.
  std::printf("corpus: %zu files, agreement with the reference shell %zu/%zu (%.1f%%), round trips %zu/%zu\n",
              files.size(), agree, files.size(), 100.0 * static_cast<double>(agree) / static_cast<double>(files.size()),
              round_trips, accepted);
  for (auto& d : disagreements) std::printf("  disagreement: %s\n", d.c_str());
  for (auto& u : unstable) std::printf("  round trip: %s\n", u.c_str());
  // EXPECT rather than ASSERT lets both lists be checked even when the first one fails.
  EXPECT_TRUE(disagreements.empty());
  EXPECT_TRUE(unstable.empty());
}

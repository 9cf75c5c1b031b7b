#include "tolv-core/redirections.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "base/errno_text.hpp"
#include "base/fd_reserve.hpp"
#include "tolv-core/builtin_api.hpp"
#include "tolv-core/execution_internal.hpp"
#include "tolv-core/expansion.hpp"
#include "tolv-core/interpreter.hpp"

namespace tolv {

namespace {

using parser::RedirectKind;

// "<description> (os error N)" for an operating-system failure.
std::string io_display(const Error& e) {
  if (auto io = e.io_error(); io && io->value() != 0) {
    return vorn::base::os_error_text(io->value());
  }
  if (e.source()) return e.source()->text;
  return e.message();
}

void set_redirected(ExecutionParameters& params, uint32_t fd, std::optional<OpenFile> file) {
  params.open_files.set(fd, std::move(file));
  params.redirected_fds.push_back(fd);
}

Result<std::string> expand_single_field(Interpreter& shell, ExecutionParameters& params, std::string_view word) {
  auto fields = expand_and_split_word(shell, params, word);
  if (!fields.ok()) return fail(std::move(fields).error());
  if (fields->size() != 1) return fail(ErrorKind::InvalidRedirection);
  return std::move(fields->front());
}

Result<OpenFile> open_path(Interpreter& shell, ExecutionParameters& params, const OpenOptions& options,
                           std::string_view text) {
  std::string path = absolute_path(shell.working_dir, text);
  if (params.refuse_blocking_opens) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      params.blocking_open_refused = true;
      return fail(Error::with_text(ErrorKind::RedirectionFailure, path, vorn::base::os_error_text(EWOULDBLOCK)));
    }
  }
  std::optional<Result<OpenFile>> created;
  if ((options.create || options.create_new) && (~shell.umask_value & 022) != 0) {
    // The kernel clears the host's mask as well as the bits asked for. A shell mask looser than
    // the host's (`umask 002` under a host's 022) must still give a new file the shell's bits:
    // the file is made here, exclusively, and its mode set to those bits.
    const mode_t host = shell.process_umask ? *shell.process_umask : read_process_umask();
    if ((options.mode & host) != 0) {
      OpenOptions fresh = options;
      fresh.create_new = true;
      auto made = open_file(fresh, path, shell.working_dir, params, shell.open_files);
      if (made.ok()) {
        if (const int fd = made->native_fd(); fd >= 0) (void)::fchmod(fd, options.mode);
        created = std::move(made);
      } else if (options.create_new || !made.error().io_error() || made.error().io_error()->value() != EEXIST) {
        created = std::move(made);
      }
    }
  }
  auto opened = created ? std::move(*created) : open_file(options, path, shell.working_dir, params, shell.open_files);
  if (!opened.ok() && opened.error().kind() == ErrorKind::Interrupted) return fail(std::move(opened).error());
  if (!opened.ok()) {
    return fail(Error::with_text(ErrorKind::RedirectionFailure, path, io_display(opened.error())));
  }
  return std::move(*opened);
}

OpenOptions options_for(const Interpreter& shell, RedirectKind kind, const std::string& path) {
  OpenOptions o;
  // The shell's own mask, which may differ from the host's: the kernel
  // applies the host's on top, so clear here what ours clears.
  o.mode = 0666 & ~static_cast<unsigned>(shell.umask_value);
  switch (kind) {
    case RedirectKind::Read:
    case RedirectKind::DuplicateInput: o.read = true; break;
    case RedirectKind::Write:
      o.write = true;
      if (!shell.options.noclobber) {
        o.create = o.truncate = true;
      } else if (struct stat st; ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
        // Exclusive creation also refuses a symbolic link to nothing.
        o.create_new = true;
      } else {
        o.create = true;
      }
      break;
    case RedirectKind::Append: o.append = o.create = true; break;
    case RedirectKind::ReadWrite: o.read = o.write = o.create = true; break;
    case RedirectKind::Clobber: o.write = o.create = o.truncate = true; break;
    default: o.write = o.create = true; break;
  }
  return o;
}

bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

Status duplicate_into(Interpreter& shell, ExecutionParameters& params, uint32_t dest, uint32_t source) {
  // Duplicated here rather than through fd(), whose copy stands in a failing
  // stream for a failed duplicate: that must not pass for the descriptor.
  const OpenFile* from = params.open_files.has_entry(source) ? params.open_files.get(source)
                                                             : shell.open_files.get(source);
  if (!from) return fail(Error::bad_fd(static_cast<int>(source)));
  auto f = from->try_clone();
  if (!f.ok()) return fail(std::move(f).error());
  set_redirected(params, dest, std::move(*f));
  return {};
}

Status duplicate_word(Interpreter& shell, ExecutionParameters& params, const parser::Redirection& r,
                      uint32_t dest) {
  auto expanded = expand_single_field(shell, params, r.target.text);
  if (!expanded.ok()) return fail(std::move(expanded).error());
  std::string text = std::move(*expanded);
  if (text.empty()) return {};
  bool move = false;
  if (text.back() == '-') {
    move = true;
    text.pop_back();
    if (text.empty()) {
      set_redirected(params, dest, std::nullopt);
      return {};
    }
  }
  if (all_digits(text)) {
    if (text.size() > 10) return fail(ErrorKind::InvalidRedirection);
    uint64_t m = std::stoull(text);
    if (m > UINT32_MAX) return fail(ErrorKind::InvalidRedirection);
    auto source = static_cast<uint32_t>(m);
    // "n>&n" leaves n as it is, open or not.
    if (source == dest && !move) return {};
    if (auto s = duplicate_into(shell, params, dest, source); !s.ok()) return s;
    if (move && source != dest) set_redirected(params, source, std::nullopt);
    return {};
  }
  if (move || dest != 1 || r.kind != RedirectKind::DuplicateOutput) return fail(ErrorKind::InvalidRedirection);
  return open_redirect_target(shell, params, text, false);
}

void write_body(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, INT_MAX));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away: the rest is not wanted
    done += static_cast<size_t>(n);
  }
}

// The descriptor that {name}>&- closes: the variable's value as a decimal number (blanks around
// it allowed, as the value's int). A value that is no number at all names descriptor 0; an empty
// or unset one, or a negative number, names none.
std::optional<uint32_t> descriptor_to_close(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (v[0] == '-' || v[0] == '+') negative = v[i++] == '-';
  if (i == v.size()) return 0u;
  uint64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return 0u;
    if (n > (UINT64_MAX - 9) / 10) return 0u;  // out of range: no number
    n = n * 10 + static_cast<uint64_t>(v[i] - '0');
  }
  if (negative) n = ~n + 1;
  const auto as_int = static_cast<int32_t>(static_cast<uint32_t>(n));
  if (as_int < 0) return std::nullopt;
  return static_cast<uint32_t>(as_int);
}

// {name}>word and the other forms with a descriptor variable: the shell picks
// a free descriptor from 10 up, stores its number in the variable, and the
// descriptor stays open after the command (the script closes it with
// {name}>&-), as it would after exec; unless varredir_close is on.
uint64_t open_files_limit(const Interpreter& shell);

Status apply_variable_redirection(Interpreter& shell, ExecutionParameters& params, const parser::Redirection& r) {
  const bool closing = (r.kind == RedirectKind::DuplicateInput || r.kind == RedirectKind::DuplicateOutput) &&
                       r.target.text == "-";
  if (closing) {
    auto value = expand_word_to_text(shell, params, "${" + r.fd_variable + "}");
    if (!value.ok()) return fail(std::move(value).error());
    auto n = descriptor_to_close(*value);
    if (!n) return fail(ErrorKind::InvalidRedirection);
    // No descriptor is open that high.
    if (*n >= open_files_limit(shell)) return {};
    set_redirected(params, *n, std::nullopt);
    shell.open_files.set(*n, std::nullopt);
    return {};
  }
  uint32_t n = 10;
  while (n <= OpenFiles::kLastFree && (params.open_files.has_entry(n) || shell.open_files.get(n))) ++n;
  if (n > OpenFiles::kLastFree) return fail(Error::io_errno(EMFILE));
  parser::Redirection plain = r;
  plain.fd_variable.clear();
  plain.fd = static_cast<int>(n);
  if (auto s = apply_redirection(shell, params, plain); !s.ok()) return s;
  // Under varredir_close the descriptor lasts only as long as the command (exec keeps it, as
  // it keeps any descriptor it redirects).
  if (shell.options.varredir_close) return assign_parameter_value(shell, r.fd_variable, std::to_string(n));
  if (const OpenFile* opened = params.open_files.get(n)) {
    auto kept = opened->try_clone();
    if (!kept.ok()) return fail(std::move(kept).error());
    shell.open_files.set(n, std::move(*kept));
  }
  return assign_parameter_value(shell, r.fd_variable, std::to_string(n));
}

// The soft limit on open files the shell's programs start with: the shell's
// own setting if the script made one, else the process's.
uint64_t open_files_limit(const Interpreter& shell) {
  if (auto it = shell.resource_limits.find(RLIMIT_NOFILE); it != shell.resource_limits.end()) return it->second.soft;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return UINT64_MAX;
  return limit.rlim_cur;
}

Status apply_redirection_to(Interpreter& shell, ExecutionParameters& params, const parser::Redirection& r,
                            uint32_t dest);

}  // namespace

Result<OpenFile> spawn_heredoc_writer(std::string bytes) {
  int p[2];
  if (vorn::base::pipe_below_ceiling(p, O_CLOEXEC) != 0) return fail(Error::io_errno(errno));
  UniqueFd reader(p[0]), writer(p[1]);
  // A body the pipe holds whole is written at once: the write cannot block.
  int capacity = ::fcntl(writer.get(), F_GETPIPE_SZ);
  if (capacity > 0 && bytes.size() <= static_cast<size_t>(capacity)) {
    write_body(writer.get(), bytes);
    return OpenFile::pipe_reader(std::move(reader));
  }
  if (!take_thread_slot()) return fail(Error::io_errno(EAGAIN));
  try {
    // The writer's end changes hands once the thread exists: a thread that
    // cannot start leaves it to `writer`, which closes it.
    std::thread t([fd = writer.get(), body = std::move(bytes)]() noexcept {
      pthread_setname_np(pthread_self(), "tolv-heredoc-wr");
      // A reader that closes early must cost this thread an EPIPE, never
      // the host a SIGPIPE.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      write_body(fd, body);
      ::close(fd);
      return_thread_slot();
    });
    (void)writer.release();
    t.detach();
  } catch (...) {
    return_thread_slot();
    return fail(Error::io_errno(EAGAIN));
  }
  return OpenFile::pipe_reader(std::move(reader));
}

// "&>file" and ">&file": standard output and error to one file, under
// noclobber as ">file" is.
Status open_redirect_target(Interpreter& shell, ExecutionParameters& params, std::string_view text, bool append) {
  std::string path = absolute_path(shell.working_dir, text);
  OpenOptions o = options_for(shell, append ? RedirectKind::Append : RedirectKind::Write, path);
  auto f = open_path(shell, params, o, text);
  if (!f.ok()) return fail(std::move(f).error());
  auto dup = f->try_clone();
  if (!dup.ok()) return fail(std::move(dup).error());
  set_redirected(params, 1, std::move(*f));
  set_redirected(params, 2, std::move(*dup));
  return {};
}

Status apply_redirection(Interpreter& shell, ExecutionParameters& params, const parser::Redirection& r) {
  params.spawn_hook_disabled = true;
  if (!r.fd_variable.empty()) return apply_variable_redirection(shell, params, r);
  auto dest = static_cast<uint32_t>(r.fd ? *r.fd : r.default_fd());
  // A descriptor at or past the open-files limit cannot exist in a program
  // the shell starts: the redirection fails as the duplication there would,
  // after the file is opened (and so created).
  if (dest >= open_files_limit(shell)) {
    if (auto s = apply_redirection_to(shell, params, r, dest); !s.ok()) return s;
    params.open_files.set(dest, std::nullopt);
    return fail(Error::bad_fd(static_cast<int>(dest)));
  }
  return apply_redirection_to(shell, params, r, dest);
}

namespace {

Status apply_redirection_to(Interpreter& shell, ExecutionParameters& params, const parser::Redirection& r,
                            uint32_t dest) {
  switch (r.kind) {
    case RedirectKind::HereDoc: {
      std::string body = r.heredoc ? r.heredoc->text : std::string();
      if (r.heredoc && !r.heredoc->quoted) {
        auto expanded = expand_heredoc_body(shell, params, body);
        if (!expanded.ok()) return fail(std::move(expanded).error());
        body = std::move(*expanded);
      }
      auto f = spawn_heredoc_writer(std::move(body));
      if (!f.ok()) return fail(std::move(f).error());
      set_redirected(params, dest, std::move(*f));
      return {};
    }
    case RedirectKind::HereString: {
      auto text = expand_here_string(shell, params, r.target.text);
      if (!text.ok()) return fail(std::move(text).error());
      auto f = spawn_heredoc_writer(std::move(*text) + "\n");
      if (!f.ok()) return fail(std::move(f).error());
      set_redirected(params, dest, std::move(*f));
      return {};
    }
    case RedirectKind::OutputAndError: {
      auto target = expand_single_field(shell, params, r.target.text);
      if (!target.ok()) return fail(std::move(target).error());
      return open_redirect_target(shell, params, *target, r.append);
    }
    case RedirectKind::DuplicateInput:
    case RedirectKind::DuplicateOutput: return duplicate_word(shell, params, r, dest);
    default: {
      auto target = expand_single_field(shell, params, r.target.text);
      if (!target.ok()) return fail(std::move(target).error());
      std::string path = absolute_path(shell.working_dir, *target);
      auto f = open_path(shell, params, options_for(shell, r.kind, path), *target);
      if (!f.ok()) return fail(std::move(f).error());
      set_redirected(params, dest, std::move(*f));
      return {};
    }
  }
}

}  // namespace

Status apply_redirections(Interpreter& shell, ExecutionParameters& params,
                          const std::vector<parser::Redirection>& redirections) {
  params.redirected_fds.clear();
  for (const auto& r : redirections) {
    if (auto s = apply_redirection(shell, params, r); !s.ok()) return s;
  }
  return {};
}

}  // namespace tolv

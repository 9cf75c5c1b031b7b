#include "tolv-core/interpreter.hpp"

#include <unordered_set>

#include "tolv-core/arithmetic.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tolv {

Interpreter::Interpreter() : Interpreter(read_process_umask()) {}

Interpreter::Interpreter(mode_t umask) : open_files(OpenFiles::standard()), umask_value(umask) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) working_dir = buf;
  install_arithmetic_evaluator(*this);
}

Interpreter::Interpreter(CopyTag) { install_arithmetic_evaluator(*this); }

Interpreter::~Interpreter() {
  // A subshell ends without waiting for its background programs: they run on
  // (a forked subshell's would), as nobody's jobs.
  if (!is_copy || !orphaned_programs) return;
  orphaned_programs->adopt(jobs.jobs());
  orphaned_programs->adopt(disowned_jobs);
}

size_t default_capture_limit() {
  static const size_t limit = [] {
    const char* text = std::getenv("VORN_SHELL_CAPTURE_LIMIT");
    if (!text || !*text) return kDefaultCaptureLimit;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *text == '-') return kDefaultCaptureLimit;
    unsigned shift = 0;
    if (*end == 'k' || *end == 'K') shift = 10;
    if (*end == 'm' || *end == 'M') shift = 20;
    if (*end == 'g' || *end == 'G') shift = 30;
    if (shift != 0) ++end;
    if (*end != '\0' || n > (SIZE_MAX >> shift)) return kDefaultCaptureLimit;
    return std::max<size_t>(static_cast<size_t>(n) << shift, 4096);
  }();
  return limit;
}

size_t counted_function_bytes(const parser::FunctionDef& definition) {
  // The parsed body takes several times the room of its text.
  return 256 + definition.name.size() + 8 * definition.span.size();
}

size_t counted_state_bytes(const Interpreter& shell) {
  size_t n = shell.env.counted_bytes();
  // Functions read from one text share it: each text counts once.
  std::unordered_set<const std::string*> texts;
  for (const auto& [name, f] : shell.functions) {
    if (!f.definition) continue;
    n += counted_function_bytes(*f.definition);
    if (f.definition->source && texts.insert(f.definition->source.get()).second) n += f.definition->source->size();
  }
  for (const auto& [name, text] : shell.aliases) n += 64 + name.size() + text.size();
  for (const auto& dir : shell.directory_stack) n += 32 + dir.size();
  return n;
}

int64_t epoch_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Interpreter::ArithmeticBinding::ArithmeticBinding(Interpreter* owner)
    : offset_(reinterpret_cast<char*>(this) - reinterpret_cast<char*>(owner)) {
  owner->env.owner = owner;
}

Interpreter::ArithmeticBinding::ArithmeticBinding(const ArithmeticBinding& other) : offset_(other.offset_) {
  rebind();
}

Interpreter::ArithmeticBinding& Interpreter::ArithmeticBinding::operator=(const ArithmeticBinding& other) {
  offset_ = other.offset_;
  rebind();
  return *this;
}

void Interpreter::ArithmeticBinding::rebind() {
  // `arithmetic` and `env` precede this member, so they are already copied.
  auto& owner = *reinterpret_cast<Interpreter*>(reinterpret_cast<char*>(this) - offset_);
  rebind_arithmetic_evaluator(owner);
  owner.env.owner = &owner;
}

std::vector<std::string>& Interpreter::current_positional_parameters(size_t skip) {
  for (auto it = call_stack.rbegin() + static_cast<std::ptrdiff_t>(std::min(skip, call_stack.size())); it != call_stack.rend(); ++it) {
    if (it->kind == CallFrameKind::Function) return it->args;
    if (it->kind == CallFrameKind::Script && (!it->args.empty() || it->own_args || it->script_kind != ScriptKind::Sourced)) {
      return it->args;
    }
  }
  return positional_parameters;
}

ExecutionParameters Interpreter::default_execution_parameters() const {
  ExecutionParameters p;
  p.same_process_group = !options.monitor;
  return p;
}

mode_t read_process_umask() {
  // /proc reports the mask without the set-and-restore window of umask(2).
  // One read takes the whole file, which is far shorter than the buffer.
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 022;
  char text[4096];
  ssize_t n;
  do n = ::read(fd, text, sizeof text); while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 022;
  const std::string_view status(text, static_cast<size_t>(n));
  const size_t at = status.find("\nUmask:");
  if (at == std::string_view::npos) return 022;
  // "Umask:\t0022": octal digits after the blanks.
  unsigned mask = 0;
  bool digits = false;
  for (size_t i = at + 7; i < status.size() && mask <= 0777; ++i) {
    const char c = status[i];
    if (!digits && (c == '\t' || c == ' ')) continue;
    if (c < '0' || c > '7') break;
    mask = mask * 8 + static_cast<unsigned>(c - '0');
    digits = true;
  }
  return digits ? static_cast<mode_t>(mask & 0777) : 022;
}

namespace {

// A locale name the system cannot load leaves a shell in the C locale (it
// warns and goes on), so a UTF-8 name counts only when it loads. Asked
// without touching the process's own locale; the last answer is kept.
bool locale_is_installed(const std::string& name) {
  thread_local std::string last_name;
  thread_local bool last_answer = false;
  if (name == last_name && !name.empty()) return last_answer;
  locale_t loc = ::newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
  if (loc) ::freelocale(loc);
  last_name = name;
  last_answer = loc != static_cast<locale_t>(0);
  return last_answer;
}

}  // namespace

bool text_is_multibyte(const Interpreter& shell) {
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto v = shell.env.get(name);
    if (!v) continue;
    const auto* text = std::get_if<std::string>(&v->second->value.storage());
    if (!text || text->empty()) continue;
    // "en_US.UTF-8", "C.utf8": the codeset follows the dot, before any "@".
    size_t dot = text->find('.');
    if (dot == std::string::npos) return false;
    std::string codeset;
    for (size_t i = dot + 1; i < text->size() && (*text)[i] != '@'; ++i) {
      char c = (*text)[i];
      if (c != '-') codeset += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    if (codeset != "utf8") return false;
    return locale_is_installed(*text);
  }
  return false;
}

}  // namespace tolv

#include "tolv-core/prompt.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include "base/lru.hpp"
#include "base/utf8.hpp"
#include "tolv-core/execution.hpp"
#include "tolv-core/expansion.hpp"
#include "tolv-core/history.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "tolv-core/sys/unix/users.hpp"

namespace tolv {
namespace {

using Piece = parser::PromptPiece;
using PieceKind = parser::PromptPiece::Kind;

// Process-wide: PS4 is expanded for every traced command on every thread.
// The lock covers a lookup or an insertion only, never a parse.
class PromptCache {
 public:
  std::optional<parser::PromptPieces> find(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto* hit = lru_.get(text);
    return hit ? std::optional(*hit) : std::nullopt;
  }

  void insert(std::string_view text, const parser::PromptPieces& pieces) {
    std::lock_guard lock(mutex_);
    lru_.put(std::string(text), pieces);
  }

  void count_parse() {
    std::lock_guard lock(mutex_);
    ++parses_;
  }
  size_t parse_count() {
    std::lock_guard lock(mutex_);
    return parses_;
  }

 private:
  std::mutex mutex_;
  vorn::base::LruCache<std::string, parser::PromptPieces> lru_{64};
  size_t parses_ = 0;  // read by tests
};

PromptCache& prompt_cache() {
  static PromptCache* cache = new PromptCache;  // never destroyed: threads may outlive static teardown
  return *cache;
}

std::string format_local_time(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[512];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The user database and the host name are read at most once a second per
// thread: PS4 is expanded for every traced command, and each read of the
// user database opens and parses a file.
struct SystemNames {
  std::chrono::steady_clock::time_point read_at{};
  bool valid = false;
  uint32_t uid = 0;
  std::optional<std::string> user;
  std::string host;
};

SystemNames& system_names() {
  thread_local SystemNames names;
  auto now = std::chrono::steady_clock::now();
  if (!names.valid || now - names.read_at > std::chrono::seconds(1)) {
    uint32_t uid = get_current_uid();
    auto user = get_current_username();
    names.user = user.ok() ? std::optional<std::string>(*user) : std::nullopt;
    char buf[256] = {};
    names.host = ::gethostname(buf, sizeof buf - 1) == 0 ? vorn::base::utf8::decode_lossy(buf) : std::string();
    names.uid = uid;
    names.read_at = now;
    names.valid = true;
  }
  return names;
}

std::string prompt_host_name() { return system_names().host; }

std::string last_component(const std::string& path) {
  if (path.empty()) return path;
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string shortened_working_dir(const Interpreter& shell) { return tilde_shorten(shell, shell.working_dir); }

std::string terminal_name(const Interpreter& shell) {
  const OpenFile* in = shell.open_files.get(0);
  int fd = in ? in->native_fd() : -1;
  char buf[1024] = {};
  if (fd >= 0 && ::ttyname_r(fd, buf, sizeof buf) == 0) return last_component(buf);
  return "tty";  // what bash shows without a terminal
}

// Text that the promptvars expansion must give back unchanged: inside the
// double quotes the expansion sees, only these four are special.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '$' || c == '`' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

vorn::base::Result<parser::PromptPieces, parser::ParseError> parse_prompt_cached(std::string_view text) {
  PromptCache& cache = prompt_cache();
  if (auto hit = cache.find(text)) return std::move(*hit);
  cache.count_parse();
  auto parsed = parser::parse_prompt(text);
  if (!parsed.ok()) return parsed;
  cache.insert(text, *parsed);
  return parsed;
}

size_t prompt_parse_count() { return prompt_cache().parse_count(); }

Result<std::string> render_prompt_pieces(Interpreter& shell, const parser::PromptPiece& piece) {
  switch (piece.kind) {
    case PieceKind::Literal: return piece.text;
    case PieceKind::Code: {
      std::string out;
      if (piece.code != 0) vorn::base::utf8::append_utf8(out, static_cast<char32_t>(piece.code));
      return out;
    }
    case PieceKind::Backslash: return std::string("\\");
    case PieceKind::Bell: return std::string("\a");
    case PieceKind::CarriageReturn: return std::string("\r");
    case PieceKind::Escape: return std::string("\x1b");
    case PieceKind::Newline: return std::string("\n");
    case PieceKind::UserName: {
      auto& user = system_names().user;
      if (!user) return fail(ErrorKind::NoCurrentUser);
      return *user;
    }
    case PieceKind::WorkingDir: return shortened_working_dir(shell);
    case PieceKind::WorkingDirBase: return last_component(shortened_working_dir(shell));
    case PieceKind::Date: return format_local_time("%a %b %d");
    // bash shows the locale's time for an empty format
    case PieceKind::DateFormat: return format_local_time(piece.text.empty() ? "%X" : piece.text.c_str());
    case PieceKind::Time24: return format_local_time("%H:%M:%S");
    case PieceKind::Time12: return format_local_time("%I:%M:%S");
    case PieceKind::Time12AmPm: return format_local_time("%I:%M %p");
    case PieceKind::Time24Short: return format_local_time("%H:%M");
    case PieceKind::Dollar: return std::string(system_names().uid == 0 ? "#" : "$");
    case PieceKind::BeginNonPrinting: return std::string(shell.options.interactive ? "\x01" : "");
    case PieceKind::EndNonPrinting: return std::string(shell.options.interactive ? "\x02" : "");
    case PieceKind::Host: return prompt_host_name();
    case PieceKind::HostShort: {
      std::string h = prompt_host_name();
      return h.substr(0, h.find('.'));
    }
    case PieceKind::JobCount: return std::to_string(shell.jobs.jobs().size());
    case PieceKind::TerminalName: return terminal_name(shell);
    case PieceKind::ShellName: {
      auto zero = InterpreterAccess(shell).dollar_zero();
      return zero ? last_component(*zero) : std::string();
    }
    case PieceKind::Version: return std::string("0.5");
    case PieceKind::VersionPatch: return std::string("0.5.0");
    case PieceKind::CommandNumber: return std::to_string(shell.commands_read);
    // The number the next history entry gets.
    case PieceKind::HistoryNumber: return std::to_string((shell.history ? shell.history->size() : 0) + 1);
  }
  return std::string();
}

Result<std::string> expand_prompt(Interpreter& shell, ExecutionParameters& params, std::string_view text) {
  auto pieces = parse_prompt_cached(text);
  if (!pieces.ok()) return fail(Error::with_text(ErrorKind::WordParseError, pieces.error().to_string()));

  bool promptvars = shell.options.promptvars;
  std::string out;
  for (const auto& piece : *pieces) {
    auto rendered = render_prompt_pieces(shell, piece);
    if (!rendered.ok()) return rendered;
    if (!promptvars || piece.kind == PieceKind::Literal || piece.kind == PieceKind::Backslash) {
      // The prompt's own text (unrecognised escapes included, as written)
      // and the backslash of `\\` take part in the expansion, as in bash.
      out += *rendered;
    } else {
      // What an escape produced (a directory, a host name, "$") is never
      // expanded.
      append_escaped(out, *rendered);
    }
  }
  if (!promptvars) return out;

  // The text is expanded like the inside of double quotes in which a double
  // quote is an ordinary character.
  std::string word = "\"";
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (c == '\\') {
      word.push_back('\\');
      word.push_back(i + 1 < out.size() ? out[++i] : '\\');
    } else {
      if (c == '"') word.push_back('\\');
      word.push_back(c);
    }
  }
  word.push_back('"');

  // Expanded as double-quoted text, as bash does: parameters, command and
  // arithmetic substitutions apply; no tilde, brace or pathname expansion.
  WordExpander expander(shell, params);
  expander.parser_options.settings = parse_settings_for(shell);
  expander.disable_brace_expansion = true;
  expander.disable_pathname_expansion = true;
  auto expanded = expander.basic_expand(word);
  if (!expanded.ok()) return fail(std::move(expanded).error());
  return expanded->joined_text();
}

void append_tilde_shortened(std::string& out, const std::optional<std::string>& home, std::string_view path) {
  if (home && home->size() > 1 && path.compare(0, home->size(), *home) == 0 &&
      (path.size() == home->size() || path[home->size()] == '/')) {
    out += '~';
    out.append(path.substr(home->size()));
    return;
  }
  out.append(path);
}

std::string tilde_shorten(const Interpreter& shell, std::string_view path) {
  std::string out;
  append_tilde_shortened(out, shell.env.get_str("HOME", nullptr), path);
  return out;
}

}  // namespace tolv

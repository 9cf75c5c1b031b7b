#include "vorn-shell/minimizer/filters/secrets.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"
#include "vorn-shell/minimizer/command.hpp"
#include "vorn-shell/minimizer/filters/credentials.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

namespace {

constexpr std::string_view kRedacted = "[redacted]";


using base::is_alnum_or_underscore;

bool qualifies(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_alnum_or_underscore<char>);
}

// All letters of one case, as variable names are written (a base64 line is not).
bool single_case(std::string_view name) {
  bool upper = false, lower = false;
  for (char c : name) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
  }
  return !(upper && lower);
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `name` holds `tail` (lower case) at `i`, in either case.
bool folded_at(std::string_view name, size_t i, std::string_view tail) {
  if (name.size() - i < tail.size()) return false;
  for (size_t k = 0; k < tail.size(); ++k)
    if (lower_ascii(name[i + k]) != tail[k]) return false;
  return true;
}

bool secret_word_is_one_of(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// ---- listings ----

struct Assignment {
  std::string prefix;  // what stands before the name, as written out again
  std::string_view name;
  size_t value_at = 0;  // offset of the value in the line
};

// "export NAME=", "declare -x NAME=", "NAME=": what comes before the value.
bool parse_assignment(std::string_view line, ListingForm form, Assignment& a) {
  auto rest = trim_start(line);
  size_t indent = line.size() - rest.size();
  a.prefix = std::string(line.substr(0, indent));
  if (form == ListingForm::Raw) {
    if (rest.starts_with("export ")) {
      a.prefix = "export ";
      rest.remove_prefix(7);
    }
  } else {
    // The declaration builtins write "declare -x NAME=..." (flags "--" when none).
    size_t lead = 0;
    for (auto word : {"export ", "declare ", "typeset ", "readonly ", "local "}) {
      if (rest.starts_with(word)) {
        lead = std::string_view(word).size();
        while (lead < rest.size() && rest[lead] == '-') {
          size_t space = rest.find(' ', lead);
          if (space == std::string_view::npos) return false;
          lead = space + 1;
        }
        break;
      }
    }
    a.prefix += std::string(rest.substr(0, lead));
    rest.remove_prefix(lead);
  }
  auto eq = rest.find('=');
  if (eq == std::string_view::npos || eq == 0 || !qualifies(rest.substr(0, eq))) return false;
  a.name = rest.substr(0, eq);
  a.value_at = static_cast<size_t>(rest.data() - line.data()) + eq + 1;
  return true;
}

// Where the shell word starting at `at` ends: quotes, "$'…'", backslashes
// and a parenthesised array may carry it over newlines. Nothing when a quote
// is never closed.
std::optional<size_t> shell_word_end(std::string_view text, size_t at) {
  size_t i = at, n = text.size();
  int depth = 0;
  if (i < n && text[i] == '(') depth = 1, ++i;
  auto skip_escaped_until = [&](char close) {
    while (i < n && text[i] != close) i += text[i] == '\\' ? 2 : 1;
    return i < n;
  };
  while (i < n) {
    char c = text[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
    } else if (c == '$' && i + 1 < n && text[i + 1] == '\'') {
      i += 2;
      if (!skip_escaped_until('\'')) return std::nullopt;
      ++i;
    } else if (c == '"') {
      ++i;
      if (!skip_escaped_until('"')) return std::nullopt;
      ++i;
    } else if (depth > 0) {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      ++i;
      if (depth == 0) break;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      break;
    } else {
      ++i;
    }
  }
  if (depth > 0) return std::nullopt;
  return std::min(i, n);
}

std::string mask_shell_value(std::string_view v);

// "([0]="a" [1]="b")": each element's value masked, the keys kept.
std::string mask_array(std::string_view v) {
  std::string out = "(";
  auto inner = v.substr(1, v.size() - 2);
  size_t i = 0;
  while (i < inner.size()) {
    if (inner[i] == ' ' || inner[i] == '\t' || inner[i] == '\n') {
      out += inner[i++];
      continue;
    }
    size_t value_at = i;
    if (inner[i] == '[') {
      size_t key_end = inner.find("]=", i);
      if (key_end == std::string_view::npos) return "(" + std::string(kRedacted) + ")";
      value_at = key_end + 2;
      out += inner.substr(i, value_at - i);
    }
    auto end = shell_word_end(inner, value_at);
    if (!end || *end <= value_at) {
      if (end && *end == value_at) {  // an empty element value
        i = value_at;
        continue;
      }
      return "(" + std::string(kRedacted) + ")";
    }
    out += mask_shell_value(inner.substr(value_at, *end - value_at));
    i = *end;
  }
  out += ")";
  return out;
}

// A value as the shell quotes it: the quotes stay, what they hold is masked.
std::string mask_shell_value(std::string_view v) {
  if (contains(v, kRedacted)) return std::string(v);
  if (v.size() >= 3 && v.starts_with("$'") && v.ends_with('\'')) return "$'" + mask_secret(v.substr(2, v.size() - 3)) + "'";
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
    return v[0] + mask_secret(v.substr(1, v.size() - 2)) + v[0];
  if (v.size() >= 2 && v[0] == '(' && v.back() == ')') return mask_array(v);
  return mask_secret(v);
}

// A message such as "env: 'x': No such file or directory" or "ls: cannot
// access …": a program's name, a colon and a blank.
bool is_message_line(std::string_view line) {
  size_t colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : line.substr(0, colon))
    if (!is_alnum_or_underscore(c) && c != '.' && c != '-' && c != '/') return false;
  return true;
}

std::string shorten_value(std::string value) {
  size_t n = char_count(value);
  if (n <= 160) return value;
  return std::string(first_chars(value, 80)) + "… (" + std::to_string(n) + " chars)";
}

// Calls `emit(text, changed)` for each line of a raw listing, masked. The
// text lies in `scratch` or, for a line left as it is, in `p`: a listing of
// ordinary values costs no copy of its lines.
template <class Emit>
void for_each_raw_line(std::string_view p, bool shorten, Emit&& emit) {
  CredentialsOf credentials_of(p);
  bool in_secret = false;
  std::string scratch;
  for_each_line(p, [&](std::string_view line) {
    Assignment a;
    bool assigns = parse_assignment(line, ListingForm::Raw, a);
    // Inside a secret value a line of base64 ("…=" padding) is still the
    // secret; any other assignment starts the next variable, whatever the
    // case of its name.
    if (assigns && in_secret) {
      auto value = line.substr(a.value_at);
      if (value.starts_with('=') || (value.empty() && !single_case(a.name))) assigns = false;
    }
    if (!assigns) {
      if (in_secret && !trim(line).empty() && !is_message_line(line)) {
        emit(kRedacted, true);
      } else if (auto masked = credentials_of.masked(line)) {
        emit(*masked, true);
      } else {
        emit(line, false);
      }
      return true;
    }
    auto value = line.substr(a.value_at);
    in_secret = is_secret_name(a.name);
    const std::string_view before_name = line.substr(0, static_cast<size_t>(a.name.data() - line.data()));
    // Shortening leaves a value of up to 160 characters as it is.
    std::optional<std::string> credentials = in_secret ? std::nullopt : credentials_of.masked(value);
    if (!in_secret && (!shorten || value.size() <= 160) && !credentials) {
      if (a.prefix == before_name) {
        emit(line, false);
      } else {
        scratch = a.prefix;
        scratch += line.substr(before_name.size());
        emit(scratch, false);
      }
      return true;
    }
    std::string masked = in_secret ? mask_secret(value) : credentials ? std::move(*credentials) : std::string(value);
    if (!in_secret && shorten) masked = shorten_value(std::move(masked));
    bool changed = masked != value;
    scratch = a.prefix;
    scratch += a.name;
    scratch += '=';
    scratch += masked;
    emit(scratch, changed);
    return true;
  });
}

std::vector<ListingLine> mask_raw_lines(std::string_view p, bool shorten) {
  std::vector<ListingLine> out;
  for_each_raw_line(p, shorten, [&](std::string_view text, bool changed) { out.push_back({std::string(text), changed}); });
  return out;
}

std::vector<ListingLine> mask_shell_lines(std::string_view p) {
  CredentialsOf credentials_of(p);
  auto credentials_masked = [&](std::string_view part) {
    auto masked = credentials_of.masked(part);
    return masked ? std::move(*masked) : std::string(part);
  };
  std::vector<ListingLine> out;
  auto lines = split_lines(p);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    Assignment a;
    if (!parse_assignment(line, ListingForm::Shell, a)) {
      std::string masked = credentials_masked(line);
      bool changed = masked != line;
      out.push_back({std::move(masked), changed});
      continue;
    }
    // The value runs to the end of the line where its shell word ends; a
    // quoted value may take several lines.
    size_t value_at = static_cast<size_t>(line.data() - p.data()) + a.value_at;
    size_t value_end = value_at + (line.size() - a.value_at);
    if (auto end = shell_word_end(p, value_at); end && *end > value_end) {
      while (i + 1 < lines.size() && static_cast<size_t>(lines[i].data() - p.data()) + lines[i].size() < *end) ++i;
      value_end = static_cast<size_t>(lines[i].data() - p.data()) + lines[i].size();
    }
    auto value = p.substr(value_at, value_end - value_at);
    std::string masked = is_secret_name(a.name) ? mask_shell_value(value) : credentials_masked(value);
    bool changed = masked != value;
    out.push_back({a.prefix + std::string(a.name) + "=" + masked, changed});
  }
  return out;
}

// ---- which commands print listings ----

bool is_env_file(std::string_view path) {
  auto slash = path.rfind('/');
  auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base == ".env" || (base.size() > 4 && base.ends_with(".env")) || base.starts_with(".env.");
}

// The commands of a command line, each as its words: split at unquoted
// pipes, list operators, newlines, parentheses and backquotes. `pipe_after`
// tells whether a "|" follows the command.
struct Stage {
  std::vector<std::string> words;
  bool piped_in = false;
  bool pipe_after = false;
};

std::vector<Stage> command_stages(std::string_view command) {
  std::vector<Stage> stages;
  size_t start = 0;
  bool piped_in = false;
  auto cut = [&](size_t end, bool pipe) {
    Stage s;
    s.words = split_words(command.substr(start, end - start));
    static constexpr std::string_view kKeywords[] = {"!",  "{",    "}",  "if",    "then",  "else", "elif",
                                                     "fi", "do", "done", "while", "until", "time", "nohup"};
    auto keyword = [](const std::string& w) { return std::find(std::begin(kKeywords), std::end(kKeywords), w) != std::end(kKeywords); };
    auto keep = std::find_if_not(s.words.begin(), s.words.end(), keyword);
    s.words.erase(s.words.begin(), keep);
    s.piped_in = piped_in;
    s.pipe_after = pipe;
    if (!s.words.empty()) stages.push_back(std::move(s));
    piped_in = pipe;
  };
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote) {
      if (c == '\\' && quote == '"') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '|') {
      bool pipe = i + 1 >= command.size() || command[i + 1] != '|';
      cut(i, pipe);
      if (!pipe) ++i;
      start = i + 1;
    } else if (c == '&') {
      // "2>&1" and "&>" are redirections, not list operators.
      if ((i > 0 && command[i - 1] == '>') || (i + 1 < command.size() && command[i + 1] == '>')) continue;
      cut(i, false);
      if (i + 1 < command.size() && command[i + 1] == '&') ++i;
      start = i + 1;
    } else if (c == ';' || c == '\n' || c == '(' || c == ')' || c == '`') {
      cut(i, false);
      start = i + 1;
    }
  }
  cut(command.size(), false);
  return stages;
}

struct StageProgram {
  std::string name;
  std::vector<std::string_view> args;  // the words after the program, redirections left out
};

std::optional<StageProgram> stage_program(const Stage& stage) {
  auto id = find_program_and_subcommand(stage.words);
  if (!id) return std::nullopt;
  StageProgram out{id->program, {}};
  for (size_t i = 0; i < stage.words.size(); ++i) {
    const std::string& w = stage.words[i];
    auto slash = w.rfind('/');
    if (ascii_lower(slash == std::string::npos ? w : w.substr(slash + 1)) != id->program) continue;
    for (size_t j = i + 1; j < stage.words.size(); ++j) {
      std::string_view arg = stage.words[j];
      if (arg.find_first_of("<>") != std::string_view::npos) {
        bool separate = arg.find_first_not_of("0123456789<>&|") == std::string_view::npos;
        if (separate) ++j;  // "> file": the file goes with it
        continue;
      }
      out.args.push_back(arg);
    }
    break;
  }
  return out;
}

struct ListingPlan {
  bool raw = false, shell = false;
  // printenv NAME…: its output, first in the whole output, is the values.
  std::vector<std::string_view> value_names;
};

std::optional<ListingPlan> plan_listing(const std::vector<Stage>& stages, std::vector<StageProgram>& programs) {
  ListingPlan plan;
  for (const auto& stage : stages) {
    auto program = stage_program(stage);
    programs.push_back(program ? std::move(*program) : StageProgram{});
  }
  for (size_t k = 0; k < stages.size(); ++k) {
    const auto& p = programs[k];
    if (p.name == "env") {
      plan.raw = true;
    } else if (p.name == "printenv") {
      std::vector<std::string_view> names;
      for (auto a : p.args)
        if (!a.starts_with('-')) names.push_back(a);
      if (names.empty()) {
        plan.raw = true;
      } else if (k == 0) {
        // The values come first in the output only when what the pipeline
        // does after printenv keeps its lines in order.
        bool in_order = true;
        for (size_t j = 1; j < stages.size() && stages[j].piped_in && in_order; ++j)
          in_order = secret_word_is_one_of(programs[j].name, {"cat", "tee", "head"});
        if (in_order) plan.value_names = std::move(names);
      }
    } else if (secret_word_is_one_of(p.name, {"export", "declare", "typeset", "readonly", "local", "set"})) {
      // The listing forms: no assignment among the words (`set` with none
      // at all: `set -e` prints nothing).
      bool assigns = std::any_of(p.args.begin(), p.args.end(), [](std::string_view a) { return contains(a, "="); });
      if (!assigns && (p.name != "set" || p.args.empty())) plan.shell = true;
    } else if (secret_word_is_one_of(p.name, {"cat", "head", "tail"})) {
      if (std::any_of(p.args.begin(), p.args.end(), [](std::string_view a) { return is_env_file(a); })) plan.shell = true;
    }
  }
  if (!plan.raw && !plan.shell && plan.value_names.empty()) return std::nullopt;
  return plan;
}

}  // namespace

bool is_secret_name(std::string_view name) {
  // Listings ask this for every line: each position is looked at once, for
  // the words that begin with its letter, compared without case.
  const size_t n = name.size();
  auto rest_is = [&](size_t i, std::string_view tail) { return folded_at(name, i, tail); };
  for (size_t i = 0; i < n; ++i) {
    switch (lower_ascii(name[i])) {
      case 't': if (rest_is(i + 1, "oken")) return true; break;
      case 's': if (rest_is(i + 1, "ecret")) return true; break;
      case 'p':
        if (rest_is(i + 1, "assword") || rest_is(i + 1, "asswd") || rest_is(i + 1, "rivate_key")) return true;
        break;
      case 'c': if (rest_is(i + 1, "redential")) return true; break;
      case 'a':
        if (rest_is(i + 1, "pikey") || rest_is(i + 1, "pi_key") || rest_is(i + 1, "ccess_key") || rest_is(i + 1, "uth"))
          return true;
        break;
      case 'j': if (rest_is(i + 1, "wt")) return true; break;
      default: break;
    }
  }
  return false;
}

namespace {

// Whether the lower-cased name holds the start of a secret word at all: most names do not,
// and are answered without splitting them.
bool may_be_value_secret_name(std::string_view name) {
  const size_t n = name.size();
  auto rest_is = [&](size_t i, std::string_view tail) { return folded_at(name, i, tail); };
  // "key" right there or after one separator ("api_key", "apiKey", "access-key").
  auto key_at = [&](size_t i) {
    if (i < n && (name[i] == '_' || name[i] == '-' || name[i] == '.')) ++i;
    return rest_is(i, "key");
  };
  for (size_t i = 0; i < n; ++i) {
    switch (lower_ascii(name[i])) {
      case 't': if (rest_is(i + 1, "oken")) return true; break;
      case 's': if (rest_is(i + 1, "ecret")) return true; break;
      case 'p': if (rest_is(i + 1, "assw") || (rest_is(i + 1, "rivate") && key_at(i + 7))) return true; break;
      case 'c': if (rest_is(i + 1, "redential")) return true; break;
      case 'a':
        if ((rest_is(i + 1, "pi") && key_at(i + 3)) || (rest_is(i + 1, "ccess") && key_at(i + 6)) || rest_is(i + 1, "uth"))
          return true;
        break;
      case 'j': if (rest_is(i + 1, "wt")) return true; break;
      default: break;
    }
  }
  return false;
}

// The segments of a name, lower-cased: split at "_", "-", ".", blanks and where the case
// changes ("apiKey", "APIKey" and "api_key" all give "api" and "key").
size_t name_segments(std::string_view name, std::string& lower, size_t (*bounds)[2], size_t most) {
  lower.clear();
  size_t count = 0, start = std::string_view::npos;
  auto close = [&](size_t end) {
    if (start != std::string_view::npos && end > start && count < most) {
      bounds[count][0] = start;
      bounds[count][1] = end;
      ++count;
    }
    start = std::string_view::npos;
  };
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto is_lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '_' || c == '-' || c == '.' || c == ' ' || c == '/' || c == ':') {
      close(lower.size());
      lower += ' ';
      continue;
    }
    if (start != std::string_view::npos && is_upper(c) && i > 0 &&
        (is_lower(name[i - 1]) || (is_upper(name[i - 1]) && i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z')))
      close(lower.size());
    if (start == std::string_view::npos) start = lower.size();
    lower += lower_ascii(c);
  }
  close(lower.size());
  return count;
}

// Segments that, right after a secret word, make the name one of a setting about the secret
// (PASSWORD_MIN_LENGTH, TOKEN_TTL, SECRET_FILE) rather than the secret itself.
constexpr std::string_view kAboutSegments[] = {"min",  "max",   "length", "len",     "size",   "count", "limit",
                                               "ttl",  "timeout", "expiry", "expires", "file", "path",  "dir",
                                               "type", "mode",  "name",   "url",     "uri",    "host",  "port",
                                               "enabled", "required", "header"};

}  // namespace

bool is_value_secret_name(std::string_view name) {
  if (!may_be_value_secret_name(name)) return false;
  std::string lower;
  size_t bounds[32][2];
  const size_t count = name_segments(name, lower, bounds, 32);
  auto segment = [&](size_t k) {
    return std::string_view(lower).substr(bounds[k][0], bounds[k][1] - bounds[k][0]);
  };
  auto about = [&](size_t k) {
    return k < count && std::find(std::begin(kAboutSegments), std::end(kAboutSegments), segment(k)) != std::end(kAboutSegments);
  };
  for (size_t k = 0; k < count; ++k) {
    std::string_view s = segment(k);
    size_t words = 0;  // segments the secret word takes
    if (s == "auth" || s == "jwt" || s == "token" || s == "secret" || s == "password" || s == "passwd" ||
        s == "credential" || s == "apikey" || s == "accesskey" || s == "privatekey") {
      words = 1;
    } else if ((s == "api" || s == "access" || s == "private") && k + 1 < count && segment(k + 1) == "key") {
      words = 2;
    } else {
      // Glued to a word before it: PGPASSWORD, NGROK_AUTHTOKEN, CLIENTSECRET.
      for (std::string_view w : {"password", "passwd", "secret", "token", "credential", "apikey"})
        if (s.size() > w.size() && s.ends_with(w)) words = 1;
    }
    if (words && !about(k + words)) return true;
  }
  return false;
}

std::string mask_secret(std::string_view value) {
  if (contains(value, kRedacted)) return std::string(value);
  if (char_count(value) < 16) return std::string(kRedacted);
  return std::string(first_chars(value, 2)) + std::string(kRedacted) + std::string(last_chars(value, 2));
}

std::string mask_credential_shapes(std::string_view text) {
  auto masked = mask_credentials(text);
  return masked ? std::move(*masked) : std::string(text);
}

std::vector<ListingLine> mask_listing_lines(std::string_view text, ListingForm form, bool shorten) {
  return form == ListingForm::Raw ? mask_raw_lines(text, shorten) : mask_shell_lines(text);
}

bool append_masked_listing(std::string& out, std::string_view text, ListingForm form, bool shorten, size_t* lines) {
  bool changed = false;
  size_t count = 0;
  // Masking keeps a listing about as long as it was: one allocation, not a
  // copy of the text at every doubling.
  out.reserve(out.size() + text.size() + text.size() / 16 + 64);
  auto add = [&](std::string_view line, bool line_changed) {
    changed = changed || line_changed;
    ++count;
    out += line;
    out += '\n';
  };
  if (form == ListingForm::Raw) {
    for_each_raw_line(text, shorten, add);
  } else {
    for (const ListingLine& l : mask_shell_lines(text)) add(l.text, l.changed);
  }
  if (lines) *lines = count;
  return changed;
}

bool prints_secret_listing(std::string_view command) {
  std::vector<StageProgram> programs;
  return plan_listing(command_stages(command), programs).has_value();
}

std::optional<std::string> mask_secret_listing(std::string_view command, std::string_view output) {
  std::vector<StageProgram> programs;
  // The plan's names are views into the stages' words: the stages live as long as the plan.
  const std::vector<Stage> stages = command_stages(command);
  auto plan = plan_listing(stages, programs);
  if (!plan) return std::nullopt;
  std::string out;
  bool changed = false;
  std::string_view rest = output;
  // printenv NAME…: line k is the value of the k-th name, or of a later one
  // when a name before it is not set (it prints nothing then); so line k is
  // masked when a secret name stands at k or after it.
  const auto& names = plan->value_names;
  for (size_t k = 0; k < names.size() && !rest.empty(); ++k) {
    size_t nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    bool secret = std::any_of(names.begin() + static_cast<std::ptrdiff_t>(k), names.end(),
                              [](std::string_view n) { return is_secret_name(n); });
    std::string masked = secret && !line.starts_with("printenv: ") ? mask_secret(line) : mask_credential_shapes(line);
    changed = changed || masked != line;
    out += masked;
    out += "\n";
  }
  if (!rest.empty()) {
    if (plan->raw || plan->shell) {
      if (append_masked_listing(out, rest, plan->raw ? ListingForm::Raw : ListingForm::Shell, false)) changed = true;
    } else {
      std::string masked = mask_credential_shapes(rest);
      changed = changed || masked != rest;
      out += masked;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

// ---- secrets by value ----

bool is_plain_path(std::string_view v) {
  if (v.find_first_of(" \t\n\r") != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t colon = v.find(':', start);
    auto piece = v.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!(piece.starts_with('/') || piece.starts_with("~/") || piece.starts_with("./") || piece.starts_with("../")))
      return false;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool is_plain_words(std::string_view v) {
  bool letters = false;
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (c == ' ' || c == '-' || c == '_' || c == '.' || c == ',' || c == '/' || c == '\'') {
      ++i;
      continue;
    }
    // A word: lower case, upper case or capitalised letters (any byte above 0x7F counts as a
    // lower-case letter).
    size_t b = i;
    bool lower = false, upper_after_first = false;
    while (i < v.size()) {
      unsigned char u = static_cast<unsigned char>(v[i]);
      if (u >= 0x80 || (u >= 'a' && u <= 'z')) lower = true;
      else if (u >= 'A' && u <= 'Z') upper_after_first = upper_after_first || i > b;
      else break;
      ++i;
    }
    if (i == b) return false;  // a digit or a symbol
    if (lower && upper_after_first) return false;
    letters = true;
  }
  return letters;
}

bool could_be_credential(std::string_view v) {
  if (char_count(v) < 8 || is_blank(v) || is_plain_path(v) || contains(v, kRedacted)) return false;
  if (v.starts_with("${") || v.starts_with("$(")) return false;
  // A number, a version, a time or an address of digits.
  if (v.find_first_not_of("0123456789+-.,:_ ") == std::string_view::npos) return false;
  if (is_plain_words(v)) return false;
  // A URL as a whole: its password, if any, is looked for as a credential of its own.
  if (size_t scheme = v.find("://"); scheme != std::string_view::npos && scheme > 0 &&
                                     v.find_first_of(" \t\n") == std::string_view::npos) {
    bool word = std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(scheme), [](char c) {
      return is_alnum_or_underscore(c) || c == '+' || c == '.' || c == '-';
    });
    if (word) return false;
  }
  return true;
}

namespace {

// `text` with a backslash before the backslashes and the given characters,
// as a JSON string, a shell's double quotes or a language's repr write it.
std::string escaped(std::string_view text, std::string_view specials) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Calls `fn` with the offset of every "=" of `text`, in order.
template <class Fn>
void for_each_equals_sign(std::string_view text, Fn&& fn) {
  const char* p = text.data();
  size_t n = text.size(), i = 0;
#if defined(__SSE2__)
  // Sixty-four bytes a step: most of an output holds no "=".
  const __m128i sign = _mm_set1_epi8('=');
  auto at = [&](size_t k) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)), sign);
  };
  for (; i + 64 <= n; i += 64) {
    __m128i a = at(i), b = at(i + 16), c = at(i + 32), d = at(i + 48);
    if (!_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)))) continue;
    uint64_t hits = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                    static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                    static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                    static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
    for (; hits; hits &= hits - 1) fn(i + static_cast<size_t>(__builtin_ctzll(hits)));
  }
#endif
  for (; i < n; ++i)
    if (p[i] == '=') fn(i);
}

uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

void SecretValues::add(std::string text, std::string masked) {
  if (text.size() < 8 || !seen_.insert(text).second) return;
  patterns_.push_back({std::move(text), std::move(masked)});
}

void SecretValues::add_text(std::string_view text) {
  if (!could_be_credential(text)) return;
  add(std::string(text), mask_secret(text));
  // The forms a program quoting the value writes.
  if (text.find_first_of("\\\"'$`") == std::string_view::npos) return;
  for (std::string_view specials : {"\"", "'", "\"$`"}) {
    std::string e = escaped(text, specials);
    if (e != text) add(e, mask_secret(e));
  }
}

void SecretValues::add_value(std::string_view value) {
  if (value.find('\n') == std::string_view::npos) {
    add_text(value);
    return;
  }
  // A value over several lines (a PEM key): each line stands alone, so the
  // lines stay masked wherever a listing or a repr puts them.
  for_each_line(value, [&](std::string_view line) {
    add_text(line);
    return true;
  });
}

void SecretValues::add_credentials(std::string_view value) {
  for (const FoundCredential& f : find_credentials(value)) {
    add(std::string(value.substr(f.context_begin, f.context_end - f.context_begin)),
        std::string(value.substr(f.context_begin, f.begin - f.context_begin)) + f.masked +
            std::string(value.substr(f.end, f.context_end - f.end)));
  }
}

void SecretValues::add_variable(std::string_view name, std::string_view value) {
  if (value.empty()) return;
  if (is_value_secret_name(name)) add_value(value);
  add_credentials(value);
}

// The NAME=value lines of an output (an env file printed by cat, grep, sed,
// head, a listing transformed by a pipeline) and the one search for every
// value over the whole output.
class SecretValueScan {
 public:
  static void collect_assignments(std::string_view out, SecretValues& into) {
    const char* data = out.data();
    size_t n = out.size();
    for_each_equals_sign(out, [&](size_t eq) {
      if (eq == 0 || !is_alnum_or_underscore(data[eq - 1])) return;
      size_t b = eq;
      while (b > 0 && eq - b < 256 && is_alnum_or_underscore(data[b - 1])) --b;
      if (data[b] >= '0' && data[b] <= '9') return;
      char before = b > 0 ? data[b - 1] : '\n';
      if (std::string_view(" \t:\n\r\0", 6).find(before) == std::string_view::npos) return;
      auto name = out.substr(b, eq - b);
      // The name stands first on its line (after blanks), or after a prefix
      // such as "file:" or a line number and a tab: the value runs to the
      // end of the line. After a word ("export NAME=v") it is one word.
      bool whole_line = before != ' ';
      if (!whole_line) {
        size_t ls = b;
        while (ls > 0 && b - ls < 4096 && data[ls - 1] != '\n' && (data[ls - 1] == ' ' || data[ls - 1] == '\t')) --ls;
        whole_line = ls == 0 || data[ls - 1] == '\n';
      }
      size_t v = eq + 1;
      auto line_end = [&](size_t from) {
        size_t e = from;
        while (e < n && data[e] != '\n' && data[e] != '\0') ++e;
        return e;
      };
      std::string_view value;
      if (v < n && (data[v] == '"' || data[v] == '\'')) {
        // Only an assignment that starts its line, as in an env file, may
        // run its quotes over further lines.
        char q = data[v];
        size_t close = v + 1, lines = 0, max_lines = whole_line ? 64 : 0;
        while (close < n && data[close] != q && lines <= max_lines) {
          if (data[close] == '\\' && q == '"') ++close;
          else if (data[close] == '\n') ++lines;
          ++close;
        }
        if (close < n && data[close] == q && lines <= max_lines) {
          value = out.substr(v + 1, close - v - 1);
        } else {
          value = out.substr(v + 1, line_end(v + 1) - v - 1);
        }
      } else if (whole_line) {
        value = out.substr(v, line_end(v) - v);
        if (auto comment = value.find(" #"); comment != std::string_view::npos) value = value.substr(0, comment);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
          value.remove_suffix(1);
      } else {
        size_t e = v;
        while (e < n && data[e] != ' ' && data[e] != '\t' && data[e] != '\n' && data[e] != '\r' && data[e] != '\0') ++e;
        value = out.substr(v, e - v);
      }
      // Shorter values are neither masked nor hold a credential: most "="
      // of an output (a count, a flag) end here.
      if (value.size() < 8) return;
      // "${OTHER}" and "$(cmd)" name a value rather than hold one.
      if (value.starts_with("${") || value.starts_with("$(")) return;
      if (is_value_secret_name(name)) {
        // A quoted value may write its line breaks as "\n".
        size_t start = 0;
        while (true) {
          size_t esc = value.find("\\n", start);
          auto piece = value.substr(start, esc == std::string_view::npos ? std::string_view::npos : esc - start);
          into.add_value(piece);
          if (esc == std::string_view::npos) break;
          start = esc + 2;
        }
      }
    });
  }
};

// One pass over the output finds every value. Each value is at least 8 bytes long, so the first
// 8 bytes of an occurrence hold the 4-byte window that starts at the next offset of the output
// divisible by 5 (counted from where the pass starts), at one of the value's offsets 0 to 4.
// Only those windows are read; each is looked up in a bitmap of the values' windows at those
// offsets, and a hit is checked against the values whose first 8 bytes stand where it says.
// Every place where a value starts is found, with the longest value that starts there.
class ValueFinder {
 public:
  struct Match {
    size_t begin, end;
    uint32_t pattern;
  };

  explicit ValueFinder(const std::vector<SecretValues::Pattern>& patterns)
      : patterns_(patterns), bitmap_(kBitmapBits / 64), first_bits_(kBitmapBits / 64), offsets_(kBitmapBits) {
    // Per window hash: a bit when some pattern holds it, and the offsets at which they hold
    // it; per hash of 8 first bytes: a bit.
    firsts_.reserve(patterns.size());
    for (uint32_t i = 0; i < patterns.size(); ++i) {
      const std::string& t = patterns[i].text;
      for (size_t j = 0; j < kStep; ++j) {
        uint32_t h = window_hash(load32(t.data() + j));
        bitmap_[h / 64] |= uint64_t{1} << (h % 64);
        offsets_[h] |= static_cast<uint8_t>(1u << j);
      }
      uint64_t first = load64(t.data());
      uint32_t fh = first_hash(first);
      first_bits_[fh / 64] |= uint64_t{1} << (fh % 64);
      firsts_.emplace_back(first, i);
    }
    std::sort(firsts_.begin(), firsts_.end());
  }

  // The occurrences that lie within bytes [from, to) of `data`, in order of their starts.
  void find(const char* data, size_t from, size_t to, std::vector<Match>& matches) const {
    const uint64_t* bits = bitmap_.data();
    auto marked = [bits](uint32_t h) { return bits[h / 64] >> (h % 64) & 1; };
    // The patterns whose first 8 bytes stand at one of the starts a window at `pos` may
    // belong to; the longest one that matches is kept.
    auto check = [&](size_t pos, uint32_t h) {
      for (size_t j = kStep; j-- > 0;) {
        if (!(offsets_[h] >> j & 1) || pos - from < j || pos - j + 8 > to) continue;
        size_t s = pos - j;
        uint64_t first = load64(data + s);
        uint32_t fh = first_hash(first);
        if (!(first_bits_[fh / 64] >> (fh % 64) & 1)) continue;
        auto it = std::lower_bound(firsts_.begin(), firsts_.end(), std::pair<uint64_t, uint32_t>{first, 0});
        size_t best = 0;
        uint32_t which = 0;
        for (; it != firsts_.end() && it->first == first; ++it) {
          const std::string& t = patterns_[it->second].text;
          if (t.size() > best && t.size() <= to - s && std::memcmp(data + s, t.data(), t.size()) == 0) {
            best = t.size();
            which = it->second;
          }
        }
        if (best) matches.push_back({s, s + best, which});
      }
    };
    size_t pos = from;
    // Four windows a step: most outputs hold no value, and one test of the four bits
    // together keeps the loop short.
    for (; pos + 3 * kStep + 4 <= to; pos += 4 * kStep) {
      uint32_t h0 = window_hash(load32(data + pos)), h1 = window_hash(load32(data + pos + kStep)),
               h2 = window_hash(load32(data + pos + 2 * kStep)), h3 = window_hash(load32(data + pos + 3 * kStep));
      if (!(marked(h0) | marked(h1) | marked(h2) | marked(h3))) continue;
      for (size_t k = 0; k < 4; ++k) {
        uint32_t h = window_hash(load32(data + pos + k * kStep));
        if (marked(h)) check(pos + k * kStep, h);
      }
    }
    for (; pos + 4 <= to; pos += kStep) {
      uint32_t h = window_hash(load32(data + pos));
      if (marked(h)) check(pos, h);
    }
  }

  // `out` with its occurrences masked; overlapping ones are masked as one stretch.
  std::string masked(std::string_view out, const std::vector<Match>& matches) const {
    const char* data = out.data();
    const size_t n = out.size();
    std::string result;
    result.reserve(n);
    size_t copied = 0;
    for (size_t k = 0; k < matches.size();) {
      size_t begin = matches[k].begin, end = matches[k].end;
      uint32_t which = matches[k].pattern;
      bool merged = false;
      for (++k; k < matches.size() && matches[k].begin < end; ++k) {
        end = std::max(end, matches[k].end);
        merged = true;
      }
      result.append(data + copied, begin - copied);
      if (merged) result += mask_secret(out.substr(begin, end - begin));
      else result += patterns_[which].masked;
      copied = end;
    }
    result.append(data + copied, n - copied);
    return result;
  }

 private:
  static constexpr size_t kStep = 5;
  static constexpr uint32_t kBitmapBits = 1u << 16;
  static uint32_t window_hash(uint32_t w) { return (w * 2654435761u) >> 16; }
  static uint32_t first_hash(uint64_t w) { return static_cast<uint32_t>((w * 0x9E3779B97F4A7C15ull) >> 48); }

  const std::vector<SecretValues::Pattern>& patterns_;
  std::vector<uint64_t> bitmap_, first_bits_;
  std::vector<uint8_t> offsets_;
  std::vector<std::pair<uint64_t, uint32_t>> firsts_;
};

struct SecretScanAhead::State {
  explicit State(std::vector<SecretValues::Pattern> values) : patterns(std::move(values)), finder(patterns) {}
  std::vector<SecretValues::Pattern> patterns;
  ValueFinder finder;
  std::vector<ValueFinder::Match> matches;
  const char* base = nullptr;
  size_t scanned = 0;  // the bytes before this offset were looked through
  bool moved = false;

  // Whether the occurrences found so far are those of `patterns_now` in `text`.
  bool covers(std::string_view text, const std::vector<SecretValues::Pattern>& patterns_now) const {
    if (moved || text.data() != base || text.size() < scanned || patterns_now.size() != patterns.size()) return false;
    for (size_t i = 0; i < patterns.size(); ++i)
      if (patterns_now[i].text != patterns[i].text) return false;
    return true;
  }
};

std::unique_ptr<SecretScanAhead> SecretScanAhead::open(const SecretValues& values) {
  const auto& patterns = values.patterns();
  if (patterns.empty()) return nullptr;
  for (const auto& p : patterns)
    if (p.text.find('\n') != std::string::npos) return nullptr;
  return std::unique_ptr<SecretScanAhead>(new SecretScanAhead(std::make_unique<State>(patterns)));
}

SecretScanAhead::SecretScanAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}
SecretScanAhead::~SecretScanAhead() = default;

void SecretScanAhead::advance(std::string_view text, size_t end) {
  State& st = *state_;
  if (st.moved) return;
  if (st.base && st.base != text.data()) {
    st.moved = true;
    return;
  }
  st.base = text.data();
  if (end <= st.scanned || end > text.size()) return;
  st.finder.find(text.data(), st.scanned, end, st.matches);
  st.scanned = end;
}

std::optional<std::string> mask_secret_values(std::string_view text, const SecretValues* values,
                                              std::string_view printed, const SecretScanAhead* ahead) {
  SecretValues all = values ? *values : SecretValues();
  SecretValueScan::collect_assignments(printed, all);
  const auto& patterns = all.patterns();
  if (patterns.empty() || text.size() < 8) return std::nullopt;
  // The values were looked for in the lines read while the command ran: none of them holds a
  // line feed, so none of their occurrences spans the end of what was looked through.
  if (ahead && ahead->state_->covers(text, patterns)) {
    const SecretScanAhead::State& st = *ahead->state_;
    std::vector<ValueFinder::Match> matches = st.matches;
    st.finder.find(text.data(), st.scanned, text.size(), matches);
    if (matches.empty()) return std::nullopt;
    return st.finder.masked(text, matches);
  }
  ValueFinder finder(patterns);
  std::vector<ValueFinder::Match> matches;
  finder.find(text.data(), 0, text.size(), matches);
  if (matches.empty()) return std::nullopt;
  return finder.masked(text, matches);
}

}  // namespace vorn::shell::minimizer

#include "vorn-shell/minimizer/filters/secrets.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <initializer_list>

#include "vorn-shell/minimizer/command.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Substrings of the lower-cased name that mark a secret.
constexpr std::string_view kSecretWords[] = {"pass", "pwd", "key", "token", "secret", "auth", "credential", "jwt"};

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool qualifies(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_name_char);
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

bool secret_word_is_one_of(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// ---- credentials by shape ----

// "scheme://user:password@host" keeps the scheme and the host.
std::string mask_url_credentials(std::string_view text) {
  if (!contains(text, "://")) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    auto scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && std::string_view("/?# \t\"'<>").find(text[end]) == std::string_view::npos) ++end;
    auto authority = text.substr(start, end - start);
    auto at = authority.rfind('@');
    out += text.substr(pos, start - pos);
    if (at != std::string_view::npos && contains(authority.substr(0, at), ":")) {
      out += kRedacted;
      out += authority.substr(at);
    } else {
      out += authority;
    }
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

// Webhook URLs carry their credential in the path: everything after the
// marker goes.
std::string mask_webhooks(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {"hooks.slack.com/services/", "hooks.slack.com/workflows/",
                                                  "hooks.slack.com/triggers/", "discord.com/api/webhooks/",
                                                  "discordapp.com/api/webhooks/"};
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = std::string_view::npos, len = 0;
    for (auto m : kMarkers) {
      size_t at = text.find(m, pos);
      if (at < hit) hit = at, len = m.size();
    }
    if (hit == std::string_view::npos) break;
    size_t start = hit + len, end = start;
    while (end < text.size() && std::string_view(" \t\"'<>`)").find(text[end]) == std::string_view::npos) ++end;
    out += text.substr(pos, start - pos);
    auto path = text.substr(start, end - start);
    out += path.empty() || path == kRedacted ? path : kRedacted;
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

bool token_char(char c) { return is_name_char(c) || c == '-'; }
bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The length of a token with a known prefix starting at `i`, or 0.
size_t prefixed_token_at(std::string_view text, size_t i) {
  static constexpr std::string_view kPrefixes[] = {"ghp_",    "gho_",    "ghu_",  "ghs_",  "ghr_",  "github_pat_",
                                                   "sk_live_", "rk_live_", "xoxb-", "xoxp-", "xoxa-", "xoxr-"};
  auto rest = text.substr(i);
  for (auto p : kPrefixes) {
    if (!rest.starts_with(p)) continue;
    size_t end = p.size();
    while (end < rest.size() && token_char(rest[end])) ++end;
    return end - p.size() >= 10 ? end : 0;
  }
  // Access key ids: four letters and sixteen capitals or digits.
  if (rest.starts_with("AKIA") || rest.starts_with("ASIA")) {
    size_t end = 4;
    while (end < rest.size() && upper_or_digit(rest[end])) ++end;
    bool whole = end == rest.size() || !is_name_char(rest[end]);
    return end == 20 && whole ? end : 0;
  }
  return 0;
}

std::string mask_prefixed_tokens(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && token_char(text[i - 1])) continue;
    size_t len = prefixed_token_at(text, i);
    if (!len) continue;
    out += text.substr(copied, i - copied);
    out += mask_secret(text.substr(i, len));
    i += len - 1;
    copied = i + 1;
  }
  if (copied == 0) return std::string(text);
  out += text.substr(copied);
  return out;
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
    if (!is_name_char(c) && c != '.' && c != '-' && c != '/') return false;
  return true;
}

std::string shorten_value(std::string value) {
  size_t n = char_count(value);
  if (n <= 160) return value;
  return std::string(first_chars(value, 80)) + "… (" + std::to_string(n) + " chars)";
}

std::vector<ListingLine> mask_raw_lines(std::string_view p, bool shorten) {
  std::vector<ListingLine> out;
  bool in_secret = false;
  for (auto line : split_lines(p)) {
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
        out.push_back({std::string(kRedacted), true});
      } else {
        std::string masked = mask_credential_shapes(line);
        bool changed = masked != line;
        out.push_back({std::move(masked), changed});
      }
      continue;
    }
    auto value = line.substr(a.value_at);
    in_secret = is_secret_name(a.name);
    std::string masked = in_secret ? mask_secret(value) : mask_credential_shapes(value);
    if (!in_secret && shorten) masked = shorten_value(std::move(masked));
    bool changed = masked != value;
    out.push_back({a.prefix + std::string(a.name) + "=" + masked, changed});
  }
  return out;
}

std::vector<ListingLine> mask_shell_lines(std::string_view p) {
  std::vector<ListingLine> out;
  auto lines = split_lines(p);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    Assignment a;
    if (!parse_assignment(line, ListingForm::Shell, a)) {
      std::string masked = mask_credential_shapes(line);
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
    std::string masked = is_secret_name(a.name) ? mask_shell_value(value) : mask_credential_shapes(value);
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
  // The shell's own directory variables hold no secret.
  if (name == "PWD" || name == "OLDPWD") return false;
  std::string low = ascii_lower(name);
  for (auto w : kSecretWords)
    if (contains(low, w)) return true;
  return false;
}

std::string mask_secret(std::string_view value) {
  if (contains(value, kRedacted)) return std::string(value);
  if (char_count(value) < 16) return std::string(kRedacted);
  return std::string(first_chars(value, 2)) + std::string(kRedacted) + std::string(last_chars(value, 2));
}

std::string mask_credential_shapes(std::string_view text) {
  return mask_prefixed_tokens(mask_webhooks(mask_url_credentials(text)));
}

std::vector<ListingLine> mask_listing_lines(std::string_view text, ListingForm form, bool shorten) {
  return form == ListingForm::Raw ? mask_raw_lines(text, shorten) : mask_shell_lines(text);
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
      for (auto& l : mask_listing_lines(rest, plan->raw ? ListingForm::Raw : ListingForm::Shell, false)) {
        changed = changed || l.changed;
        out += l.text;
        out += "\n";
      }
    } else {
      std::string masked = mask_credential_shapes(rest);
      changed = changed || masked != rest;
      out += masked;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace vorn::shell::minimizer

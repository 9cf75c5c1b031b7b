#include "vorn-shell/minimizer/filters/credentials.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "base/ascii.hpp"
#include "vorn-search/grep_regex.hpp"
#include "vorn-shell/minimizer/filters/secrets.hpp"
#include "vorn-shell/minimizer/text.hpp"

namespace vorn::shell::minimizer {

// Named, not anonymous: the sources of a target may be compiled as one file.
namespace credential_shapes {

using base::is_alnum_or_underscore;
using base::is_ascii_alpha;
using base::is_ascii_digit;
using base::is_ascii_lower;
using base::is_ascii_upper;

constexpr std::string_view kRedacted = "[redacted]";
// How far a rule looks around the text that drew it: a key, a value, a line's start.
constexpr size_t kKeyMost = 128;
constexpr size_t kValueMost = 4096;
constexpr size_t kLineMost = 4096;
constexpr size_t kPemMost = 65536;

bool token_char(char c) { return is_alnum_or_underscore(c) || c == '-'; }
bool key_char(char c) { return is_alnum_or_underscore(c) || c == '-' || c == '.'; }
bool base64_char(char c) { return base::is_ascii_alnum(c) || c == '+' || c == '/' || c == '='; }
bool blank(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_folded(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower_b[i]) return false;
  return true;
}

// What draws a rule: every credential holds one of these. The key words are looked for in
// either case, the prefixes and markers as written.
struct Trigger {
  std::string_view text;
  bool folded;
};
constexpr Trigger kTriggers[] = {
    {"token", true},      {"secret", true},      {"passw", true},       {"credential", true},
    {"apikey", true},     {"api_key", true},     {"api-key", true},     {"access_key", true},
    {"accesskey", true},  {"access-key", true},  {"private_key", true}, {"privatekey", true},
    {"private-key", true}, {"jwt", true},        {"auth", true},        {"bearer", true},
    {"://", false},       {"sk-", false},        {"sk_live_", false},   {"rk_live_", false},
    {"glpat-", false},    {"AIza", false},       {"xox", false},        {"npm_", false},
    {"pypi-", false},     {"ghp_", false},       {"gho_", false},       {"ghu_", false},
    {"ghs_", false},      {"ghr_", false},       {"github_pat_", false}, {"AKIA", false},
    {"ASIA", false},      {"eyJ", false},        {"PRIVATE KEY", false},
};

const search::LiteralScan& trigger_scan() {
  static const auto scan = [] {
    std::vector<search::LiteralFinder> literals;
    for (const Trigger& t : kTriggers) {
      std::string folded(t.text.size(), '\0');
      std::string needle(t.text);
      for (size_t i = 0; i < needle.size(); ++i) {
        if (t.folded && is_ascii_alpha(needle[i])) {
          folded[i] = 1;
          needle[i] = lower(needle[i]);
        }
      }
      literals.emplace_back(std::move(needle), std::move(folded));
    }
    return std::make_unique<search::LiteralScan>(std::move(literals));
  }();
  return *scan;
}

// ---- token shapes ----

size_t run_of(std::string_view t, size_t i, bool (*cls)(char), size_t most = kValueMost) {
  size_t e = i;
  while (e < t.size() && e - i < most && cls(t[e])) ++e;
  return e;
}

bool alnum(char c) { return base::is_ascii_alnum(c); }

// The length of a token with a known prefix starting at `i`, or 0.
size_t prefixed_token_at(std::string_view text, size_t i) {
  auto rest = text.substr(i);
  auto ends_word = [&](size_t end) { return end == rest.size() || !token_char(rest[end]); };
  static constexpr std::string_view kPlain[] = {"ghp_",     "gho_",     "ghu_",  "ghs_",  "ghr_",  "github_pat_",
                                                "sk_live_", "rk_live_", "xoxb-", "xoxp-", "xoxa-", "xoxr-"};
  for (auto p : kPlain) {
    if (!rest.starts_with(p)) continue;
    size_t end = run_of(rest, p.size(), token_char);
    return end - p.size() >= 10 ? end : 0;
  }
  if (rest.starts_with("sk-")) {
    // Random text: a digit and letters of both cases, so that "task-" or "sk-learn-…" stay.
    size_t end = run_of(rest, 3, token_char);
    bool digit = false, up = false, low = false;
    for (size_t k = 3; k < end; ++k) {
      digit = digit || is_ascii_digit(rest[k]);
      up = up || is_ascii_upper(rest[k]);
      low = low || is_ascii_lower(rest[k]);
    }
    return end >= 23 && digit && up && low ? end : 0;
  }
  if (rest.starts_with("glpat-")) {
    size_t end = run_of(rest, 6, token_char);
    return end >= 26 ? end : 0;
  }
  if (rest.starts_with("AIza")) {
    size_t end = run_of(rest, 4, token_char);
    return end == 39 && ends_word(end) ? end : 0;
  }
  if (rest.starts_with("npm_")) {
    size_t end = run_of(rest, 4, alnum);
    return end == 40 && ends_word(end) ? end : 0;
  }
  if (rest.starts_with("pypi-Ag")) {
    size_t end = run_of(rest, 5, token_char);
    return end >= 55 ? end : 0;
  }
  // Access key ids: four letters and sixteen capitals or digits.
  if (rest.starts_with("AKIA") || rest.starts_with("ASIA")) {
    size_t end = run_of(rest, 4, [](char c) { return is_ascii_upper(c) || is_ascii_digit(c); });
    return end == 20 && ends_word(end) ? end : 0;
  }
  return 0;
}

// A JWT: a header and a payload of base64url text (each of them JSON, so "eyJ…"), joined by
// dots, and an optional signature.
size_t jwt_at(std::string_view text, size_t i) {
  auto url_char = [](char c) { return token_char(c); };
  size_t a = run_of(text, i, url_char);
  if (a - i < 10 || a >= text.size() || text[a] != '.') return 0;
  size_t b = run_of(text, a + 1, url_char);
  if (b - a - 1 < 10) return 0;
  if (b < text.size() && text[b] == '.') b = run_of(text, b + 1, url_char);
  return b - i;
}

// ---- values ----

// A value that stands for another (a shell or template reference, a placeholder) or for none.
bool names_no_value(std::string_view v) {
  if (v.empty() || contains(v, kRedacted)) return true;
  if (v[0] == '$' || v.starts_with("{{") || v.starts_with("%(") || v[0] == '<' || v[0] == '{' || v[0] == '[')
    return true;
  static constexpr std::string_view kWords[] = {"true", "false", "yes",  "no",  "null", "none",
                                                "nil",  "~",     "on",   "off", "undefined", "redacted"};
  for (auto w : kWords)
    if (equal_folded(v, w)) return true;
  return false;
}

// A value as source code writes the right side of an assignment: a call, an index, a member
// of an object, a statement's end.
bool looks_like_code(std::string_view v) {
  if (v.find_first_of("()[]{};,`") != std::string_view::npos) return true;
  for (size_t i = 1; i + 1 < v.size(); ++i)
    if (v[i] == '.' && (is_alnum_or_underscore(v[i - 1])) && (is_ascii_lower(v[i + 1]) || v[i + 1] == '_')) {
      // "a.b" with letters on both sides: a member, unless digits make it a version or a host.
      bool digits = std::any_of(v.begin(), v.end(), [](char c) { return is_ascii_digit(c); });
      if (!digits) return true;
    }
  return false;
}

bool has_digit(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) { return is_ascii_digit(c); });
}

// ---- the scan ----

class Scan {
 public:
  explicit Scan(std::string_view text) : t_(text), n_(text.size()) {}

  std::vector<FoundCredential> run() {
    const search::LiteralScan& scan = trigger_scan();
    size_t pos = 0;
    while (pos < n_) {
      size_t hit = scan.find(t_.data() + pos, n_ - pos);
      if (hit == search::LiteralScan::npos) break;
      size_t at = pos + hit;
      next_ = at + 1;
      if (at >= covered_) look_at(at);
      pos = std::max(next_, covered_);
    }
    return std::move(found_);
  }

 private:
  void add(size_t begin, size_t end, std::string masked, size_t context_begin, size_t context_end) {
    found_.push_back({begin, end, std::move(masked), context_begin, context_end});
    covered_ = std::max(covered_, context_end);
  }
  void add(size_t begin, size_t end, std::string masked) { add(begin, end, std::move(masked), begin, end); }
  void add_masked(size_t begin, size_t end) { add(begin, end, mask_secret(t_.substr(begin, end - begin))); }

  bool word_starts(size_t at) const { return at == 0 || !token_char(t_[at - 1]); }

  void look_at(size_t at) {
    const char c = t_[at];
    if (c == ':' ) return url(at);
    if (c == 'e' && t_.compare(at, 3, "eyJ") == 0) {
      if (word_starts(at) && (at == 0 || t_[at - 1] != '.'))
        if (size_t len = jwt_at(t_, at)) add_masked(at, at + len);
      return;
    }
    if (c == 'P' && t_.compare(at, 11, "PRIVATE KEY") == 0) return private_key(at);
    if (word_starts(at)) {
      if (size_t len = prefixed_token_at(t_, at)) return add_masked(at, at + len);
    }
    key_word(at);
  }

  // "scheme://user:password@host" keeps the scheme and the host; so does a URL whose user part
  // is a credential on its own (a DSN's key). A webhook URL loses its path.
  void url(size_t at) {
    size_t s = at;
    while (s > 0 && at - s < 32 && (is_alnum_or_underscore(t_[s - 1]) || t_[s - 1] == '+' || t_[s - 1] == '.' || t_[s - 1] == '-'))
      --s;
    if (s == at || !is_ascii_alpha(t_[s])) return;
    const size_t a = at + 3;
    size_t e = a;
    while (e < n_ && e - a < kValueMost && std::string_view("/?# \t\r\n\"'<>`\\").find(t_[e]) == std::string_view::npos) ++e;
    auto authority = t_.substr(a, e - a);
    if (size_t u = authority.rfind('@'); u != std::string_view::npos && u > 0) {
      auto user = authority.substr(0, u);
      bool secret = user != kRedacted && (contains(user, ":") || (user.size() >= 16 && has_digit(user) && could_be_credential(user)) ||
                                          prefixed_token_at(user, 0) == user.size());
      if (secret) {
        std::string masked(kRedacted);
        return add(a, a + u, masked, s, a + u + 1);
      }
    }
    static constexpr std::string_view kWebhooks[] = {"hooks.slack.com/services/", "hooks.slack.com/workflows/",
                                                     "hooks.slack.com/triggers/", "discord.com/api/webhooks/",
                                                     "discordapp.com/api/webhooks/"};
    for (auto marker : kWebhooks) {
      if (t_.compare(a, marker.size(), marker) != 0) continue;
      size_t p = a + marker.size(), end = p;
      while (end < n_ && end - p < kValueMost && std::string_view(" \t\r\n\"'<>`)").find(t_[end]) == std::string_view::npos)
        ++end;
      if (end > p && t_.substr(p, end - p) != kRedacted) add(p, end, std::string(kRedacted), a, end);
      return;
    }
  }

  // ---- private-key blocks ----

  size_t line_start(size_t at) const {
    size_t b = at;
    while (b > 0 && at - b < kLineMost && t_[b - 1] != '\n') --b;
    return b;
  }
  size_t line_end(size_t at) const {
    const void* nl = std::memchr(t_.data() + at, '\n', n_ - at);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - t_.data()) : n_;
  }

  // Masks the runs of base64 text between `from` and `to`, line by line (real line feeds or
  // "\n" escapes), leaving line numbers and prefixes of a few characters.
  void mask_base64_runs(size_t from, size_t to) {
    size_t i = from;
    while (i < to) {
      if (t_[i] == '\\' && i + 1 < to && t_[i + 1] == 'n') {
        i += 2;
        continue;
      }
      if (!base64_char(t_[i])) {
        ++i;
        continue;
      }
      size_t e = i;
      while (e < to && base64_char(t_[e]) && !(t_[e] == '\\')) ++e;
      if (e - i >= 4) add(i, e, std::string(kRedacted));
      i = e;
    }
  }

  // Whether the line [b, e) is a line of a key's body: base64 text alone, long or random enough
  // not to be a word.
  bool body_line(size_t b, size_t e) const {
    auto line = trim(t_.substr(b, e - b));
    if (line.size() < 4 || !std::all_of(line.begin(), line.end(), base64_char)) return false;
    bool digit = has_digit(line), up = false, low = false;
    for (char ch : line) up = up || is_ascii_upper(ch), low = low || is_ascii_lower(ch);
    return line.size() >= 16 || line.ends_with('=') || (digit && up && low);
  }

  // From the line after `from`: the lines of a key's body, masked, up to the first that is not one.
  void mask_body_lines(size_t from) {
    size_t b = from;
    while (b < n_ && b - from < kPemMost) {
      size_t e = line_end(b);
      if (!body_line(b, e)) break;
      mask_base64_runs(b, e);
      b = e + 1;
    }
  }

  void private_key(size_t at) {
    const size_t ls = line_start(at), le = line_end(at);
    auto head = t_.substr(ls, at - ls);
    size_t dashes = at + 11;
    while (dashes < le && t_[dashes] != '-') {
      if (!is_ascii_alpha(t_[dashes]) && t_[dashes] != ' ') return;  // "PRIVATE KEY BLOCK" is fine, prose is not
      ++dashes;
    }
    if (t_.compare(dashes, 5, "-----") != 0) return;
    const size_t armor_end = dashes + 5;
    if (contains(head, "-----BEGIN ")) {
      // The body runs to the END marker, on later lines or after "\n" escapes on this one.
      auto rest = t_.substr(armor_end, std::min(kPemMost, n_ - armor_end));
      size_t end = rest.find("-----END ");
      if (end != std::string_view::npos) {
        mask_base64_runs(armor_end, armor_end + end);
        next_ = armor_end + end + 9;
        pem_closed_ = line_end(next_);
        return;
      }
      // Cut short (head of a key file): its body lines still go.
      if (le < n_) mask_body_lines(le + 1);
      return;
    }
    // An END marker with no BEGIN before it: the lines were reordered (tac, sort).
    if (contains(head, "-----END ") && at >= pem_closed_ && le < n_) mask_body_lines(le + 1);
  }

  // ---- values under secret keys ----

  // The key around a secret word at `at`, the separator after it and the value: masked when the
  // key names a secret and the value could be one.
  void key_word(size_t at) {
    size_t kb = at;
    while (kb > 0 && at - kb < kKeyMost && key_char(t_[kb - 1])) --kb;
    size_t ke = at;
    while (ke < n_ && ke - at < kKeyMost && key_char(t_[ke])) ++ke;
    while (ke > kb && t_[ke - 1] == '.') --ke;
    next_ = std::max(next_, ke);
    const std::string_view key = t_.substr(kb, ke - kb);
    // A quoted key: "key": or 'key': or \"key\":
    char quote = 0;
    size_t p = ke;
    bool escaped_quote = false;
    if (kb > 0 && (t_[kb - 1] == '"' || t_[kb - 1] == '\'') && p < n_ && t_[p] == t_[kb - 1]) {
      quote = t_[p];
      escaped_quote = kb > 1 && t_[kb - 2] == '\\';
      ++p;
    } else if (p + 1 < n_ && t_[p] == '\\' && t_[p + 1] == '"' && kb > 1 && t_[kb - 1] == '"' && t_[kb - 2] == '\\') {
      quote = '"';
      escaped_quote = true;
      p += 2;
    }
    const size_t key_open = quote ? kb - (escaped_quote ? 2 : 1) : kb;
    size_t q = p;
    while (q < n_ && q - p < 16 && blank(t_[q])) ++q;
    if (q >= n_) return;
    const char sep = t_[q];
    if (equal_folded(key, "bearer")) return bearer(q, q > p);
    const bool header = equal_folded(key, "authorization") || equal_folded(key, "proxy-authorization");
    if ((sep == '=' && !(q + 1 < n_ && t_[q + 1] == '=')) ||
        (sep == ':' && !(q + 1 < n_ && (t_[q + 1] == '/' || t_[q + 1] == ':')))) {
      if (header) return authorization(q + 1, key_open);
      if (!is_value_secret_name(key)) return;
      return setting(key, q + 1, key_open, quote != 0);
    }
    if (q > p && (equal_folded(key, "password") || equal_folded(key, "passwd"))) netrc(q, kb);
  }

  // Where a value that starts at `v` (after blanks) opens its quotes, if it does.
  struct Value {
    size_t begin = 0, end = 0;
    bool quoted = false;
  };
  size_t skip_blanks(size_t v) const {
    size_t start = v;
    while (v < n_ && v - start < 16 && blank(t_[v])) ++v;
    return v;
  }
  // A quoted value on one line; nothing when its quote does not close there.
  std::optional<Value> quoted_value(size_t v) const {
    bool escaped = t_[v] == '\\' && v + 1 < n_ && t_[v + 1] == '"';
    char q = escaped ? '"' : t_[v];
    size_t b = v + (escaped ? 2 : 1), e = b;
    while (e < n_ && e - b < kValueMost && t_[e] != '\n') {
      if (escaped ? (t_[e] == '\\' && e + 1 < n_ && t_[e + 1] == '"') : t_[e] == q) return Value{b, e, true};
      if (t_[e] == '\\' && !escaped) ++e;
      ++e;
    }
    return std::nullopt;
  }
  // One word: up to a blank, a quote, or punctuation that ends a value in a list or a query.
  Value word_value(size_t v, std::string_view stops = " \t\r\n\"'`,;&}])<>") const {
    size_t e = v;
    while (e < n_ && e - v < kValueMost && stops.find(t_[e]) == std::string_view::npos) ++e;
    return Value{v, e, false};
  }
  bool starts_line(size_t key_open) const {
    size_t b = key_open;
    while (b > 0 && key_open - b < kLineMost && blank(t_[b - 1])) --b;
    if (b == 0 || t_[b - 1] == '\n') return true;
    // After "export ", a list item's "- ", curl's "> ", or a file name and line number.
    char before = t_[b - 1];
    if (before == ':' || before == '>' || before == '<' || before == '-' || before == '*') return true;
    return b >= 6 && t_.compare(b - 6, 6, "export") == 0 && (b == 6 || t_[b - 7] == '\n' || blank(t_[b - 7]));
  }

  void setting(std::string_view key, size_t after_sep, size_t key_open, bool quoted_key) {
    size_t v = skip_blanks(after_sep);
    if (v >= n_ || t_[v] == '\n' || t_[v] == '\r') return;
    const bool line_start = starts_line(key_open);
    std::optional<Value> value;
    if (t_[v] == '"' || t_[v] == '\'' || (t_[v] == '\\' && v + 1 < n_ && t_[v + 1] == '"')) {
      value = quoted_value(v);
      if (!value) return;
    } else {
      value = word_value(v);
      // A YAML or INI value runs to the end of its line; only a single word is taken for one.
      if (line_start) {
        size_t e = value->end;
        while (e < n_ && blank(t_[e])) ++e;
        if (e < n_ && t_[e] != '\n' && t_[e] != '\r' && t_[e] != '#') return;
      }
    }
    auto text = t_.substr(value->begin, value->end - value->begin);
    if (names_no_value(text) || equal_folded(text, ascii_lower(key))) return;
    // A password or a secret may be any string; other keys (token, auth, api_key) also name
    // settings that hold words, so their values must look random.
    const auto low = ascii_lower(key);
    const bool strong = contains(low, "pass") || contains(low, "secret");
    bool mask;
    if (value->quoted) {
      mask = strong ? !is_plain_path(text) && !contains(text, "://") : could_be_credential(text);
    } else if (looks_like_code(text) || is_plain_path(text) || contains(text, "://")) {
      mask = false;
    } else if (strong && line_start && t_[after_sep - 1] == '=' && !blank(t_[after_sep - 2]) && !blank(t_[after_sep])) {
      // NAME=value as env files, git config and listings write it: whatever the value is.
      mask = true;
    } else {
      mask = strong && (line_start || quoted_key) ? !is_plain_words(text) : could_be_credential(text) && has_digit(text);
    }
    if (mask) add_masked(value->begin, value->end);
  }

  // "Authorization: Bearer …", "Basic …", "token …": the scheme stays, what follows goes.
  void authorization(size_t after_sep, size_t key_open) {
    size_t v = skip_blanks(after_sep);
    char quote = key_open > 0 && (t_[key_open - 1] == '"' || t_[key_open - 1] == '\'') ? t_[key_open - 1] : 0;
    size_t e = v;
    while (e < n_ && e - v < kValueMost && t_[e] != '\n' && t_[e] != '\r' && t_[e] != quote) ++e;
    while (e > v && blank(t_[e - 1])) --e;
    size_t w = v;
    while (w < e && (token_char(t_[w]))) ++w;
    size_t cred = v;
    if (w < e && blank(t_[w])) cred = skip_blanks(w);
    auto text = t_.substr(cred, e - cred);
    if (text.empty() || names_no_value(text) || is_plain_words(text)) return;
    add_masked(cred, e);
  }

  // "Bearer <token>" wherever it stands.
  void bearer(size_t v, bool blank_before) {
    if (!blank_before) return;
    Value value = word_value(v);
    auto text = t_.substr(value.begin, value.end - value.begin);
    if (!names_no_value(text) && could_be_credential(text)) add_masked(value.begin, value.end);
  }

  // A .netrc line: "machine host login name password secret", or "password secret" alone.
  void netrc(size_t v, size_t kb) {
    const size_t ls = line_start(kb);
    auto first = trim_start(t_.substr(ls, kb - ls + 8));
    bool netrc_line = false;
    for (std::string_view w : {"machine ", "default", "login ", "password ", "passwd ", "account "})
      netrc_line = netrc_line || first.starts_with(w);
    if (!netrc_line) return;
    Value value = word_value(v, " \t\r\n");
    auto text = t_.substr(value.begin, value.end - value.begin);
    if (!text.empty() && !contains(text, kRedacted) && text[0] != '$') add_masked(value.begin, value.end);
  }

  std::string_view t_;
  size_t n_;
  std::vector<FoundCredential> found_;
  size_t covered_ = 0;     // nothing is looked for before this offset
  size_t next_ = 0;        // where the scan goes on after the current hit
  size_t pem_closed_ = 0;  // the END marker of a key block masked from its BEGIN ends before this
};

}  // namespace credential_shapes

std::vector<FoundCredential> find_credentials(std::string_view text) {
  return credential_shapes::Scan(text).run();
}

std::optional<std::string> mask_credentials(std::string_view text) {
  auto found = find_credentials(text);
  if (found.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (const FoundCredential& f : found) {
    out.append(text.data() + copied, f.begin - copied);
    out += f.masked;
    copied = f.end;
  }
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

}  // namespace vorn::shell::minimizer

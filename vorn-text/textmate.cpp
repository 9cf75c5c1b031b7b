#include "vorn-text/textmate.hpp"

#include "vorn-text/start_filter.hpp"

// Without this Oniguruma defines UChar, as a macro, which clashes with ICU's UChar.
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

namespace vorn::text::textmate {

// The parts of a loaded grammar that Grammar::Impl holds: not file-local, since that class is
// declared in textmate.hpp.

// One compiled form of a regular expression, from one source text (see Regex): its four anchor
// variants, where \A and \G are disabled (turned into a character that never occurs) where they
// may not match, as the line's position requires, and the variant that skips runs (see
// RunStart), compiled as first needed.
struct Form {
  OnigRegex compiled[4] = {nullptr, nullptr, nullptr, nullptr};
  bool failed[4] = {false, false, false, false};
  OnigRegex skipping = nullptr;
  bool skipping_failed = false;
  // The source compiled: without the groups no rule reads (see Regex::used), kept[k] being the
  // number of the group in region slot k (empty: every group, in order).
  bool prepared = false;
  std::string compiled_source;
  std::vector<int> kept;

  void clear() {
    for (auto*& c : compiled) {
      if (c) onig_free(c);
      c = nullptr;
    }
    for (bool& f : failed) f = false;
    if (skipping) onig_free(skipping);
    skipping = nullptr;
    skipping_failed = false;
    prepared = false;
  }
};

// A regular expression of a grammar, compiled in two forms: as written, and, for subjects whose
// bytes are all ASCII, rewritten to find the same matches with less work (see
// rewrite_for_ascii), when that changes anything.
struct Regex {
  std::string source;
  std::string ascii_source;  // empty: no such form
  bool has_anchor = false;
  bool has_g_anchor = false;
  Form forms[2];
  // Where a match can start (patterns without \A or \G only, whose answer does not depend on
  // where the search starts): positions it rules out are never tried.
  StartFilter filter;
  bool filtered = false;
  // A pattern that begins with a run of characters (see RunStart): its variant that does not try
  // the positions inside a run, used for searches that do not start inside one.
  bool has_run = false;
  RunStart run;
  // The groups that rules read from its matches (index: group number; the whole match always):
  // the compiled forms capture only those (see without_unused_groups), and a match's captures
  // run to the last of them.
  std::vector<bool> used = {true};
  // The captures of the last match found (see Answer).
  std::vector<int> cache_caps;
};

// The last search of a regex on a subject, reused while the scan moves forward over that subject
// (not for anchored patterns, whose answer depends on the start). Kept apart from the regexes, so
// that a scan reads the answers of all its regexes from a few cache lines.
struct Answer {
  uint64_t subject = 0;
  int from = -1;
  int start = -1;  // -1: no match from `from` on
};

struct Capture {
  bool present = false;
  std::string name;
  bool name_has_refs = false;
  std::string content_name;
  bool content_has_refs = false;
  int retokenize = -1;  // a rule holding the capture's own patterns
};

enum class Kind { Match, BeginEnd, BeginWhile, IncludeOnly };

struct Rule {
  Kind kind = Kind::IncludeOnly;
  std::string name;
  bool name_has_refs = false;
  std::string content_name;
  bool content_has_refs = false;
  int match = -1;  // regex (Match) or begin regex
  int end = -1;    // end or while regex
  std::string end_source;
  bool end_has_backrefs = false;
  bool apply_end_last = false;
  std::vector<Capture> captures, begin_captures, end_captures;  // end_captures holds while captures too
  std::vector<int> patterns;
  bool has_missing_patterns = false;
};

constexpr unsigned long kRetryLimit = 200000;
// A regex that may open with an optional part of unbounded length (see StartFilter::loose), which
// a search tries at every position, is matched at each position its filter admits rather than
// searched, when there are no more than this many from where it is first admitted.
constexpr size_t kMatchedAt = 16;

// ---- A line's work budget ----
//
// Some grammars hold patterns whose every search looks ahead to the end of the line, so a long
// line of the wrong characters costs time quadratic in its length (minutes for a few KiB of
// C++). A line may spend CPU time in proportion to its length; past that, the rest of it is one
// token in the scopes in force, and the next line goes on from the state reached. Building
// rules and compiling patterns on first use is not counted: a grammar pays for it once, not a
// line. Shorter lines are not metered: none of them can cost much.
// The slowest real lines seen take some 50 µs a byte (long macro lines of C++), well within it.
// Instrumented builds run several times slower and get the same amount of work.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kSlowdown = 4;
#else
constexpr int64_t kSlowdown = 1;
#endif
constexpr int64_t kLineBaseNs = 100'000'000 * kSlowdown;
constexpr int64_t kLineNsPerByte = 50'000 * kSlowdown;
constexpr size_t kMeteredLine = 256;
std::atomic<int64_t> g_line_base_ns{kLineBaseNs};
std::atomic<int64_t> g_line_ns_per_byte{kLineNsPerByte};
// A single search may backtrack this often in all (a base and so much a byte of its line), where
// a pattern that looks ahead to the end of the line from every position would otherwise be
// quadratic within one search; past it the search finds nothing. Real text stays far below.
constexpr unsigned long kSearchRetriesBase = 1'000'000;
constexpr unsigned long kSearchRetriesPerByte = 256;

int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// CPU time this thread spent building rules and compiling patterns (outermost sections only).
thread_local int64_t t_setup_ns = 0;
thread_local int t_setup_depth = 0;

struct SetupTime {
  int64_t start;
  SetupTime() : start(t_setup_depth++ == 0 ? thread_cpu_ns() : -1) {}
  ~SetupTime() {
    --t_setup_depth;
    if (start >= 0) t_setup_ns += thread_cpu_ns() - start;
  }
  SetupTime(const SetupTime&) = delete;
  SetupTime& operator=(const SetupTime&) = delete;
};

struct MatchParam {
  OnigMatchParam* p;
  MatchParam() : p(onig_new_match_param()) {
    onig_initialize_match_param(p);
    onig_set_retry_limit_in_match_of_match_param(p, kRetryLimit);
  }
  ~MatchParam() { onig_free_match_param(p); }
};

// Scope selectors of injections: alternatives of conjunctions of scope
// paths, with "-" for negation, parentheses, and an "L:"/"R:" priority.
struct Selector {
  enum class Kind { Path, Not, All, Any } kind = Kind::All;
  std::vector<std::string> path;
  std::vector<Selector> parts;

  // `scopes` outermost first.
  bool matches(const std::vector<std::string_view>& scopes) const {
    switch (kind) {
      case Kind::Path: {
        size_t from = 0;
        for (const auto& id : path) {
          bool found = false;
          for (size_t i = from; i < scopes.size(); ++i) {
            std::string_view sc = scopes[i];
            if (sc == id || (sc.size() > id.size() && sc.substr(0, id.size()) == id && sc[id.size()] == '.')) {
              from = i + 1;
              found = true;
              break;
            }
          }
          if (!found) return false;
        }
        return true;
      }
      case Kind::Not:
        return !parts[0].matches(scopes);
      case Kind::All:
        for (const auto& p : parts) {
          if (!p.matches(scopes)) return false;
        }
        return true;
      case Kind::Any:
        for (const auto& p : parts) {
          if (p.matches(scopes)) return true;
        }
        return false;
    }
    return false;
  }
};

namespace {

using Json = nlohmann::json;

bool has_refs(const std::string& s) { return s.find('$') != std::string::npos; }

bool has_backrefs(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '\\') {
      if (s[i + 1] >= '0' && s[i + 1] <= '9') return true;
      ++i;
    }
  }
  return false;
}

constexpr int kEndRule = -1;
constexpr int kWhileRule = -2;
constexpr int kMaxLineBytes = 64 * 1024;

struct OnigInit {
  OnigInit() {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    onig_initialize(&enc, 1);
  }
};

// A match: the matched entry of the scanner and its capture ranges as
// (start, end) pairs, -1 where a group took no part.
struct Match {
  int entry = -1;
  std::vector<int> caps;
  int start() const { return caps[0]; }
  int end() const { return caps[1]; }
  int count() const { return static_cast<int>(caps.size() / 2); }
};

struct Subject {
  std::string_view text;
  uint64_t id;
  bool ascii;  // no byte from 0x80 on
};

class SelectorParser {
 public:
  explicit SelectorParser(std::string_view text) : text_(text) { next(); }

  // The top-level list: each entry a conjunction with its priority (-1 left, 1 right).
  std::vector<std::pair<Selector, int>> parse_list() {
    std::vector<std::pair<Selector, int>> out;
    while (!token_.empty()) {
      int priority = 0;
      if (token_.size() == 2 && token_[1] == ':') {
        priority = token_[0] == 'L' ? -1 : token_[0] == 'R' ? 1 : 0;
        next();
      }
      out.emplace_back(conjunction(), priority);
      if (token_ != ",") break;
      next();
    }
    return out;
  }

 private:
  static bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':';
  }
  bool is_identifier() const { return !token_.empty() && word_char(token_[0]); }

  void next() {
    token_.clear();
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if ((c == 'L' || c == 'R') && pos_ + 1 < text_.size() && text_[pos_ + 1] == ':') {
        token_ = text_.substr(pos_, 2);
        pos_ += 2;
        return;
      }
      if (word_char(c)) {
        size_t j = pos_ + 1;
        while (j < text_.size() && (word_char(text_[j]) || text_[j] == '-')) ++j;
        token_ = text_.substr(pos_, j - pos_);
        pos_ = j;
        return;
      }
      ++pos_;
      if (c == ',' || c == '|' || c == '-' || c == '(' || c == ')') {
        token_ = std::string(1, c);
        return;
      }
    }
  }

  std::optional<Selector> operand() {
    if (token_ == "-") {
      next();
      auto inner = operand();
      Selector s;
      s.kind = Selector::Kind::Not;
      // Negating nothing matches nothing (the negation of an empty conjunction).
      s.parts.push_back(inner ? std::move(*inner) : Selector{});
      return s;
    }
    if (token_ == "(") {
      next();
      Selector inner = inner_expression();
      if (token_ == ")") next();
      return inner;
    }
    if (is_identifier()) {
      Selector s;
      s.kind = Selector::Kind::Path;
      while (is_identifier()) {
        s.path.push_back(token_);
        next();
      }
      return s;
    }
    return std::nullopt;
  }

  Selector conjunction() {
    Selector s;
    s.kind = Selector::Kind::All;
    while (auto op = operand()) s.parts.push_back(std::move(*op));
    return s;
  }

  Selector inner_expression() {
    Selector s;
    s.kind = Selector::Kind::Any;
    for (;;) {
      s.parts.push_back(conjunction());
      if (token_ != "|" && token_ != ",") break;
      while (token_ == "|" || token_ == ",") next();
    }
    return s;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string token_;
};

}  // namespace

struct Grammar::Impl {
  GrammarLookup lookup;
  std::string base_scope;
  std::unordered_map<std::string, std::unique_ptr<Json>> grammars;  // by scope name; null json: unknown
  std::vector<Rule> rules;
  std::unordered_map<const Json*, int> rule_of;
  std::unordered_map<std::string, int> root_rule_of;  // grammar scope → its $self rule
  std::vector<Regex> regexes;
  std::vector<Answer> answers;  // by regex
  std::unordered_map<std::string, int> regex_of;
  // Scanners: the regex list of a rule (with a given end regex), keyed by (rule, end regex).
  struct Scanner {
    std::vector<int> regex;
    std::vector<int> rule;
    // Where each entry may start matching, as sets of entries (`words` words each, bit k of word
    // k / 64 for entry k): those whose filter admits a byte at a match's start (first, by byte),
    // and just before it (before, by byte), and those that may match at the end. Built when the
    // scanner is first used.
    size_t words = 0;
    std::vector<uint64_t> first, before, at_end;
  };
  std::unordered_map<uint64_t, Scanner> scanners;

  // The base grammar's injections: patterns tried beside the rules of any
  // frame whose scopes match the selector.
  struct Injection {
    Selector selector;
    int priority;
    int rule;
  };
  std::vector<Injection> injections;

  // Scope names and interned scope lists.
  std::vector<std::string> scope_names;
  // Looked up by view, so that a scope already known costs no copy.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> scope_ids;
  std::vector<ScopeNode> lists;
  std::unordered_map<uint64_t, uint32_t> list_ids;

  struct Frame {
    int rule;
    int enter_pos;
    int anchor_pos;
    bool begin_captured_eol;
    int end_regex;  // -1: the rule's own
    uint32_t name_scopes;
    uint32_t content_scopes;
    // The line the positions above were recorded on: on any other they mean
    // nothing (a stamp, so that a new line need not visit every frame).
    uint64_t line = 0;
    // The nearest begin/while frame below this one, or -1: a line checks
    // those without walking the whole stack.
    int while_below = -1;
  };
  std::vector<Frame> stack;
  uint64_t line_no = 1;
  int enter_of(const Frame& f) const { return f.line == line_no ? f.enter_pos : -1; }
  int anchor_of(const Frame& f) const { return f.line == line_no ? f.anchor_pos : -1; }
  void push_frame(Frame f) {
    f.line = line_no;
    if (stack.empty()) {
      f.while_below = -1;
    } else {
      const Frame& top = stack.back();
      f.while_below = rules[top.rule].kind == Kind::BeginWhile ? static_cast<int>(stack.size() - 1) : top.while_below;
    }
    stack.push_back(f);
  }
  bool first_line = true;
  uint64_t next_subject = 1;
  OnigRegion* region = nullptr;
  MatchParam param;

  // Output of the current line.
  std::vector<Token>* out = nullptr;
  int last_end = 0;

  // The current line's budget (see kLineBaseNs): unmetered, or metered from `line_start` on
  // with `line_setup` of setup time then, and cut once spent.
  bool metered = false;
  bool line_cut = false;
  unsigned meter_tick = 0;
  int64_t line_start = 0;
  int64_t line_setup = 0;
  int64_t line_budget = 0;

  void meter_line(size_t bytes) {
    onig_set_retry_limit_in_search_of_match_param(param.p, kSearchRetriesBase + kSearchRetriesPerByte * bytes);
    line_cut = false;
    metered = bytes >= kMeteredLine;
    if (!metered) return;
    meter_tick = 0;
    line_start = thread_cpu_ns();
    line_setup = t_setup_ns;
    line_budget = g_line_base_ns.load(std::memory_order_relaxed) +
                  g_line_ns_per_byte.load(std::memory_order_relaxed) * static_cast<int64_t>(bytes);
  }

  // Whether the line has spent its budget (looked at every few steps).
  bool line_spent() {
    if (line_cut) return true;
    if (!metered || (++meter_tick & 3) != 0) return false;
    line_cut = thread_cpu_ns() - line_start - (t_setup_ns - line_setup) > line_budget;
    return line_cut;
  }

  ~Impl() {
    for (auto& r : regexes) {
      for (auto& f : r.forms) f.clear();
    }
    if (region) onig_region_free(region, 1);
  }

  // ---- scopes ----
  uint32_t intern_scope(std::string_view s) {
    auto it = scope_ids.find(s);
    if (it != scope_ids.end()) return it->second;
    uint32_t id = static_cast<uint32_t>(scope_names.size());
    scope_names.emplace_back(s);
    scope_ids.emplace(std::string(s), id);
    return id;
  }
  uint32_t push_scope(uint32_t list, uint32_t scope) {
    uint64_t key = (uint64_t(list) << 32) | scope;
    auto it = list_ids.find(key);
    if (it != list_ids.end()) return it->second;
    uint32_t id = static_cast<uint32_t>(lists.size());
    lists.push_back({list, scope});
    list_ids.emplace(key, id);
    return id;
  }
  // Pushes each blank-separated scope of `names`.
  uint32_t push_names(uint32_t list, std::string_view names) {
    size_t i = 0;
    while (i < names.size()) {
      size_t j = names.find(' ', i);
      if (j == std::string_view::npos) j = names.size();
      if (j > i) list = push_scope(list, intern_scope(names.substr(i, j - i)));
      i = j + 1;
    }
    return list;
  }

  // ---- grammars and rules ----
  const Json* grammar_json(const std::string& scope) {
    auto it = grammars.find(scope);
    if (it != grammars.end()) return it->second.get();
    std::unique_ptr<Json> json;
    std::string_view text = lookup(scope);
    if (!text.empty()) {
      auto parsed = Json::parse(text, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) json = std::make_unique<Json>(std::move(parsed));
    }
    const Json* p = json.get();
    grammars.emplace(scope, std::move(json));
    return p;
  }

  struct Context {
    const Json* grammar;                        // the grammar the rule belongs to
    std::vector<const Json*> repositories;      // innermost last
  };

  int regex_id(const std::string& src) {
    auto it = regex_of.find(src);
    if (it != regex_of.end()) return it->second;
    Regex r;
    r.source = src;
    for (size_t i = 0; i + 1 < src.size(); ++i) {
      if (src[i] == '\\') {
        char c = src[i + 1];
        if (c == 'A') r.has_anchor = true;
        if (c == 'G') r.has_anchor = r.has_g_anchor = true;
        ++i;
      }
    }
    if (!r.has_anchor) {
      r.filter = start_filter(src);
      r.filtered = r.filter.useful();
      r.has_run = run_start(src, r.run);
    }
    if (!rewrite_for_ascii(src, r.ascii_source)) r.ascii_source.clear();
    int id = static_cast<int>(regexes.size());
    regexes.push_back(std::move(r));
    answers.emplace_back();
    regex_of.emplace(src, id);
    return id;
  }

  static std::string text_of(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
    return {};
  }

  std::vector<Capture> compile_captures(const Json& desc, const char* key, const Context& ctx) {
    std::vector<Capture> out;
    auto it = desc.find(key);
    if (it == desc.end() || !it->is_object()) return out;
    for (auto& [k, v] : it->items()) {
      if (!v.is_object()) continue;
      size_t n = 0;
      bool numeric = !k.empty();
      for (char c : k) {
        if (c < '0' || c > '9') {
          numeric = false;
          break;
        }
        n = n * 10 + static_cast<size_t>(c - '0');
        if (n > 1000) numeric = false;
      }
      if (!numeric) continue;
      if (out.size() <= n) out.resize(n + 1);
      Capture& c = out[n];
      c.present = true;
      c.name = text_of(v, "name");
      c.name_has_refs = has_refs(c.name);
      c.content_name = text_of(v, "contentName");
      c.content_has_refs = has_refs(c.content_name);
      if (v.contains("patterns")) c.retokenize = compile_rule(v, ctx);
    }
    return out;
  }

  // The rule for an include text, -1 when it names nothing known.
  int resolve_include(const std::string& ref, const Context& ctx) {
    if (ref.empty()) return -1;
    if (ref == "$self") return root_rule(ctx.grammar);
    if (ref == "$base") return root_rule(grammar_json(base_scope));
    if (ref[0] == '#') {
      std::string key = ref.substr(1);
      for (auto r = ctx.repositories.rbegin(); r != ctx.repositories.rend(); ++r) {
        auto it = (*r)->find(key);
        if (it != (*r)->end() && it->is_object()) return compile_rule(*it, ctx);
      }
      return -1;
    }
    size_t hash = ref.find('#');
    std::string scope = ref.substr(0, hash);
    const Json* g = grammar_json(scope);
    if (!g) return -1;
    if (hash == std::string::npos) return root_rule(g);
    Context other{g, {}};
    if (auto repo = g->find("repository"); repo != g->end() && repo->is_object()) other.repositories.push_back(&*repo);
    std::string key = ref.substr(hash + 1);
    for (auto* r : other.repositories) {
      auto it = r->find(key);
      if (it != r->end() && it->is_object()) return compile_rule(*it, other);
    }
    return -1;
  }

  int root_rule(const Json* g) {
    if (!g) return -1;
    std::string scope = text_of(*g, "scopeName");
    auto it = root_rule_of.find(scope);
    if (it != root_rule_of.end()) return it->second;
    int id = static_cast<int>(rules.size());
    rules.emplace_back();
    root_rule_of.emplace(scope, id);
    Context ctx{g, {}};
    if (auto repo = g->find("repository"); repo != g->end() && repo->is_object()) ctx.repositories.push_back(&*repo);
    Rule r;
    r.kind = Kind::IncludeOnly;
    r.name = scope;
    if (auto p = g->find("patterns"); p != g->end()) r.patterns = compile_patterns(*p, ctx, r.has_missing_patterns);
    rules[id] = std::move(r);
    return id;
  }

  std::vector<int> compile_patterns(const Json& patterns, const Context& ctx, bool& missing) {
    std::vector<int> out;
    if (!patterns.is_array()) return out;
    for (const auto& p : patterns) {
      if (!p.is_object()) continue;
      int id;
      if (p.contains("include") && !p.contains("match") && !p.contains("begin")) {
        id = resolve_include(text_of(p, "include"), ctx);
      } else {
        id = compile_rule(p, ctx);
      }
      if (id < 0) {
        missing = true;
        continue;
      }
      const Rule& r = rules[id];
      if (r.kind != Kind::Match && r.has_missing_patterns && r.patterns.empty()) continue;
      out.push_back(id);
    }
    return out;
  }

  int compile_rule(const Json& desc, const Context& outer) {
    if (auto it = rule_of.find(&desc); it != rule_of.end()) return it->second;
    int id = static_cast<int>(rules.size());
    rules.emplace_back();
    rule_of.emplace(&desc, id);
    Context ctx = outer;
    if (auto repo = desc.find("repository"); repo != desc.end() && repo->is_object()) ctx.repositories.push_back(&*repo);

    Rule r;
    r.name = text_of(desc, "name");
    r.name_has_refs = has_refs(r.name);
    r.content_name = text_of(desc, "contentName");
    r.content_has_refs = has_refs(r.content_name);
    if (desc.contains("match")) {
      r.kind = Kind::Match;
      r.match = regex_id(text_of(desc, "match"));
      r.captures = compile_captures(desc, "captures", ctx);
      use_captures(r.match, r.captures);
      use_name_refs(r.match, r.name);
      use_name_refs(r.match, r.content_name);
    } else if (!desc.contains("begin")) {
      r.kind = Kind::IncludeOnly;
      if (desc.contains("include") && !desc.contains("patterns")) {
        // A repository entry that is itself an include.
        int target = resolve_include(text_of(desc, "include"), ctx);
        if (target >= 0) {
          r.patterns.push_back(target);
        } else {
          r.has_missing_patterns = true;
        }
      } else if (auto p = desc.find("patterns"); p != desc.end()) {
        r.patterns = compile_patterns(*p, ctx, r.has_missing_patterns);
      }
    } else {
      r.match = regex_id(text_of(desc, "begin"));
      bool is_while = desc.contains("while");
      r.kind = is_while ? Kind::BeginWhile : Kind::BeginEnd;
      r.end_source = text_of(desc, is_while ? "while" : "end");
      if (!is_while && !desc.contains("end")) r.end_source = "\uFFFF";
      // `\z` is the end of the whole text, but lines are matched one at a time, where it would
      // close the region at the end of its first line (Perl's __END__ section, say): the region
      // runs to the end of the text instead.
      if (!is_while && r.end_source == "\\z") r.end_source = "\uFFFF";
      r.end_has_backrefs = has_backrefs(r.end_source);
      r.end = regex_id(r.end_source);
      if (auto last = desc.find("applyEndPatternLast"); last != desc.end()) {
        r.apply_end_last = (last->is_boolean() && last->get<bool>()) || (last->is_number() && last->get<double>() != 0);
      }
      bool has_captures = desc.contains("captures");
      r.begin_captures = compile_captures(desc, has_captures && !desc.contains("beginCaptures") ? "captures" : "beginCaptures", ctx);
      r.end_captures = compile_captures(
          desc, is_while ? (desc.contains("whileCaptures") ? "whileCaptures" : "captures")
                         : (has_captures && !desc.contains("endCaptures") ? "captures" : "endCaptures"),
          ctx);
      use_captures(r.match, r.begin_captures);
      use_name_refs(r.match, r.name);
      use_name_refs(r.match, r.content_name);
      if (r.end_has_backrefs) use_backrefs(r.match, r.end_source);
      use_captures(r.end, r.end_captures);
      if (auto p = desc.find("patterns"); p != desc.end()) r.patterns = compile_patterns(*p, ctx, r.has_missing_patterns);
    }
    rules[id] = std::move(r);
    return id;
  }

  // ---- the groups rules read ----
  void use_group(int regex, size_t group) {
    Regex& re = regexes[static_cast<size_t>(regex)];
    if (group < re.used.size() && re.used[group]) return;
    if (group >= re.used.size()) re.used.resize(group + 1, false);
    re.used[group] = true;
    if (!re.forms[0].prepared && !re.forms[1].prepared) return;
    // Compiled without that group: compile again when next searched.
    for (auto& f : re.forms) f.clear();
    answers[static_cast<size_t>(regex)].subject = 0;
  }
  // The numbers in `$n` and `${n:/...}` of a name.
  void use_name_refs(int regex, const std::string& name) {
    for (size_t i = 0; i + 1 < name.size(); ++i) {
      if (name[i] != '$') continue;
      size_t j = i + 1 + (name[i + 1] == '{' ? 1 : 0);
      size_t n = 0;
      bool any = false;
      while (j < name.size() && name[j] >= '0' && name[j] <= '9' && n <= 1000) {
        n = n * 10 + static_cast<size_t>(name[j++] - '0');
        any = true;
      }
      if (any && n <= 1000) use_group(regex, n);
    }
  }
  void use_captures(int regex, const std::vector<Capture>& captures) {
    for (size_t i = 0; i < captures.size(); ++i) {
      const Capture& c = captures[i];
      if (!c.present) continue;
      use_group(regex, i);
      use_name_refs(regex, c.name);
      use_name_refs(regex, c.content_name);
    }
  }
  // The groups an end pattern's back-references take from the begin match.
  void use_backrefs(int regex, const std::string& end_source) {
    for (size_t i = 0; i + 1 < end_source.size(); ++i) {
      if (end_source[i] != '\\') continue;
      size_t j = i + 1;
      size_t n = 0;
      bool any = false;
      while (j < end_source.size() && end_source[j] >= '0' && end_source[j] <= '9' && n <= 1000) {
        n = n * 10 + static_cast<size_t>(end_source[j++] - '0');
        any = true;
      }
      if (any && n <= 1000) use_group(regex, n);
      i = j - 1;
    }
  }
  // The form for a subject: the rewritten one where it applies.
  static int form_for(const Regex& re, const Subject& s) { return s.ascii && !re.ascii_source.empty() ? 1 : 0; }

  // The source to compile for a form: without the groups no rule reads, unless `all_groups`.
  void prepare(Regex& re, int form, bool all_groups = false) {
    Form& f = re.forms[form];
    if (f.prepared && !all_groups) return;
    if (all_groups) f.clear();
    f.prepared = true;
    const std::string& source = form == 1 ? re.ascii_source : re.source;
    if (all_groups || !without_unused_groups(source, re.used, f.compiled_source, f.kept)) {
      f.compiled_source = source;
      f.kept.clear();
    }
  }

  // ---- scanning ----
  void collect(int rule_id, Scanner& sc, std::unordered_set<int>& seen) {
    const Rule& r = rules[rule_id];
    if (r.kind == Kind::IncludeOnly) {
      if (!seen.insert(rule_id).second) return;
      for (int p : r.patterns) collect(p, sc, seen);
      return;
    }
    sc.regex.push_back(r.match);
    sc.rule.push_back(rule_id);
  }

  Scanner& scanner_for(int rule_id, int end_regex) {
    uint64_t key = (uint64_t(uint32_t(rule_id)) << 32) | uint32_t(end_regex + 1);
    auto it = scanners.find(key);
    if (it != scanners.end()) return it->second;
    SetupTime timed;
    Scanner sc;
    const Rule& r = rules[rule_id];
    std::unordered_set<int> seen;
    bool with_end = r.kind == Kind::BeginEnd;
    int end = end_regex >= 0 ? end_regex : r.end;
    if (with_end && !r.apply_end_last) {
      sc.regex.push_back(end);
      sc.rule.push_back(kEndRule);
    }
    if (r.kind == Kind::IncludeOnly) seen.insert(rule_id);
    for (int p : r.patterns) collect(p, sc, seen);
    if (with_end && r.apply_end_last) {
      sc.regex.push_back(end);
      sc.rule.push_back(kEndRule);
    }
    return scanners.emplace(key, std::move(sc)).first->second;
  }

  static OnigRegex compile(const std::string& src) {
    SetupTime timed;
    OnigErrorInfo info;
    OnigRegex reg = nullptr;
    const auto* p = reinterpret_cast<const OnigUChar*>(src.data());
    int rc = onig_new(&reg, p, p + src.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
    return rc == ONIG_NORMAL ? reg : nullptr;
  }

  // The regex to search `text` from `pos` with: for a pattern that begins with a run, the variant
  // that skips positions inside runs, unless the search starts at one.
  OnigRegex for_search(Regex& re, int form, std::string_view text, int pos, bool allow_a, bool allow_g) {
    Form& f = re.forms[form];
    if (re.has_run && !f.skipping_failed) {
      auto p = static_cast<size_t>(pos);
      bool inside = p > 0 && p < text.size() && re.run.x_last.has(static_cast<unsigned char>(text[p - 1])) &&
                    re.run.y_first.has(static_cast<unsigned char>(text[p]));
      if (!inside) {
        if (!f.skipping) {
          prepare(re, form);
          f.skipping = compile("(?!(?<=" + re.run.x + ")" + re.run.y + ")" + f.compiled_source);
          f.skipping_failed = !f.skipping;
        }
        if (f.skipping) return f.skipping;
      }
    }
    return compiled(re, form, allow_a, allow_g);
  }

  // The scanner of a while pattern alone.
  Scanner& while_scanner(int regex) {
    uint64_t key = (uint64_t(uint32_t(kWhileRule)) << 32) | uint32_t(regex);
    auto it = scanners.find(key);
    if (it != scanners.end()) return it->second;
    Scanner sc;
    sc.regex.push_back(regex);
    sc.rule.push_back(kWhileRule);
    return scanners.emplace(key, std::move(sc)).first->second;
  }

  void build_tables(Scanner& sc) {
    size_t n = sc.regex.size();
    sc.words = std::max<size_t>(1, (n + 63) / 64);
    sc.first.assign(256 * sc.words, 0);
    sc.before.assign(256 * sc.words, 0);
    sc.at_end.assign(sc.words, 0);
    for (size_t k = 0; k < n; ++k) {
      const Regex& re = regexes[static_cast<size_t>(sc.regex[k])];
      uint64_t bit = uint64_t(1) << (k % 64);
      size_t w = k / 64;
      bool any = !re.filtered;
      for (int c = 0; c < 256; ++c) {
        auto b = static_cast<unsigned char>(c);
        if (any || re.filter.first.has(b)) sc.first[static_cast<size_t>(c) * sc.words + w] |= bit;
        if (any || re.filter.before.has(b)) sc.before[static_cast<size_t>(c) * sc.words + w] |= bit;
      }
      if (any || re.filter.at_end) sc.at_end[w] |= bit;
    }
  }

  OnigRegex compiled(Regex& re, int form, bool allow_a, bool allow_g) {
    Form& f = re.forms[form];
    int variant = re.has_anchor ? (allow_a ? 1 : 0) | (allow_g ? 2 : 0) : 3;
    if (f.compiled[variant] || f.failed[variant]) return f.compiled[variant];
    prepare(re, form);
    std::string src = f.compiled_source;
    if (re.has_anchor && (!allow_a || !allow_g)) {
      std::string out;
      for (size_t i = 0; i < src.size(); ++i) {
        if (src[i] == '\\' && i + 1 < src.size()) {
          char c = src[i + 1];
          if ((c == 'A' && !allow_a) || (c == 'G' && !allow_g)) {
            out += "\xEF\xBF\xBF";
          } else {
            out += src[i];
            out += c;
          }
          ++i;
        } else {
          out += src[i];
        }
      }
      src = std::move(out);
    }
    OnigRegex reg = compile(src);
    if (!reg && !f.kept.empty()) {
      // The matcher refuses some repeated groups made non-capturing (an alternative of anchors
      // only) that it takes as written: keep every group.
      prepare(re, form, true);
      return compiled(re, form, allow_a, allow_g);
    }
    if (!reg && form == 1) {
      // Nor does it take every rewritten form: the pattern as written, then.
      re.ascii_source.clear();
      f.clear();
      return compiled(re, 0, allow_a, allow_g);
    }
    if (!reg) {
      f.failed[variant] = true;  // a pattern this engine cannot read never matches
      return nullptr;
    }
    f.compiled[variant] = reg;
    return reg;
  }

  // Whether the last search of `re` answers a search from `pos` on `s`: a search of the same
  // subject from no later, whose match (if any) starts at `pos` or after. Not for anchored
  // patterns, whose answer depends on where the search starts.
  static bool cached(const Answer& a, const Subject& s, int pos) {
    return a.subject == s.id && a.from <= pos && (a.start < 0 || a.start >= pos);
  }

  // Searches one regex from `pos`, starting at `from` (no match can start in [pos, from)): the
  // start of its match (captures in `caps`), or -1. The answer is kept for later searches
  // from `pos` on (see cached()).
  int search(int id, const Subject& s, int pos, int from, bool allow_a, bool allow_g, std::vector<int>& caps) {
    Regex& re = regexes[static_cast<size_t>(id)];
    int form = form_for(re, s);
    int start = -1;
    if (from >= 0) {
      OnigRegex reg = for_search(re, form, s.text, pos, allow_a, allow_g);
      if (reg) {
        const auto* b = reinterpret_cast<const OnigUChar*>(s.text.data());
        const auto* e = b + s.text.size();
        // The search sizes and clears the region itself. (Its own range does not help: with a
        // range short of the subject's end the matcher may miss a match whose literal text runs
        // beyond the range.)
        start = onig_search_with_param(reg, b, e, b + from, e, region, ONIG_OPTION_NONE, param.p);
      }
    }
    if (start < 0) start = -1;  // no match, or over the retry limit
    record(re, form_for(re, s), id, s, pos, start, caps);
    return start;
  }

  // Matches one regex at the positions `at` (`n` of them, in order), the only ones from `pos` on
  // where a match can start as far as `whole` says (otherwise a failure is not kept): the first
  // that matches (captures in `caps`), or -1. A search would try every position to the end, at a
  // cost per position that patterns opening with look-behinds make large.
  int match_at(int id, const Subject& s, int pos, const int* at, size_t n, bool whole, bool allow_a, bool allow_g,
               std::vector<int>& caps) {
    Regex& re = regexes[static_cast<size_t>(id)];
    int form = form_for(re, s);
    OnigRegex reg = compiled(re, form, allow_a, allow_g);
    int start = -1;
    if (reg) {
      const auto* b = reinterpret_cast<const OnigUChar*>(s.text.data());
      const auto* e = b + s.text.size();
      for (size_t k = 0; k < n; ++k) {
        int rc = onig_match_with_param(reg, b, e, b + at[k], region, ONIG_OPTION_NONE, param.p);
        if (rc >= 0) {
          start = at[k];
          break;
        }
        if (rc != ONIG_MISMATCH) {
          whole = true;  // over the retry limit: no match, as for a search
          break;
        }
      }
    }
    if (start >= 0 || whole) record(re, form_for(re, s), id, s, pos, start, caps);
    return start;
  }

  // The captures of a match found at `start` (from the region), and the answer kept.
  void record(Regex& re, int form, int id, const Subject& s, int pos, int start, std::vector<int>& caps) {
    if (start >= 0) {
      size_t groups = re.used.size();
      caps.assign(groups * 2, -1);
      const std::vector<int>& kept = re.forms[form].kept;
      for (int k = 0; k < region->num_regs; ++k) {
        auto g = static_cast<size_t>(kept.empty() ? k : kept[static_cast<size_t>(k)]);
        if (g >= groups) break;
        caps[2 * g] = region->beg[k];
        caps[2 * g + 1] = region->end[k];
      }
    }
    if (!re.has_anchor) {
      answers[static_cast<size_t>(id)] = {s.id, pos, start};
      if (start >= 0) re.cache_caps = caps;
    }
  }

  // The bytes of the character at `q`, as the matcher steps over them in a search (which tries
  // only the starts of characters).
  static size_t char_length(std::string_view text, size_t q) {
    auto c = static_cast<unsigned char>(text[q]);
    if (c < 0x80) return 1;
    return static_cast<size_t>(std::max(1, ONIGENC_MBC_ENC_LEN(ONIG_ENCODING_UTF8, reinterpret_cast<const OnigUChar*>(&text[q]))));
  }

  // The positions after `p` that a search from `p` tries and the scanner's entry (bit `bit` of
  // word `w`) admits, into `at`: their number, up to `room` + 1 (more than `room`: `at` holds the
  // first `room`).
  static size_t admitted_after(const Scanner& sc, std::string_view text, int p, size_t w, uint64_t bit, int* at,
                               size_t room) {
    size_t words = sc.words;
    auto len = text.size();
    size_t n = 0;
    for (size_t q = static_cast<size_t>(p) + char_length(text, static_cast<size_t>(p)); q <= len;
         q += q < len ? char_length(text, q) : 1) {
      uint64_t first = q < len ? sc.first[static_cast<unsigned char>(text[q]) * words + w] : sc.at_end[w];
      if (first & sc.before[static_cast<unsigned char>(text[q - 1]) * words + w] & bit) {
        if (n == room) return n + 1;
        at[n++] = static_cast<int>(q);
      }
    }
    return n;
  }

  // Scratch of scan(), which never runs inside itself: the captures of a search, and the
  // entries still to search (as the scanner's sets).
  std::vector<int> scan_caps;
  std::vector<uint64_t> pending;

  // The leftmost match of the scanner's regexes from `pos` (the first in the list among those
  // that start there). Answers kept from earlier searches come first, so that the regexes left
  // to search know where a match must start to count. Those are then taken position by
  // position, each searched from the first position its filter admits: none is searched past
  // the best match so far, and one whose filter admits nothing from `pos` on is known not to
  // match without a search.
  bool scan(Scanner& sc, const Subject& s, int pos, bool allow_a, bool allow_g, Match& m) {
    int best = -1;
    int best_entry = -1;
    auto better = [&](int start, int entry) {
      return start >= 0 && (best < 0 || start < best || (start == best && entry < best_entry));
    };
    if (sc.words == 0) build_tables(sc);
    size_t words = sc.words;
    const Answer* known = answers.data();  // no regex is added during a scan
    pending.assign(words, 0);
    size_t left = 0;
    for (size_t i = 0; i < sc.regex.size(); ++i) {
      const Answer& a = known[sc.regex[i]];
      if (!cached(a, s, pos)) {
        pending[i / 64] |= uint64_t(1) << (i % 64);
        ++left;
      } else if (better(a.start, static_cast<int>(i))) {
        best = a.start;
        best_entry = static_cast<int>(i);
        if (best == pos) break;  // nothing later in the list can start earlier
      }
    }
    bool searched_best = false;
    int len = static_cast<int>(s.text.size());
    for (int p = pos; left > 0 && p <= len && (best < 0 || p <= best); ++p) {
      const uint64_t* first = p < len ? &sc.first[static_cast<unsigned char>(s.text[static_cast<size_t>(p)]) * words] :
                                        sc.at_end.data();
      const uint64_t* before = p > 0 ? &sc.before[static_cast<unsigned char>(s.text[static_cast<size_t>(p - 1)]) * words] :
                                       nullptr;
      for (size_t w = 0; w < words; ++w) {
        uint64_t bits = pending[w] & first[w] & (before ? before[w] : ~uint64_t(0));
        while (bits) {
          int entry = static_cast<int>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
          uint64_t bit = bits & -bits;
          bits ^= bit;
          pending[w] ^= bit;
          --left;
          if (best >= 0 && p == best && entry > best_entry) continue;
          int id = sc.regex[static_cast<size_t>(entry)];
          const Regex& re = regexes[static_cast<size_t>(id)];
          bool may = !re.filtered || re.filter.may_match(s.text, static_cast<size_t>(pos));
          int start;
          int at[kMatchedAt];
          at[0] = p;
          size_t n = may && re.filtered && re.filter.loose ? 1 + admitted_after(sc, s.text, p, w, bit, at + 1, kMatchedAt - 1)
                                                           : SIZE_MAX;
          if (n <= kMatchedAt) {
            // Few positions left: the regex is matched at each, up to the best match so far.
            size_t upto = n;
            while (best >= 0 && upto > 0 && at[upto - 1] > best) --upto;
            start = match_at(id, s, pos, at, upto, upto == n, allow_a, allow_g, scan_caps);
          } else {
            start = search(id, s, pos, may ? p : -1, allow_a, allow_g, scan_caps);
          }
          if (better(start, entry)) {
            best = start;
            best_entry = entry;
            m.caps = scan_caps;
            searched_best = true;
          }
        }
      }
    }
    if (best < 0) {
      // What is left admits no position: known not to match.
      for (size_t w = 0; w < words; ++w) {
        for (uint64_t bits = pending[w]; bits; bits &= bits - 1) {
          size_t entry = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
          search(sc.regex[entry], s, pos, -1, allow_a, allow_g, scan_caps);
        }
      }
      return false;
    }
    m.entry = best_entry;
    if (!searched_best) m.caps = regexes[static_cast<size_t>(sc.regex[static_cast<size_t>(best_entry)])].cache_caps;
    return true;
  }

  // ---- names with capture references ----
  static std::string resolve_refs(const std::string& name, std::string_view line, const Match& m) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] != '$' || i + 1 >= name.size()) {
        out += name[i];
        continue;
      }
      size_t j = i + 1;
      int transform = 0;  // 1 downcase, 2 upcase
      size_t n = 0;
      bool ok = false;
      if (name[j] >= '0' && name[j] <= '9') {
        while (j < name.size() && name[j] >= '0' && name[j] <= '9') n = n * 10 + static_cast<size_t>(name[j++] - '0');
        ok = true;
      } else if (name[j] == '{') {
        size_t k = j + 1;
        while (k < name.size() && name[k] >= '0' && name[k] <= '9') n = n * 10 + static_cast<size_t>(name[k++] - '0');
        std::string_view rest = std::string_view(name).substr(k);
        if (k > j + 1 && rest.starts_with(":/downcase}")) {
          transform = 1;
          j = k + 11;
          ok = true;
        } else if (k > j + 1 && rest.starts_with(":/upcase}")) {
          transform = 2;
          j = k + 9;
          ok = true;
        }
      }
      if (!ok) {
        out += name[i];
        continue;
      }
      std::string value;
      if (static_cast<int>(n) < m.count() && m.caps[2 * n] >= 0) {
        value = std::string(line.substr(m.caps[2 * n], m.caps[2 * n + 1] - m.caps[2 * n]));
        size_t dots = 0;
        while (dots < value.size() && value[dots] == '.') ++dots;
        value.erase(0, dots);
        for (char& c : value) {
          if (transform == 1 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
          if (transform == 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
      }
      out += value;
      i = j - 1;
    }
    return out;
  }

  std::string escape_regex(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (std::string_view("-\\{}*+?|^$.,[]()#").find(c) != std::string_view::npos || c == ' ' || c == '\t' ||
          c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        out += '\\';
      }
      out += c;
    }
    return out;
  }

  int end_with_backrefs(const Rule& r, std::string_view line, const Match& m) {
    std::string src;
    const std::string& e = r.end_source;
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i] == '\\' && i + 1 < e.size() && e[i + 1] >= '0' && e[i + 1] <= '9') {
        size_t j = i + 1;
        size_t n = 0;
        while (j < e.size() && e[j] >= '0' && e[j] <= '9') n = n * 10 + static_cast<size_t>(e[j++] - '0');
        if (static_cast<int>(n) < m.count() && m.caps[2 * n] >= 0) {
          src += escape_regex(line.substr(m.caps[2 * n], m.caps[2 * n + 1] - m.caps[2 * n]));
        }
        i = j - 1;
      } else {
        src += e[i];
        if (e[i] == '\\' && i + 1 < e.size()) src += e[++i];
      }
    }
    int id = regex_id(src);
    use_captures(id, r.end_captures);
    return id;
  }

  // ---- tokenizing ----
  void produce_scopes(uint32_t scopes, int end) {
    if (last_end >= end) return;
    out->push_back({static_cast<uint32_t>(last_end), scopes});
    last_end = end;
  }
  void produce(int end) { produce_scopes(stack.back().content_scopes, end); }

  // Captures are scoped on top of the frame at `frame` (the stack's top, or
  // a begin/while frame below it while its while pattern is checked).
  void handle_captures(const Subject& s, bool first_line, size_t frame, const std::vector<Capture>& captures,
                       const Match& m) {
    if (captures.empty()) return;
    int len = std::min(static_cast<int>(captures.size()), m.count());
    struct Local {
      uint32_t scopes;
      int end;
    };
    std::vector<Local> local;
    int max_end = m.end();
    for (int i = 0; i < len; ++i) {
      const Capture& c = captures[i];
      if (!c.present) continue;
      int cs = m.caps[2 * i], ce = m.caps[2 * i + 1];
      if (cs < 0 || ce - cs == 0) continue;
      if (cs > max_end) break;
      while (!local.empty() && local.back().end <= cs) {
        produce_scopes(local.back().scopes, local.back().end);
        local.pop_back();
      }
      if (!local.empty()) {
        produce_scopes(local.back().scopes, cs);
      } else {
        produce_scopes(stack[frame].content_scopes, cs);
      }
      if (c.retokenize >= 0) {
        // The captured text is tokenized with the capture's own patterns on a
        // copy of the stack, which the outer scan then gets back unchanged.
        std::string name_refs;
        const std::string& name = c.name_has_refs ? (name_refs = resolve_refs(c.name, s.text, m)) : c.name;
        uint32_t name_scopes = push_names(stack[frame].content_scopes, name);
        std::string content_refs;
        const std::string& content = c.content_has_refs ?
            (content_refs = resolve_refs(c.content_name, s.text, m)) : c.content_name;
        uint32_t content_scopes = push_names(name_scopes, content);
        // Patterns alone never end a frame below their own, so only the
        // frames above `frame` need keeping; a capture that begins a block
        // of its own could, and keeps the whole stack.
        Kind kind = rules[c.retokenize].kind;
        bool contained = kind == Kind::IncludeOnly || kind == Kind::Match;
        std::vector<Frame> saved;
        if (contained) {
          saved.assign(stack.begin() + static_cast<ptrdiff_t>(frame + 1), stack.end());
        } else {
          saved = stack;
        }
        stack.resize(frame + 1);
        push_frame({c.retokenize, cs, -1, false, -1, name_scopes, content_scopes});
        Subject sub{s.text.substr(0, ce), next_subject++, s.ascii};
        tokenize_string(sub, first_line && cs == 0, cs, false);
        if (contained) {
          stack.resize(frame + 1);
          stack.insert(stack.end(), saved.begin(), saved.end());
        } else {
          stack = std::move(saved);
        }
        continue;
      }
      std::string name_refs;
      const std::string& name = c.name_has_refs ? (name_refs = resolve_refs(c.name, s.text, m)) : c.name;
      if (!name.empty()) {
        uint32_t base = local.empty() ? stack[frame].content_scopes : local.back().scopes;
        local.push_back({push_names(base, name), ce});
      }
    }
    while (!local.empty()) {
      produce_scopes(local.back().scopes, local.back().end);
      local.pop_back();
    }
  }

  // At the start of a line every begin/while rule on the stack, outermost
  // first, must match its while pattern, or it ends with what is above it.
  void check_while(const Subject& s, bool& first_line, int& pos, int& anchor) {
    anchor = stack.back().begin_captured_eol ? 0 : -1;
    std::vector<size_t> whiles;
    const Frame& top = stack.back();
    for (int k = rules[top.rule].kind == Kind::BeginWhile ? static_cast<int>(stack.size() - 1) : top.while_below;
         k >= 0; k = stack[static_cast<size_t>(k)].while_below) {
      whiles.push_back(static_cast<size_t>(k));
    }
    for (auto it = whiles.rbegin(); it != whiles.rend(); ++it) {
      size_t k = *it;
      const Frame& f = stack[k];
      const Rule& r = rules[f.rule];
      int while_regex = f.end_regex >= 0 ? f.end_regex : r.end;
      Scanner& sc = while_scanner(while_regex);
      Match m;
      if (scan(sc, s, pos, first_line, anchor == pos, m)) {
        produce_scopes(stack[k].content_scopes, m.start());
        handle_captures(s, first_line, k, r.end_captures, m);
        produce_scopes(stack[k].content_scopes, m.end());
        anchor = m.end();
        if (m.end() > pos) {
          pos = m.end();
          first_line = false;
        }
      } else {
        stack.resize(k);
        break;
      }
    }
  }

  void tokenize_string(const Subject& s, bool first_line, int pos, bool check_whiles) {
    int len = static_cast<int>(s.text.size());
    int anchor = -1;
    if (check_whiles) check_while(s, first_line, pos, anchor);
    for (;;) {
      if (line_spent()) {
        produce(len);
        return;
      }
      Frame top = stack.back();
      const Rule& rule = rules[top.rule];
      Scanner& sc = scanner_for(top.rule, rule.kind == Kind::BeginEnd ? top.end_regex : -1);
      Match m;
      bool found = scan(sc, s, pos, first_line, pos == anchor, m);
      int matched = found ? sc.rule[m.entry] : 0;
      if (!injections.empty()) {
        Match im;
        int injected = match_injections(top.content_scopes, s, pos, first_line, pos == anchor, im);
        if (injected >= 0 && (!found || im.start() < m.start() || (im.start() == m.start() && injected_priority_ < 0))) {
          m = std::move(im);
          matched = injected;
          found = true;
        }
      }
      if (!found) {
        produce(len);
        return;
      }
      bool advanced = m.end() > pos;
      if (matched == kEndRule) {
        const Rule& pr = rules[stack.back().rule];
        produce(m.start());
        stack.back().content_scopes = stack.back().name_scopes;
        handle_captures(s, first_line, stack.size() - 1, pr.end_captures, m);
        produce(m.end());
        Frame popped = stack.back();
        stack.pop_back();
        anchor = anchor_of(popped);
        if (!advanced && enter_of(popped) == pos) {
          // Pushed and popped without moving: stop here instead of looping.
          stack.push_back(popped);
          produce(len);
          return;
        }
      } else {
        const Rule& r = rules[matched];
        produce(m.start());
        std::string name_refs;
        const std::string& name = r.name_has_refs ? (name_refs = resolve_refs(r.name, s.text, m)) : r.name;
        uint32_t name_scopes = push_names(top.content_scopes, name);
        size_t before = stack.size();
        push_frame({matched, pos, anchor, m.end() == len, -1, name_scopes, name_scopes});
        if (r.kind == Kind::BeginEnd || r.kind == Kind::BeginWhile) {
          handle_captures(s, first_line, stack.size() - 1, r.begin_captures, m);
          produce(m.end());
          anchor = m.end();
          std::string content_refs;
          const std::string& content = r.content_has_refs ?
              (content_refs = resolve_refs(r.content_name, s.text, m)) : r.content_name;
          stack.back().content_scopes = push_names(name_scopes, content);
          if (r.end_has_backrefs) stack.back().end_regex = end_with_backrefs(r, s.text, m);
          if (!advanced && same_rule_below(before)) {
            stack.pop_back();
            produce(len);
            return;
          }
        } else {
          handle_captures(s, first_line, stack.size() - 1, r.captures, m);
          produce(m.end());
          stack.pop_back();
          if (!advanced) {
            if (stack.size() > 1) stack.pop_back();
            produce(len);
            return;
          }
        }
      }
      if (m.end() > pos) {
        pos = m.end();
        first_line = false;
      }
    }
  }

  int injected_priority_ = 0;

  // The earliest injection match at `pos` for a frame with these scopes: the
  // rule it matched, or -1.
  int match_injections(uint32_t scopes, const Subject& s, int pos, bool allow_a, bool allow_g, Match& best) {
    std::vector<std::string_view> names;
    for (uint32_t l = scopes; l != kNoList; l = lists[l].parent) names.push_back(scope_names[lists[l].scope]);
    std::reverse(names.begin(), names.end());
    int best_rule = -1;
    for (const auto& inj : injections) {
      if (!inj.selector.matches(names)) continue;
      Scanner& sc = scanner_for(inj.rule, -1);
      Match m;
      if (!scan(sc, s, pos, allow_a, allow_g, m)) continue;
      if (best_rule >= 0 && m.start() >= best.start()) continue;
      best = std::move(m);
      best_rule = sc.rule[best.entry];
      injected_priority_ = inj.priority;
      if (best.start() == pos) break;
    }
    return best_rule;
  }

  // Whether the frame just pushed (the top) repeats a rule entered at the
  // same position below it: such a begin would loop for ever.
  bool same_rule_below(size_t before) const {
    const Frame& top = stack.back();
    for (size_t k = before; k-- > 0;) {
      if (enter_of(stack[k]) != enter_of(top)) break;
      if (stack[k].rule == top.rule) return true;
    }
    return false;
  }
};

std::unique_ptr<Grammar> Grammar::load(std::string_view scope_name, GrammarLookup lookup) {
  static OnigInit init;
  auto impl = std::make_unique<Impl>();
  impl->lookup = lookup;
  impl->base_scope = std::string(scope_name);
  const Json* g = impl->grammar_json(impl->base_scope);
  if (!g) return nullptr;
  if (impl->root_rule(g) < 0) return nullptr;
  if (auto inj = g->find("injections"); inj != g->end() && inj->is_object()) {
    Impl::Context ctx{g, {}};
    if (auto repo = g->find("repository"); repo != g->end() && repo->is_object()) ctx.repositories.push_back(&*repo);
    for (auto& [selector, desc] : inj->items()) {
      if (!desc.is_object()) continue;
      int rule = impl->compile_rule(desc, ctx);
      for (auto& [sel, priority] : SelectorParser(selector).parse_list()) {
        impl->injections.push_back({std::move(sel), priority, rule});
      }
    }
  }
  impl->region = onig_region_new();
  auto grammar = std::unique_ptr<Grammar>(new Grammar(std::move(impl)));
  grammar->reset();
  return grammar;
}

Grammar::Grammar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Grammar::~Grammar() = default;

void Grammar::reset() {
  auto& im = *impl_;
  im.stack.clear();
  int root = im.root_rule_of.at(im.base_scope);
  uint32_t scopes = im.push_names(kNoList, im.base_scope);
  im.push_frame({root, -1, -1, false, -1, scopes, scopes});
  im.first_line = true;
}

void Grammar::tokenize_line(std::string_view line, std::vector<Token>& out) {
  auto& im = *impl_;
  im.out = &out;
  im.last_end = 0;
  size_t real = line.size();
  if (real > kMaxLineBytes) {
    // Too long to scan in bounded time: one token in the scopes in force.
    out.push_back({0, im.stack.back().content_scopes});
    im.first_line = false;
    return;
  }
  std::string buffer;
  std::string_view text = line;
  if (line.empty() || line.back() != '\n') {
    buffer.assign(line);
    buffer += '\n';
    text = buffer;
  }
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  Subject s{text, im.next_subject++, ascii};
  im.meter_line(real);
  // Positions recorded on earlier lines mean nothing on this one.
  ++im.line_no;
  size_t first = out.size();
  im.tokenize_string(s, im.first_line, 0, true);
  im.first_line = false;
  if (im.stack.empty()) reset();
  // Drop what lies past the line's own end (the added newline).
  while (out.size() > first && out.back().start >= real && real > 0) out.pop_back();
  if (out.size() == first) out.push_back({0, im.stack.back().content_scopes});
}

void set_line_budget_for_tests(int64_t base_ns, int64_t ns_per_byte) {
  g_line_base_ns.store(base_ns < 0 ? kLineBaseNs : base_ns);
  g_line_ns_per_byte.store(ns_per_byte < 0 ? kLineNsPerByte : ns_per_byte);
}

const Grammar::ScopeNode& Grammar::scope_list(uint32_t list) const { return impl_->lists[list]; }
const std::string& Grammar::scope_name(uint32_t scope) const { return impl_->scope_names[scope]; }
size_t Grammar::scope_list_count() const { return impl_->lists.size(); }

}  // namespace vorn::text::textmate

#undef ONIG_ESCAPE_UCHAR_COLLISION

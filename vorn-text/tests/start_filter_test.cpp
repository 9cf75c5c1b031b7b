#include "vorn-text/start_filter.hpp"

#include <gtest/gtest.h>

// The test framework may include the system's <regex.h>, whose region struct has the same
// name as the matcher's.
#define ONIG_ESCAPE_UCHAR_COLLISION
#define ONIG_ESCAPE_REGEX_T_COLLISION
#define re_registers onig_re_registers
#include <oniguruma.h>
#undef re_registers

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vorn-text/highlight_grammars.hpp"

using vorn::text::textmate::start_filter;
using vorn::text::textmate::StartFilter;

namespace {

const std::vector<std::string> kTexts = {
    "const f = async (a, b) => { return a ?? b; }; // done\n",
    "\tif (x.y?.z >= 0x1F) y = /ab+c/gi.test(s) || `t${u}`;\n",
    "export default class K<T> extends Base implements I { private m: number[] = []; }\n",
    "def f(self, *args, **kw):  # comment\n    return [x for x in args if x] + r'\\d'\n",
    "#include <stdio.h>\nint main(void) { printf(\"%d\\n\", 42u); return 0; }\n",
    "for f in *.sh; do echo \"$f\" | sed -e 's/a/b/' >> out.log 2>&1; done\n",
    "<div class=\"a\">caf\xC3\xA9 \xE2\x82\xAC</div><!-- x --> SELECT * FROM t WHERE id = 1;\n",
    "  key: [1, 2.5e-3, true, null]  ; \xEF\xBB\xBFstart ALLCAPS Kelvin \xE2\x84\xAA ss \xC3\x9F\n",
    "",
    "\n",
};

// The pattern compiled as the highlighter compiles it, or null where the library refuses it.
OnigRegex compile(const std::string& pattern) {
  OnigRegex reg = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  if (onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT,
               &info) != ONIG_NORMAL) {
    return nullptr;
  }
  return reg;
}

// Whether `x` and `y` search `text` from `from` alike: the same start, and the same groups (those
// of `y` being the groups `kept` of `x`, when given). `a` and `b` are their regions.
template <class Kept = std::vector<int>>
::testing::AssertionResult search_alike(OnigRegex x, OnigRegex y, const std::string& text, size_t from, OnigRegion* a,
                                        OnigRegion* b, const Kept* kept = nullptr) {
  const auto* tb = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* te = tb + text.size();
  int ra = onig_search(x, tb, te, tb + from, te, a, ONIG_OPTION_NONE);
  int rb = onig_search(y, tb, te, tb + from, te, b, ONIG_OPTION_NONE);
  if (ra != rb) return ::testing::AssertionFailure() << "starts " << ra << " and " << rb << " from " << from << " of " << text;
  if (ra < 0) return ::testing::AssertionSuccess();
  const size_t groups = kept ? kept->size() : static_cast<size_t>(a->num_regs);
  if (static_cast<size_t>(b->num_regs) != groups) return ::testing::AssertionFailure() << "group counts differ";
  for (size_t k = 0; k < groups; ++k) {
    const auto g = kept ? static_cast<size_t>((*kept)[k]) : k;
    if (a->beg[g] != b->beg[k] || a->end[g] != b->end[k]) {
      return ::testing::AssertionFailure() << "group " << g << " differs from " << from << " of " << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// Every position where `pattern` can match on `text` (searches that restart one past each
// match found), checked against the filter; an error at compile time or a search over the
// retry limit ends the check of the pattern.
void check(const std::string& pattern, const StartFilter& f, const std::string& text) {
  OnigRegex reg = compile(pattern);
  if (!reg) return;
  OnigRegion* region = onig_region_new();
  const auto* b = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* e = b + text.size();
  for (size_t from = 0; from <= text.size();) {
    int r = onig_search(reg, b, e, b + from, e, region, ONIG_OPTION_NONE);
    if (r < 0) break;
    EXPECT_TRUE(f.admits(text, static_cast<size_t>(r)))
        << "pattern " << pattern << " matches at " << r << " of " << text;
    EXPECT_TRUE(f.may_match(text, static_cast<size_t>(r)))
        << "pattern " << pattern << " matches at " << r << " of " << text;
    from = static_cast<size_t>(r) + 1;
  }
  onig_region_free(region, 1);
  onig_free(reg);
}

void patterns_of(const nlohmann::json& j, std::vector<std::string>& out) {
  if (j.is_array()) {
    for (const auto& x : j) patterns_of(x, out);
  } else if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (v.is_string() && (k == "match" || k == "begin" || k == "end" || k == "while")) {
        out.push_back(v.get<std::string>());
      } else {
        patterns_of(v, out);
      }
    }
  }
}

// The regex patterns of every embedded grammar.
std::vector<std::string> embedded_patterns() {
  std::vector<std::string> patterns;
  for (size_t g = 0; g < vorn::text::highlight::kEmbeddedGrammarCount; ++g) {
    const auto& grammar = vorn::text::highlight::kEmbeddedGrammars[g];
    auto json = nlohmann::json::parse(grammar.begin, grammar.end, nullptr, false);
    if (json.is_discarded()) ADD_FAILURE() << grammar.scope_name << " is not JSON";
    patterns_of(json, patterns);
  }
  return patterns;
}

struct OnigSetup {
  OnigSetup() {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    onig_initialize(&enc, 1);
  }
};

}  // namespace

// What the filter rules out for patterns written to show each construct.
TEST(StartFilter, RulesOutWhatThePatternCannotStartWith) {
  const std::string text = "ab (x)=>y\n";
  struct Case {
    const char* pattern;
    const char* admitted;  // a mark under each position the filter admits, the end last
  };
  const Case cases[] = {
      // text:              "ab (x)=>y\n" and its end
      {"x",                 "    ^      "},
      {"(?i)X",             "    ^      "},
      {"\\(x\\)",           "   ^       "},
      {"[xy]+|=>",          "    ^ ^ ^  "},
      {"(?<=\\()x",          "    ^      "},
      {"(?<=[(=]|=>)\\s*(?=y)", "        ^  "},
      {"\\s*(?=\\()",         "  ^^     ^ "},
      {"(?x) \\( # open\n x", "   ^       "},
      {"b{0,2}\\(",          " ^ ^       "},
      {"a\\1|y",             "^       ^  "},
      {"y?$",               "        ^^^"},
      {"x|$",               "    ^    ^^"},
      {"^\\s*a",             "^          "},
      {"(?<=b)|^",          "^ ^       ^"},
      {"y?",                "^^^^^^^^^^^"},
  };
  for (const auto& c : cases) {
    StartFilter f = start_filter(c.pattern);
    std::string marks;
    for (size_t p = 0; p <= text.size(); ++p) marks += f.admits(text, p) ? '^' : ' ';
    EXPECT_EQ(marks, c.admitted) << c.pattern;
  }
  EXPECT_FALSE(start_filter("y?").useful());
}

// The strings one of which a match needs, for patterns written to show each construct.
TEST(StartFilter, FindsTheTextAMatchNeeds) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"\\b(const|let)\\b", {"const", "let"}},
      {"(?<![.$])\\b(async)\\s+(?=function)", {"function"}},
      {"[$_[:alpha:]]\\w*\\s*(?=\\s*=>)", {"=>"}},
      {"a(b|c)d", {"abd", "acd"}},
      {"(?:x|y+)=", {"="}},
      {"(?<=return)\\s*x?", {}},
      {"(?i)select", {}},
      {"(x)\\1", {"x"}},
  };
  for (const auto& [pattern, required] : cases) EXPECT_EQ(start_filter(pattern).required, required) << pattern;
  StartFilter f = start_filter("\\b(const|let)\\b");
  EXPECT_TRUE(f.may_match("a; let b", 0));
  EXPECT_TRUE(f.may_match("a; let b", 3));
  EXPECT_FALSE(f.may_match("a; let b", 5));
}

// No pattern of any embedded grammar matches where its filter says it cannot.
TEST(StartFilter, AdmitsEveryMatchOfTheEmbeddedGrammars) {
  static OnigSetup setup;
  size_t useful = 0, total = 0;
  for (const auto& pattern : embedded_patterns()) {
    if (pattern.find("\\G") != std::string::npos || pattern.find("\\A") != std::string::npos) continue;
    StartFilter f = start_filter(pattern);
    ++total;
    if (!f.useful()) continue;
    ++useful;
    for (const auto& text : kTexts) check(pattern, f, text);
  }
  // Most patterns have something to rule out.
  EXPECT_GT(useful * 2, total);
}

// Which patterns may open with an optional part of unbounded length, or match the empty text.
TEST(StartFilter, TellsALooseStart) {
  const std::pair<const char*, bool> cases[] = {
      {"\\s*x", true},
      {"(?<=[(,=])\\s*(async)?", true},
      {"(?:\\b(async)\\s+)?\\b(def)\\s+", true},
      {"(?=$)", true},
      {"^\\s*#", true},
      {"#?[a-z]\\w*", false},
      {"(?<!\\.)\\b(and|or)\\b", false},
      {"a{0,3}b", false},
      {"a{2,}b", false},
      {"a{0,}b", true},
      {"\\s+x", false},
      {"(?:x|y*)z", true},
  };
  for (const auto& [pattern, loose] : cases) EXPECT_EQ(start_filter(pattern).loose, loose) << pattern;
}

// A pattern with a loose start matched at each position its filter admits, in order, finds the
// match a search finds, from every start on the sample texts (what the highlighter does instead
// of searching when few positions are admitted).
TEST(StartFilter, MatchingAtAdmittedPositionsFindsTheSearchedMatch) {
  static OnigSetup setup;
  OnigRegion* region = onig_region_new();
  size_t loose = 0;
  for (const auto& pattern : embedded_patterns()) {
    if (pattern.find("\\G") != std::string::npos || pattern.find("\\A") != std::string::npos) continue;
    StartFilter f = start_filter(pattern);
    if (!f.useful() || !f.loose) continue;
    OnigRegex reg = compile(pattern);
    if (!reg) continue;
    ++loose;
    for (const auto& text : kTexts) {
      const auto* b = reinterpret_cast<const OnigUChar*>(text.data());
      const auto* e = b + text.size();
      for (size_t from = 0; from <= text.size(); ++from) {
        int searched = onig_search(reg, b, e, b + from, e, region, ONIG_OPTION_NONE);
        if (searched < ONIG_MISMATCH) break;  // over the retry limit
        int matched = ONIG_MISMATCH;
        if (f.may_match(text, from)) {
          // The starts of characters from `from`, as the search steps.
          for (size_t p = from; p <= text.size() && matched == ONIG_MISMATCH;
               p += p < text.size() ? static_cast<size_t>(ONIGENC_MBC_ENC_LEN(ONIG_ENCODING_UTF8, b + p)) : 1) {
            if (f.admits(text, p) && onig_match(reg, b, e, b + p, region, ONIG_OPTION_NONE) >= 0) {
              matched = static_cast<int>(p);
            }
          }
        }
        EXPECT_EQ(matched, searched) << "pattern " << pattern << " from " << from << " of " << text;
      }
    }
    onig_free(reg);
  }
  onig_region_free(region, 1);
  EXPECT_GT(loose, 100u);
}

using vorn::text::textmate::run_start;
using vorn::text::textmate::RunStart;

// Which patterns begin with a run, and its two classes.
TEST(RunStart, ReadsTheRunAtThePatternsStart) {
  struct Case {
    const char* pattern;
    const char* x;  // nullptr: not such a pattern
    const char* y;
  };
  const Case cases[] = {
      {"[$_[:alpha:]][$_[:alnum:]]*", "[$_[:alpha:]]", "[$_[:alnum:]]"},
      {"(#?[$_[:alpha:]][$_[:alnum:]]*)(?:(\\?)|(!))?(?=\\s*:)", "[$_[:alpha:]]", "[$_[:alnum:]]"},
      {"(?:([A-Za-z]\\w+))\\s*(?=\\()", "[A-Za-z]", "\\w"},
      {"\\d+(?:px|em)", "\\d", "\\d"},
      {"([a-z][a-z]*)=[^|]*", "[a-z]", "[a-z]"},
      {"x?[a-z][a-z]*", nullptr, nullptr},       // the optional character may be part of the run
      {"\\w+|=>", nullptr, nullptr},             // another alternative
      {"(\\w+|x)y", nullptr, nullptr},           // another alternative in the run's group
      {"(\\w+)?y", nullptr, nullptr},            // the run may be left out
      {"(\\w+)=\\1", nullptr, nullptr},          // a back-reference reads the run
      {"(?<x>\\w+)=\\k<x>", nullptr, nullptr},
      {"\\w+?=", nullptr, nullptr},              // lazy
      {"\\w++=", nullptr, nullptr},              // possessive
      {"\\w{2,}=", nullptr, nullptr},
      {"\\w*=", nullptr, nullptr},               // may be empty
      {"(?i)\\w+=", nullptr, nullptr},
      {"\\b\\w+", nullptr, nullptr},             // reads the character before
      {"\\w+\\K=", nullptr, nullptr},
      {"\\w+(?(1)a|b)", nullptr, nullptr},
      {"[^a-z][a-z]*", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    RunStart r;
    bool found = run_start(c.pattern, r);
    EXPECT_EQ(found, c.x != nullptr) << c.pattern;
    if (found && c.x) {
      EXPECT_EQ(r.x, c.x) << c.pattern;
      EXPECT_EQ(r.y, c.y) << c.pattern;
    }
  }
}

// Every pattern of the embedded grammars that begins with a run finds what it finds without the
// positions inside runs, from every start that is not inside one, on texts full of runs.
TEST(RunStart, SkippingInsideRunsFindsTheSameMatches) {
  static OnigSetup setup;
  std::vector<std::string> texts = kTexts;
  texts.push_back("    accelerationIncludingGravity?: DeviceMotionEventAccelerationInit;\n");
  texts.push_back("  #priv_x1 = a.b?.c_d(e2, $f) + 12.5e3px; \xC3\xA9t\xC3\xA9Name: caf\xC3\xA9 = x_y => z\n");
  texts.push_back("x=1 ab=cd ab_c1.d = EF(g) ${HOME} 0x1F 42abc\n");
  OnigRegion* a = onig_region_new();
  OnigRegion* b = onig_region_new();
  size_t runs = 0;
  for (const auto& pattern : embedded_patterns()) {
    RunStart r;
    if (pattern.find("\\G") != std::string::npos || !run_start(pattern, r)) continue;
    OnigRegex plain = compile(pattern);
    if (!plain) continue;
    ++runs;
    OnigRegex skipping = compile("(?!(?<=" + r.x + ")" + r.y + ")" + pattern);
    ASSERT_NE(skipping, nullptr) << pattern;
    for (const auto& text : texts) {
      for (size_t from = 0; from <= text.size(); ++from) {
        if (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) continue;
        if (from > 0 && from < text.size() && r.x_last.has(static_cast<unsigned char>(text[from - 1])) &&
            r.y_first.has(static_cast<unsigned char>(text[from]))) {
          continue;
        }
        ASSERT_TRUE(search_alike(plain, skipping, text, from, a, b)) << pattern;
      }
    }
    onig_free(skipping);
    onig_free(plain);
  }
  onig_region_free(a, 1);
  onig_region_free(b, 1);
  EXPECT_GT(runs, 100u);
}

using vorn::text::textmate::without_unused_groups;

// Groups left out become non-capturing; the kept ones keep their order.
TEST(UnusedGroups, MakesTheGroupsNotReadNonCapturing) {
  struct Case {
    const char* pattern;
    std::vector<bool> used;
    const char* out;  // nullptr: left as it is
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"(a)(b(c))", {true, false, true}, "(?:a)(b(?:c))", {0, 2}},
      {"(a)(b(c))", {true}, "(?:a)(?:b(?:c))", {0}},
      {"[(](x)\\((?=(y))", {true, true}, "[(](x)\\((?=(?:y))", {0, 1}},
      {"[^]()](x)[[:alpha:](](y)", {true, false, true}, "[^]()](?:x)[[:alpha:](](y)", {0, 2}},
      {"(?<!(a))(?#(b)(c)", {true}, "(?<!(?:a))(?#(b)(?:c)", {0}},
      {"(a)\\1", {true}, nullptr, {}},
      {"(?<n>a)(b)", {true}, nullptr, {}},
      {"(?i)(a)", {true}, nullptr, {}},
      {"(a)(?(1)b|c)", {true}, nullptr, {}},
      {"[[:nope:]](a)", {true}, nullptr, {}},
  };
  for (const auto& c : cases) {
    std::string out;
    std::vector<int> kept;
    bool changed = without_unused_groups(c.pattern, c.used, out, kept);
    EXPECT_EQ(changed, c.out != nullptr) << c.pattern;
    if (changed && c.out) {
      EXPECT_EQ(out, c.out) << c.pattern;
      EXPECT_EQ(kept, c.kept) << c.pattern;
    }
  }
}

// Every pattern of the embedded grammars finds the same matches without a varied choice of its
// groups, the groups kept capturing what they captured, from every start on the sample texts.
TEST(UnusedGroups, SameMatchesAndKeptCapturesOnTheEmbeddedGrammars) {
  static OnigSetup setup;
  OnigRegion* a = onig_region_new();
  OnigRegion* b = onig_region_new();
  size_t changed = 0;
  for (size_t g = 0; g < vorn::text::highlight::kEmbeddedGrammarCount; ++g) {
    const auto& grammar = vorn::text::highlight::kEmbeddedGrammars[g];
    auto json = nlohmann::json::parse(grammar.begin, grammar.end, nullptr, false);
    std::vector<std::string> patterns;
    patterns_of(json, patterns);
    for (size_t n = 0; n < patterns.size(); ++n) {
      const std::string& pattern = patterns[n];
      // Keep the first few groups (what captures name most often) and a varied sample after them.
      std::vector<bool> used(40);
      for (size_t k = 0; k < used.size(); ++k) used[k] = k < 3 || (k + n) % 4 == 0;
      std::string out;
      std::vector<int> kept;
      if (!without_unused_groups(pattern, used, out, kept)) continue;
      OnigRegex full = compile(pattern);
      if (!full) continue;
      ++changed;
      // The matcher refuses some repeated non-capturing groups that it takes capturing (an
      // alternative of anchors only): the highlighter compiles those patterns as they are.
      OnigRegex fewer = compile(out);
      if (!fewer) {
        onig_free(full);
        continue;
      }
      ASSERT_EQ(static_cast<size_t>(onig_number_of_captures(fewer)) + 1, kept.size()) << pattern << " as " << out;
      for (const auto& text : kTexts) {
        for (size_t from = 0; from <= text.size(); ++from) {
          if (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) continue;
          ASSERT_TRUE(search_alike(full, fewer, text, from, a, b, &kept)) << pattern << " as " << out;
        }
      }
      onig_free(fewer);
      onig_free(full);
    }
  }
  onig_region_free(a, 1);
  onig_region_free(b, 1);
  EXPECT_GT(changed, 1000u);
}

using vorn::text::textmate::rewrite_for_ascii;

// Which repeats become possessive (those whose continuation cannot take a character they take),
// and which alternations of words become trees (those that only one word can match at a place).
TEST(AsciiRewrite, PossessiveRepeatsAndWordTrees) {
  struct Case {
    const char* pattern;
    const char* out;  // nullptr: left as it is
  };
  const Case cases[] = {
      {"(#?[$_[:alpha:]][$_[:alnum:]]*)(?:(\\?)|(!))?(?=\\s*:)", "(#?[$_[:alpha:]][$_[:alnum:]]*+)(?:(\\?)|(!))?(?=\\s*+:)"},
      {"\\w+\\s*=", "\\w++\\s*+="},
      {"[a-z]+(?=[A-Z])|x", "[a-z]++(?=[A-Z])|x"},
      {"(?:\\w+\\.)*\\w+", "(?:\\w++\\.)*\\w+"},   // the outer repeat holds more than one character
      {"a{2,}", nullptr},                           // an interval
      {"\\w+\\w", nullptr},                         // the rest takes what the repeat takes
      {"\\w+$", "\\w++$"},
      {"=\\w+", nullptr},                           // nothing follows in the pattern
      {"\\w+\\b", nullptr},
      {"\\s*$", nullptr},                           // `$` reads the newline the repeat may take
      {"(\\w+)\\1", nullptr},
      {"\\w+?=", nullptr},                          // lazy
      {"\\w++=", nullptr},                          // already possessive
      {"(?x) \\w + =", nullptr},                    // extended syntax
      {"(?<=a*)b", nullptr},
      {"\\b(?:do|int|if|int8_t)\\b", "\\b(?:do|i(?:f|nt(?:8_t)?))\\b"},
      {"(?!(?:while|for|do)\\s*\\()x", "(?!(?:do|for|while)\\s*+\\()x"},
      {"(int|uint)(?!\\w)", nullptr},                // already a tree
      {"(?:in|int)t", nullptr},                     // a longer word may leave what follows a match
      {"(?>int|int8_t)(?!\\w)", nullptr},            // atomic: the first word that matches is kept
      {"(?:in|int){2}", nullptr},
      {"(?i)(?:a|ab)\\b", nullptr},
      {"(?:do|[.:]|cd)(?!/)(?!\\w)", "(?:[.:]|cd|do)(?!/)(?!\\w)"},  // single other characters
      {"(?:do|d\\w|cd)(?!\\w)", nullptr},
      // In a negative look-ahead only whether some alternative matches counts.
      {"(?!for\\W|for$|fi\\W|\\w+=)x", "(?!\\w+=|f(?:i\\W|or(?:$|\\W)))x"},
      {"(?!(?:[cr]?iter|do)\\s*\\()x", "(?!(?:[cr]?iter|do)\\s*+\\()x"},
      {"(?!(?>ab|a)b)x", nullptr},
      {"(?!(?:ab|a)\\1)(x)", nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    bool changed = rewrite_for_ascii(c.pattern, out);
    EXPECT_EQ(changed, c.out != nullptr) << c.pattern;
    if (changed && c.out) {
      EXPECT_EQ(out, c.out) << c.pattern;
    }
  }
}

// Every pattern of the embedded grammars finds the same matches with the same captures in its
// rewritten form, from every start on ASCII texts.
TEST(AsciiRewrite, SameMatchesOnTheEmbeddedGrammars) {
  static OnigSetup setup;
  std::vector<std::string> texts;
  for (const auto& t : kTexts) {
    if (std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) texts.push_back(t);
  }
  texts.push_back("    readonly accelerationIncludingGravity?: DeviceMotionEventAccelerationInit | null;\n");
  texts.push_back("static inline int f_oo (const char *s, size_t n) { if (n) return g(s, n - 1); } /* x */\n");
  texts.push_back("do(x); uint8_t int8_t uint int if(y) while (z) atomic_int a; NULL donut(1) fortune (2)\n");
  texts.push_back("if true; then for f in a b; do echo \"$f\"; done; fi; local -a x; . ./lib.sh; cd /tmp && test -n x\n");
  texts.push_back("  local x=${1:-y} arr[2]+=(a b) && while read -r l; do printf '%s\\n' \"$l\"; done # c\n");
  OnigRegion* a = onig_region_new();
  OnigRegion* b = onig_region_new();
  size_t changed = 0;
  for (const auto& pattern : embedded_patterns()) {
    std::string out;
    if (!rewrite_for_ascii(pattern, out)) continue;
    OnigRegex plain = compile(pattern);
    if (!plain) continue;
    OnigRegex rewritten = compile(out);
    ASSERT_NE(rewritten, nullptr) << pattern << " as " << out;
    ++changed;
    for (const auto& text : texts) {
      for (size_t from = 0; from <= text.size(); ++from) {
        ASSERT_TRUE(search_alike(plain, rewritten, text, from, a, b)) << pattern << " as " << out;
      }
    }
    onig_free(rewritten);
    onig_free(plain);
  }
  onig_region_free(a, 1);
  onig_region_free(b, 1);
  EXPECT_GT(changed, 1000u);
}

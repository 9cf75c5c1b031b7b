// The fallback matcher for extended expressions past the compiled-size limit
// of the usual engine: the C library's POSIX matcher, with the size of what it
// would build estimated first, so that nested repetitions cannot make it take
// memory without bound.
#include <locale.h>
#include <regex.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolv-core/regex.hpp"
#include "tolv-core/wide_classes.hpp"

namespace tolv {
namespace {

// The most expression nodes the fallback builds.
constexpr double kMaxNodes = 4'000'000;
// The most nodes times characters of text one match may walk: the matcher
// steps through its states at each character and cannot be stopped part-way,
// so a large expression over a long text would hold the run for minutes and
// gigabytes (about 7 ns and some bytes a node and character). This much takes
// well under a second.
constexpr double kMaxWork = 1e8;

// Roughly how many nodes the expression unrolls to: every atom counts once
// for each repetition of the groups around it ({m,n} copies its atom n times).
double unrolled_size(std::string_view ere) {
  std::vector<double> stack{0};
  double last = 0;  // the size of the atom a repetition would apply to
  for (size_t i = 0; i < ere.size(); ++i) {
    const char c = ere[i];
    if (c == '\\' && i + 1 < ere.size()) {
      ++i;
      last = 1;
      stack.back() += last;
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < ere.size() && ere[j] == '^') ++j;
      if (j < ere.size() && ere[j] == ']') ++j;
      while (j < ere.size() && ere[j] != ']') {
        if (ere[j] == '[' && j + 1 < ere.size() && (ere[j + 1] == ':' || ere[j + 1] == '.' || ere[j + 1] == '=')) {
          const char kind = ere[j + 1];
          size_t close = ere.find(std::string{kind, ']'}, j + 2);
          j = close == std::string_view::npos ? ere.size() : close + 2;
          continue;
        }
        ++j;
      }
      i = std::min(j, ere.size());
      last = 4;
      stack.back() += last;
    } else if (c == '(') {
      stack.push_back(0);
      last = 0;
    } else if (c == ')' && stack.size() > 1) {
      last = stack.back() + 2;
      stack.pop_back();
      stack.back() += last;
    } else if (c == '{') {
      size_t close = ere.find('}', i);
      if (close == std::string_view::npos) break;
      std::string_view body = ere.substr(i + 1, close - i - 1);
      double most = 0;
      for (size_t k = 0; k <= body.size();) {
        size_t comma = std::min(body.find(',', k), body.size());
        double n = 0;
        for (size_t d = k; d < comma; ++d)
          if (body[d] >= '0' && body[d] <= '9') n = n * 10 + (body[d] - '0');
        most = std::max({most, n, 1.0});
        k = comma + 1;
      }
      stack.back() += last * (most - 1) + 2;
      last *= most;
      i = close;
    } else if (c == '*' || c == '+' || c == '?') {
      stack.back() += last + 2;
    } else if (c == '|') {
      ++stack.back();
      last = 0;
    } else {
      last = 1;
      stack.back() += last;
    }
    if (stack.back() > kMaxNodes) return stack.back();
  }
  double total = 0;
  for (double s : stack) total += s;
  return total;
}

// The locale the matcher reads characters in, set for this thread while it works.
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t loc) : before_(loc ? ::uselocale(loc) : static_cast<locale_t>(0)) {}
  ~ThreadLocale() {
    if (before_) ::uselocale(before_);
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t before_;
};

locale_t c_locale() {
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

class SystemEre final : public Regex {
 public:
  SystemEre(locale_t loc, double nodes) : loc_(loc), nodes_(std::max(nodes, 1.0)) {}
  ~SystemEre() override {
    if (compiled_) ::regfree(&re_);
  }

  bool compile(const std::string& ere, bool case_insensitive) {
    ThreadLocale in(loc_);
    compiled_ = ::regcomp(&re_, ere.c_str(), REG_EXTENDED | (case_insensitive ? REG_ICASE : 0)) == 0;
    return compiled_;
  }

  Result<bool> is_match(std::string_view text, TextUtf8) const override {
    auto m = find(text, 0, TextUtf8::Unknown);
    if (!m) return fail(m.error());
    return m->has_value();
  }

  Result<std::optional<RegexMatch>> find(std::string_view text, size_t start, TextUtf8) const override {
    if (start > text.size()) return std::optional<RegexMatch>();
    // The text ends at its first NUL, as a shell string does.
    std::string owned(text.substr(0, std::min(text.find('\0'), text.size())));
    if (start > owned.size()) return std::optional<RegexMatch>();
    if (nodes_ * static_cast<double>(owned.size() - start + 1) > kMaxWork)
      return fail(Error::with_text(ErrorKind::InvalidRegexError, "regular expression too large for a text this long"));
    std::vector<regmatch_t> groups(re_.re_nsub + 1);
    int rc = 0;
    {
      ThreadLocale in(loc_);
      rc = ::regexec(&re_, owned.c_str() + start, groups.size(), groups.data(), start > 0 ? REG_NOTBOL : 0);
    }
    if (rc != 0) return std::optional<RegexMatch>();
    RegexMatch out;
    for (const auto& g : groups) {
      if (g.rm_so < 0) out.groups.emplace_back(std::nullopt);
      else out.groups.emplace_back(std::pair<size_t, size_t>(start + static_cast<size_t>(g.rm_so), start + static_cast<size_t>(g.rm_eo)));
    }
    return std::optional<RegexMatch>(std::move(out));
  }

  size_t group_count() const override { return re_.re_nsub; }

  Result<std::optional<size_t>> match_end_at(std::string_view, size_t, bool, TextUtf8) const override {
    return fail(Error::with_text(ErrorKind::InternalError, "no anchored matching for this expression"));
  }

  Result<std::optional<std::pair<size_t, size_t>>> dfa_find(std::string_view, size_t, bool, bool,
                                                            TextUtf8) const override {
    return fail(Error::with_text(ErrorKind::InternalError, "no anchored matching for this expression"));
  }

  bool uses_callouts() const override { return false; }

 private:
  locale_t loc_;
  double nodes_;
  regex_t re_{};
  bool compiled_ = false;
};

}  // namespace

std::shared_ptr<const Regex> system_ere_matcher(std::string_view ere, bool case_insensitive, bool multibyte) {
  if (ere.find('\0') != std::string_view::npos) return nullptr;
  const double nodes = unrolled_size(ere);
  if (nodes > kMaxNodes) return nullptr;
  locale_t loc = multibyte ? static_cast<locale_t>(utf8_ctype_locale()) : c_locale();
  if (!loc) return nullptr;
  auto re = std::make_shared<SystemEre>(loc, nodes);
  if (!re->compile(std::string(ere), case_insensitive)) return nullptr;
  return re;
}

}  // namespace tolv

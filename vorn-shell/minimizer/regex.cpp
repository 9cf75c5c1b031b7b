#include "vorn-shell/minimizer/regex.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "vorn-search/grep_regex.hpp"

namespace vorn::shell::minimizer {

namespace {

// Compiled program up to 10 MiB plus a 2 MiB lazy-DFA cache.
constexpr int64_t kProgramMemory = 10LL << 20;
constexpr int64_t kDfaMemory = 2LL << 20;

re2::RE2::Options filter_options() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_max_mem(kProgramMemory + kDfaMemory);
  options.set_case_sensitive(true);
  return options;
}

std::string engine_error(const re2::RE2& re) {
  if (re.error_code() == re2::RE2::ErrorPatternTooLarge) return "compiled regex exceeds the size limit";
  return re.error();
}

using base::is_alnum_or_underscore;

// Appends the replacement template with its "$" references expanded.
void expand(const re2::RE2& re, const std::string& tpl, const std::vector<std::string_view>& groups, std::string& out) {
  const auto& names = re.NamedCapturingGroups();
  auto put_group = [&](std::string_view ref) {
    int index = -1;
    bool digits = !ref.empty();
    for (char c : ref) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      if (ref.size() > 9) return;
      index = std::stoi(std::string(ref));
    } else {
      auto it = names.find(std::string(ref));
      if (it == names.end()) return;
      index = it->second;
    }
    if (index >= 0 && static_cast<size_t>(index) < groups.size() && groups[index].data() != nullptr) {
      out.append(groups[index]);
    }
  };
  size_t i = 0;
  while (i < tpl.size()) {
    size_t dollar = tpl.find('$', i);
    if (dollar == std::string::npos) {
      out.append(tpl, i, std::string::npos);
      break;
    }
    out.append(tpl, i, dollar - i);
    size_t j = dollar + 1;
    if (j < tpl.size() && tpl[j] == '$') {
      out.push_back('$');
      i = j + 1;
      continue;
    }
    if (j < tpl.size() && tpl[j] == '{') {
      size_t close = tpl.find('}', j + 1);
      if (close == std::string::npos) {
        out.push_back('$');
        i = j;
        continue;
      }
      put_group(std::string_view(tpl).substr(j + 1, close - j - 1));
      i = close + 1;
      continue;
    }
    size_t k = j;
    while (k < tpl.size() && is_alnum_or_underscore(tpl[k])) ++k;
    if (k == j) {
      out.push_back('$');
      i = j;
      continue;
    }
    put_group(std::string_view(tpl).substr(j, k - j));
    i = k;
  }
}

}  // namespace

base::Result<FilterRegex> FilterRegex::compile(std::string_view pattern) {
  auto translated = vorn::engine::translate_regex(pattern);
  if (!translated) return base::fail(translated.error().message);
  auto re = std::make_shared<re2::RE2>(*translated, filter_options());
  if (!re->ok()) return base::fail(engine_error(*re));
  FilterRegex out;
  out.pattern_ = std::string(pattern);
  out.re_ = std::move(re);
  return out;
}

bool FilterRegex::search(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool FilterRegex::replace_all(std::string_view text, const std::string& replacement, std::string& out,
                              size_t budget) const {
  int ngroups = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(ngroups);
  std::vector<std::string_view> groups(ngroups);
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0, copied = 0;
  size_t last_end = std::string_view::npos;
  while (pos <= text.size()) {
    if (!re_->Match(input, pos, text.size(), re2::RE2::UNANCHORED, pieces.data(), ngroups)) break;
    size_t start = static_cast<size_t>(pieces[0].data() - text.data());
    size_t end = start + pieces[0].size();
    if (start == end && start == last_end) {
      // An empty match right after the previous one: step one character on.
      if (pos >= text.size()) break;
      pos += base::utf8::char_len(text, pos);
      continue;
    }
    out.append(text.substr(copied, start - copied));
    for (int g = 0; g < ngroups; ++g) {
      groups[g] = pieces[g].data() ? std::string_view(pieces[g].data(), pieces[g].size()) : std::string_view();
    }
    expand(*re_, replacement, groups, out);
    if (out.size() > budget) return false;
    copied = end;
    last_end = end;
    if (end > pos) pos = end;
    else if (start == end) pos = end;  // the empty-match check above moves on next round
  }
  out.append(text.substr(copied));
  return out.size() <= budget;
}

struct FilterRegexSet::Impl {
  std::unique_ptr<re2::RE2::Set> set;
  std::vector<std::shared_ptr<const re2::RE2>> singles;  // used when the set's DFA gives up
};

base::Result<FilterRegexSet> FilterRegexSet::compile(const std::vector<std::string>& patterns) {
  auto impl = std::make_shared<Impl>();
  impl->set = std::make_unique<re2::RE2::Set>(filter_options(), re2::RE2::UNANCHORED);
  for (const auto& p : patterns) {
    auto translated = vorn::engine::translate_regex(p);
    if (!translated) return base::fail(translated.error().message);
    auto single = std::make_shared<re2::RE2>(*translated, filter_options());
    if (!single->ok()) return base::fail(engine_error(*single));
    std::string error;
    if (impl->set->Add(*translated, &error) < 0) return base::fail(error);
    impl->singles.push_back(std::move(single));
  }
  if (!impl->set->Compile()) return base::fail("compiled regex exceeds the size limit");
  FilterRegexSet out;
  out.impl_ = std::move(impl);
  return out;
}

bool FilterRegexSet::matches(std::string_view line) const {
  re2::StringPiece text(line.data(), line.size());
  re2::RE2::Set::ErrorInfo info;
  if (impl_->set->Match(text, nullptr, &info)) return true;
  if (info.kind == re2::RE2::Set::kNoError) return false;
  for (const auto& re : impl_->singles) {
    if (re2::RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace vorn::shell::minimizer

#include "tolv-builtins/short_options.hpp"

namespace tolv::builtins {

ShortOptionParse parse_short_options(const std::vector<std::string>& words, std::string_view spec) {
  ShortOptionParse out;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      size_t at = c == ':' ? std::string_view::npos : spec.find(c);
      if (at == std::string_view::npos) {
        out.error = std::string("-") + c + ": invalid option";
        return out;
      }
      if (at + 1 < spec.size() && spec[at + 1] == ':') {
        if (k + 1 < w.size()) {
          out.options.push_back({c, w.substr(k + 1)});
        } else if (i + 1 < words.size()) {
          out.options.push_back({c, words[++i]});
        } else {
          out.error = std::string("-") + c + ": option requires an argument";
          return out;
        }
        break;
      }
      out.options.push_back({c, {}});
    }
  }
  out.operands.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return out;
}

}  // namespace tolv::builtins

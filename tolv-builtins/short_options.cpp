#include "tolv-builtins/short_options.hpp"

#include <map>
#include <mutex>

namespace tolv::builtins {

namespace {

// The definition a letter list stands for, built once per list: builtins run in loops.
const Command& command_for_letters(std::string_view spec, bool numbers_are_operands) {
  static std::mutex lock;
  static auto* made = new std::map<std::string, const Command*, std::less<>>();  // never destroyed
  std::string key = std::string(numbers_are_operands ? "#" : "") + std::string(spec);
  std::lock_guard<std::mutex> hold(lock);
  if (auto it = made->find(key); it != made->end()) return *it->second;
  auto* cmd = new Command();
  cmd->help_flag = false;
  cmd->shell_words = true;
  cmd->numbers_are_operands = numbers_are_operands;
  for (size_t k = 0; k < spec.size(); ++k) {
    std::string id(1, spec[k]);
    if (k + 1 < spec.size() && spec[k + 1] == ':') {
      cmd->arg(Arg::option(id, static_cast<unsigned char>(spec[k]), id, ""));
      ++k;
    } else {
      cmd->arg(Arg::flag(id, static_cast<unsigned char>(spec[k]), ""));
    }
  }
  made->emplace(std::move(key), cmd);
  return *cmd;
}

}  // namespace

std::string shell_error_text(const UsageError& e) {
  return e.word + (e.kind == UsageErrorKind::MissingValue ? ": option requires an argument" : ": invalid option");
}

ShortOptionParse shell_options_from(ParseOutcome&& parsed) {
  ShortOptionParse out;
  if (parsed.error) {
    out.error = shell_error_text(*parsed.error);
    return out;
  }
  for (auto& g : parsed.matches->in_order())
    out.options.push_back({static_cast<char>(g.letter), g.value.value_or(std::string())});
  out.operands = parsed.matches->operands();
  return out;
}

ShortOptionParse parse_short_options(const std::vector<std::string>& words, std::string_view spec,
                                     bool numbers_are_operands) {
  // The parser reads words after a program name.
  std::vector<std::string> texts;
  texts.reserve(words.size() + 1);
  texts.emplace_back();
  texts.insert(texts.end(), words.begin(), words.end());
  return shell_options_from(parse_prepared(command_for_letters(spec, numbers_are_operands), texts));
}

std::optional<int64_t> parse_decimal_word(std::string_view t) {
  bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t.empty() || t.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

ExecutionResult builtin_message(ExecutionContext& ctx, const std::string& text, uint8_t status) {
  write_builtin_message(ctx, text);
  return ExecutionResult::with_status(status);
}

}  // namespace tolv::builtins

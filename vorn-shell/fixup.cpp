/*
 * Cuts output-trimming pieces from a one-line shell command and reports what it cut. The text is
 * parsed, and each pipeline of its lists and and-or chains is checked for a last stage of `head`
 * or `tail` and for a closing "2>&1". Each find is recorded as a byte range of the original text,
 * which stays untouched until the whole tree has been walked; only then is the result put together
 * from what lies between the ranges. When a check fails, its piece stays in place, and text with
 * no finds comes back unchanged.
 */
#include "vorn-shell/fixup.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "tolv-parser/parser.hpp"

namespace vorn::shell {

namespace {

using ParsedCommand = tolv::parser::Command;
using tolv::parser::RedirectKind;
using tolv::parser::Redirection;
using tolv::parser::SimpleCommand;

// Half-open byte range of the original text to leave out of the result.
struct Edit {
  size_t start, end;
};

// One decimal digit (any script's) at `i`; advances past it.
bool take_digit(std::string_view s, size_t& i) {
  if (i >= s.size()) return false;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    if (c < '0' || c > '9') return false;
    ++i;
    return true;
  }
  auto [cp, len] = base::utf8::decode_at(s, i);
  // A valid character outside ASCII takes at least two bytes, so a length of one here can only
  // mean a bad byte.
  if (len == 1) return false;  // an invalid byte
  if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return false;
  i += len;
  return true;
}

// False when nothing follows `from`, so `-n=` and `--lines=` without a number do not pass.
bool all_digits(std::string_view s, size_t from) {
  size_t i = from;
  if (i >= s.size()) return false;
  while (i < s.size())
    if (!take_digit(s, i)) return false;
  return true;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// -n20 -n=20 -n -c… -20 -q -v --lines[=N] --bytes[=N] --quiet --verbose N
bool is_safe_argument(std::string_view a) {
  // Words are judged one at a time: in `-n 20` the option passes here and the number passes the
  // last test below. File names and counts such as `+5` fail every test and keep the stage.
  if (a == "-n" || a == "-c" || a == "-q" || a == "-v" || a == "--lines" || a == "--bytes" || a == "--quiet" ||
      a == "--verbose")
    return true;
  if (starts_with(a, "-n") || starts_with(a, "-c")) {
    // The digits begin at 3 in `-n=20` and at 2 in `-n20`.
    size_t from = a.size() > 2 && a[2] == '=' ? 3 : 2;
    if (all_digits(a, from)) return true;
  }
  if (starts_with(a, "--lines=")) return all_digits(a, 8);
  if (starts_with(a, "--bytes=")) return all_digits(a, 8);
  if (starts_with(a, "-")) return all_digits(a, 1);
  return all_digits(a, 0);
}

// The position of the command-name word among the simple command's items.
std::optional<size_t> name_position(const SimpleCommand& sc) {
  // `order` keeps the items as written, each a tag and an index: 'w' points into `words`, 'r' into
  // `redirections`.
  for (size_t i = 0; i < sc.order.size(); ++i)
    if (sc.order[i].first == 'w') return i;
  return std::nullopt;
}

// The descriptor must be written out, so a plain `>&1` does not count.
bool is_simple_fixup_target(const Redirection& r) {
  return r.kind == RedirectKind::DuplicateOutput && r.fd && *r.fd == 2 && r.target.text == "1";
}

using vorn::base::is_space_or_tab;

std::string_view trim(std::string_view s) { return base::utf8::trim_white_space(s); }

// The last stage of a pipeline, when it is `head`/`tail` with only counts
// and the quiet/verbose switches.
bool strip_tail_stage(const ParsedCommand& cmd, std::string_view text, std::vector<Edit>& edits,
                      std::vector<std::string>& stripped) {
  const auto* sc = cmd.as<SimpleCommand>();
  if (!sc || !cmd.redirections.empty()) return false;
  auto name = name_position(*sc);
  if (!name || *name != 0) return false;  // no name, or prefix items before it
  const auto& first = sc->words[sc->order[0].second];
  if (first.text != "head" && first.text != "tail") return false;
  for (size_t i = 1; i < sc->order.size(); ++i) {
    // A redirection on the stage, as in `| tail > f`, keeps it: cutting it would lose the file.
    if (sc->order[i].first != 'w') return false;
    const auto& w = sc->words[sc->order[i].second].text;
    if (!is_safe_argument(w)) return false;
  }
  size_t start = cmd.span.start, end = std::min<size_t>(cmd.span.end, text.size());
  if (start > text.size() || end <= start) return false;
  // The nearest bar before the stage. In `ls | head -5` the stage starts at 5 and the bar is at 3;
  // the blank before it goes too, so bytes 2 to 12 are cut and "| head -5" is reported.
  size_t bar = text.rfind('|', start == 0 ? std::string_view::npos : start - 1);
  if (start == 0 || bar == std::string_view::npos) return false;
  // A doubled bar is the or operator, not a pipe.
  if ((bar > 0 && text[bar - 1] == '|') || (bar + 1 < text.size() && text[bar + 1] == '|')) return false;
  std::string_view piece = trim(text.substr(bar, end - bar));
  if (piece.empty()) return false;
  size_t from = bar;
  while (from > 0 && is_space_or_tab(text[from - 1])) --from;
  edits.push_back({from, end});
  stripped.emplace_back(piece);
  return true;
}

// A trailing "2>&1" as the only redirection of a simple command.
void strip_stderr_merge(const ParsedCommand& cmd, std::string_view text, std::vector<Edit>& edits,
                        std::vector<std::string>& stripped) {
  const auto* sc = cmd.as<SimpleCommand>();
  if (!sc || !cmd.redirections.empty()) return;
  auto name = name_position(*sc);
  if (!name) return;
  const auto& name_word = sc->words[sc->order[*name].second];
  if (name_word.text.empty() || name_word.span.end == 0) return;
  if (sc->order.size() <= *name + 1 || sc->order.back().first != 'r') return;
  if (!is_simple_fixup_target(sc->redirections[sc->order.back().second])) return;
  // An earlier redirection changes what the merge means: in `cmd > f 2>&1` errors go to the file,
  // and without the merge they would not.
  for (size_t i = 0; i + 1 < sc->order.size(); ++i)
    if (sc->order[i].first == 'r') return;
  // Finds the end of the last word, after which only blanks and the merge may come. For `ls 2>&1`
  // this is 2, the merge starts at 3, and bytes 2 to 7 are cut.
  size_t p = name_word.span.end;
  for (size_t i = *name + 1; i < sc->order.size(); ++i) {
    if (sc->order[i].first != 'w') continue;
    p = std::max<size_t>(p, sc->words[sc->order[i].second].span.end);
  }
  if (p > text.size()) return;
  size_t blank_start = p;
  while (p < text.size() && is_space_or_tab(text[p])) ++p;
  // The source must spell it exactly so; other spellings that parse alike are left alone.
  if (p + 4 > text.size() || text.substr(p, 4) != "2>&1") return;
  if (p == 0 || !is_space_or_tab(text[p - 1])) return;
  size_t from = p;
  while (from > blank_start && is_space_or_tab(text[from - 1])) --from;
  while (from > 0 && is_space_or_tab(text[from - 1])) --from;
  edits.push_back({from, p + 4});
  stripped.emplace_back("2>&1");
}

void fixup_pipeline(const tolv::parser::Pipeline& pipeline, std::string_view text, std::vector<Edit>& edits,
                    std::vector<std::string>& stripped) {
  const auto& cmds = pipeline.commands;
  if (cmds.size() >= 2) {
    if (!strip_tail_stage(*cmds.back(), text, edits, stripped)) return;
    // With the last stage gone, only a two-stage pipeline is down to a single command. In `a 2>&1
    // | grep x | tail` the merge still feeds `grep`, so it stays.
    if (cmds.size() == 2) strip_stderr_merge(*cmds.front(), text, edits, stripped);
    return;
  }
  if (cmds.size() == 1) strip_stderr_merge(*cmds.front(), text, edits, stripped);
}

// The parsed form of a command list holds some hundred bytes for each byte
// of `ls; ` repeated: past this length a text is no one-line command worth
// fixing, and comes back as it is rather than costing the host its memory.
constexpr size_t kMaxFixupBytes = 1u << 20;

}  // namespace

FixupResult apply_fixups(std::string_view text) {
  FixupResult unchanged{std::string(text), {}};
  if (text.size() > kMaxFixupBytes) return unchanged;
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) return unchanged;
  auto parsed = tolv::parser::parse_program(text);
  if (!parsed.ok()) return unchanged;
  std::vector<Edit> edits;
  std::vector<std::string> stripped;
  for (const auto& list : parsed->complete_commands) {
    if (!list) continue;
    for (const auto& item : list->items) {
      fixup_pipeline(item.and_or.first, text, edits, stripped);
      for (const auto& [op, pipeline] : item.and_or.rest) fixup_pipeline(pipeline, text, edits, stripped);
    }
  }
  if (edits.empty()) return unchanged;
  // A pipeline records its last stage before the merge that precedes it in the text, and copying
  // needs ascending order. `make 2>&1 | tail -5` records 9 to 19, then 4 to 9; sorted, they leave
  // `make`. `stripped` keeps the order of discovery.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (const auto& e : edits) {
    // A range that begins inside one already cut is passed over, since `pos` must not move back;
    // ranges that merely touch are both applied.
    if (e.start < pos) continue;
    out.append(text.substr(pos, e.start - pos));
    pos = e.end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  while (!out.empty() && is_space_or_tab(out.back())) out.pop_back();
  return {std::move(out), std::move(stripped)};
}

}  // namespace vorn::shell

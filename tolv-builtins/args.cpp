/*
 * Reads a builtin's words against a Command definition and renders the usage errors and help that
 * go with it. parse_command completes the definition with the automatic help option and passes it
 * to parse_prepared, which makes a Parser for the call and runs it over the words from index 1.
 * The Parser moves one index through the words, files what it finds in a Matches and stops at the
 * first error. Two rule sets share that loop: long-option conventions, with checks, defaults and
 * rendered errors, and shell_words, which keeps the order of options and leaves checking to the
 * builtin. A prepared definition must have been completed exactly once, since the Parser drops the
 * last argument again when it renders errors.
 */
#include "tolv-builtins/args.hpp"
#include "base/utf8.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

namespace tolv::builtins {

namespace {

using vorn::base::utf8::append_utf8;

std::string utf8(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

// Decodes the characters of a text (an invalid byte stands for itself).
std::vector<std::pair<char32_t, size_t>> chars_of(std::string_view s) {
  std::vector<std::pair<char32_t, size_t>> out;
  size_t i = 0;
  while (i < s.size()) {
    // The byte offset travels with the character so that take_shorts can cut the rest of the word
    // at the right place: in "éx" the "x" is the second character but sits at offset 2.
    out.emplace_back(vorn::base::utf8::value_at(s, i), i);
    i += vorn::base::utf8::char_len(s, i);
  }
  return out;
}

// The bytes of a text, each a letter of its own (the shell's builtins read
// option letters byte by byte).
std::vector<std::pair<char32_t, size_t>> bytes_of(std::string_view s) {
  std::vector<std::pair<char32_t, size_t>> out;
  out.reserve(s.size());
  // The cast keeps bytes above 0x7F in the range 128 to 255; where char is signed, a plain
  // conversion to char32_t would turn them into huge values.
  for (size_t i = 0; i < s.size(); ++i) out.emplace_back(static_cast<unsigned char>(s[i]), i);
  return out;
}

struct Style {
  const char* on;
};
constexpr Style kHeading{"\x1b[1m\x1b[4m\x1b[33m"};
constexpr Style kUsageHeading{"\x1b[1m\x1b[32m"};
constexpr Style kLiteral{"\x1b[1m\x1b[35m"};
constexpr Style kPlaceholder{"\x1b[36m"};
constexpr Style kError{"\x1b[1m\x1b[31m"};

std::string paint(bool styled, Style s, std::string_view text) {
  // Empty text gets no escape codes, so nothing but the text itself decides whether output
  // appears.
  if (!styled || text.empty()) return std::string(text);
  return std::string(s.on) + std::string(text) + "\x1b[0m";
}

bool is_option(const Arg& a) { return !a.positional; }

std::string value_placeholder(const Arg& a) {
  std::string name = a.value_names.empty() ? a.id : a.value_names.front();
  return name;
}

// How an argument is named inside messages.
std::string display_form(const Arg& a) {
  if (a.positional) {
    std::string s = a.required ? "<" + value_placeholder(a) + ">" : "[" + value_placeholder(a) + "]";
    if (a.multiple) s += "...";
    return s;
  }
  // The long name wins when both exist. An option needs at least one of the two, because
  // short_name is dereferenced without a test when there is no long name.
  std::string s = a.long_name ? "--" + *a.long_name : "-" + utf8(*a.short_name);
  // An option "-d" with the value name DIR reads "-d <DIR>", or "-d [<DIR>]" when its value may be
  // left out.
  if (a.takes_value) s += a.optional_value ? " [<" + value_placeholder(a) + ">]" : " <" + value_placeholder(a) + ">";
  return s;
}

Arg help_arg() {
  Arg h = Arg::flag("help", U'h', "Print help");
  h.long_name = "help";
  return h;
}

// The definition as the parser completes it: the automatic help option last.
Command completed(Command cmd) {
  // Not idempotent: completing a definition twice adds two help options. The help option must stay
  // last, because Parser::raw() takes it off with pop_back.
  if (cmd.help_flag) cmd.args.push_back(help_arg());
  return cmd;
}

}  // namespace

Arg Arg::flag(std::string id, char32_t letter, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.short_name = letter;
  a.help = std::move(help);
  // Only ASCII lower-case letters are shifted; other bytes of the id pass through as they are, so
  // "dry-run" becomes "DRY-RUN".
  std::string upper;
  for (char c : a.id) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  a.value_names = {upper};
  return a;
}

Arg Arg::option(std::string id, char32_t letter, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.short_name = letter;
  a.value_names = {std::move(value_name)};
  a.help = std::move(help);
  a.takes_value = true;
  return a;
}

Arg Arg::positional_one(std::string id, std::string value_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.value_names = {std::move(value_name)};
  a.help = std::move(help);
  a.takes_value = true;
  a.positional = true;
  return a;
}

Arg Arg::positional_list(std::string id, std::string value_name, std::string help) {
  Arg a = positional_one(std::move(id), std::move(value_name), std::move(help));
  a.multiple = true;
  a.declared_num_args = true;
  return a;
}

// Looks at the minus form alone. After "-x +x" under shell_words both flag("x") and cleared("x")
// are true, and in_order() is what tells which came last.
bool Matches::flag(const std::string& id) const {
  auto it = flags_.find(id);
  return it != flags_.end() && it->second;
}

std::optional<std::string> Matches::one(const std::string& id) const {
  auto it = values_.find(id);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  // The last value given wins, which matters for ids that hold several values.
  return it->second.back();
}

std::vector<std::string> Matches::many(const std::string& id) const {
  auto it = values_.find(id);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

// ---------------------------------------------------------------------------
// Numbers

std::optional<std::string> parse_signed(std::string_view t, int64_t lo, int64_t hi, int64_t* out) {
  // The result is the reason for refusal, so nullopt means success; *out is written only then.
  if (t.empty()) return "cannot parse integer from empty string";
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return "invalid digit found in string";
  // 128 bits leave room to pass 2^64 by one more digit without wrapping, so the test in the loop
  // sees the true magnitude the first time it grows too large.
  unsigned __int128 mag = 0;
  bool overflow = false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return "invalid digit found in string";
    mag = mag * 10 + (t[i] - '0');
    // The loop goes on after an overflow so that a bad character further along is still reported
    // as an invalid digit. Later digits may wrap mag, but the flag stays set.
    if (mag > (unsigned __int128)1 << 64) overflow = true;
  }
  if (overflow || (!neg && mag > (unsigned __int128)std::numeric_limits<int64_t>::max()))
    return neg ? "number too small to fit in target type" : "number too large to fit in target type";
  // A negative number may reach a magnitude of 2^63, one more than a positive one.
  if (neg && mag > (unsigned __int128)std::numeric_limits<int64_t>::max() + 1) return "number too small to fit in target type";
  // The magnitude 2^63 does not fit in int64_t, so it can't be cast and then negated; the minimum
  // is returned for it directly.
  int64_t v = neg ? (mag == (unsigned __int128)std::numeric_limits<int64_t>::max() + 1 ? std::numeric_limits<int64_t>::min()
                                                                                    : -static_cast<int64_t>(mag))
                  : static_cast<int64_t>(mag);
  // Both bounds are inclusive and the number is quoted as typed: "+300" against 0 and 255 gives
  // "+300 is not in 0..=255".
  if (v < lo || v > hi) return std::string(t) + " is not in " + std::to_string(lo) + ".." + "=" + std::to_string(hi);
  // A null out makes this a pure check, which is how signed_range uses it.
  if (out) *out = v;
  return std::nullopt;
}

std::optional<std::string> parse_unsigned(std::string_view t, uint64_t* out) {
  if (t.empty()) return "cannot parse integer from empty string";
  // A leading "+" is accepted but "-" is not a sign here, so "-5" fails as an invalid digit.
  size_t i = t[0] == '+' ? 1 : 0;
  if (i == t.size()) return "invalid digit found in string";
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return "invalid digit found in string";
    unsigned d = t[i] - '0';
    // Tested before multiplying, since uint64_t would wrap silently. With v at 1844674407370955161
    // the digit 5 gives the maximum and passes, while for 6 the limit drops to 1844674407370955160
    // and the number is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return "number too large to fit in target type";
    v = v * 10 + d;
  }
  if (out) *out = v;
  return std::nullopt;
}

ValueCheck signed_range(int64_t lo, int64_t hi) {
  // The bounds are captured by value, so the check can outlive this call and be stored in an Arg.
  return [lo, hi](std::string_view t) { return parse_signed(t, lo, hi, nullptr); };
}

ValueCheck unsigned_word() {
  return [](std::string_view t) { return parse_unsigned(t, nullptr); };
}

// ---------------------------------------------------------------------------
// Rendering

std::string strip_ansi(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\x1b' && i + 1 < t.size() && t[i + 1] == '[') {
      // Skips parameters up to the final byte, which lies in 0x40 to 0x7E. A sequence with no
      // final byte swallows the rest of the text, and an escape not followed by "[" is copied.
      size_t j = i + 2;
      while (j < t.size() && !(t[j] >= 0x40 && t[j] <= 0x7e)) ++j;
      // i rests on the final byte and the loop's own ++i steps over it.
      i = j;
      continue;
    }
    out += t[i];
  }
  return out;
}

int help_width() {
  // Trying three descriptors lets help that is piped from stdout still use the terminal's width
  // through stderr or stdin. A terminal that reports 0 columns is passed over.
  for (int fd : {1, 2, 0}) {
    struct winsize ws {};
    if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  }
  if (const char* c = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    // The whole string must be a number from 1 to 9999; "80x", "0" and an empty COLUMNS all fall
    // through to 100.
    if (end && *end == '\0' && v > 0 && v < 10000) return static_cast<int>(v);
  }
  return 100;
}

namespace {

std::string usage_synopsis(const Command& cmd, bool styled) {
  // The override is returned as written, without styles even when they were asked for.
  if (cmd.override_usage) return *cmd.override_usage;
  std::string out = paint(styled, kLiteral, cmd.shown_name());
  bool any_option = false;
  for (const auto& a : cmd.args)
    if (is_option(a) && !a.hidden) any_option = true;
  // Expects a completed definition, so that the automatic help option counts here. A required
  // option is also named in full after this word.
  if (any_option) out += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (is_option(a) && a.required && !a.hidden) out += " " + paint(styled, kLiteral, display_form(a));
  }
  for (const auto& a : cmd.args) {
    if (!a.positional || a.hidden) continue;
    // Operands appear in definition order, which is the order current_positional fills them in.
    out += " " + paint(styled, kPlaceholder, display_form(a));
  }
  return out;
}

size_t display_width(std::string_view s) { return vorn::base::utf8::count_chars(s); }

// Wraps `text` to `width` columns; continuation lines start at `indent`.
std::string wrap(std::string_view text, size_t first_col, size_t indent, size_t width) {
  // With 10 columns or fewer left after the indent the text stays on one line: an indent of 30
  // needs a width of at least 41 to wrap.
  if (width <= indent + 10) return std::string(text);
  std::string out;
  size_t col = first_col;
  size_t i = 0;
  bool first_word = true;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view word = text.substr(i, j - i);
    size_t w = display_width(word);
    // A line may fill the width exactly: at column 38 of 40 a one-letter word stays and a
    // two-letter word moves down. The first word is never moved, and a word longer than the line
    // runs over rather than being split.
    if (!first_word && col + 1 + w > width) {
      out += "\n" + std::string(indent, ' ');
      col = indent;
    } else if (!first_word) {
      out += ' ';
      ++col;
    }
    out += word;
    col += w;
    first_word = false;
    i = j + 1;
  }
  return out;
}

std::string entry_spec(const Arg& a, bool any_short, bool styled) {
  if (a.positional) return paint(styled, kPlaceholder, display_form(a));
  std::string s;
  if (a.short_name) {
    s = paint(styled, kLiteral, "-" + utf8(*a.short_name));
    if (a.long_name) s += ", " + paint(styled, kLiteral, "--" + *a.long_name);
  } else {
    // Four blanks stand in for "-x, " so that long names line up with those that follow a letter.
    // An option without a letter must have a long name.
    s = (any_short ? "    " : "") + paint(styled, kLiteral, "--" + *a.long_name);
  }
  if (a.takes_value) {
    std::string ph = "<" + value_placeholder(a) + ">";
    if (a.optional_value) ph = "[" + ph + "]";
    s += " " + paint(styled, kPlaceholder, ph);
  }
  return s;
}

}  // namespace

std::string render_usage(const Command& cmd) { return usage_synopsis(completed(cmd), false); }

std::string render_help(const Command& raw, bool styled) {
  // Expects the definition as written, without the help option, since it is added here.
  Command cmd = completed(raw);
  const size_t width = static_cast<size_t>(help_width());
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += paint(styled, kUsageHeading, "Usage:") + " " + usage_synopsis(cmd, styled) + "\n";

  bool any_short = false;
  for (const auto& a : cmd.args)
    if (!a.positional && !a.hidden && a.short_name) any_short = true;
  size_t longest = 0;
  // Measured on the unstyled form, so escape codes don't widen the column. Hidden arguments are
  // left out here as they are in the sections below.
  for (const auto& a : cmd.args)
    if (!a.hidden) longest = std::max(longest, display_width(strip_ansi(entry_spec(a, any_short, false))));

  auto section = [&](const char* heading, bool positional) {
    std::string body;
    for (const auto& a : cmd.args) {
      if (a.hidden || a.positional != positional) continue;
      std::string plain = strip_ansi(entry_spec(a, any_short, false));
      std::string line = "  " + entry_spec(a, any_short, styled);
      std::string help = a.help;
      // The default follows the help text after a blank, or stands alone when there is no help.
      if (a.default_value) help += (help.empty() ? "" : " ") + std::string("[default: ") + *a.default_value + "]";
      if (!help.empty()) {
        // The subtraction can't go below zero, because longest is the maximum over the same
        // entries. With longest 10, an entry of 4 gets 8 blanks, so its help starts at column 2 +
        // 4 + 8 = 14, the same as col below.
        line += std::string(longest - display_width(plain) + 2, ' ');
        size_t col = 2 + longest + 2;
        line += wrap(help, col, col, width);
      }
      body += line + "\n";
    }
    // A section with no visible entries leaves out its heading too.
    if (body.empty()) return;
    out += "\n" + paint(styled, kHeading, heading) + "\n" + body;
  };
  section("Arguments:", true);
  section("Options:", false);
  return out;
}

UsageError make_usage_error(const Command& raw, UsageErrorKind kind, const std::string& message) {
  // Callers pass the definition as written; a completed one would gain a second help option here.
  Command cmd = completed(raw);
  std::string text = "error: " + message + "\n\nUsage: " + usage_synopsis(cmd, false) + "\n";
  if (cmd.help_flag) text += "\nFor more information, try '--help'.\n";
  return UsageError{kind, text};
}

// ---------------------------------------------------------------------------
// Parsing

class Parser {
 public:
  // `cmd` is a prepared definition; `display_name` is shown in errors and
  // help when the definition names none.
  Parser(const Command& cmd, std::optional<std::string> display_name)
      : cmd_(cmd), display_name_(std::move(display_name)) {}

  // At the top of each round i is the next unread word. take_long, take_shorts and take_whole_word
  // move i themselves, while after take_positional and store the caller must do it; mixing these
  // up would skip a word or loop forever.
  ParseOutcome run(const std::vector<std::string>& texts) {
    size_t i = 1;
    bool escaped = false;
    while (i < texts.size()) {
      const std::string& t = texts[i];
      // Looked up afresh for each word, because take_positional may have moved on to the next
      // operand.
      const Arg* pos = current_positional();
      bool pos_trailing_started = pos && pos->trailing && m_.given_.count(pos->id);
      // As with every builtin of the reference shell, options end at the first operand: what
      // follows is data ("getopts hc: o -h" hands -h to the script's loop, "read x -r" names -r).
      if (escaped || pos_trailing_started || operand_seen_) {
        if (auto e = take_positional(t)) return fail(*e);
        ++i;
        continue;
      }
      // Only a "--" ahead of the operands gets here. After an operand or an earlier "--", another
      // one is an operand itself.
      if (t == "--") {
        escaped = true;
        m_.dashes_ended_ = true;
        ++i;
        continue;
      }
      const bool plus = plus_word(t);
      if (cmd_.shell_words) {
        // Must come before the operand test, which would count an empty word as the first operand
        // and so end the options.
        if (cmd_.skip_empty_words && t.empty()) {
          ++i;
          continue;
        }
        // An empty word and a lone "-" are operands by their length. With numbers_are_operands
        // "-5" is one too, while a "+" word is left for the option code.
        bool operand = !plus && (t.size() < 2 || t[0] != '-' ||
                                 (cmd_.numbers_are_operands && t[1] >= '0' && t[1] <= '9'));
        if (operand) {
          if (auto e = take_positional(t)) return fail(*e);
          ++i;
          continue;
        }
        // Tried before the letters, so that "-1" is a position and not an unknown option "1".
        if (const Arg* n = numbered_arg(); n && is_position(t)) {
          sign_ = t[0];
          log(*n, 0, t);
          if (auto e = store(*n, t)) return fail(*e);
          ++i;
          continue;
        }
        if (t == "+" && !cmd_.whole_word_options) {
          ++i;
          continue;
        }
        auto r = cmd_.whole_word_options ? take_whole_word(texts, i) : take_shorts(texts, i);
        if (r) return fail(*r);
        continue;
      }
      if (plus) {
        if (t.size() < 2) {
          ++i;
          continue;
        }
        if (auto r = take_shorts(texts, i)) return fail(*r);
        continue;
      }
      if (t.size() > 2 && t[0] == '-' && t[1] == '-') {
        // An unknown long word is a value where the operand takes hyphen words.
        std::string_view body = std::string_view(t).substr(2);
        // The name is cut at "=" before the lookup, so "--color=red" counts as known when "color"
        // is; without "=", substr takes the whole body.
        if (pos && pos->allow_hyphen_values && !find_long(body.substr(0, body.find('='))) &&
            !(cmd_.help_flag && body == "help")) {
          if (auto e = take_positional(t)) return fail(*e);
          ++i;
          continue;
        }
        auto r = take_long(texts, i);
        if (r) return fail(*r);
        continue;
      }
      if (t.size() > 1 && t[0] == '-') {
        // A word of hyphen-led value, unless it is made of this command's letters.
        bool known = known_short_cluster(t);
        bool as_value = false;
        // The command's own letters win over a hyphen-led value: where "5" is an option letter,
        // "-5" stays an option even if the operand takes negative numbers. A word that is neither
        // goes on to take_shorts, which reports it.
        if (!known && pos) {
          if (pos->allow_hyphen_values) as_value = true;
          if (pos->allow_negative_numbers && looks_numeric(t)) as_value = true;
        }
        if (as_value) {
          if (auto e = take_positional(t)) return fail(*e);
          ++i;
          continue;
        }
        auto r = take_shorts(texts, i);
        if (r) return fail(*r);
        continue;
      }
      // What is left is a plain word, an empty one or a lone "-".
      if (auto e = take_positional(t)) return fail(*e);
      ++i;
    }
    if (cmd_.shell_words) return ParseOutcome{std::move(m_), std::nullopt};  // the builtin checks its operands
    // Help is answered after the loop, so a bad word anywhere wins over it, as in "-h -z" with an
    // unknown "z". It still comes before the required check, so "-h" works with operands missing.
    if (help_requested_) return ParseOutcome{std::nullopt, UsageError{UsageErrorKind::DisplayHelp, render_help(raw(), false)}};
    // Missing required arguments.
    std::vector<std::string> missing;
    // Tests given_ and not values_, because flags store no value. The names are gathered first so
    // that one message lists them all.
    for (const auto& a : cmd_.args)
      if (a.required && !m_.given_.count(a.id)) missing.push_back(display_form(a));
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (auto& s : missing) msg += "\n  " + s;
      return fail(make_usage_error(raw(), UsageErrorKind::MissingRequiredArgument, msg));
    }
    // Defaults enter values_ but not given_, so for them present() is true and given() is false.
    for (const auto& a : cmd_.args)
      if (a.takes_value && !m_.values_.count(a.id) && a.default_value) m_.values_[a.id] = {*a.default_value};
    return ParseOutcome{std::move(m_), std::nullopt};
  }

 private:
  // Moves the matches out under shell_words, so a Parser is good for one run.
  ParseOutcome fail(UsageError e) {
    if (cmd_.shell_words) return ParseOutcome{std::move(m_), std::move(e)};
    return ParseOutcome{std::nullopt, std::move(e)};
  }

  // Under shell_words: "-z: invalid option", "-d: option requires an argument".
  static UsageError shell_error(UsageErrorKind kind, std::string word) {
    return UsageError{kind, {}, std::move(word)};
  }

  // The plus mark comes from sign_, which must already have been set from the word being read.
  void log(const Arg& a, char32_t letter, std::optional<std::string> value) {
    if (cmd_.shell_words) m_.order_.push_back(GivenOption{a.id, letter, sign_ == '+', std::move(value)});
  }

  // A word of options given with "+".
  bool plus_word(std::string_view t) const { return cmd_.plus_words && !t.empty() && t[0] == '+'; }

  // "+N" or "-N" (digits only).
  // "+N" or "-N", where N is a number as the shell reads one: blanks around
  // it and a sign of its own allowed.
  static bool is_position(std::string_view t) {
    // Accepts "+3", "- 2 " and "--2" (the second sign belongs to the number), and refuses "+",
    // "+2x" and "+1 2".
    if (t.size() < 2 || (t[0] != '+' && t[0] != '-')) return false;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    size_t k = 1;
    while (k < t.size() && blank(t[k])) ++k;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    const size_t digits_from = k;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
    if (k == digits_from) return false;
    while (k < t.size() && blank(t[k])) ++k;
    return k == t.size();
  }

  const Arg* numbered_arg() const {
    for (auto& a : cmd_.args)
      if (a.numbered) return &a;
    return nullptr;
  }

  // given_ counts both forms, so after "+x" given() is true although flag() is false.
  void set_flag(const Arg& a, char32_t letter) {
    log(a, letter, std::nullopt);
    (sign_ == '+' ? m_.cleared_ : m_.flags_)[a.id] = true;
    m_.given_[a.id]++;
  }

  // The first character is taken to be "-" and is not looked at. The test is loose: "-3.5" passes
  // and so does "-1.2.3", while "-1e5" does not.
  static bool looks_numeric(std::string_view t) {
    if (t.size() < 2) return false;
    for (size_t k = 1; k < t.size(); ++k)
      if (!((t[k] >= '0' && t[k] <= '9') || t[k] == '.')) return false;
    return true;
  }

  // Skips as many positional arguments as have been filled; with positional_index_ at 1 it returns
  // the second one. Null means every operand place is taken.
  const Arg* current_positional() {
    size_t seen = 0;
    for (auto& a : cmd_.args) {
      if (!a.positional) continue;
      if (seen++ < positional_index_) continue;
      return &a;
    }
    return nullptr;
  }

  // The first match in definition order wins. The automatic help option comes last, so a command
  // that defines its own "h" keeps it.
  const Arg* find_short(char32_t c) {
    for (auto& a : cmd_.args) {
      if (a.positional) continue;
      if (a.short_name && *a.short_name == c) return &a;
      for (char32_t alias : a.hidden_short_aliases)
        if (alias == c) return &a;
    }
    return nullptr;
  }

  const Arg* find_long(std::string_view name) {
    for (auto& a : cmd_.args)
      if (!a.positional && a.long_name && *a.long_name == name) return &a;
    return nullptr;
  }

  // With "n" taking a value, "-n5" is known as soon as "n" is met, and the "5" is not looked up as
  // a letter.
  bool known_short_cluster(std::string_view t) {
    auto cs = chars_of(t.substr(1));
    for (auto [c, off] : cs) {
      const Arg* a = find_short(c);
      if (!a) return false;
      if (a->takes_value) return true;  // the rest is its value
    }
    return true;
  }

  std::optional<UsageError> check_value(const Arg& a, const std::string& v) {
    // An empty check accepts any value; otherwise the check returns a reason only when it refuses.
    if (a.check) {
      if (auto reason = a.check(v)) {
        return make_usage_error(raw(), UsageErrorKind::InvalidValue,
                                "invalid value '" + v + "' for '" + display_form(a) + "': " + *reason);
      }
    }
    return std::nullopt;
  }

  std::optional<UsageError> store(const Arg& a, const std::string& v) {
    if (!cmd_.shell_words)
      if (auto e = check_value(a, v)) return e;
    auto& vals = m_.values_[a.id];
    // The value was checked above, so a refused one leaves earlier values in place. For an
    // argument that is no list the last value replaces the others: "-d a -d b" keeps "b", while
    // given_ counts 2.
    if (!a.multiple) vals.clear();
    vals.push_back(v);
    m_.given_[a.id]++;
    return std::nullopt;
  }

  std::optional<UsageError> take_positional(const std::string& t) {
    if (cmd_.shell_words) {
      // Operands are collected without regard to the positional arguments of the definition, so
      // any number of them is accepted here.
      m_.operands_.push_back(t);
      operand_seen_ = true;
      return std::nullopt;
    }
    const Arg* pos = current_positional();
    if (!pos) {
      return make_usage_error(raw(), UsageErrorKind::UnknownArgument, "unexpected argument '" + t + "' found");
    }
    if (auto e = store(*pos, t)) return e;
    operand_seen_ = true;
    // A list never moves on, so it takes every operand that follows and positional arguments
    // defined after it stay unfilled.
    if (!pos->multiple) ++positional_index_;
    return std::nullopt;
  }

  std::optional<UsageError> missing_value(const Arg& a) {
    return make_usage_error(raw(), UsageErrorKind::MissingValue,
                            "a value is required for '" + display_form(a) + "' but none was supplied");
  }

  // The value of an option from the next word, when that word can be one.
  std::optional<UsageError> value_from_next(const Arg& a, char32_t letter, const std::vector<std::string>& texts,
                                            size_t& i) {
    if (cmd_.shell_words) {
      // i is left on the last word used and the caller steps past it. A required value takes the
      // next word whatever it is, even "--"; an optional one refuses any word led by "-", a lone
      // "-" included.
      if (i + 1 < texts.size() && (!a.optional_value || texts[i + 1].empty() || texts[i + 1][0] != '-')) {
        ++i;
        log(a, letter, texts[i]);
        return store(a, texts[i]);
      }
      if (a.optional_value) {
        log(a, letter, std::nullopt);
        // An empty value is stored so that present() and one() still see the option; the logged
        // entry without a value tells this apart from an empty word that was given.
        m_.values_[a.id].push_back("");
        m_.given_[a.id]++;
        return std::nullopt;
      }
      return shell_error(UsageErrorKind::MissingValue, std::string(1, sign_) + utf8(letter));
    }
    if (i + 1 < texts.size()) {
      const std::string& next = texts[i + 1];
      // Unlike under shell_words, a lone "-" counts as an ordinary value here.
      bool hyphen = next.size() > 1 && next[0] == '-';
      if (!hyphen || a.allow_hyphen_values || (a.allow_negative_numbers && looks_numeric(next))) {
        ++i;
        return store(a, next);
      }
    }
    if (a.optional_value) {
      m_.values_[a.id].push_back("");
      m_.given_[a.id]++;
      return std::nullopt;
    }
    return missing_value(a);
  }

  std::optional<UsageError> take_long(const std::vector<std::string>& texts, size_t& i) {
    const std::string& t = texts[i];
    std::string_view body = std::string_view(t).substr(2);
    auto eq = body.find('=');
    // Splits at the first "=", so "--name=a=b" has the value "a=b".
    std::string_view name = body.substr(0, eq);
    // Names must match in full; a shortened one is unknown.
    const Arg* a = find_long(name);
    if (!a) {
      return make_usage_error(raw(), UsageErrorKind::UnknownArgument,
                              "unexpected argument '--" + std::string(name) + "' found");
    }
    // Without the automatic help option, an argument with the id "help" is treated like any other.
    if (a->id == "help" && cmd_.help_flag) {
      help_requested_ = true;
      ++i;
      return std::nullopt;
    }
    if (!a->takes_value) {
      if (eq != std::string_view::npos) {
        return make_usage_error(raw(), UsageErrorKind::TooManyValues,
                                "unexpected value '" + std::string(body.substr(eq + 1)) + "' for '" + display_form(*a) +
                                    "' found; no more were expected");
      }
      m_.flags_[a->id] = true;
      m_.given_[a->id]++;
      ++i;
      return std::nullopt;
    }
    if (eq != std::string_view::npos) {
      // A value joined by "=" is stored even when it is empty or begins with "-", which the next
      // word could not always do.
      auto e = store(*a, std::string(body.substr(eq + 1)));
      ++i;
      return e;
    }
    auto e = value_from_next(*a, 0, texts, i);
    ++i;
    return e;
  }

  // Flags let the loop go on to the next letter, while a letter with a value normally ends the
  // word by taking its rest or a later word. On success i ends up past every word that was used.
  std::optional<UsageError> take_shorts(const std::vector<std::string>& texts, size_t& i) {
    const std::string& t = texts[i];
    sign_ = t[0];
    // The word after this one and after the values its letters took (set -oo a b).
    size_t next = i + 1;
    auto cs = cmd_.shell_words ? bytes_of(std::string_view(t).substr(1)) : chars_of(std::string_view(t).substr(1));
    for (size_t k = 0; k < cs.size(); ++k) {
      auto [c, off] = cs[k];
      const Arg* a = find_short(c);
      // A letter given with "+" that has no plus form is treated as unknown.
      if (!a || (sign_ == '+' && !a->plus_form)) {
        // Offsets count from after the sign, hence 1 + off. The raw byte is reported, because
        // encoding it again would turn a byte above 0x7F into two.
        if (cmd_.shell_words) return shell_error(UsageErrorKind::UnknownArgument, std::string(1, sign_) + t[1 + off]);
        return make_usage_error(raw(), UsageErrorKind::UnknownArgument,
                                "unexpected argument '" + std::string(1, sign_) + utf8(c) + "' found");
      }
      if (a->id == "help" && cmd_.help_flag) {
        // Reading goes on after the help letter, so "-hz" with an unknown "z" is an error and not
        // help.
        help_requested_ = true;
        continue;
      }
      if (!a->takes_value) {
        set_flag(*a, c);
        continue;
      }
      if (cmd_.shell_words && a->value_in_next_word) {
        // In "-o -e" the value is left out, and "-e" is not used up but read as the next option
        // word.
        const bool named = next < texts.size() && !texts[next].empty() && texts[next][0] != '-' && texts[next][0] != '+';
        log(*a, c, named ? std::optional<std::string>(texts[next]) : std::nullopt);
        m_.values_[a->id].push_back(named ? texts[next++] : std::string());
        m_.given_[a->id]++;
        continue;
      }
      // The rest of the word (after an optional "=") is the value.
      size_t rest = 1 + off + (cmd_.shell_words ? 1 : utf8(c).size());
      // For "-n5" rest is 2 and the value "5". "-n=5" also gives "5", but "=5" under shell_words.
      if (rest < t.size()) {
        std::string v = t.substr(rest);
        if (!cmd_.shell_words && !v.empty() && v[0] == '=') v.erase(0, 1);
        log(*a, c, v);
        auto e = store(*a, v);
        i = next;
        return e;
      }
      // value_from_next reads the word after i, so i is set to the last word already used. In "-od
      // a b", where "o" takes its value from a next word and "d" is an ordinary value letter, "o"
      // takes "a", i moves onto "a" and "d" takes "b".
      i = next - 1;
      auto e = value_from_next(*a, c, texts, i);
      ++i;
      return e;
    }
    i = next;
    return std::nullopt;
  }

  // Under whole_word_options: "-x" names one option; another hyphen word
  // goes, without its "-", to the argument that takes option words.
  std::optional<UsageError> take_whole_word(const std::vector<std::string>& texts, size_t& i) {
    const std::string& t = texts[i];
    sign_ = t[0];
    // Only a word of exactly two bytes can name an option, so "-lL" is not split into letters.
    const Arg* a = t.size() == 2 ? find_short(static_cast<unsigned char>(t[1])) : nullptr;
    if (a && (sign_ == '-' || a->plus_form)) {
      char32_t c = static_cast<unsigned char>(t[1]);
      if (!a->takes_value) {
        set_flag(*a, c);
        ++i;
        return std::nullopt;
      }
      auto e = value_from_next(*a, c, texts, i);
      ++i;
      return e;
    }
    // Reached when the word names no option, so a defined letter wins over the argument that takes
    // option words. The first such argument gets the word, and earlier words are kept: "-9" adds
    // "9" to its values.
    for (const auto& o : cmd_.args) {
      if (!o.takes_option_words || sign_ != '-') continue;
      log(o, 0, t.substr(1));
      m_.values_[o.id].push_back(t.substr(1));
      m_.given_[o.id]++;
      ++i;
      return std::nullopt;
    }
    return shell_error(UsageErrorKind::UnknownArgument, t);
  }

  // The definition as written (without the automatic help option), for
  // rendering errors and help; built only when one is needed.
  const Command& raw() {
    if (!raw_) {
      raw_ = cmd_;
      // Takes off the help option that completed() put last, since the renderers add it again. A
      // definition that was never completed would lose one of its own arguments here.
      if (raw_->help_flag) raw_->args.pop_back();
      if (!raw_->display_name) raw_->display_name = display_name_;
    }
    return *raw_;
  }

  // A reference, so the definition must outlive the Parser; the Arg pointers from the find
  // functions point into it as well.
  const Command& cmd_;
  std::optional<std::string> display_name_;
  std::optional<Command> raw_;
  Matches m_;
  // Counts positional arguments only, so it is not an index into cmd_.args.
  size_t positional_index_ = 0;
  bool help_requested_ = false;
  bool operand_seen_ = false;
  char sign_ = '-';  // of the option word being read
};

// To be called once per definition; the result goes to parse_prepared and not to the renderers,
// which complete their input themselves.
Command prepare_command(Command cmd) { return completed(std::move(cmd)); }

ParseOutcome parse_prepared(const Command& prepared, const std::vector<std::string>& texts) {
  std::optional<std::string> display_name;
  if (!prepared.display_name && !texts.empty()) {
    // The last component of the program name, when it is a plain name.
    std::string_view p = texts[0];
    auto slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // "/usr/bin/kill" gives "kill". A path ending in "/" leaves an empty last part, and then the
    // definition's own name is shown.
    if (!last.empty() && last != "." && last != "..") display_name = std::string(last);
  }
  Parser parser(prepared, std::move(display_name));
  return parser.run(texts);
}

ParseOutcome parse_command(Command cmd, const std::vector<std::string>& texts) {
  // The temporary definition lives until the call returns, which covers the Parser's reference to
  // it; the outcome holds strings of its own.
  return parse_prepared(completed(std::move(cmd)), texts);
}

}  // namespace tolv::builtins

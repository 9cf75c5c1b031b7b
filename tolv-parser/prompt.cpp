/*
 * Cuts a prompt string into an ordered list of pieces in one left-to-right pass, copying plain
 * runs and turning each recognised backslash escape into a typed piece. Nothing is expanded here:
 * a piece only names what to show, and just literal text, date formats and octal codes carry data.
 */
#include "tolv-parser/prompt.hpp"

#include "tolv-parser/parser.hpp"

namespace tolv::parser {

vorn::base::Result<PromptPieces, ParseError> parse_prompt(std::string_view s) {
  using K = PromptPiece::Kind;
  PromptPieces out;
  // Extends a preceding literal piece, so text around an unknown escape stays whole: `a\qb` yields
  // one piece, not three.
  auto literal = [&](std::string_view t) {
    if (!out.empty() && out.back().kind == K::Literal) {
      out.back().text.append(t);
      return;
    }
    PromptPiece p;
    p.text = std::string(t);
    out.push_back(std::move(p));
  };
  auto push = [&](K k) {
    PromptPiece p;
    p.kind = k;
    out.push_back(std::move(p));
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find('\\', i);
    if (b == std::string_view::npos) {
      literal(s.substr(i));
      break;
    }
    if (b > i) literal(s.substr(i, b - i));
    // A lone backslash at the end has no character to read after it, so it yields the same piece
    // as `\\`.
    if (b + 1 >= s.size()) {
      push(K::Backslash);
      break;
    }
    char c = s[b + 1];
    // Moves past both characters before the switch; longer escapes advance i further, while b
    // keeps the backslash's offset for errors and literal copies.
    i = b + 2;
    switch (c) {
      case 'a': push(K::Bell); break;
      case 'A': push(K::Time24Short); break;
      case 'd': push(K::Date); break;
      case 'D':
        if (i < s.size() && s[i] == '{') {
          // The first `}` ends the format, so a format cannot contain one; `\D{}` gives an empty
          // format.
          size_t close = s.find('}', i + 1);
          if (close == std::string_view::npos) {
            return vorn::base::err(make_parse_error(s, b, "unterminated \\D{ in prompt"));
          }
          PromptPiece p;
          p.kind = K::DateFormat;
          p.text = std::string(s.substr(i + 1, close - i - 1));
          out.push_back(std::move(p));
          i = close + 1;
        } else {
          literal(s.substr(b, 2));
        }
        break;
      case 'e': push(K::Escape); break;
      case 'h': push(K::HostShort); break;
      case 'H': push(K::Host); break;
      case 'j': push(K::JobCount); break;
      case 'l': push(K::TerminalName); break;
      case 'n': push(K::Newline); break;
      case 'r': push(K::CarriageReturn); break;
      case 's': push(K::ShellName); break;
      case 't': push(K::Time24); break;
      case 'T': push(K::Time12); break;
      case '@': push(K::Time12AmPm); break;
      case 'u': push(K::UserName); break;
      case 'v': push(K::Version); break;
      case 'V': push(K::VersionPatch); break;
      case 'w': push(K::WorkingDir); break;
      case 'W': push(K::WorkingDirBase); break;
      case '!': push(K::HistoryNumber); break;
      case '#': push(K::CommandNumber); break;
      case '$': push(K::Dollar); break;
      case '\\': push(K::Backslash); break;
      case '[': push(K::BeginNonPrinting); break;
      case ']': push(K::EndNonPrinting); break;
      default:
        if (c >= '0' && c <= '7') {
          uint32_t v = static_cast<uint32_t>(c - '0');
          int n = 1;
          // Takes at most three octal digits: `\0337` gives code 27, then literal `7`. The value
          // is not cut to a byte, so `\777` gives 511.
          while (n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') {
            v = v * 8 + static_cast<uint32_t>(s[i++] - '0');
            ++n;
          }
          PromptPiece p;
          p.kind = K::Code;
          p.code = v;
          out.push_back(std::move(p));
        } else {
          literal(s.substr(b, 2));
        }
    }
  }
  return out;
}

}  // namespace tolv::parser

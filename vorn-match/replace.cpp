/*
 * Fills replacement templates with captured code and adjusts the indentation of multi-line parts.
 * A template is split into literal fragments and references; each captured range is shifted from
 * the indentation of its source line to that of the template line, then the whole result is padded
 * to the match's own line. One renderer builds a string, the other a list of ranges into shared
 * texts, and the two have to stay in step to give the same text.
 */
#include "vorn-match/replace.hpp"

namespace vorn::match {
namespace {

bool is_var_name_char(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'; }

}  // namespace

// Takes at most three signs, then the longest run of name characters. "$$$ARGS)" gives List, ARGS
// and 7 consumed; "$Ab" gives Single, A and 2, as lower case ends a name.
std::optional<TemplateVarRef> parse_template_var(std::string_view text) {
  size_t signs = 0;
  while (signs < 3 && signs < text.size() && text[signs] == '$') ++signs;
  size_t end = signs;
  while (end < text.size() && is_var_name_char(text[end])) ++end;
  if (end == signs) return std::nullopt;
  return TemplateVarRef{signs == 3 ? TemplateVar::Kind::List : TemplateVar::Kind::Single,
                        std::string(text.substr(signs, end - signs)), end};
}

ReplacementTemplate ReplacementTemplate::parse(std::string_view text) {
  ReplacementTemplate result;
  size_t fragment_start = 0, pos = 0;
  while (true) {
    size_t dollar = text.find('$', pos);
    if (dollar == std::string_view::npos) break;
    auto ref = parse_template_var(text.substr(dollar));
    if (!ref) {
      // Only the search position moves, so the sign stays in the current fragment. In "$$$$A" the
      // first sign is literal and the retry reads "$$$A" as a list.
      pos = dollar + 1;
      continue;
    }
    // Pushed even when empty, since the renderers expect a fragment on both sides of a reference.
    result.fragments.emplace_back(text.substr(fragment_start, dollar - fragment_start));
    result.fragment_starts.push_back(static_cast<uint32_t>(fragment_start));
    result.vars.push_back(TemplateVar{ref->kind, std::move(ref->name), indent_at_offset(text, dollar)});
    pos = fragment_start = dollar + ref->consumed;
  }
  result.fragments.emplace_back(text.substr(fragment_start));
  result.fragment_starts.push_back(static_cast<uint32_t>(fragment_start));
  return result;
}

// Walks back from the offset and restarts the count at each non-space, tabs included, so what is
// left at the newline is the line's leading spaces. For "a\n  b$X" and offset 5 the count goes 0,
// 1, 2 and 2 is returned.
uint32_t indent_at_offset(std::string_view text, size_t offset) {
  if (offset == 0) return 0;
  constexpr size_t kLookBack = 512;
  uint32_t count = 0;
  size_t walked = 0;
  for (size_t i = offset; i > 0 && walked < kLookBack; --i, ++walked) {
    char ch = text[i - 1];
    if (ch == '\n') return count;
    count = ch == ' ' ? count + 1 : 0;
  }
  // Up to 512 the walk has reached the start of the text, which serves as a line start; beyond
  // that no line start was found and the result is 0.
  return offset <= kLookBack ? count : 0;
}

CodePiece extract_with_deindent(std::string_view source, uint32_t start, uint32_t end) {
  std::string_view text = source.substr(start, end - start);
  if (text.find('\n') == std::string_view::npos) return CodePiece{text, false, 0};
  return CodePiece{text, true, indent_at_offset(source, start)};
}

std::string reindent_replacement(uint32_t target, const CodePiece& piece) {
  if (!piece.multi_line || piece.indent == target) return std::string(piece.text);
  std::string out;
  out.reserve(piece.text.size());
  std::string_view rest = piece.text;
  bool first = true;
  if (piece.indent > target) {
    const size_t remove = piece.indent - target;
    while (true) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!first) out += '\n';
      first = false;
      // Lines with fewer leading spaces than `remove` stay as they are. The size test is needed
      // because a line of spaces only, or an empty one, gives npos and would pass the second test
      // however short it is.
      if (line.size() >= remove && line.find_first_not_of(' ') >= remove) line.remove_prefix(remove);
      out += line;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return out;
  }
  // Padding follows line breaks only, as the first line lands behind text already in place. Blank
  // lines get it too.
  const std::string pad(target - piece.indent, ' ');
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!first) {
      out += '\n';
      out += pad;
    }
    first = false;
    out += line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string render_replacement(std::string_view template_text, const StructuralMatch& match) {
  ReplacementTemplate tpl = ReplacementTemplate::parse(template_text);
  std::string_view source = match.node.tree().source();
  uint32_t indent = indent_at_offset(source, match.node.start_byte());
  std::string body;
  if (tpl.is_textual()) {
    body = std::string(template_text);
  } else {
    body = tpl.fragments[0];
    for (size_t i = 0; i < tpl.vars.size(); ++i) {
      const TemplateVar& var = tpl.vars[i];
      if (var.kind == TemplateVar::Kind::Single) {
        if (const SyntaxNode* node = match.env.single(var.name)) {
          body += reindent_replacement(var.indent, extract_with_deindent(source, node->start_byte(), node->end_byte()));
        }
      } else if (const auto* nodes = match.env.multi(var.name); nodes && !nodes->empty()) {
        // One range from the first node's start to the last one's end, so separators and spacing
        // between the nodes come along.
        body += reindent_replacement(
            var.indent, extract_with_deindent(source, nodes->front().start_byte(), nodes->back().end_byte()));
      }
      body += tpl.fragments[i + 1];
    }
  }
  // The body counts as indented by 0, so the match's indent is added in full. A captured line at
  // 12 spaces, in a capture indented 8, goes to 6 for a reference indented 2, then to 10 for a
  // match indented 4.
  return reindent_replacement(indent, CodePiece{body, true, 0});
}

namespace {

using engine::PieceText;
using engine::TextPiece;

void add_piece(PieceText& out, const std::shared_ptr<const std::string>& owner, size_t start, size_t end) {
  if (start < end) out.pieces.push_back(TextPiece{owner, static_cast<uint32_t>(start), static_cast<uint32_t>(end)});
}

void add_copy(PieceText& out, std::string text) {
  if (text.empty()) return;
  // Read before the move below, which leaves `text` without a known size.
  const auto size = static_cast<uint32_t>(text.size());
  out.pieces.push_back(TextPiece{std::make_shared<const std::string>(std::move(text)), 0, size});
}

// A capture re-indented as render_replacement does: its own range when that leaves it as it is.
void add_capture(PieceText& out, const std::shared_ptr<const std::string>& source, uint32_t target, uint32_t start,
                 uint32_t end) {
  CodePiece piece = extract_with_deindent(*source, start, end);
  // Has to agree with the early return of reindent_replacement, or unchanged captures would be
  // copied.
  if (!piece.multi_line || piece.indent == target) return add_piece(out, source, start, end);
  add_copy(out, reindent_replacement(target, piece));
}

}  // namespace

PieceText render_replacement_pieces(const ReplacementTemplate& tpl,
                                    const std::shared_ptr<const std::string>& template_text,
                                    const StructuralMatch& match, const std::shared_ptr<const std::string>& source) {
  PieceText body;
  auto add_fragment = [&](size_t i) {
    add_piece(body, template_text, tpl.fragment_starts[i], tpl.fragment_starts[i] + tpl.fragments[i].size());
  };
  add_fragment(0);
  for (size_t i = 0; i < tpl.vars.size(); ++i) {
    const TemplateVar& var = tpl.vars[i];
    if (var.kind == TemplateVar::Kind::Single) {
      if (const SyntaxNode* node = match.env.single(var.name)) {
        add_capture(body, source, var.indent, node->start_byte(), node->end_byte());
      }
    } else if (const auto* nodes = match.env.multi(var.name); nodes && !nodes->empty()) {
      add_capture(body, source, var.indent, nodes->front().start_byte(), nodes->back().end_byte());
    }
    add_fragment(i + 1);
  }
  // The whole is indented like the match: every line break gains the padding, piece by piece.
  const uint32_t indent = indent_at_offset(*source, match.node.start_byte());
  if (indent == 0) return body;
  PieceText out;
  out.pieces.reserve(body.pieces.size());
  for (TextPiece& p : body.pieces) {
    std::string_view text = p.view();
    // Padding goes right behind a line break, inside the piece that holds the break, so pieces can
    // be handled separately. With indent 4, ")\n" gains four trailing spaces and the piece after
    // it needs none at its start.
    if (text.find('\n') == std::string_view::npos) {
      out.pieces.push_back(std::move(p));
      continue;
    }
    add_copy(out, reindent_replacement(indent, CodePiece{text, true, 0}));
  }
  return out;
}

}  // namespace vorn::match

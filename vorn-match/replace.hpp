#pragma once
// Replacement templates: $NAME, $$NAME and $$$NAME stand for captured code, re-indented to fit
// where they land.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.hpp"
#include "vorn-match/matcher.hpp"

namespace vorn::match {

struct TemplateVar {
  enum class Kind : uint8_t { Single, List };
  Kind kind;
  std::string name;
  uint32_t indent;  // leading spaces of the template line holding the reference
};

struct ReplacementTemplate {
  // Textual when `vars` is empty; otherwise fragments.size() == vars.size() + 1, interleaved.
  std::vector<std::string> fragments;
  std::vector<uint32_t> fragment_starts;  // byte offset of each fragment in the template text
  std::vector<TemplateVar> vars;

  bool is_textual() const { return vars.empty(); }
  static ReplacementTemplate parse(std::string_view text);
};

struct TemplateVarRef {
  TemplateVar::Kind kind;
  std::string name;
  size_t consumed;
};
// Reads a reference at `text`, which starts at a "$".
std::optional<TemplateVarRef> parse_template_var(std::string_view text);

uint32_t indent_at_offset(std::string_view text, size_t offset);

struct CodePiece {
  std::string_view text;
  bool multi_line;
  uint32_t indent;  // own indentation of a multi-line piece
};
CodePiece extract_with_deindent(std::string_view source, uint32_t start, uint32_t end);
std::string reindent_replacement(uint32_t target, const CodePiece& piece);

std::string render_replacement(std::string_view template_text, const StructuralMatch& match);

// The same text as render_replacement, as pieces: the template's literal text as ranges of
// `template_text` (which holds `tpl`'s source), captured code as ranges of `source` (which holds
// the bytes of the match's tree), and a copy only where re-indenting changes a piece.
engine::PieceText render_replacement_pieces(const ReplacementTemplate& tpl,
                                            const std::shared_ptr<const std::string>& template_text,
                                            const StructuralMatch& match,
                                            const std::shared_ptr<const std::string>& source);

}  // namespace vorn::match

#pragma once
// HTML to Markdown: the page is parsed by an HTML5 parser and written as
// CommonMark with the GitHub table and strike-through extensions: ATX headings,
// fenced code blocks with their language, "-" and "1." lists, "> " quotes,
// inline links and images. Scripts, styles and other non-content elements are
// dropped. With cleaning on, page furniture (navigation, banners, sidebars,
// forms, cookie notices, hidden elements) goes too, and when the page marks its
// main content (<main>, or a single <article>) only that is kept.
//
// Bounds: the text may be at most kMaxHtmlBytes long and hold at most
// kMaxHtmlTags tags (the parsed tree takes a few hundred bytes for each), and the sum over its start tags of their nesting may be at
// most kMaxHtmlNestingWork (the parser's time grows with it: 100,000 nested
// elements fail at once); nesting deeper than kMaxHtmlDepth is written as plain text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/abort.hpp"
#include "base/result.hpp"

namespace vorn::text {

constexpr size_t kMaxHtmlBytes = size_t(32) << 20;
constexpr size_t kMaxHtmlTags = 1'000'000;
constexpr size_t kMaxHtmlDepth = 400;
constexpr uint64_t kMaxHtmlNestingWork = 400'000'000;

struct HtmlConversion {
  bool clean_content = false;
  bool skip_images = false;
};

// Failure texts are the converter's own; the token is checked as the tree is walked.
base::Result<std::string> html_to_markdown(std::string_view html, const HtmlConversion& options,
                                           const base::AbortToken& token = {});

}  // namespace vorn::text

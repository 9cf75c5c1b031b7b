#pragma once
// Records of the text services as JavaScript passes them: token counting, highlighting and HTML
// to Markdown.
#include "base/records.hpp"

namespace vorn::engine {

enum class Encoding : uint8_t { O200kBase = 0, Cl100kBase = 1 };

struct HighlightColors {
  std::string comment;
  std::string keyword;
  std::string function;
  std::string variable;
  std::string string;
  std::string number;
  std::string type;
  std::string operator_;  // JavaScript name `operator`
  std::string punctuation;
  std::optional<std::string> inserted;
  std::optional<std::string> deleted;
};

// First argument of `countTokens`: one text or a list of texts.
struct TokenInput {
  bool is_list = false;
  std::string text;
  StringList texts;
};

struct HtmlToMarkdownOptions {
  std::optional<bool> clean_content;
  std::optional<bool> skip_images;
  std::optional<JsSignal> signal;
};

}  // namespace vorn::engine

// The folder's own code lives in vorn::text; the records it takes and returns stay in
// vorn::engine with every other export's records.
namespace vorn::text {
using namespace vorn::engine;
}  // namespace vorn::text

#pragma once
// Meta-variables of code patterns and the captures of one match.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vorn-match/syntax.hpp"

namespace vorn::match {

struct MetaVar {
  // $A / $$A: one node, named nodes only when written with a single sign.
  struct Single {
    std::string name;
    bool named_only;
    bool operator==(const Single&) const = default;
  };
  // $_ / $$_X: one node, binds nothing.
  struct Ignored {
    bool named_only;
    bool operator==(const Ignored&) const = default;
  };
  // $$$ / $$$_X: any run of nodes, binds nothing.
  struct Ellipsis {
    bool operator==(const Ellipsis&) const = default;
  };
  // $$$NAME: any run of nodes, bound as a list.
  struct EllipsisCapture {
    std::string name;
    bool operator==(const EllipsisCapture&) const = default;
  };
  std::variant<Single, Ignored, Ellipsis, EllipsisCapture> value;

  bool is_ellipsis() const {
    return std::holds_alternative<Ellipsis>(value) || std::holds_alternative<EllipsisCapture>(value);
  }
  // Whether it accepts anonymous nodes (written with a doubled sign).
  bool named_only() const;
  bool operator==(const MetaVar&) const = default;
};

// Recognises the whole `text` as a meta-variable written with the sign `c`.
std::optional<MetaVar> parse_meta_var(std::string_view text, char32_t c);

class CaptureEnv {
 public:
  CaptureEnv() = default;
  static CaptureEnv create() { return CaptureEnv(); }

  // Refused when the name already holds a node that is not exactly equal.
  bool insert_single(const std::string& name, const SyntaxNode& node);
  // Refused when the name already holds a list whose named nodes differ.
  bool insert_multi(const std::string& name, std::vector<SyntaxNode> nodes);

  const SyntaxNode* single(std::string_view name) const;
  const std::vector<SyntaxNode>* multi(std::string_view name) const;

  const std::unordered_map<std::string, SyntaxNode>& singles() const { return single_; }
  const std::unordered_map<std::string, std::vector<SyntaxNode>>& multis() const { return multi_; }

  // name -> text; a list shows as "[a, ,, b]"; a name bound both ways shows its list.
  std::unordered_map<std::string, std::string> into_text_map() const;

 private:
  std::unordered_map<std::string, SyntaxNode> single_;
  std::unordered_map<std::string, std::vector<SyntaxNode>> multi_;
};

bool nodes_equal_exactly(const SyntaxNode& a, const SyntaxNode& b);
bool match_meta_var_leaf(CaptureEnv& env, const MetaVar& var, const SyntaxNode& candidate);
bool bind_ellipsis_capture(CaptureEnv& env, const std::string* name, std::vector<SyntaxNode> nodes,
                           size_t trailing);
std::vector<std::string> collect_node_texts(const std::vector<SyntaxNode>& nodes);

// Why a pattern does not compile.
struct PatternError {
  enum class Kind : uint8_t { ParseFailed, NoRoot, MultipleRoots, InvalidKind, SelectorNotFound, TooDeep };
  Kind kind;
  std::string text;      // the parse error, the pattern text or the selector
  std::string selector;  // SelectorNotFound only
  std::string message() const;
};

}  // namespace vorn::match

/*
 * Turns the text of a pattern leaf into a meta-variable, and keeps what those variables capture
 * while a pattern is matched. The matcher passes single candidates to match_meta_var_leaf and runs
 * of siblings to bind_ellipsis_capture; both store into a CaptureEnv. A name bound twice must
 * capture equal code, which nodes_equal_exactly decides, so a false from an insert fails the
 * match. The captures can then be read back as nodes or as text.
 */
#include "vorn-match/meta_var.hpp"

#include "base/utf8.hpp"

namespace vorn::match {
namespace {

bool is_meta_var_char(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'; }

bool all_name_chars(std::string_view s) {
  for (char ch : s) {
    if (!is_meta_var_char(ch)) return false;
  }
  return true;
}

}  // namespace

bool MetaVar::named_only() const {
  if (auto* s = std::get_if<Single>(&value)) return s->named_only;
  if (auto* i = std::get_if<Ignored>(&value)) return i->named_only;
  return false;
}

// With `$` as the sign: `$A` is a named-only capture, `$$A` also takes anonymous nodes, `$_A`
// matches without capturing, `$$$` is an ellipsis and `$$$A` a capturing one. Anything else, such
// as `$a` or a lone `$`, gives nullopt.
std::optional<MetaVar> parse_meta_var(std::string_view text, char32_t c) {
  std::string sign;
  // The sign may take several bytes in UTF-8, so prefixes are cut by string size, not by one char.
  base::utf8::append_utf8(sign, c);
  const std::string ellipsis = sign + sign + sign;
  if (text == ellipsis) return MetaVar{MetaVar::Ellipsis{}};
  // Tested before the shorter forms, which would strip two signs from `$$$A` and reject the third.
  // The rest is not empty here, so front() is valid; unlike a single name it may start with a
  // digit.
  if (text.starts_with(ellipsis)) {
    std::string_view rest = text.substr(ellipsis.size());
    if (!all_name_chars(rest)) return std::nullopt;
    if (rest.front() == '_') return MetaVar{MetaVar::Ellipsis{}};
    return MetaVar{MetaVar::EllipsisCapture{std::string(rest)}};
  }
  if (!text.starts_with(sign)) return std::nullopt;
  std::string_view rest = text.substr(sign.size());
  bool named_only = true;
  if (rest.starts_with(sign)) {
    named_only = false;
    rest.remove_prefix(sign.size());
  }
  if (rest.empty() || !(rest.front() == '_' || (rest.front() >= 'A' && rest.front() <= 'Z')) ||
      !all_name_chars(rest)) {
    return std::nullopt;
  }
  if (rest.front() == '_') return MetaVar{MetaVar::Ignored{named_only}};
  return MetaVar{MetaVar::Single{std::string(rest), named_only}};
}

bool nodes_equal_exactly(const SyntaxNode& a, const SyntaxNode& b) {
  // Compared with a work list rather than recursion: captured subtrees of real files can be
  // nested far deeper than a thread's stack allows.
  std::vector<std::pair<SyntaxNode, SyntaxNode>> pending{{a, b}};
  while (!pending.empty()) {
    // Copied, not referenced, because the pop destroys the stored pair.
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x == y) continue;
    // Without named children on one side, the text alone decides and kinds are not compared. This
    // is also how `a + b` and `a - b` come out different, at the operator token.
    if (x.named_child_count() == 0 || y.named_child_count() == 0) {
      if (x.text() != y.text()) return false;
      continue;
    }
    if (x.kind_id() != y.kind_id()) return false;
    uint32_t count = x.child_count();
    if (count != y.child_count()) return false;
    ChildWalk wx(x), wy(y);
    for (uint32_t i = 0; i < count; ++i) {
      auto cx = wx.next();
      auto cy = wy.next();
      if (!cx || !cy) return false;
      pending.emplace_back(*cx, *cy);
    }
  }
  return true;
}

// A repeated name keeps the newest node; on a mismatch the earlier binding stays.
bool CaptureEnv::insert_single(const std::string& name, const SyntaxNode& node) {
  auto it = single_.find(name);
  if (it != single_.end()) {
    if (!nodes_equal_exactly(it->second, node)) return false;
    it->second = node;
    return true;
  }
  single_.emplace(name, node);
  return true;
}

bool CaptureEnv::insert_multi(const std::string& name, std::vector<SyntaxNode> nodes) {
  auto it = multi_.find(name);
  if (it != multi_.end()) {
    const auto& old = it->second;
    size_t i = 0, j = 0;
    // Only named nodes are compared, pairwise in order, so `a, b` equals `a, b,`. Both lists must
    // run out together.
    while (true) {
      while (i < old.size() && !old[i].is_named()) ++i;
      while (j < nodes.size() && !nodes[j].is_named()) ++j;
      if (i == old.size() || j == nodes.size()) {
        if (i != old.size() || j != nodes.size()) return false;
        break;
      }
      if (!nodes_equal_exactly(old[i], nodes[j])) return false;
      ++i;
      ++j;
    }
    it->second = std::move(nodes);
    return true;
  }
  multi_.emplace(name, std::move(nodes));
  return true;
}

const SyntaxNode* CaptureEnv::single(std::string_view name) const {
  auto it = single_.find(std::string(name));
  return it == single_.end() ? nullptr : &it->second;
}

const std::vector<SyntaxNode>* CaptureEnv::multi(std::string_view name) const {
  auto it = multi_.find(std::string(name));
  return it == multi_.end() ? nullptr : &it->second;
}

std::vector<std::string> collect_node_texts(const std::vector<SyntaxNode>& nodes) {
  std::vector<std::string> texts;
  texts.reserve(nodes.size());
  for (const auto& node : nodes) texts.emplace_back(node.text());
  return texts;
}

std::unordered_map<std::string, std::string> CaptureEnv::into_text_map() const {
  std::unordered_map<std::string, std::string> map;
  for (const auto& [name, node] : single_) map[name] = std::string(node.text());
  // Lists are written after singles and win a shared name. Separator tokens count as nodes: `a`,
  // `,`, `b` gives `[a, ,, b]`, and an empty list gives `[]`.
  for (const auto& [name, nodes] : multi_) {
    std::string joined = "[";
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i) joined += ", ";
      joined += nodes[i].text();
    }
    joined += "]";
    map[name] = std::move(joined);
  }
  return map;
}

bool match_meta_var_leaf(CaptureEnv& env, const MetaVar& var, const SyntaxNode& candidate) {
  return std::visit(
      [&](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, MetaVar::Single>) {
          if (v.named_only && !candidate.is_named()) return false;
          return env.insert_single(v.name, candidate);
        } else if constexpr (std::is_same_v<V, MetaVar::Ignored>) {
          return !v.named_only || candidate.is_named();
        } else if constexpr (std::is_same_v<V, MetaVar::Ellipsis>) {
          return true;
        } else {
          // A capturing ellipsis met as a leaf binds one node, found through single(), not
          // multi().
          return env.insert_single(v.name, candidate);
        }
      },
      var.value);
}

bool bind_ellipsis_capture(CaptureEnv& env, const std::string* name, std::vector<SyntaxNode> nodes,
                           size_t trailing) {
  if (!name) return true;
  // Drops the nodes taken by the pattern's tokens after the ellipsis: 5 nodes with trailing 2 keep
  // 3. The comparison prevents unsigned wraparound when there are fewer nodes than tokens.
  nodes.resize(trailing >= nodes.size() ? 0 : nodes.size() - trailing);
  return env.insert_multi(*name, std::move(nodes));
}

std::string PatternError::message() const {
  switch (kind) {
    case Kind::ParseFailed:
      return "Fails to parse the pattern query: `" + text + "`";
    case Kind::NoRoot:
      return "No AST root is detected. Please check the pattern source `" + text + "`.";
    case Kind::MultipleRoots:
      return "Multiple AST nodes are detected. Please check the pattern source `" + text + "`.";
    case Kind::InvalidKind:
      return "Kind `" + text + "` is invalid.";
    case Kind::SelectorNotFound:
      return "Fails to create Contextual pattern: selector `" + selector + "` matches no node in the context `" +
             text + "`.";
    case Kind::TooDeep:
      return "The pattern is nested too deeply. Please check the pattern source `" + text + "`.";
  }
  return {};
}

}  // namespace vorn::match

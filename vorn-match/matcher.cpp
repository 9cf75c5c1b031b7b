#include "vorn-match/matcher.hpp"

#include <string.h>

#include <algorithm>

namespace vorn::match {
namespace {

using S = AstMatchStrictness;

bool is_anonymous_terminal(const PatternTreeNode& p) {
  auto* t = p.terminal();
  return t && !t->is_named;
}

bool is_ellipsis(const PatternTreeNode& p) {
  auto* m = p.meta_var();
  return m && m->is_ellipsis();
}

const std::string* capture_name(const MetaVar& var) {
  if (auto* c = std::get_if<MetaVar::EllipsisCapture>(&var.value)) return &c->name;
  return nullptr;
}

// The Ast rule for a terminal that did not match.
StepOutcome ast_skip(bool terminal_named, const SyntaxNode& candidate) {
  if (terminal_named) return candidate.is_named() ? StepOutcome::NoMatch : StepOutcome::SkipCandidate;
  return candidate.is_named() ? StepOutcome::SkipPattern : StepOutcome::SkipBoth;
}

StepOutcome smart_skip(const SyntaxNode& candidate) {
  return candidate.is_named() ? StepOutcome::NoMatch : StepOutcome::SkipCandidate;
}

StepOutcome match_terminal(const PatternTreeNode::Terminal& t, const SyntaxNode& candidate, S strictness) {
  bool kind_agrees = t.kind_id == kErrorKind || t.kind_id == candidate.kind_id();
  if (kind_agrees && (!t.is_named || t.text == candidate.text())) return StepOutcome::Matched;
  switch (strictness) {
    case S::Cst:
      return StepOutcome::NoMatch;
    case S::Smart:
      // A comment the pattern does not hold is passed over, so that a leaf after it still meets
      // its own node; a comment written in the pattern is still compared by its text.
      if (candidate.is_comment()) return StepOutcome::SkipCandidate;
      return smart_skip(candidate);
    case S::Ast:
      return ast_skip(t.is_named, candidate);
    case S::Relaxed:
      if (candidate.is_comment()) return StepOutcome::SkipCandidate;
      return ast_skip(t.is_named, candidate);
    case S::Signature:
      if (candidate.is_comment()) return StepOutcome::SkipCandidate;
      if (kind_agrees) return StepOutcome::Matched;
      return ast_skip(t.is_named, candidate);
    case S::Template:
      if (candidate.is_comment()) return StepOutcome::SkipCandidate;
      if (t.text == candidate.text()) return StepOutcome::Matched;
      return smart_skip(candidate);
  }
  return StepOutcome::NoMatch;
}

// Matches the pattern children against the candidate's children, left to right, without
// backtracking.
class SequenceMatcher {
 public:
  SequenceMatcher(const std::vector<PatternTreeNode>& pattern, const SyntaxNode& parent, CaptureEnv& env,
                  S strictness)
      : pats_(pattern), walk_(parent), env_(env), strictness_(strictness) {
    cur_ = walk_.next();
  }

  StepOutcome run() {
    // Loop head: a current candidate exists here.
    while (true) {
      if (pi_ == pats_.size()) return StepOutcome::Matched;
      if (!is_ellipsis(pats_[pi_])) {
        auto r = single_step();
        if (r) return *r;
        continue;
      }
      const std::string* name = capture_name(*pats_[pi_].meta_var());
      ++pi_;
      if (pi_ == pats_.size()) return bind_rest(name, 0);
      size_t skipped = 0;
      while (pi_ < pats_.size() && is_anonymous_terminal(pats_[pi_])) {
        ++skipped;
        ++pi_;
      }
      if (pi_ == pats_.size()) return bind_rest(name, skipped);
      if (is_ellipsis(pats_[pi_])) {
        // An ellipsis right before another takes exactly one node.
        std::vector<SyntaxNode> one{*cur_};
        advance();
        if (!cur_) return StepOutcome::NoMatch;
        if (!bind_ellipsis_capture(env_, name, std::move(one), skipped)) return StepOutcome::NoMatch;
        continue;
      }
      const PatternTreeNode& next = pats_[pi_];
      std::vector<SyntaxNode> taken;
      while (match_pattern_node(next, *cur_, env_, strictness_) != StepOutcome::Matched) {
        taken.push_back(*cur_);
        advance();
        if (!cur_) return StepOutcome::NoMatch;
      }
      if (!bind_ellipsis_capture(env_, name, std::move(taken), skipped)) return StepOutcome::NoMatch;
      // The node that stopped the ellipsis is compared again, as a single step.
      auto r = single_step();
      if (r) return *r;
    }
  }

 private:
  void advance() { cur_ = walk_.next(); }

  StepOutcome bind_rest(const std::string* name, size_t trailing) {
    std::vector<SyntaxNode> rest;
    while (cur_) {
      rest.push_back(*cur_);
      advance();
    }
    return bind_ellipsis_capture(env_, name, std::move(rest), trailing) ? StepOutcome::Matched
                                                                         : StepOutcome::NoMatch;
  }

  bool rest_may_be_absent() const {
    for (size_t i = pi_; i < pats_.size(); ++i) {
      const PatternTreeNode& p = pats_[i];
      if (is_ellipsis(p)) continue;
      if (strictness_ == S::Cst || strictness_ == S::Smart || strictness_ == S::Template) return false;
      if (is_anonymous_terminal(p)) continue;
      if (auto* m = p.meta_var(); m && !m->named_only()) continue;
      return false;
    }
    return true;
  }

  StepOutcome trailing_check() {
    while (cur_) {
      if (!is_skippable_trailing(strictness_, *cur_)) return StepOutcome::NoMatch;
      advance();
    }
    return StepOutcome::Matched;
  }

  // One comparison of the current pattern node; returns the sequence's outcome, or nothing to go
  // back to the loop head.
  std::optional<StepOutcome> single_step() {
    while (true) {
      if (!cur_) {
        if (strictness_ == S::Cst) return StepOutcome::NoMatch;
        return rest_may_be_absent() ? StepOutcome::Matched : StepOutcome::NoMatch;
      }
      switch (match_pattern_node(pats_[pi_], *cur_, env_, strictness_)) {
        case StepOutcome::Matched:
          advance();
          ++pi_;
          if (pi_ == pats_.size()) return trailing_check();
          if (!cur_) return StepOutcome::NoMatch;
          return std::nullopt;
        case StepOutcome::SkipBoth:
          advance();
          ++pi_;
          if (pi_ == pats_.size()) return trailing_check();
          continue;
        case StepOutcome::SkipPattern:
          ++pi_;
          if (pi_ == pats_.size()) return trailing_check();
          continue;
        case StepOutcome::SkipCandidate:
          advance();
          continue;
        case StepOutcome::NoMatch:
          return StepOutcome::NoMatch;
      }
    }
  }

  const std::vector<PatternTreeNode>& pats_;
  ChildWalk walk_;
  CaptureEnv& env_;
  S strictness_;
  size_t pi_ = 0;
  std::optional<SyntaxNode> cur_;
};

}  // namespace

bool is_skippable_trailing(AstMatchStrictness strictness, const SyntaxNode& candidate) {
  switch (strictness) {
    case S::Cst:
    case S::Ast:
      return false;
    case S::Smart:
      return true;
    case S::Relaxed:
    case S::Signature:
      return !candidate.is_named() || candidate.is_comment();
    case S::Template:
      return candidate.is_comment();
  }
  return false;
}

StepOutcome match_pattern_node(const PatternTreeNode& pattern, const SyntaxNode& candidate, CaptureEnv& env,
                               AstMatchStrictness strictness) {
  if (auto* var = pattern.meta_var()) {
    // A meta-variable never takes a comment where it could take the code after it: a rewrite of
    // `a ?? /* note */ b` through `$X ?? $Y` must keep `b`. Cst and Ast compare every node as it
    // is, so there a comment in that place fails the match instead.
    if ((strictness == S::Smart || strictness == S::Relaxed || strictness == S::Signature ||
         strictness == S::Template) &&
        candidate.is_comment()) {
      return StepOutcome::SkipCandidate;
    }
    return match_meta_var_leaf(env, *var, candidate) ? StepOutcome::Matched : StepOutcome::NoMatch;
  }
  if (auto* t = pattern.terminal()) return match_terminal(*t, candidate, strictness);
  const auto& in = *pattern.internal();
  if (strictness != S::Template && in.kind_id != kErrorKind && in.kind_id != candidate.kind_id()) {
    return StepOutcome::NoMatch;
  }
  if (candidate.child_count() == 0) return StepOutcome::NoMatch;
  if (in.children.empty()) return StepOutcome::Matched;
  return SequenceMatcher(in.children, candidate, env, strictness).run();
}

std::optional<StructuralMatch> match_at(const StructuralPattern& pattern, const SyntaxNode& node) {
  if (pattern.root_kind && *pattern.root_kind != node.kind_id()) return std::nullopt;
  CaptureEnv env;
  if (match_pattern_node(pattern.root, node, env, pattern.strictness) != StepOutcome::Matched) return std::nullopt;
  return StructuralMatch{node, std::move(env)};
}

PreorderWalk::PreorderWalk(const SyntaxNode& start)
    : tree_(&start.tree()), cursor_(ts_tree_cursor_new(start.raw())) {}

PreorderWalk::~PreorderWalk() { ts_tree_cursor_delete(&cursor_); }

std::optional<SyntaxNode> PreorderWalk::next() {
  if (done_) return std::nullopt;
  SyntaxNode result(tree_, ts_tree_cursor_current_node(&cursor_));
  if (ts_tree_cursor_goto_first_child(&cursor_)) {
    ++depth_;
    return result;
  }
  // The cursor starts at the walk's start, so depth 0 is the start: its siblings are not ours.
  // Counting the depth spares building the current node at every step back up.
  while (true) {
    if (depth_ == 0) {
      done_ = true;
      break;
    }
    if (ts_tree_cursor_goto_next_sibling(&cursor_)) break;
    if (!ts_tree_cursor_goto_parent(&cursor_)) {
      done_ = true;
      break;
    }
    --depth_;
  }
  return result;
}

AnchoredWalk::AnchoredWalk(const SyntaxNode& start, std::string_view anchor)
    : tree_(&start.tree()), cursor_(ts_tree_cursor_new(start.raw())), length_(static_cast<uint32_t>(anchor.size())) {
  std::string_view src = tree_->source();
  const uint32_t from = std::min<uint32_t>(start.start_byte(), static_cast<uint32_t>(src.size()));
  const uint32_t to = std::min<uint32_t>(start.end_byte(), static_cast<uint32_t>(src.size()));
  if (anchor.empty() || to < from || to - from < anchor.size()) {
    step_ = Step::Done;
    return;
  }
  // Every place, overlapping ones included.
  const char* base = src.data();
  const char* at = base + from;
  const char* end = base + to;
  while (static_cast<size_t>(end - at) >= anchor.size()) {
    const void* hit = ::memmem(at, static_cast<size_t>(end - at), anchor.data(), anchor.size());
    if (!hit) break;
    places_.push_back(static_cast<uint32_t>(static_cast<const char*>(hit) - base));
    at = static_cast<const char*>(hit) + 1;
  }
  if (places_.empty()) step_ = Step::Done;
}

AnchoredWalk::~AnchoredWalk() { ts_tree_cursor_delete(&cursor_); }

std::optional<SyntaxNode> AnchoredWalk::next() {
  // Each node whose share of places is not empty is returned once, on the way down; its share is
  // the places whose whole anchor lies inside it, split among its children the same way (a place
  // that no child holds whole has no leaf below it).
  while (true) {
    switch (step_) {
      case Step::Done:
        return std::nullopt;
      case Step::Start:
        bounds_.push_back(places_.size());
        step_ = Step::Enter;
        return SyntaxNode(tree_, ts_tree_cursor_current_node(&cursor_));
      case Step::Enter:
        step_ = next_place_ < bounds_.back() && ts_tree_cursor_goto_first_child(&cursor_) ? Step::Scan : Step::Leave;
        break;
      case Step::Scan: {
        TSNode child = ts_tree_cursor_current_node(&cursor_);
        const uint32_t start = ts_node_start_byte(child), end = ts_node_end_byte(child);
        const size_t bound = bounds_.back();
        while (next_place_ < bound && places_[next_place_] < start) ++next_place_;
        if (next_place_ == bound) {
          ts_tree_cursor_goto_parent(&cursor_);
          step_ = Step::Leave;
          break;
        }
        if (places_[next_place_] >= end) {
          if (!ts_tree_cursor_goto_next_sibling(&cursor_)) {
            ts_tree_cursor_goto_parent(&cursor_);
            step_ = Step::Leave;
          }
          break;
        }
        size_t inside = next_place_;
        while (inside < bound && places_[inside] + length_ <= end) ++inside;
        if (inside == next_place_) {
          // The anchor runs past this child: no leaf holds it.
          ++next_place_;
          break;
        }
        bounds_.push_back(inside);
        step_ = Step::Enter;
        return SyntaxNode(tree_, child);
      }
      case Step::Leave:
        next_place_ = std::max(next_place_, bounds_.back());
        bounds_.pop_back();
        if (bounds_.empty()) {
          step_ = Step::Done;
        } else if (ts_tree_cursor_goto_next_sibling(&cursor_)) {
          step_ = Step::Scan;
        } else {
          ts_tree_cursor_goto_parent(&cursor_);
        }
        break;
    }
  }
}

FindAllIter::FindAllIter(const SyntaxNode& start, const StructuralPattern& pattern, std::string_view anchor)
    : pattern_(pattern) {
  if (anchor.empty()) walk_.emplace(start);
  else anchored_.emplace(start, anchor);
  if (pattern.strictness == S::Template) return;
  std::optional<uint16_t> kind;
  if (auto* t = pattern.root.terminal()) {
    kind = t->kind_id;
  } else if (auto* in = pattern.root.internal()) {
    if (in->kind_id != kErrorKind) kind = in->kind_id;
  } else {
    kind = pattern.root_kind;
  }
  root_kind_ = kind;
}

std::optional<StructuralMatch> FindAllIter::next() {
  while (auto node = walk_ ? walk_->next() : anchored_->next()) {
    if (root_kind_ && *root_kind_ != node->kind_id()) continue;
    if (auto m = match_at(pattern_, *node)) return m;
  }
  return std::nullopt;
}

bool has_error_node(const SyntaxNode& start) {
  // An ERROR node gives every node above it an error cost, so a subtree without one holds none
  // and is not entered: the walk follows only the paths down to the errors.
  TSTreeCursor cursor = ts_tree_cursor_new(start.raw());
  bool found = false;
  size_t depth = 0;
  while (true) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_symbol(node) == kErrorKind) {
      found = true;
      break;
    }
    if (ts_node_has_error(node) && ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    bool moved = false;
    while (depth > 0) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
        break;
      }
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

std::vector<std::string> required_texts(const StructuralPattern& pattern) {
  std::vector<std::string> out;
  // Under Signature a named leaf matches by its kind alone; every other strictness compares its
  // text, and no strictness lets a named leaf of the pattern go unmatched.
  if (pattern.strictness == S::Signature) return out;
  std::vector<const PatternTreeNode*> todo{&pattern.root};
  while (!todo.empty()) {
    const PatternTreeNode* p = todo.back();
    todo.pop_back();
    if (auto* t = p->terminal()) {
      if (t->is_named && !t->text.empty()) out.push_back(t->text);
    } else if (auto* in = p->internal()) {
      for (const PatternTreeNode& c : in->children) todo.push_back(&c);
    }
  }
  // The longest first: the rarest, usually, so an absent one is found soonest.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string_view> rarest_text(const std::vector<std::string>& texts, std::string_view source) {
  std::string_view best;
  size_t best_count = SIZE_MAX;
  for (const std::string& t : texts) {
    size_t count = 0;
    const char* at = source.data();
    const char* end = source.data() + source.size();
    while (count < best_count && static_cast<size_t>(end - at) >= t.size()) {
      const void* hit = ::memmem(at, static_cast<size_t>(end - at), t.data(), t.size());
      if (!hit) break;
      ++count;
      at = static_cast<const char*>(hit) + 1;
    }
    if (count == 0) return std::nullopt;
    if (count < best_count) {
      best = t;
      best_count = count;
    }
  }
  return best;
}

bool may_match_in(const std::vector<std::string>& texts, std::string_view source) {
  for (const std::string& t : texts) {
    if (!::memmem(source.data(), source.size(), t.data(), t.size())) return false;
  }
  return true;
}

}  // namespace vorn::match

#pragma once
// Memory for the syntax trees of one file at a time. While a TreeArenaScope lives on a thread,
// every allocation the tree-sitter runtime makes on that thread comes from the thread's arena: a
// reserved stretch of address space handed out by bumping a pointer, with freed blocks kept per
// size class for reuse. Leaving the scope gives all of it back at once, trees included, without
// visiting a single node; what the next file does not need goes back to the system.
//
// Outside a scope (other threads, other work) the runtime allocates from the C library as usual;
// a block is given back to whichever side it came from, told apart by its address.
#include <tree_sitter/api.h>

#include <cstddef>

namespace vorn::match {

class TreeArenaScope {
 public:
  // Inactive when the thread is already inside a scope, or when no address space could be had
  // for its arena: the runtime then allocates from the C library as usual.
  TreeArenaScope();
  ~TreeArenaScope();
  TreeArenaScope(const TreeArenaScope&) = delete;
  TreeArenaScope& operator=(const TreeArenaScope&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Whether the calling thread is inside an active scope: trees made now live until it ends and
// need no deleting.
bool tree_arena_active();

// The parser of the active scope, made in its arena on first use and deleted when it ends (a
// parser that outlived the scope would keep pools of the arena's blocks). Null outside a scope.
TSParser* tree_arena_parser();

// Bytes the calling thread's arena has handed out and not yet given back (tests).
size_t tree_arena_bytes_in_use();

}  // namespace vorn::match

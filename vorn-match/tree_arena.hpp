#pragma once
// Memory for the syntax trees of one file at a time. While a TreeArenaScope lives on a thread,
// every allocation the tree-sitter runtime makes on that thread comes from the thread's arena:
// chunks taken from a pool that all threads share, handed out by bumping a pointer, with freed
// blocks kept per size class for reuse (a big tree goes on in a range of the thread's own).
// Leaving the scope gives all of it back at once, trees included, without visiting a single
// node: the chunks to the pool, for the next file of any thread.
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
// A parse that runs out of memory sets it to null (see parse_text()).
TSParser*& tree_arena_parser();

// Bytes the calling thread's arena has handed out and not yet given back (tests).
size_t tree_arena_bytes_in_use();

// Gives the chunks that the calling thread keeps for its next file back to the pool (outside a
// scope; nothing otherwise): for a thread whose share of a search is done.
void tree_arena_release_kept();

// The arenas of all threads take their memory from one pool, which keeps what the scopes give
// back for the next ones. This gives back to the system what neither a scope nor a thread
// holds: for the end of a search, so that what comes after it (its result made into JavaScript
// values) and the time between searches find that memory free.
void tree_arena_trim();
// Bytes the pool keeps that no scope holds (tests).
size_t tree_arena_idle_bytes();

// When the system has no memory left for the tree runtime, which cannot take a null block, the
// request is met from a small reserve that each thread keeps, and the thread is marked as having
// run out: a parse stops at its next check of that mark, and its tree is dropped. A request
// outside a parse (walking or deleting a tree) that even the reserve cannot meet is mapped from
// the system on its own.

// Called as a parse starts: clears the mark and makes sure the thread has its reserve (taking
// back what an earlier failure used, once all of it has been given back). False, and the mark
// set, when no reserve can be had: the parse should not start.
bool tree_memory_arm();
bool tree_memory_failed();
// Runs `run(context)`, the parse of a text of `text_bytes`, so that a request that even the
// reserve cannot meet gives it up at once: false then, with the mark set. Whatever the runtime
// was doing is left half-done: its objects (the parser) must not be touched again.
bool tree_memory_escapable(void (*run)(void*), void* context, size_t text_bytes);

// Tests: from now on the thread's requests past `budget` bytes in all are refused as though the
// system had no memory left, and its reserve holds only `reserve` bytes. SIZE_MAX and a
// reserve's full size undo it.
void tree_memory_test_limits(size_t budget, size_t reserve);
// Tests: from now on the parses of texts longer than `bytes`, on any thread, get no memory but
// their reserve's. SIZE_MAX undoes it.
void tree_memory_test_starve_texts_over(size_t bytes);
// Blocks of the calling thread's reserve that are still out (tests).
size_t tree_memory_reserve_blocks();
// Blocks of all threads mapped on their own (a request outside a parse larger than the reserve)
// that are still out (tests).
size_t tree_memory_mapped_blocks();

}  // namespace vorn::match

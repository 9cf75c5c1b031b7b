// The tree-sitter runtime as the addon compiles it: the package's own sources (one translation
// unit, lib.c) and a quicker way for the lexer to step over a character, which every parser
// that ts_parser_new() makes uses.
//
// A grammar's lexer asks the runtime for every character it reads, through a function pointer;
// the runtime's step keeps track of lines, of the included ranges and of the text's chunks,
// and decodes the next character through another function pointer. Most steps go from one
// ASCII character to the next one of the same chunk and range, on the same line: this step
// does just that, and leaves every other case (a line break, a character of several bytes, the
// end of a chunk or range, a logger) to the runtime's own step. Parsing JavaScript takes about
// a tenth fewer instructions; the trees are the same, positions included.
#define ts_parser_new ts_parser_new_unchanged
#include "lib.c"
#undef ts_parser_new

static void ts_lexer__advance_ascii(TSLexer *_self, bool skip) {
  Lexer *self = (Lexer *)_self;
  if (!self->chunk) return;
  const uint32_t next = self->current_position.bytes + 1;
  const TSRange *range = &self->included_ranges[self->current_included_range_index];
  if (self->lookahead_size == 1 && self->data.lookahead != '\n' && !self->logger.log &&
      self->input.encoding == TSInputEncodingUTF8 && next < range->end_byte &&
      range->start_byte != range->end_byte && next - self->chunk_start < self->chunk_size) {
    const uint8_t byte = (uint8_t)self->chunk[next - self->chunk_start];
    if (byte < 0x80) {
      // What the runtime's step does for a character of one byte that is not a line break
      // (nor a byte order mark, which takes three), followed by an ASCII one.
      ts_lexer__increment_column_data(self);
      self->current_position.extent.column++;
      self->current_position.bytes = next;
      if (skip) self->token_start_position = self->current_position;
      self->data.lookahead = byte;
      return;
    }
  }
  ts_lexer__advance(_self, skip);
}

TSParser *ts_parser_new(void);

TSParser *ts_parser_new(void) {
  TSParser *self = ts_parser_new_unchanged();
  self->lexer.data.advance = ts_lexer__advance_ascii;
  return self;
}

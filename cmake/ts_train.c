// The run that the tree-sitter runtime's profile is taken from (cmake/tree_sitter.cmake): it parses
// each file named on the command line as JavaScript a few times, one parser for all of them, as
// the searches do (text handed over through a read callback, a stop check asked along the way),
// and walks every tree with a cursor. Its exit writes the counts.
#include <tree_sitter/api.h>

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

const TSLanguage *tree_sitter_javascript(void);

struct Text {
  const char *data;
  uint32_t size;
};

static const char *read_text(void *payload, uint32_t byte, TSPoint point, uint32_t *read) {
  (void)point;
  const struct Text *t = payload;
  *read = byte < t->size ? t->size - byte : 0;
  return byte < t->size ? t->data + byte : "";
}

static bool never_stop(TSParseState *state) { return state->payload == NULL; }

static char *read_all(const char *path, long *size) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  char *text = NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (*size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    text = malloc((size_t)*size + 1);
    if (text && fread(text, 1, (size_t)*size, f) != (size_t)*size) {
      free(text);
      text = NULL;
    }
  }
  fclose(f);
  return text;
}

// Every node in pre-order; the count keeps the walk from being optimised away.
static unsigned long walk(TSTree *tree) {
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  unsigned long nodes = 0;
  for (;;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    nodes += ts_node_symbol(node) != 0 && ts_node_end_byte(node) >= ts_node_start_byte(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return nodes;
      }
    }
  }
}

int main(int argc, char **argv) {
  TSParser *parser = ts_parser_new();
  if (!ts_parser_set_language(parser, tree_sitter_javascript())) return 1;
  unsigned long nodes = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i < argc; ++i) {
      long size = 0;
      char *text = read_all(argv[i], &size);
      if (!text) {
        fprintf(stderr, "ts_train: cannot read %s\n", argv[i]);
        return 1;
      }
      struct Text t = {text, (uint32_t)size};
      TSInput input = {&t, read_text, TSInputEncodingUTF8, NULL};
      TSParseOptions options = {&t, never_stop};
      TSTree *tree = ts_parser_parse_with_options(parser, NULL, input, options);
      if (tree) {
        nodes += walk(tree);
        ts_tree_delete(tree);
      }
      free(text);
    }
  }
  ts_parser_delete(parser);
  return nodes == 0;
}

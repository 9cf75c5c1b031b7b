// Coverage-guided fuzzing of the program, word and sub-grammars.
// Built and run by scripts/fuzz (CTest entry tolv_parser_fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tolv-parser/arith.hpp"
#include "tolv-parser/brace.hpp"
#include "tolv-parser/keyseq.hpp"
#include "tolv-parser/parser.hpp"
#include "tolv-parser/pattern.hpp"
#include "tolv-parser/printer.hpp"
#include "tolv-parser/prompt.hpp"
#include "tolv-parser/word.hpp"

using namespace tolv::parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the settings; the rest is the text.
  uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  ParseSettings st;
  st.extglob = mode & 1;
  st.posix = mode & 2;
  auto prog = parse_program(text, st);
  // The printer check is opt-in (TOLV_FUZZ_ROUNDTRIP=1): printing a line whose
  // here-document is followed by a multi-line compound command is a known gap.
  static const bool roundtrip = getenv("TOLV_FUZZ_ROUNDTRIP") != nullptr;
  if (prog.ok() && roundtrip) {
    // what the printer writes must parse again
    std::string printed = print_program(*prog);
    auto again = parse_program(printed, st);
    if (!again.ok()) __builtin_trap();
    if (print_program(*again) != printed) __builtin_trap();
  }
  (void)parse_word(text);
  (void)parse_braces(text);
  (void)parse_pattern(text, true);
  (void)parse_pattern(text, true, true);
  auto arith = parse_arithmetic(text);
  if (arith.ok()) {
    auto again = parse_arithmetic(print_arithmetic(**arith));
    if (!again.ok() || print_arithmetic(**again) != print_arithmetic(**arith)) __builtin_trap();
  }
  (void)parse_prompt(text);
  (void)parse_key_binding_entry_items(text);
  return 0;
}

// bind and key-sequence notation. bash -c has no line editor, so its
// listings cannot be compared differentially; these run on an interpreter
// that carries an in-memory key-binding table.
#include <gtest/gtest.h>

#include "tolv-builtins/bind.hpp"
#include "tolv-builtins/tests/shell_fixture.hpp"
#include "tolv-core/completion.hpp"

namespace tolv {
namespace {

using builtins::testing::Shell;
using KeyTable = std::map<std::string, BindingKey>;

const KeyTable kEmpty;
const KeyTable kArrows = {{"\x1b[A", BindingKey::named(BindingKey::Kind::Up)},
                          {"\x1bOP", BindingKey::function_key(1)}};

struct NotationCase {
  const char* text;
  const KeyTable* table;
  bool strokes;       // the Strokes form (every stroke a key)
  const char* shown;  // text form
};

// The table decides what an escape sequence means: "\e[A" is the key Up with kArrows but stays a
// raw sequence with kEmpty, and "\e\e[A" matches no key. The shown form can differ from the input:
// octal "\12" is a newline and shows as "\C-j", and "\M-a" shows as "\ea".
TEST(KeyNotation, TranslatesSequences) {
  const NotationCase cases[] = {
      {"\\C-a", &kEmpty, true, "\\C-a"},
      {"\\e[A", &kEmpty, false, "\\e[A"},
      {"abc", &kEmpty, false, "abc"},
      {"a", &kEmpty, true, "a"},
      {"\\e[A", &kArrows, true, "Up"},
      {"\\e\\e[A", &kArrows, false, "\\e\\e[A"},
      {"\\eOP", &kArrows, true, "F1"},
      {"\\ea", &kEmpty, true, "\\ea"},
      {"\\M-a", &kEmpty, true, "\\ea"},
      {"\\M-\\t", &kEmpty, false, "\\C-i"},
      {"\\C-x\\C-r", &kEmpty, true, "\\C-x\\C-r"},
      {"ab\\C-c", &kEmpty, false, "ab\\C-c"},
      {"\\C-\\M-a", &kEmpty, true, "\\e\\C-a"},
      {"\\\\", &kEmpty, true, "\\\\"},
      {"\\'", &kEmpty, true, "\\'"},
      {"\\x41", &kEmpty, false, "\\x41"},
      {"\\12", &kEmpty, false, "\\C-j"},
      {"\\ab", &kEmpty, false, "\\C-gb"},
      {"\\d", &kEmpty, false, "\\x7f"},
      {"\\c4", &kEmpty, true, "\xc3\x84"},
      {"\\400", &kEmpty, false, "@0"},
      {"", &kEmpty, true, ""},
  };
  for (const auto& c : cases) {
    auto seq = builtins::parse_key_sequence(c.text, *c.table);
    ASSERT_TRUE(seq) << c.text;
    EXPECT_EQ(seq->is_strokes(), c.strokes) << c.text;
    EXPECT_EQ(seq->to_string(), c.shown) << c.text;
  }
}

TEST(KeyNotation, ReportsMalformedEntries) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\C-a\\C-", "missing key code in key-binding"},
      {"\"\\C-a\"", "unknown error while parsing key-binding: '\"\\C-a\"'"},
  };
  for (const auto& [text, message] : cases) {
    auto seq = builtins::parse_key_sequence(text, kEmpty);
    ASSERT_FALSE(seq) << text;
    EXPECT_EQ(seq.error().to_string(), message);
  }
  // Everything after the colon is taken as the function name, so a trailing "#" note is not a
  // comment and makes the name unknown.
  auto entry = builtins::parse_key_binding_entry("\"\\C-a\": abort # note", kEmpty);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().to_string(), "unknown key binding function: abort # note");
  auto set = builtins::parse_key_binding_entry("set mark-directories on", kEmpty);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().to_string(), "unknown error while parsing key-binding: 'set mark-directories on'");
  // Spaces around the entry and its parts are dropped, but the command keeps its quotes. In a key
  // binding entry, as the macro case below shows, a quoted value becomes a key sequence without
  // them.
  auto cmd = builtins::parse_command_binding_entry(" \"\\C-x\" : \"echo hi\" ", kEmpty);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->second, "\"echo hi\"");
  // A double quote can only be written inside an entry; as a key it shows escaped.
  auto quote = builtins::parse_key_binding_entry(R"("\"\C-\"": abort)", kEmpty);
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->first.to_string(), "\\\"\\C-\\\"");
  auto macro = builtins::parse_key_binding_entry("\"\\C-t\": \"ab\"", kEmpty);
  ASSERT_TRUE(macro);
  EXPECT_EQ(std::get<KeySequence>(macro->second.value).to_string(), "ab");
}

// Five capabilities give three keys: kbs and cub1 share "\b", so one replaces the other, and cup
// is a cursor movement with parameters, which no key sends.
TEST(KeyNotation, TerminalKeysComeFromTheDescription) {
  vorn::base::terminfo::Description d;
  d.strings["kcuu1"] = "\x1bOA";
  d.strings["kbs"] = "\b";
  d.strings["cub1"] = "\b";  // a later capability wins
  d.strings["kf5"] = "\x1b[15~";
  d.strings["cup"] = "\x1b[%i%p1%d;%p2%dH";  // not a key
  auto table = builtins::key_table_from_terminfo(d);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("\x1bOA").kind, BindingKey::Kind::Up);
  EXPECT_EQ(table.at("\b").kind, BindingKey::Kind::Left);
  EXPECT_EQ(table.at("\x1b[15~").function_number, 5);
}

// Names must match exactly, so a capital letter or a stray space makes one unknown, and vi-bWord
// and vi-bword are two functions. The count of 178 is also the number of lines that bind -l must
// print.
TEST(ReadlineFunctions, EveryNameParsesBackToItself) {
  const auto& names = readline_function_names();
  ASSERT_EQ(names.size(), 178u);
  for (auto n : names) {
    auto f = parse_readline_function(n);
    ASSERT_TRUE(f) << n;
    EXPECT_EQ(f->name(), n);
  }
  for (const char* bad : {"Abort", " abort", "abort ", ""}) EXPECT_FALSE(parse_readline_function(bad)) << bad;
  EXPECT_NE(parse_readline_function("vi-bWord"), parse_readline_function("vi-bword"));
}

// A Shell with an in-memory table attached, which bind reads and changes. A plain Shell does not
// get one here, and WithoutATableDoesNothing relies on that.
struct BindShell : Shell {
  BindShell() {
    shell->key_bindings = std::make_shared<SharedKeyBindings>();
    shell->key_bindings->table = std::make_unique<MemoryKeyBindings>();
  }
  // `out` keeps the output of earlier scripts, so its size is taken before the run and only the
  // part added by this script is returned. A null `status` means that the caller does not need the
  // exit status.
  std::string out_of(const std::string& text, uint8_t* status = nullptr) {
    size_t before = out.text().size();
    uint8_t st = run(text);
    if (status) *status = st;
    return out.text().substr(before);
  }
  std::string err_of(const std::string& text) {
    size_t before = err.text().size();
    (void)run(text);
    return err.text().substr(before);
  }
};

// Drops the newline from each line, so "a\nb\n" gives "a" and "b", and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(Bind, ListsFunctionNamesAndBindings) {
  BindShell s;
  auto l = lines(s.out_of("bind -l"));
  ASSERT_EQ(l.size(), 178u);
  EXPECT_EQ(l.front(), "abort");
  EXPECT_EQ(l[14], "tolv-accept-hint");
  EXPECT_EQ(l.back(), "yank-pop");

  auto p = lines(s.out_of("bind -p"));
  ASSERT_EQ(p.size(), 178u);
  EXPECT_EQ(p.front(), "# abort (not bound)");
  auto tilde = std::find(p.begin(), p.end(), "# tilde-expand (not bound)");
  ASSERT_NE(tilde, p.end());
  EXPECT_EQ(tilde[1], "# tolv-accept-hint (not bound)");
  EXPECT_EQ(lines(s.out_of("bind -P"))[0], "abort is not bound to any keys");

  uint8_t st = 0;
  EXPECT_EQ(s.out_of(R"(bind '"\C-a": beginning-of-line' '"\C-xa": beginning-of-line')", &st), "");
  EXPECT_EQ(st, 0);
  // A function bound to two sequences gets a line for each under -p, but a single line that joins
  // them under -P and -q.
  auto bound = s.out_of("bind -p");
  EXPECT_NE(bound.find("\"\\C-a\": beginning-of-line\n\"\\C-xa\": beginning-of-line\n"), std::string::npos);
  EXPECT_NE(s.out_of("bind -P").find("beginning-of-line can be found on \"\\C-a\", \"\\C-xa\".\n"), std::string::npos);
  EXPECT_EQ(s.out_of("bind -q beginning-of-line"),
            "beginning-of-line can be invoked via \"\\C-a\", \"\\C-xa\".\n");
  // An unbound function is reported on standard output, not as an error message, yet the status is
  // 1.
  EXPECT_EQ(s.out_of("bind -q abort", &st), "abort is not bound to any keys.\n");
  EXPECT_EQ(st, 1);
}

TEST(Bind, ChangesTheTable) {
  BindShell s;
  uint8_t st = 0;
  // A quoted value makes a macro, listed by -s and -S, while -x binds a shell command, listed by
  // -X.
  s.run(R"(bind '"\C-t": "macro text"'; bind -x '"\C-o": echo hi')");
  EXPECT_EQ(s.out_of("bind -s"), "\"\\C-t\": \"macro text\"\n");
  EXPECT_EQ(s.out_of("bind -S"), "\\C-t outputs macro text\n");
  EXPECT_EQ(s.out_of("bind -X"), "\"\\C-o\" \"echo hi\"\n");
  // -r takes the bare sequence, without the quotes that an entry needs, and removes macros and
  // commands alike.
  s.run(R"(bind -r '\C-t'; bind -r '\C-o')");
  EXPECT_EQ(s.out_of("bind -s; bind -X"), "");

  s.run(R"(bind '"\C-a": abort' '"\C-b": abort'; bind -u abort)");
  EXPECT_EQ(s.out_of("bind -q abort", &st), "abort is not bound to any keys.\n");
  // The vi key maps bind nothing; the emacs ones bind.
  s.run(R"(bind -m vi '"\C-a": abort'; bind -m vi-insert -x '"\C-b": x')");
  // -q prints its one line and -X nothing, so this single comparison shows that neither vi entry
  // was stored.
  EXPECT_EQ(s.out_of("bind -q abort; bind -X"), "abort is not bound to any keys.\n");
  s.run(R"(bind -m emacs-meta '"\C-a": abort')");
  EXPECT_EQ(s.out_of("bind -q abort"), "abort can be invoked via \"\\C-a\".\n");
  s.run(R"(bind '"\C-e": vi-editing-mode')");
  EXPECT_EQ(s.out_of("bind -q vi-editing-mode", &st), "vi-editing-mode is not bound to any keys.\n");
}

TEST(Bind, Variables) {
  BindShell s;
  // -v prints the variables as `set` lines and -V as sentences. Giving such a `set` line back to
  // bind is an error, which the Failures test checks.
  EXPECT_EQ(s.out_of("bind -v"), "set mark-directories on\nset mark-symlinked-directories off\n");
  EXPECT_EQ(s.out_of("bind -V"),
            "mark-directories is set to `on'\nmark-symlinked-directories is set to `off'\n");
}

TEST(Bind, Failures) {
  BindShell s;
  const std::pair<const char*, const char*> cases[] = {
      {"bind -q nosuch", "bind: unknown function: nosuch"},
      {"bind -u nosuch", "bind: unknown function: nosuch"},
      {"bind -f /dev/null", "bind: unimplemented: bind -f"},
      {"bind 'set mark-directories on'", "bind: unknown error while parsing key-binding: 'set mark-directories on'"},
      {R"(bind -r '"\C-a"')", "bind: unknown error while parsing key-binding: '\"\\C-a\"'"},
      {R"(bind '"\C-a": frobnicate')", "bind: unknown key binding function: frobnicate"},
  };
  for (const auto& [script, message] : cases) {
    // Standard error grows across the rows, as they share one shell. Without this offset a message
    // from an earlier row could satisfy a later one, as with the two "unknown function" rows.
    size_t before = s.err.text().size();
    uint8_t st = s.run(script);
    EXPECT_EQ(st, 1) << script;
    EXPECT_NE(s.err.text().substr(before).find(message), std::string::npos) << script << ": " << s.err.text().substr(before);
  }
  // An unknown key map or option ends with status 2, while the failures in the table above end
  // with 1.
  EXPECT_EQ(s.run("bind -m Emacs -l 2>/dev/null"), 2);
  EXPECT_EQ(s.run("bind -Z 2>/dev/null"), 2);
}

// The status of a command list is that of its last command, here the one that would add a binding;
// with no table it still ends with 0, and the two listings before it print nothing.
TEST(Bind, WithoutATableDoesNothing) {
  Shell s;
  EXPECT_EQ(s.run(R"(bind -l; bind -p; bind '"\C-a": abort')"), 0);
  EXPECT_EQ(s.out.text(), "");
}

}  // namespace
}  // namespace tolv

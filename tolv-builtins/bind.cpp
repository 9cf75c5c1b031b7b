// bind: listing and changing the key-binding table.
#include "tolv-builtins/bind.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/terminfo.hpp"
#include "tolv-builtins/io_records.hpp"
#include "tolv-builtins/record_fields.hpp"
#include "tolv-builtins/short_options.hpp"
#include "tolv-core/completion.hpp"
#include "tolv-core/interpreter.hpp"

namespace tolv::builtins {

namespace {

using KeyTable = std::map<std::string, BindingKey>;

KeyBindingError binding_parse_error(const parser::KeyBindingParseError& e) {
  return KeyBindingError{KeyBindingError::Kind::BindingParseError, e.to_string(), std::nullopt};
}

// The key a byte string stands for: a named key of the terminal, or one
// printable byte.
std::optional<BindingKey> lookup_key(const KeyTable& table, const std::string& bytes) {
  // The table is asked first, so a one-byte sequence the terminal sends for a named key yields
  // that key and not a plain character.
  if (auto it = table.find(bytes); it != table.end()) return it->second;
  if (bytes.size() == 1) {
    auto b = static_cast<unsigned char>(bytes[0]);
    // Control bytes and 0x7f are no characters here: unless the table names them they give
    // nullopt, which makes translate_key_sequence fall back to raw bytes.
    if ((b >= 0x20 && b <= 0x7e) || b >= 0x80) return BindingKey::of_char(b);
  }
  return std::nullopt;
}

class KeyBindingFailure : public BuiltinFailure {
 public:
  explicit KeyBindingFailure(KeyBindingError e) : e_(std::move(e)) {}
  std::string message() const override { return e_.to_string(); }
  ExitCode exit_code() const override { return ExitCode::general_error(); }
  std::optional<std::error_code> io_error() const override { return e_.io; }

 private:
  KeyBindingError e_;
};

Error as_error(const std::string& name, KeyBindingError e) {
  return Error::builtin(name, std::make_shared<KeyBindingFailure>(std::move(e)));
}

// The fixed wording in to_string() replaces the original message; just the system code is kept.
// run_bind uses this for failed writes and for failed changes to the table alike.
KeyBindingError io_failure(const Error& e) {
  KeyBindingError out{KeyBindingError::Kind::IoError, {}, e.io_error()};
  return out;
}

}  // namespace

std::string KeyBindingError::to_string() const {
  switch (kind) {
    case Kind::UnknownFunction: return "unknown function: " + text;
    case Kind::UnknownKeyBindingFunction: return "unknown key binding function: " + text;
    case Kind::Unimplemented: return "unimplemented: " + text;
    case Kind::IoError: return "I/O error occurred";
    case Kind::BindingParseError: break;
  }
  return text;
}

// Several capabilities may expand to the same bytes, and insert_or_assign lets the later row of
// caps win. If kbs and cub1 both expand to byte 8, that byte ends up as Left, so reordering the
// rows changes which key is recognised.
KeyTable key_table_from_terminfo(const vorn::base::terminfo::Description& d) {
  static const std::pair<const char*, BindingKey> caps[] = {
      {"kf1", BindingKey::function_key(1)},
      {"kf2", BindingKey::function_key(2)},
      {"kf3", BindingKey::function_key(3)},
      {"kf4", BindingKey::function_key(4)},
      {"kf5", BindingKey::function_key(5)},
      {"kf6", BindingKey::function_key(6)},
      {"kf7", BindingKey::function_key(7)},
      {"kf8", BindingKey::function_key(8)},
      {"kf9", BindingKey::function_key(9)},
      {"kf10", BindingKey::function_key(10)},
      {"kf11", BindingKey::function_key(11)},
      {"kf12", BindingKey::function_key(12)},
      {"kbs", BindingKey::named(BindingKey::Kind::Backspace)},
      {"kent", BindingKey::named(BindingKey::Kind::Enter)},
      {"kcub1", BindingKey::named(BindingKey::Kind::Left)},
      {"kcuf1", BindingKey::named(BindingKey::Kind::Right)},
      {"kcuu1", BindingKey::named(BindingKey::Kind::Up)},
      {"kcud1", BindingKey::named(BindingKey::Kind::Down)},
      {"khome", BindingKey::named(BindingKey::Kind::Home)},
      {"kend", BindingKey::named(BindingKey::Kind::End)},
      {"kpp", BindingKey::named(BindingKey::Kind::PageUp)},
      {"knp", BindingKey::named(BindingKey::Kind::PageDown)},
      {"kcbt", BindingKey::named(BindingKey::Kind::BackTab)},
      {"cuu1", BindingKey::named(BindingKey::Kind::Up)},
      {"cud1", BindingKey::named(BindingKey::Kind::Down)},
      {"cub1", BindingKey::named(BindingKey::Kind::Left)},
      {"cuf1", BindingKey::named(BindingKey::Kind::Right)},
  };
  KeyTable table;
  for (const auto& [cap, key] : caps) {
    const std::string* s = d.string_cap(cap);
    if (!s) continue;
    if (auto bytes = vorn::base::terminfo::expand(*s)) table.insert_or_assign(*bytes, key);
  }
  return table;
}

const KeyTable& terminfo_key_sequences() {
  // Filled on the first call, and C++ makes other threads wait until that is done. A later change
  // to TERM has no effect. With no TERM or no description the table is empty, and just the single
  // bytes lookup_key accepts count as keys.
  static const KeyTable table = [] {
    const char* term = std::getenv("TERM");
    if (!term) return KeyTable{};
    auto d = vorn::base::terminfo::load(term);
    return d ? key_table_from_terminfo(*d) : KeyTable{};
  }();
  return table;
}

// Builds two forms side by side: keys for the strokes lookup_key recognises, and raw bytes for
// every stroke. One unrecognised stroke makes the whole result raw, since a KeySequence is built
// from one form or the other.
KeyBindingResult<KeySequence> translate_key_sequence(const parser::KeyItems& items, const KeyTable& table) {
  auto strokes = parser::group_key_strokes(items);
  if (!strokes) return vorn::base::err(binding_parse_error(strokes.error()));
  std::vector<KeyStroke> keys;
  std::vector<std::string> raw;
  bool all_keys = true;
  for (const auto& s : *strokes) {
    bool alt = s.meta;
    auto key = lookup_key(table, s.bytes);
    // The full string was tried first, so a named key whose bytes begin with escape stays whole.
    // Otherwise escape counts as a meta prefix: bytes 27, 97 become "a" with alt set. A lone
    // escape is too short for this.
    if (!key && s.bytes.size() >= 2 && s.bytes[0] == 27) {
      key = lookup_key(table, s.bytes.substr(1));
      if (key) alt = true;
    }
    if (key) {
      keys.push_back(KeyStroke{*key, alt, s.control, false});
    } else {
      all_keys = false;
    }
    // Raw bytes are gathered even for recognised strokes, because a later stroke may still turn
    // the result raw.
    std::string bytes = s.bytes;
    if (s.control) {
      // Control keeps the low five bits: "a" (0x61) and "A" (0x41) both become 1, and "x" (0x78)
      // becomes 0x18.
      for (char& c : bytes) c = static_cast<char>(c & 0x1f);
    }
    raw.push_back(std::move(bytes));
  }
  if (all_keys) return KeySequence{std::move(keys)};
  return KeySequence{std::move(raw)};
}

KeyBindingResult<KeySequence> parse_key_sequence(std::string_view text, const KeyTable& table) {
  auto items = parser::parse_key_sequence_items(text);
  if (!items) return vorn::base::err(binding_parse_error(items.error()));
  return translate_key_sequence(*items, table);
}

// The keys are translated before the target, so when both are wrong the key error is reported. A
// macro body goes through the same translation as the keys; otherwise the entry must name a known
// function.
KeyBindingResult<std::pair<KeySequence, BindingTarget>> parse_key_binding_entry(std::string_view text,
                                                                                const KeyTable& table) {
  auto entry = parser::parse_key_binding_entry_items(text);
  if (!entry) return vorn::base::err(binding_parse_error(entry.error()));
  auto keys = translate_key_sequence(entry->keys, table);
  if (!keys) return vorn::base::err(keys.error());
  if (entry->macro) {
    auto macro = translate_key_sequence(*entry->macro, table);
    if (!macro) return vorn::base::err(macro.error());
    return std::make_pair(std::move(*keys), BindingTarget{std::move(*macro)});
  }
  auto f = parse_readline_function(entry->function);
  if (!f) return vorn::base::err(KeyBindingError{KeyBindingError::Kind::UnknownKeyBindingFunction, entry->function, {}});
  return std::make_pair(std::move(*keys), BindingTarget{*f});
}

KeyBindingResult<std::pair<KeySequence, std::string>> parse_command_binding_entry(std::string_view text,
                                                                                  const KeyTable& table) {
  auto entry = parser::parse_command_binding_entry_items(text);
  if (!entry) return vorn::base::err(binding_parse_error(entry.error()));
  auto keys = translate_key_sequence(entry->keys, table);
  if (!keys) return vorn::base::err(keys.error());
  return std::make_pair(std::move(*keys), std::move(entry->command));
}

namespace {

// Each letter here needs its case in bind_builtin, where one without a case is passed over in
// silence. key_seq_bindings holds one value, but the builtin collects each -x given.
struct BindFields {
  static constexpr const char* about = "Inspect and modify key bindings and other input configuration";
  static auto fields() {
    using namespace fields;
    using R = BindCommand;
    return std::make_tuple(
        option("keymap", U'm', "KEYMAP", &R::keymap, "Name of key map to use"),
        flag("list_funcs", U'l', &R::list_funcs, "List functions"),
        flag("list_funcs_and_bindings", U'P', &R::list_funcs_and_bindings, "List functions and bindings"),
        flag("list_funcs_and_bindings_reusable", U'p', &R::list_funcs_and_bindings_reusable,
             "List functions and bindings in a format suitable for use as input"),
        flag("list_key_seqs_that_invoke_macros", U'S', &R::list_key_seqs_that_invoke_macros,
             "List key sequences that invoke macros"),
        flag("list_key_seqs_that_invoke_macros_reusable", U's', &R::list_key_seqs_that_invoke_macros_reusable,
             "List key sequences that invoke macros in a format suitable for use as input"),
        flag("list_vars", U'V', &R::list_vars, "List variables"),
        flag("list_vars_reusable", U'v', &R::list_vars_reusable, "List variables in a format suitable for use as input"),
        option("query_func_bindings", U'q', "FUNC_NAME", &R::query_func_bindings,
               "Find the keys bound to the given named function"),
        option("remove_func_bindings", U'u', "FUNC_NAME", &R::remove_func_bindings,
               "Remove all bindings for the given named function"),
        option("remove_key_seq_binding", U'r', "KEY_SEQ", &R::remove_key_seq_binding,
               "Remove the binding for the given key sequence"),
        option("bindings_file", U'f', "PATH", &R::bindings_file, "Import bindings from the given file"),
        option("key_seq_bindings", U'x', "BINDING", &R::key_seq_bindings, "Bind key sequence to command"),
        flag("list_key_seq_bindings", U'X', &R::list_key_seq_bindings, "List key sequence bindings"),
        operand("key_sequence", "KEY_SEQUENCE", &R::key_sequence,
                "Key sequence binding to readline function or command"));
  }
};

}  // namespace

TOLV_TABLE_MAPPING(BindCommand, BindFields)

namespace {

enum class Keymap : uint8_t { EmacsStandard, EmacsMeta, EmacsCtlx, ViCommand, ViInsert };

// Several spellings share a map: "vi", "vi-move" and "vi-command" all give ViCommand. Matching is
// exact, and nullopt becomes a usage error in bind_builtin.
std::optional<Keymap> parse_keymap(std::string_view name) {
  if (name == "emacs-standard" || name == "emacs") return Keymap::EmacsStandard;
  if (name == "emacs-meta") return Keymap::EmacsMeta;
  if (name == "emacs-ctlx") return Keymap::EmacsCtlx;
  if (name == "vi-command" || name == "vi" || name == "vi-move") return Keymap::ViCommand;
  if (name == "vi-insert") return Keymap::ViInsert;
  return std::nullopt;
}

// The options as typed, gathered before the table is locked or touched. A repeated -q, -u, -r, -f
// or -m keeps its last value, while -x and the operands pile up in order.
struct BindWords {
  std::optional<Keymap> keymap;
  bool l = false, P = false, p = false, S = false, s = false, V = false, v = false, X = false;
  std::optional<std::string> q, u, r, f;
  std::vector<std::string> x;
  std::vector<std::string> entries;
};

// Turns stream failures into KeyBindingError. The bool is true on success and carries nothing
// more; callers test the result itself. flush() catches a failure that a held-back write would not
// have shown.
class Writer {
 public:
  explicit Writer(ExecutionContext& ctx) : out_(ctx.stdout_()) {}
  KeyBindingResult<bool> line(const std::string& text) {
    if (auto st = out_.write_all(text + "\n"); !st.ok()) return vorn::base::err(io_failure(st.error()));
    return true;
  }
  KeyBindingResult<bool> flush() {
    if (auto st = out_.flush(); !st.ok()) return vorn::base::err(io_failure(st.error()));
    return true;
  }

 private:
  OpenFile out_;
};

std::string join_quoted(const std::vector<KeySequence>& seqs) {
  std::string out;
  for (size_t i = 0; i < seqs.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + seqs[i].to_string() + "\"";
  }
  return out;
}

// Scans the whole table and passes over actions that hold a shell command. It returns copies,
// which lets run_bind unbind them one by one without disturbing a walk over the table.
std::vector<KeySequence> sequences_of(const KeyBindings& table, ReadlineFunction f) {
  std::vector<KeySequence> out;
  for (const auto& [seq, action] : table.get_bindings()) {
    if (const auto* g = std::get_if<ReadlineFunction>(&action.value); g && *g == f) out.push_back(seq);
  }
  return out;
}

KeyBindingResult<bool> print_function_bindings(Writer& w, const KeyBindings& table, bool reusable) {
  std::vector<std::string_view> names = readline_function_names();
  std::stable_sort(names.begin(), names.end());
  for (std::string_view name : names) {
    // Relies on each name from readline_function_names() parsing back to a function.
    auto seqs = sequences_of(table, *parse_readline_function(name));
    std::string n(name);
    KeyBindingResult<bool> r = true;
    if (seqs.empty()) {
      // In the reusable form an unbound function becomes a line starting with #, which readline
      // input treats as a comment.
      r = w.line(reusable ? "# " + n + " (not bound)" : n + " is not bound to any keys");
    } else if (reusable) {
      // Input syntax binds one sequence per line, so a function with two sequences prints two
      // lines here but one joined line in the other form.
      for (const auto& s : seqs) {
        if (r = w.line("\"" + s.to_string() + "\": " + n); !r) break;
      }
    } else {
      r = w.line(n + " can be found on " + join_quoted(seqs) + ".");
    }
    if (!r) return r;
  }
  return true;
}

// Runs the steps in order; a status when one ends the builtin early.
KeyBindingResult<uint8_t> run_bind(ExecutionContext& ctx, const BindWords& b, KeyBindings& table) {
  // The fixed order below decides, not the order typed: most listings come first, then -q, -u and
  // -r, then -X, then new bindings. So -P with -u shows the table before the removal, and -X with
  // -x does not show the new command. Changes made before a failing step stay.
  Writer w(ctx);
  const KeyTable& keys = terminfo_key_sequences();
  auto check = [](KeyBindingResult<bool> r) { return r; };
  if (b.l) {
    for (std::string_view name : readline_function_names()) {
      if (auto r = check(w.line(std::string(name))); !r) return vorn::base::err(r.error());
    }
  }
  if (b.P) {
    if (auto r = print_function_bindings(w, table, false); !r) return vorn::base::err(r.error());
  }
  if (b.p) {
    if (auto r = print_function_bindings(w, table, true); !r) return vorn::base::err(r.error());
  }
  for (bool reusable : {false, true}) {
    if (!(reusable ? b.s : b.S)) continue;
    for (const auto& [seq, macro] : table.get_macros()) {
      std::string line = reusable ? "\"" + seq.to_string() + "\": \"" + macro.to_string() + "\""
                                  : seq.to_string() + " outputs " + macro.to_string();
      if (auto r = w.line(line); !r) return vorn::base::err(r.error());
    }
  }
  auto on_off = [](bool v) { return v ? "on" : "off"; };
  const auto& opts = ctx.shell.options;
  if (b.V) {
    for (auto [name, v] : {std::pair{"mark-directories", opts.mark_directories},
                           std::pair{"mark-symlinked-directories", opts.mark_symlinked_directories}}) {
      if (auto r = w.line(std::string(name) + " is set to `" + on_off(v) + "'"); !r) return vorn::base::err(r.error());
    }
  }
  if (b.v) {
    for (auto [name, v] : {std::pair{"mark-directories", opts.mark_directories},
                           std::pair{"mark-symlinked-directories", opts.mark_symlinked_directories}}) {
      if (auto r = w.line("set " + std::string(name) + " " + on_off(v)); !r) return vorn::base::err(r.error());
    }
  }
  auto function_named = [](const std::string& name) -> KeyBindingResult<ReadlineFunction> {
    auto f = parse_readline_function(name);
    if (!f) return vorn::base::err(KeyBindingError{KeyBindingError::Kind::UnknownFunction, name, {}});
    return *f;
  };
  if (b.q) {
    auto f = function_named(*b.q);
    if (!f) return vorn::base::err(f.error());
    auto seqs = sequences_of(table, *f);
    // A query for an unbound function ends the builtin with status 1, so -u, -r and any new
    // bindings given with it are not carried out. The flush result is dropped because the status
    // already tells of failure.
    if (seqs.empty()) {
      if (auto r = w.line(*b.q + " is not bound to any keys."); !r) return vorn::base::err(r.error());
      (void)w.flush();
      return uint8_t{1};
    }
    if (auto r = w.line(*b.q + " can be invoked via " + join_quoted(seqs) + "."); !r) return vorn::base::err(r.error());
  }
  if (b.u) {
    auto f = function_named(*b.u);
    if (!f) return vorn::base::err(f.error());
    for (const auto& s : sequences_of(table, *f)) table.unbind_sequence(s);
  }
  if (b.r) {
    // The notation is translated with the same table as when binding, so the sequence compares in
    // the same form. The outcome of the unbind is not looked at.
    auto seq = parse_key_sequence(*b.r, keys);
    if (!seq) return vorn::base::err(seq.error());
    table.unbind_sequence(*seq);
  }
  if (b.f) return vorn::base::err(KeyBindingError{KeyBindingError::Kind::Unimplemented, "bind -f", {}});
  if (b.X) {
    for (const auto& [seq, action] : table.get_bindings()) {
      if (const auto* cmd = std::get_if<std::string>(&action.value)) {
        if (auto r = w.line("\"" + seq.to_string() + "\" \"" + *cmd + "\""); !r) return vorn::base::err(r.error());
      }
    }
  }
  // Without -m the empty optional equals neither value, so this is false. With a vi map, new
  // bindings are accepted but not made: the builtin returns 0 before parsing the entry. Listings
  // and removals above take no notice of the map.
  const bool vi_map = b.keymap == Keymap::ViCommand || b.keymap == Keymap::ViInsert;
  if (!b.x.empty()) {
    if (vi_map) return uint8_t{0};
    for (const auto& entry : b.x) {
      // Each entry is bound as soon as it is parsed, so when the second of two is malformed the
      // first stays bound.
      auto parsed = parse_command_binding_entry(entry, keys);
      if (!parsed) return vorn::base::err(parsed.error());
      if (auto st = table.bind_sequence(parsed->first, KeyAction{parsed->second}); !st.ok()) {
        return vorn::base::err(io_failure(st.error()));
      }
    }
  }
  for (const auto& entry : b.entries) {
    if (vi_map) return uint8_t{0};
    auto parsed = parse_key_binding_entry(entry, keys);
    if (!parsed) return vorn::base::err(parsed.error());
    Status st;
    if (const auto* f = std::get_if<ReadlineFunction>(&parsed->second.value)) {
      // Accepted so that the entry is no error, but nothing is bound; the entries after it are
      // still handled.
      if (f->name() == "vi-editing-mode") continue;
      st = table.bind_sequence(parsed->first, KeyAction{*f});
    } else {
      st = table.define_macro(parsed->first, std::get<KeySequence>(parsed->second.value));
    }
    if (!st.ok()) return vorn::base::err(io_failure(st.error()));
  }
  if (auto r = w.flush(); !r) return vorn::base::err(r.error());
  return uint8_t{0};
}

const char* const kBindUsage =
    "bind: usage: bind [-lpsvPSVX] [-m keymap] [-f filename] [-q name] [-u name] [-r keyseq] [-x keyseq:shell-command] "
    "[keyseq:readline-function or readline-command]";

}  // namespace

// Parses everything, then runs under the lock. Usage errors return status 2 with the usage text,
// run_bind's own status (0 or 1) passes through, and its errors become a builtin failure under the
// command's name.
Result<ExecutionResult> bind_builtin(ExecutionContext& ctx, ArgumentList args) {
  std::vector<std::string> words = argument_texts(args);
  if (auto help = answer_help_request<BindCommand>(ctx, words)) return *help;
  words.erase(words.begin());
  auto parsed = parse_record_options<BindCommand>(words);
  auto usage = [&](const std::string& message) {
    OpenFile err = ctx.stderr_();
    (void)err.write_all(ctx.command_name + ": " + message + "\n" + kBindUsage + "\n");
    return ExecutionResult::with_status(2);
  };
  if (parsed.error) return usage(*parsed.error);
  BindWords b;
  for (const auto& o : parsed.options) {
    switch (o.letter) {
      case 'l': b.l = true; break;
      case 'p': b.p = true; break;
      case 'P': b.P = true; break;
      case 's': b.s = true; break;
      case 'S': b.S = true; break;
      case 'v': b.v = true; break;
      case 'V': b.V = true; break;
      case 'X': b.X = true; break;
      case 'm':
        // Each -m is checked as it is met, so a bad name is refused even when a later -m is valid.
        b.keymap = parse_keymap(o.value);
        if (!b.keymap) return usage(o.value + ": invalid keymap name");
        break;
      case 'q': b.q = o.value; break;
      case 'u': b.u = o.value; break;
      case 'r': b.r = o.value; break;
      case 'f': b.f = o.value; break;
      case 'x': b.x.push_back(o.value); break;
      default: break;
    }
  }
  b.entries = parsed.operands;
  // Without a line editor there is no table: nothing to list or change.
  std::shared_ptr<SharedKeyBindings> shared = ctx.shell.key_bindings;
  // This comes after option parsing, so a bad option fails with status 2 even when there is no
  // table.
  if (!shared || !shared->table) return ExecutionResult::success();
  // Held for the whole run, so other users of this mutex see the table before or after it, not in
  // between. The local shared pointer is declared first, so it outlives the lock and keeps the
  // mutex alive until it is released.
  std::lock_guard lock(shared->mutex);
  auto r = run_bind(ctx, b, *shared->table);
  if (!r) return fail(as_error(ctx.command_name, r.error()));
  return ExecutionResult::with_status(*r);
}

}  // namespace tolv::builtins

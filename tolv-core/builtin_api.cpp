/*
 * Keeps builtins in a sorted row table with a small hash index over it, runs them, and holds
 * helpers they share for text, streams and variable assignment. Lookups by name and inserts at run
 * time both rely on the rows staying in order, and the index is rebuilt whenever the rows move.
 * Running a builtin passes its result through, except that certain errors are turned into an exit
 * code or marked fatal. Assignment splits a target into name and subscript, then settles the key
 * before it writes to the shell's variables.
 */
#include "tolv-core/builtin_api.hpp"
#include "tolv-core/expansion.hpp"

#include "tolv-core/environment_import.hpp"

#include "tolv-core/interpreter.hpp"

#include <mutex>
#include <set>
#include <stdexcept>

namespace tolv {

// The rows must arrive already ordered by `builtin_name_before`; nothing here sorts them, and the
// binary searches depend on it.
BuiltinTable::BuiltinTable(std::vector<BuiltinEntry> sorted_rows) : rows_(std::move(sorted_rows)) { index_rows(); }

void BuiltinTable::index_rows() {
  // A slot holds a row number plus one, so 0 means empty: row 0 is stored as 1. With more than
  // `kMostIndexed` rows the slots all stay 0.
  slots_.fill(0);
  if (rows_.size() > kMostIndexed) return;
  for (size_t r = 0; r < rows_.size(); ++r) {
    size_t s = slot_of(rows_[r].first);
    while (slots_[s] != 0) s = (s + 1) % kSlots;
    slots_[s] = static_cast<uint8_t>(r + 1);
  }
}

BuiltinTable::iterator BuiltinTable::find_in_order(std::string_view name) {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                             [](const BuiltinEntry& e, std::string_view n) { return builtin_name_before(e.first, n); });
  // `lower_bound` gives the first row not ordered before `name`, which may be a different name,
  // hence the equality test.
  return it != rows_.end() && it->first == name ? it : rows_.end();
}

BuiltinRegistration& BuiltinTable::at(std::string_view name) {
  auto it = find(name);
  if (it == rows_.end()) throw std::out_of_range("no builtin of that name");
  return it->second;
}

BuiltinRegistration& BuiltinTable::operator[](std::string_view name) {
  if (auto it = find(name); it != rows_.end()) return it->second;
  // Names added at run time are kept for the rest of the process, once
  // each, so that every copy of a table may point at them.
  static std::mutex lock;
  static std::set<std::string, std::less<>> kept;
  std::string_view stored;
  {
    std::lock_guard<std::mutex> held(lock);
    // Set nodes don't move when others are added, so this view stays valid after the lock is
    // released.
    stored = *kept.emplace(name).first;
  }
  auto at = std::lower_bound(rows_.begin(), rows_.end(), stored,
                             [](const BuiltinEntry& e, std::string_view n) { return builtin_name_before(e.first, n); });
  // The position is saved as a number because the insert may reallocate the rows and invalidate
  // `at`. References returned earlier can dangle for the same reason.
  const auto index = at - rows_.begin();
  rows_.insert(at, BuiltinEntry{stored, BuiltinRegistration{}});
  // Rows after the new one have shifted by one, so their stored slot numbers are stale until this
  // runs.
  index_rows();
  return rows_[static_cast<size_t>(index)].second;
}

// Rebuilds the source form without adding quotes: name `a`, index `1`, append and scalar `x` give
// `a[1]+=x`; an array gives `a=([k]=v w)`.
std::string ArgumentWord::to_text() const {
  if (auto* t = std::get_if<std::string>(&word)) return *t;
  const auto& a = std::get<AssignmentArgument>(word);
  std::string out = a.name;
  if (a.index) out += "[" + *a.index + "]";
  if (a.append) out += "+";
  out += "=";
  if (!a.value.is_array) return out + a.value.scalar;
  out += "(";
  for (size_t i = 0; i < a.value.elements.size(); ++i) {
    if (i) out += " ";
    const auto& e = a.value.elements[i];
    if (e.key) out += "[" + *e.key + "]=";
    out += e.value;
  }
  return out + ")";
}

OpenFile ExecutionContext::stdout_() const { return params.stdout_(shell.open_files); }
OpenFile ExecutionContext::stderr_() const { return params.stderr_(shell.open_files); }

bool warn_if_circular_reference(const Interpreter& shell, const ExecutionParameters& params, std::string_view name) {
  auto v = shell.env.get(name);
  if (!v || !v->second->treat_as_nameref) return false;
  VariableEnvironment::NamerefEnd end = shell.env.follow_nameref(name);
  if (!end.circular && !end.global) return false;
  (void)params.stderr_(shell.open_files).write_all("warning: " + std::string(name) + ": circular name reference\n");
  return true;
}
OpenFile ExecutionContext::stdin_() const { return params.stdin_(shell.open_files); }
std::optional<OpenFile> ExecutionContext::fd(uint32_t n) const { return params.fd(shell.open_files, n); }

namespace {

bool is_broken_pipe(const Error& e) {
  auto io = e.io_error();
  return io && (*io == std::errc::broken_pipe || io->value() == EPIPE);
}

}  // namespace

Result<ExecutionResult> invoke_builtin(const BuiltinRegistration& reg, ExecutionContext& ctx, ArgumentList args) {
  const bool fatal_on_error = reg.special && ctx.shell.options.posix;
  auto r = reg.execute(ctx, std::move(args));
  if (r.ok()) return r;
  Error e = std::move(r).error();
  // Tested before the fatal flag is set, so a broken pipe ends as an exit code even for a special
  // builtin in posix mode.
  if ((e.kind() == ErrorKind::IoError || e.kind() == ErrorKind::BuiltinError) && is_broken_pipe(e)) {
    return ExecutionResult{{}, ExitCode{ExitCodeTag::BrokenPipe, 0}};
  }
  if (fatal_on_error) e.set_fatal(true);
  return fail(std::move(e));
}

Status assign_parameter_value(Interpreter& shell, std::string_view target, const std::string& text) {
  std::string_view name = target;
  std::optional<std::string> index;
  if (auto lb = target.find('['); lb != std::string_view::npos && target.back() == ']') {
    name = target.substr(0, lb);
    // For `a[b[0]]` the first bracket is at 1 and the size is 7, so four characters from 2 are
    // taken: `b[0]`.
    index = std::string(target.substr(lb + 1, target.size() - lb - 2));
  }
  if (!is_valid_variable_name(name)) return fail(ErrorKind::CannotAssignToSpecialParameter);
  if (index && (*index == "@" || *index == "*")) {
    // Only an associative array has an element of that name.
    auto var = shell.env.get(name);
    if (!var || !var->second->value.is_assoc_kind()) return fail(ErrorKind::CannotAssignToSpecialParameter);
  }
  // The recursive call passes a target with a subscript, so it skips this branch and can't recurse
  // again.
  if (!index) {
    // A reference to an array element assigns that element.
    if (auto element = shell.env.nameref_element(name))
      return assign_parameter_value(shell, element->first + "[" + element->second + "]", text);
    return shell.env.update_or_add(name, AssignedValue::make_scalar(text), UpdateAdjustment::Standard,
                                   ScopeFilter::AnyScope, ScopeType::Global, &shell.arithmetic);
  }
  std::string key = *index;
  auto existing = shell.env.get(name);
  if (existing && existing->second->value.is_assoc_kind()) {
    auto expanded = expand_name_string_key(shell, key);
    if (!expanded.ok()) return fail(std::move(expanded).error());
    key = std::move(*expanded);
  } else {
    int64_t v = 0;
    if (shell.arithmetic) {
      auto r = shell.arithmetic(key);
      if (!r.ok()) return fail(std::move(r).error());
      v = *r;
    } else {
      v = read_decimal_integer(key);
    }
    // The evaluated number replaces the subscript text, so `1+2` writes element `3`.
    key = std::to_string(v);
    if (existing && is_directory_stack_variable(*existing->second, name)) {
      assign_directory_stack_element(shell, v, text, false);
      return {};
    }
  }
  return shell.env.update_or_add_array_element(name, key, text, ScopeFilter::AnyScope, ScopeType::Global,
                                               &shell.arithmetic);
}

}  // namespace tolv

#pragma once
// Shell values, variables and the stack of variable scopes.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tolv-core/assoc_map.hpp"
#include "tolv-core/indexed_array.hpp"
#include "tolv-core/error.hpp"

namespace tolv {

class InterpreterAccess;  // what dynamic variables read the interpreter through
class Interpreter;        // what assignments to dynamic variables change
class ShellValue;

enum class UnsetKind : uint8_t { Untyped = 0, AssociativeArray = 1, IndexedArray = 2 };
enum class UpdateTransform : uint8_t { None = 0, Lowercase = 1, Uppercase = 2, Capitalize = 3 };

using DynamicGetter = std::function<ShellValue(InterpreterAccess*)>;
using DynamicSetter = std::function<void(Interpreter&, std::string_view)>;

// Evaluates the text stored into an integer variable as an arithmetic
// expression; without one, the text is read as a plain decimal number.
using IntegerEvaluator = std::function<Result<int64_t>(std::string_view)>;

struct ArrayElement {
  std::optional<std::string> key;
  std::string value;
  bool append = false;  // [key]+=value
};

struct AssignedValue {
  // Scalar when `elements` is empty and `is_array` false.
  bool is_array = false;
  std::string scalar;
  std::vector<ArrayElement> elements;

  static AssignedValue make_scalar(std::string s) { return {false, std::move(s), {}}; }
  static AssignedValue make_array(std::vector<ArrayElement> e) { return {true, {}, std::move(e)}; }
};

class ShellValue {
 public:
  struct Unset {
    UnsetKind kind = UnsetKind::Untyped;
  };
  struct Dynamic {
    DynamicGetter getter;
    DynamicSetter setter;
    // When given and true, the setter gets the text as assigned (appended
    // to the value for +=), not its arithmetic value; when false, the text
    // is evaluated, and one that fails to evaluate counts as 0.
    std::function<bool(const Interpreter&)> takes_text;
    // When given, the variable is keyed by text like an associative array
    // and `name[key]=value` hands the key and the value to it.
    std::function<void(Interpreter&, std::string_view, std::string_view)> element_setter;
  };
  using Storage = std::variant<Unset, std::string, AssociativeMap, IndexedArray, Dynamic>;

  ShellValue() : v_(Unset{}) {}
  ShellValue(std::string s) : v_(std::move(s)) {}
  ShellValue(Unset u) : v_(u) {}
  ShellValue(AssociativeMap m) : v_(std::move(m)) {}
  ShellValue(IndexedArray m) : v_(std::move(m)) {}
  ShellValue(Dynamic d) : v_(std::move(d)) {}

  static ShellValue indexed_array_from_strs(const std::vector<std::string>& items);
  static ShellValue indexed_array_from_exit_codes(const std::vector<uint8_t>& codes);
  static ShellValue indexed_array_from_ids(const std::vector<uint32_t>& ids);
  // `integer`: an element's [i]+=value adds as a number (the integer attribute).
  static Status indexed_array_from_literal(IndexedArray& map, const std::vector<ArrayElement>& elements,
                                          const IntegerEvaluator* eval = nullptr, bool integer = false);
  static Status associative_array_from_literal(AssociativeMap& map, const std::vector<ArrayElement>& elements,
                                               bool integer = false);

  bool is_unset() const { return std::holds_alternative<Unset>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_assoc() const { return std::holds_alternative<AssociativeMap>(v_); }
  bool is_indexed() const { return std::holds_alternative<IndexedArray>(v_); }
  bool is_dynamic() const { return std::holds_alternative<Dynamic>(v_); }
  // Arrays, and unset values declared as arrays.
  bool is_indexed_kind() const { return is_indexed() || (is_unset() && unset_kind() == UnsetKind::IndexedArray); }
  bool is_assoc_kind() const { return is_assoc() || (is_unset() && unset_kind() == UnsetKind::AssociativeArray); }
  UnsetKind unset_kind() const { return std::get<Unset>(v_).kind; }
  // Whether a subscript is a key as written rather than arithmetic.
  bool keyed_by_text() const {
    const auto* d = std::get_if<Dynamic>(&v_);
    return is_assoc_kind() || (d && d->element_setter);
  }

  Storage& storage() { return v_; }
  const Storage& storage() const { return v_; }

  Status convert_to_indexed_array();
  Status convert_to_associative_array();
  Result<bool> unset_index(std::string_view index);

  std::optional<std::string> to_text(InterpreterAccess* access) const;
  std::optional<std::string> to_text_static() const { return to_text(nullptr); }
  std::vector<std::string> element_keys(InterpreterAccess* access) const;
  std::vector<std::string> element_values(InterpreterAccess* access) const;
  Result<std::optional<std::string>> get_at(std::string_view index, InterpreterAccess* access) const;
  ShellValue resolved_clone(InterpreterAccess* access) const;

  // The rendering `declare -p` and ${x@A} print after "name=".
  Result<std::string> format_for_declare(std::optional<std::string_view> index, InterpreterAccess* access) const;
  Result<std::string> format_array_entries(bool quote_scalar, InterpreterAccess* access) const;

 private:
  Storage v_;
};

// Negative indices count back from one past the highest index, as in bash.
Result<uint64_t> resolve_index(const IndexedArray& map, std::string_view index);

// Leniently reads an optional sign and decimal digits; anything else is 0.
int64_t read_decimal_integer(std::string_view text);
uint64_t read_unsigned_index(std::string_view text);

struct ShellVariable {
  ShellValue value;
  UpdateTransform transform_on_update = UpdateTransform::None;
  bool exported = false;
  bool readonly = false;
  bool enumerable = true;
  bool trace = false;
  bool treat_as_integer = false;
  bool treat_as_nameref = false;
  // A local that hides a prefix assignment of its function's call (`x=1 f`) and was exported by
  // name: it outlives the function, in the scope the call was made from.
  bool propagates = false;
  // Set by every assignment to a process-wide increasing number, so that a
  // caller can tell whether the variable was assigned since it last looked
  // (getopts restarts when OPTIND is assigned).
  uint64_t assignment_stamp = 0;
  // Where the variable stands in its scope's table of the order children
  // receive the environment in (see VariableEnvironment::exported_variable_list).
  uint64_t table_order = 0;
  // fnv1_hash of the name, kept for the name text it was taken from (the
  // key this variable is stored under), so that ordering a child's
  // environment does not hash every name at every start.
  mutable const char* name_hashed = nullptr;
  mutable size_t name_hashed_size = 0;
  mutable uint32_t name_hash = 0;
  uint32_t fnv1_hash_of(std::string_view name) const;

  ShellVariable() : value(ShellValue::Unset{}) {}
  explicit ShellVariable(std::string text) : value(std::move(text)) {}
  explicit ShellVariable(ShellValue v) : value(std::move(v)) {}

  // `owner`, when given, is the interpreter a dynamic variable's setter
  // changes (SECONDS=0 restarts the count, RANDOM=n seeds).
  Status assign(const AssignedValue& value, bool append, const IntegerEvaluator* eval = nullptr,
                Interpreter* owner = nullptr);
  Status assign_at_index(std::string_view index, std::string_view text, bool append,
                         const IntegerEvaluator* eval = nullptr);
  // Element `index` of an indexed array (a plain text or unset variable
  // becomes one) set to `text`, as `name[index]=text` does; an element past
  // the last one is added without a search.
  Status store_element(uint64_t index, std::string text, const IntegerEvaluator* eval = nullptr);
  Result<std::string> apply_transforms(std::string_view text, const IntegerEvaluator* eval = nullptr) const;
  std::string attribute_flags(InterpreterAccess* access) const;
};

Result<std::string> apply_transforms(std::string_view text, bool treat_as_integer, UpdateTransform transform,
                                     const IntegerEvaluator* eval = nullptr);

// The interpreter whose command runs on this thread, for the locale that
// case-changing attributes follow: outside a UTF-8 locale they change only
// ASCII letters and leave other bytes alone. Without one, characters map
// as in a UTF-8 locale.
class CommandShellScope {
 public:
  explicit CommandShellScope(const Interpreter& shell);
  ~CommandShellScope();
  CommandShellScope(const CommandShellScope&) = delete;
  CommandShellScope& operator=(const CommandShellScope&) = delete;

 private:
  const Interpreter* previous_;
};

// Full Unicode case mappings (base::to_upper_full) of the first character or word initials.
std::string capitalize_first(std::string_view text);  // lower-cases all, then upper-cases the first
std::string capitalize_word_initials(std::string_view text);

enum class ScopeFilter : uint8_t { AnyScope = 0, GlobalOnly = 1, InnermostLocalOnly = 2, AnyLocal = 3 };

// The hash of a variable name. Names are short: eight bytes at a time,
// multiplied and mixed inline, where the library's general hash is a call
// that every lookup would pay for. The mix spreads every byte into both the
// low bits (the map's buckets) and the top ones (HashedName::bit).
inline size_t variable_name_hash(std::string_view s) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w = 0;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  if (n > 0) {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ w) * 0x94d049bb133111ebull;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

// A name with its hash, computed once for a lookup that visits every scope.
struct HashedName {
  std::string_view text;
  size_t hash;
  explicit HashedName(std::string_view t) : text(t), hash(variable_name_hash(t)) {}
  // The name's bit in a scope's summary of the names it has held.
  uint64_t bit() const { return uint64_t{1} << (hash >> 58); }
};

struct VariableNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return variable_name_hash(s); }
  size_t operator()(const std::string& s) const { return variable_name_hash(s); }
  size_t operator()(const HashedName& n) const { return n.hash; }
};

struct VariableNameEqual {
  using is_transparent = void;
  static std::string_view view(std::string_view s) { return s; }
  static std::string_view view(const std::string& s) { return s; }
  static std::string_view view(const HashedName& n) { return n.text; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) == view(b);
  }
};

struct VariableScope {
  ScopeType type;
  std::unordered_map<std::string, ShellVariable, VariableNameHash, VariableNameEqual> vars;
  // One bit per name ever added (HashedName::bit): a clear bit answers
  // "not here" without hashing into the map, which lookups from deep in
  // nested function calls do at every level.
  uint64_t name_bits = 0;
  // Buckets of the table that orders the scope's names for a child's
  // environment: 1024 for the global scope, 4 for the others, growing
  // fourfold once the names pass twice the buckets.
  uint32_t order_buckets = 0;
  bool holds_propagating = false;  // some variable here has `propagates` set
  bool may_hold(const HashedName& key) const { return (name_bits & key.bit()) != 0; }
};

// Told of the values variables are given, for a host that must know every value a run held,
// including those gone by its end. Shared by an interpreter and its copies, so it may be
// called from several threads at once.
class AssignmentWatch {
 public:
  virtual ~AssignmentWatch() = default;
  // Whether the values of `name` are wanted at all; asked first, at every assignment.
  virtual bool wants(std::string_view name) const = 0;
  // `name` now holds `value` (all of it).
  virtual void assigned(std::string_view name, const ShellValue& value) = 0;
  // One element of `name` now holds `text`.
  virtual void assigned_element(std::string_view name, std::string_view text) = 0;
};

// How update_or_add adjusts the variable after a successful assignment.
enum class UpdateAdjustment : uint8_t {
  Standard,        // export when export_on_modify is set
  ExportRequest,   // exported <- !unexport
  UnexportRequest,
  Hidden,          // standard, then not enumerable
  AlwaysExported,
};

class VariableEnvironment {
 public:
  VariableEnvironment();

  void push_scope(ScopeType type);
  Status pop_scope(ScopeType expected);
  // Marks the innermost local `name` to outlive its function when it hides a prefix assignment
  // of the function's call.
  void mark_propagating_local(std::string_view name);
  size_t depth() const { return scopes_.size(); }

  ShellVariable* find_in_scopes(std::string_view name, ScopeFilter filter);
  const ShellVariable* get_using_filter(std::string_view name, ScopeFilter filter) const;
  std::optional<std::pair<ScopeType, const ShellVariable*>> get(std::string_view name) const;
  ShellVariable* get_mut(std::string_view name) { return find_in_scopes(name, ScopeFilter::AnyScope); }
  bool is_set(std::string_view name) const;
  // The name a chain of name references ends at (a few hops at most, so a
  // cycle ends too); `name` itself when it is no reference.
  std::string resolve_nameref(std::string_view name) const;
  // Where the chain of name references from `name` ends. A chain that comes
  // back to a local reference inside a function names the global variable
  // of that name (`global`); one that comes back at the top level names
  // nothing (`circular`).
  struct NamerefEnd {
    std::string name;
    bool global = false;
    bool circular = false;
  };
  NamerefEnd follow_nameref(std::string_view name) const;
  // The variable a lookup of `name` finds once name references are followed
  // (the last reference itself when its value names no variable).
  std::optional<std::pair<ScopeType, const ShellVariable*>> get_followed(std::string_view name) const;
  // When the chain from `name` ends at a reference to an array element
  // ("name[subscript]"): the array's name and the subscript text.
  std::optional<std::pair<std::string, std::string>> nameref_element(std::string_view name) const;
  std::optional<std::string> get_str(std::string_view name, InterpreterAccess* access) const;

  Status update_or_add(std::string_view name, const AssignedValue& value, UpdateAdjustment adjustment,
                       ScopeFilter filter, ScopeType scope_type, const IntegerEvaluator* eval = nullptr);
  Status update_or_add_array_element(std::string_view name, std::string_view index, std::string_view value,
                                     ScopeFilter filter, ScopeType scope_type, const IntegerEvaluator* eval = nullptr);
  // update_or_add_array_element with a resolved index (no subscript to
  // evaluate) and a value that is moved in.
  Status store_array_element(std::string_view name, uint64_t index, std::string value, ScopeType scope_type,
                             const IntegerEvaluator* eval = nullptr);
  Status add(std::string_view name, ShellVariable var, ScopeType scope_type);
  Result<std::optional<ShellVariable>> unset(std::string_view name);
  Result<bool> unset_index(std::string_view name, std::string_view index);

  std::map<std::string, const ShellVariable*> exported_variables() const;
  // The same as a list in name order, naming the variables in place (valid
  // until the environment changes); no copy of a name is made.
  std::vector<std::pair<std::string_view, const ShellVariable*>> exported_variable_list() const;
  // The same into `out`, whose room is reused.
  void exported_variable_list(std::vector<std::pair<std::string_view, const ShellVariable*>>& out) const;
  // One exported name as found, with what places it in a child's environment.
  struct ExportedEntry {
    std::string_view name;
    uint32_t table;
    uint32_t bucket;
    uint64_t order;
    const ShellVariable* var;
    // The same variable at the same place (the name compared as the key it views).
    bool same(const ExportedEntry& o) const {
      return name.data() == o.name.data() && name.size() == o.name.size() && table == o.table &&
             bucket == o.bucket && order == o.order && var == o.var;
    }
  };
  // The names the last call found, in the order it found them: a call that
  // finds the same ones in the same order leaves `out` as that call left it.
  struct ExportedListMemo {
    std::vector<ExportedEntry> found;
    std::vector<ExportedEntry> scratch;
  };
  void exported_variable_list(std::vector<std::pair<std::string_view, const ShellVariable*>>& out,
                              ExportedListMemo& memo) const;
  std::unordered_map<std::string, const ShellVariable*> visible_variables(ScopeFilter filter) const;

  // The shell's state (its variables, functions and aliases) stays within a
  // bound, the session's capture limit: a change that may make it larger
  // first reserves the bytes it adds (`replaced`: the value it takes the
  // place of, if any), and fails with "too much data" when the state would
  // pass the bound. Reservations are only added up; the state is counted
  // afresh when they reach the room the last count left, so most changes
  // cost one addition (and a count follows a change of the bound).
  Status reserve(size_t incoming, const ShellValue* replaced = nullptr);
  // What the variables of every scope count for against the bound.
  size_t counted_bytes() const;

  // Called after `name` got a new value: some variables change shell
  // options when assigned (a non-empty GLOBIGNORE turns dotglob on).
  void variable_changed(std::string_view name);
  // Tell the assignment watch, when there is one, of the value `name` now shows, or of the
  // text one of its elements was given (for stores that bypass the calls above).
  void note_assigned(std::string_view name) {
    if (assignment_watch) tell_watch(name, nullptr);
  }
  void note_element(std::string_view name, std::string_view text) {
    if (assignment_watch && assignment_watch->wants(name)) assignment_watch->assigned_element(name, text);
  }

  // Sees every assignment while set (copies of the interpreter share it).
  std::shared_ptr<AssignmentWatch> assignment_watch;

  bool export_on_modify = false;
  // The interpreter this environment belongs to (kept current when an
  // interpreter is copied), for dynamic variables' setters.
  Interpreter* owner = nullptr;

 private:
  // `var`: the variable that was given the value; null: the one `name` finds.
  void tell_watch(std::string_view name, const ShellVariable* var);
  Status pop_propagating_scope(ScopeType expected);
  void choose_trace_fd();
  bool allowed(const VariableScope& s, ScopeFilter filter) const;
  // Whether only the outermost (global) scope may hold the name: no scope
  // above it has held a name with its bit. Most lookups are of globals, and
  // this spares them the walk past every function level.
  bool only_outermost_may_hold(const HashedName& key) const { return inner_bit_counts_[key.hash >> 58] == 0; }
  std::vector<VariableScope> scopes_;
  // Per summary bit: how many scopes above the outermost have it set.
  std::array<uint32_t, 64> inner_bit_counts_{};
  size_t entry_count_ = 0;
  uint64_t last_table_order_ = 0;
  // Bytes reserved since the state was last counted, and how many more it
  // had room for then.
  size_t grown_ = 0;
  size_t room_ = 0;
  size_t counted_limit_ = 0;  // the bound the room was left under
  Status reserve_counted(size_t incoming, const ShellValue* replaced);
  // Gives the scope's table more buckets, as the next name would overfill it.
  void make_room_for_name(VariableScope& scope);
};

// What a value counts for against the bound on the shell's state: its text,
// and for each array element its key and text and the room the element
// itself takes.
size_t counted_value_bytes(const ShellValue& value);
size_t counted_assigned_bytes(const AssignedValue& value);
inline constexpr size_t kCountedVariableBytes = 128;
inline constexpr size_t kCountedElementBytes = 64;
inline constexpr size_t kCountedKeyedElementBytes = 192;

bool is_valid_variable_name(std::string_view text);
// The 32-bit FNV-1 hash, which places a name in bash's variable and function
// tables and so fixes the order a child's environment comes in.
uint32_t fnv1_hash(std::string_view name);
// What a name reference may hold: a variable name, or an array element "name[subscript]".
bool is_reference_name(std::string_view text);

// `unset 'name[index]'`: the index is a key for associative arrays and an
// arithmetic expression (evaluated by `eval`) for everything else.
Result<bool> unset_array_element(VariableEnvironment& env, std::string_view name, std::string_view index,
                                 const IntegerEvaluator& eval);

}  // namespace tolv

#pragma once
// Records as tables of fields: one declaration per record lists its
// arguments in order, each tied to the member it fills, and one generic
// mapping makes the command definition and the record from it.
//
// A table is a type with `about` and `fields` (a tuple of the field
// builders below, or a static function returning one), and optionally
// help_flag, whole_word_options, override_usage, long_about and
// internal_name. records.cpp writes its tables as traits; a record local to
// a builtin's file writes its table inside the record (TOLV_RECORD_TABLE).
#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tolv-builtins/args.hpp"
#include "tolv-builtins/records.hpp"

namespace tolv::builtins {

// A letter with a plus form: "-x" sets, "+x" clears; both may be given.
struct Toggle {
  bool set = false, cleared = false;
  bool given() const { return set || cleared; }
  // +1 to set, -1 to clear, 0 for neither or both.
  int ask() const { return set == cleared ? 0 : set ? 1 : -1; }
  bool operator==(const Toggle&) const = default;
};

}  // namespace tolv::builtins

namespace tolv::builtins::fields {

// The argument's check and the reading of its value follow from the
// member's type (or an element of an array member, with .at(i)):
//   bool                        a flag
//   Toggle                      a flag with a plus form ("+x")
//   int8_t                      a number in -128..127 (with a default)
//   std::optional<int32_t>, std::optional<int64_t>, std::optional<uint64_t>
//                               a number in the type's range, when given
//   std::string                 a required value
//   std::optional<std::string>  a value, when given
//   std::vector<std::string>    every value given
// A field with a reader (.read_with) takes its value type from the reader,
// which both checks a value and reads it.

enum class FieldKind : uint8_t { Flag, Option, Operand, Operands, OptionWords, Positions };

template <class T>
struct Element {
  using type = T;
};
template <class T, size_t N>
struct Element<T[N]> {
  using type = T;
};
template <class T, size_t N>
struct Element<std::array<T, N>> {
  using type = T;
};

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

template <class R, class T>
struct FieldDef {
  using Value = typename Unwrapped<typename Element<T>::type>::type;
  using Reader = std::optional<std::string> (*)(std::string_view, Value*);

  const char* id;
  FieldKind kind;
  char32_t letter;
  const char* value_name;
  const char* help;
  T R::*member;
  const char* default_text = nullptr;
  char32_t alias = 0;
  bool hyphen_values = false, negative_numbers = false, trailing = false, required = false, maybe_value = false;
  bool plus = false, next_word_value = false;
  const char* long_name = nullptr;
  size_t element = 0;  // the element an array member's field fills
  Reader reader = nullptr;

  constexpr FieldDef with_default(const char* d) const { auto f = *this; f.default_text = d; return f; }
  constexpr FieldDef with_alias(char32_t a) const { auto f = *this; f.alias = a; return f; }
  constexpr FieldDef hyphens() const { auto f = *this; f.hyphen_values = true; return f; }
  constexpr FieldDef negatives() const { auto f = *this; f.negative_numbers = true; return f; }
  constexpr FieldDef rest() const { auto f = *this; f.trailing = true; return f; }
  constexpr FieldDef needed() const { auto f = *this; f.required = true; return f; }
  // An option whose value may be left out.
  constexpr FieldDef value_optional() const { auto f = *this; f.maybe_value = true; return f; }
  // The letter may also be given as "+x".
  constexpr FieldDef with_plus() const { auto f = *this; f.plus = true; return f; }
  // The value is a next word only (set -o name); see Arg::value_in_next_word.
  constexpr FieldDef value_in_next_word() const { auto f = *this; f.next_word_value = true; return f; }
  constexpr FieldDef long_only(const char* name) const { auto f = *this; f.long_name = name; return f; }
  constexpr FieldDef at(size_t i) const { auto f = *this; f.element = i; return f; }
  constexpr FieldDef read_with(Reader r) const { auto f = *this; f.reader = r; return f; }
};

template <class R, class T>
constexpr FieldDef<R, T> flag(const char* id, char32_t letter, T R::*m, const char* help) {
  return {id, FieldKind::Flag, letter, nullptr, help, m};
}
// A letter given as "-x" or "+x" (a Toggle member, or array of them).
template <class R, class T>
constexpr FieldDef<R, T> toggle(const char* id, char32_t letter, T R::*m, const char* help) {
  static_assert(std::is_same_v<typename Element<T>::type, Toggle>);
  return FieldDef<R, T>{id, FieldKind::Flag, letter, nullptr, help, m}.with_plus();
}
template <class R, class T>
constexpr FieldDef<R, T> option(const char* id, char32_t letter, const char* value_name, T R::*m, const char* help) {
  return {id, FieldKind::Option, letter, value_name, help, m};
}
template <class R, class T>
constexpr FieldDef<R, T> operand(const char* id, const char* value_name, T R::*m, const char* help) {
  return {id, FieldKind::Operand, 0, value_name, help, m};
}
template <class R, class T>
constexpr FieldDef<R, T> operands(const char* id, const char* value_name, T R::*m, const char* help) {
  return {id, FieldKind::Operands, 0, value_name, help, m};
}
// Every hyphen word that is no option, under whole-word options (hidden).
template <class R, class T>
constexpr FieldDef<R, T> option_words(const char* id, T R::*m) {
  return {id, FieldKind::OptionWords, 0, nullptr, "", m};
}
// Every "+N" and "-N" word, sign kept (hidden): the directory stack's positions.
template <class R, class T>
constexpr FieldDef<R, T> positions(const char* id, T R::*m) {
  return {id, FieldKind::Positions, 0, nullptr, "", m};
}

// One field per row of a table: make(i) for i in 0..N-1.
template <size_t N, class Make>
auto per_row(Make make) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array{make(I)...};
  }(std::make_index_sequence<N>{});
}

template <class N>
ValueCheck number_check() {
  if constexpr (std::is_same_v<N, uint64_t>) return unsigned_word();
  else return signed_range(std::numeric_limits<N>::min(), std::numeric_limits<N>::max());
}

template <class N>
N number_from(const std::string& t) {
  if constexpr (std::is_same_v<N, uint64_t>) {
    uint64_t v = 0;
    parse_unsigned(t, &v);
    return v;
  } else {
    int64_t v = 0;
    parse_signed(t, INT64_MIN, INT64_MAX, &v);
    return static_cast<N>(v);
  }
}

template <class R, class T>
Arg argument_of(const FieldDef<R, T>& f) {
  using V = typename FieldDef<R, T>::Value;
  Arg a;
  switch (f.kind) {
    case FieldKind::Flag: a = Arg::flag(f.id, f.letter, f.help); break;
    case FieldKind::Option: a = Arg::option(f.id, f.letter, f.value_name, f.help); break;
    case FieldKind::Operand: a = Arg::positional_one(f.id, f.value_name, f.help); break;
    case FieldKind::Operands: a = Arg::positional_list(f.id, f.value_name, f.help); break;
    case FieldKind::OptionWords:
    case FieldKind::Positions:
      a.id = f.id;
      a.hidden = true;
      a.takes_value = f.kind == FieldKind::Positions;
      a.multiple = f.kind == FieldKind::Positions;
      a.takes_option_words = f.kind == FieldKind::OptionWords;
      a.numbered = f.kind == FieldKind::Positions;
      break;
  }
  if (f.reader) {
    auto read = f.reader;
    a.with_check([read](std::string_view t) { return read(t, nullptr); });
  } else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
    a.with_check(number_check<V>());
  }
  if (f.long_name) {
    a.long_name = f.long_name;
    if (!f.letter) a.short_name.reset();
  }
  if (f.plus) a.with_plus_form();
  if (f.next_word_value) a.value_in_next_word = true;
  if (f.default_text) a.with_default(f.default_text);
  if (f.alias) a.hidden_short_aliases.push_back(f.alias);
  if (f.hyphen_values) a.hyphen_values();
  if (f.negative_numbers) a.negative_numbers();
  if (f.trailing) a.make_trailing();
  if (f.required) a.make_required();
  if (f.maybe_value) a.value_optional();
  return a;
}

template <class E>
constexpr bool kMappedType =
    std::is_same_v<E, Toggle> || std::is_same_v<E, bool> || std::is_same_v<E, std::vector<std::string>> ||
    std::is_same_v<E, std::optional<std::string>> || std::is_same_v<E, std::string> ||
    std::is_integral_v<typename Unwrapped<E>::type>;

template <class E, class F>
bool fill_value(E& out, const F& f, const Matches& m) {
  if constexpr (std::is_same_v<E, Toggle>) {
    out = Toggle{m.flag(f.id), m.cleared(f.id)};
  } else if constexpr (std::is_same_v<E, bool>) {
    out = m.flag(f.id);
  } else if constexpr (std::is_same_v<E, std::vector<std::string>>) {
    out = m.many(f.id);
    if (f.required && out.empty()) return false;
  } else if constexpr (std::is_same_v<E, std::optional<std::string>>) {
    out = m.one(f.id);
  } else if constexpr (std::is_same_v<E, std::string>) {
    auto v = m.one(f.id);
    if (!v) return false;
    out = *v;
  } else if constexpr (std::is_integral_v<E>) {
    auto v = m.one(f.id);
    if (!v) return false;
    out = number_from<E>(*v);
  } else {
    if (auto v = m.one(f.id)) out = number_from<typename Unwrapped<E>::type>(*v);
  }
  return true;
}

// Fills one member (or its element); false names the field as missing.
template <class R, class T>
bool fill(R& r, const FieldDef<R, T>& f, const Matches& m) {
  auto& out = [&]() -> auto& {
    if constexpr (std::is_same_v<typename Element<T>::type, T>) return r.*(f.member);
    else return (r.*(f.member))[f.element];
  }();
  using E = std::remove_reference_t<decltype(out)>;
  using V = typename FieldDef<R, T>::Value;
  if constexpr (kMappedType<E>) {
    if (!f.reader) return fill_value(out, f, m);
  }
  // Read by the field's reader (a field of another type has one).
  if (auto v = m.one(f.id)) {
    V read{};
    if (f.reader) f.reader(*v, &read);
    out = std::move(read);
    return true;
  }
  return !std::is_same_v<E, V>;  // a value the record must have
}

template <class Table>
constexpr auto table_fields() {
  if constexpr (requires { Table::fields(); }) return Table::fields();
  else return Table::fields;
}

template <class Table>
void describe_record(Command& c) {
  c.about = Table::about;
  if constexpr (requires { Table::internal_name; }) c.name = Table::internal_name;
  if constexpr (requires { Table::long_about; }) c.long_about = Table::long_about;
  if constexpr (requires { Table::override_usage; }) c.override_usage = Table::override_usage;
  if constexpr (requires { Table::help_flag; }) c.help_flag = Table::help_flag;
  if constexpr (requires { Table::whole_word_options; }) c.whole_word_options = Table::whole_word_options;
  if constexpr (requires { Table::plus_words; }) c.plus_words = Table::plus_words;
  if constexpr (requires { Table::skip_empty_words; }) c.skip_empty_words = Table::skip_empty_words;
  std::apply([&](const auto&... f) { (c.arg(argument_of(f)), ...); }, table_fields<Table>());
}

template <class R, class Table>
std::optional<R> record_from(const Matches& m, MissingField& missing) {
  R r{};
  bool ok = true;
  auto one = [&](const auto& f) {
    if (ok && !fill(r, f, m)) {
      ok = false;
      missing = f.id;
    }
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, table_fields<Table>());
  if (!ok) return std::nullopt;
  return r;
}

}  // namespace tolv::builtins::fields

// The mapping of a record declared elsewhere (a header) from its table.
#define TOLV_TABLE_MAPPING(R, TABLE)                                                          \
  void R::add_arguments(::tolv::builtins::Command& c) {                                       \
    ::tolv::builtins::fields::describe_record<TABLE>(c);                                      \
  }                                                                                           \
  std::optional<R> R::from_matches(const ::tolv::builtins::Matches& m,                        \
                                   ::tolv::builtins::MissingField& missing) {                 \
    return ::tolv::builtins::fields::record_from<R, TABLE>(m, missing);                       \
  }

// Inside a record local to a builtin's file (after its members and a
// `static constexpr const char* about`): the table of its fields and the
// generic mapping.
#define TOLV_RECORD_TABLE(R, ...)                                                             \
  static auto fields() {                                                                      \
    using namespace ::tolv::builtins::fields;                                                 \
    return std::make_tuple(__VA_ARGS__);                                                      \
  }                                                                                           \
  TOLV_RECORD_SELF_MAPPING(R)

// The generic mapping of a record that writes its own `static auto fields()`
// (one that joins rows made from a table, say).
#define TOLV_RECORD_SELF_MAPPING(R)                                                           \
  static void add_arguments(::tolv::builtins::Command& c) {                                   \
    ::tolv::builtins::fields::describe_record<R>(c);                                          \
  }                                                                                           \
  static std::optional<R> from_matches(const ::tolv::builtins::Matches& m,                    \
                                       ::tolv::builtins::MissingField& missing) {             \
    return ::tolv::builtins::fields::record_from<R, R>(m, missing);                           \
  }

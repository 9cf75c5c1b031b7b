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
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tolv-builtins/args.hpp"
#include "tolv-builtins/records.hpp"

namespace tolv::builtins::fields {

// The argument's check and the reading of its value follow from the
// member's type:
//   bool                        a flag
//   int8_t                      a number in -128..127 (with a default)
//   std::optional<int32_t>, std::optional<int64_t>, std::optional<uint64_t>
//                               a number in the type's range, when given
//   std::string                 a required value
//   std::optional<std::string>  a value, when given
//   std::vector<std::string>    every value given

enum class FieldKind : uint8_t { Flag, Option, Operand, Operands, OptionWords };

template <class R, class T>
struct FieldDef {
  const char* id;
  FieldKind kind;
  char32_t letter;
  const char* value_name;
  const char* help;
  T R::*member;
  const char* default_text = nullptr;
  char32_t alias = 0;
  bool hyphen_values = false, negative_numbers = false, trailing = false, required = false, maybe_value = false;

  constexpr FieldDef with_default(const char* d) const { auto f = *this; f.default_text = d; return f; }
  constexpr FieldDef with_alias(char32_t a) const { auto f = *this; f.alias = a; return f; }
  constexpr FieldDef hyphens() const { auto f = *this; f.hyphen_values = true; return f; }
  constexpr FieldDef negatives() const { auto f = *this; f.negative_numbers = true; return f; }
  constexpr FieldDef rest() const { auto f = *this; f.trailing = true; return f; }
  constexpr FieldDef needed() const { auto f = *this; f.required = true; return f; }
  // An option whose value may be left out.
  constexpr FieldDef value_optional() const { auto f = *this; f.maybe_value = true; return f; }
};

template <class R, class T>
constexpr FieldDef<R, T> flag(const char* id, char32_t letter, T R::*m, const char* help) {
  return {id, FieldKind::Flag, letter, nullptr, help, m};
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

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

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
  using V = typename Unwrapped<T>::type;
  Arg a;
  switch (f.kind) {
    case FieldKind::Flag: a = Arg::flag(f.id, f.letter, f.help); break;
    case FieldKind::Option: a = Arg::option(f.id, f.letter, f.value_name, f.help); break;
    case FieldKind::Operand: a = Arg::positional_one(f.id, f.value_name, f.help); break;
    case FieldKind::Operands: a = Arg::positional_list(f.id, f.value_name, f.help); break;
    case FieldKind::OptionWords:
      a.id = f.id;
      a.hidden = true;
      a.takes_option_words = true;
      break;
  }
  if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) a.with_check(number_check<V>());
  if (f.default_text) a.with_default(f.default_text);
  if (f.alias) a.hidden_short_aliases.push_back(f.alias);
  if (f.hyphen_values) a.hyphen_values();
  if (f.negative_numbers) a.negative_numbers();
  if (f.trailing) a.make_trailing();
  if (f.required) a.make_required();
  if (f.maybe_value) a.value_optional();
  return a;
}

// Fills one member; false names the field as missing.
template <class R, class T>
bool fill(R& r, const FieldDef<R, T>& f, const Matches& m) {
  T& out = r.*(f.member);
  if constexpr (std::is_same_v<T, bool>) {
    out = m.flag(f.id);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out = m.many(f.id);
    if (f.required && out.empty()) return false;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    out = m.one(f.id);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto v = m.one(f.id);
    if (!v) return false;
    out = *v;
  } else if constexpr (std::is_integral_v<T>) {
    auto v = m.one(f.id);
    if (!v) return false;
    out = number_from<T>(*v);
  } else {
    static_assert(std::is_integral_v<typename Unwrapped<T>::type>, "a field of a type records do not map");
    if (auto v = m.one(f.id)) out = number_from<typename Unwrapped<T>::type>(*v);
  }
  return true;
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
  static void add_arguments(::tolv::builtins::Command& c) {                                   \
    ::tolv::builtins::fields::describe_record<R>(c);                                          \
  }                                                                                           \
  static std::optional<R> from_matches(const ::tolv::builtins::Matches& m,                    \
                                       ::tolv::builtins::MissingField& missing) {             \
    return ::tolv::builtins::fields::record_from<R, R>(m, missing);                           \
  }

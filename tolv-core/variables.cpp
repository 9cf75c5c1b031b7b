/*
 * Holds shell variables: their values (text, indexed and associative arrays, computed ones), the
 * rules for assigning to them, and the stack of scopes in which names are looked up. An assignment
 * by name finds the variable from the innermost scope outwards, follows name references, reserves
 * room under the data limit, and then lets the variable apply its integer or case attribute and
 * store the result. A name not found goes through `add`, which puts it in the nearest scope of the
 * requested type and keeps the name bits, counters and order stamps that later lookups and the
 * child environment depend on. Scopes must be pushed and popped in pairs, with the global one
 * staying at the bottom of the stack.
 */
#include "tolv-core/variables.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <bit>
#include <limits>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/case_map.hpp"
#include "base/utf8.hpp"
#include "tolv-core/interpreter.hpp"
#include "tolv-core/interpreter_access.hpp"
#include "tolv-core/quoting.hpp"

namespace tolv {

// ---------------------------------------------------------------------------
// Integer readings

int64_t read_decimal_integer(std::string_view t) {
  // Text that is not a whole decimal number reads as 0 instead of failing: empty text, a lone
  // sign, a stray character as in "12x", and a value outside the 64-bit range.
  if (t.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return 0;
  uint64_t mag = 0;
  // The negative side reaches one further than the positive one, so the magnitude is gathered
  // unsigned against a limit that depends on the sign.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return 0;
    // Tests before multiplying, so that `mag` cannot pass the limit. With the limit
    // 9223372036854775807 and 922337203685477580 read so far, a last digit 7 gives a bound of
    // 922337203685477580 and is taken, while an 8 gives 922337203685477579 and the result is 0.
    if (mag > (limit - (c - '0')) / 10) return 0;
    mag = mag * 10 + (c - '0');
  }
  // The lowest value gets its own branch because its magnitude, 2^63, has no positive int64_t that
  // could be negated.
  if (neg) return mag == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
  return int64_t(mag);
}

// Reads the full unsigned 64-bit range, unlike the signed reading above. A leading '+' is
// accepted, so "+7" gives 7; a '-' is a stray character like any other, so "-1" gives 0, as do
// empty text and an overflowing number.
uint64_t read_unsigned_index(std::string_view t) {
  size_t i = 0;
  if (!t.empty() && t[0] == '+') i = 1;
  if (i == t.size()) return 0;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return 0;
    if (v > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

namespace {

// Looks at the form alone and says nothing about the size of the number. It separates a real "0"
// from the 0 that read_unsigned_index returns for text it cannot read.
bool is_plain_unsigned(std::string_view t) {
  size_t i = (!t.empty() && t[0] == '+') ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// Adds in unsigned arithmetic, where overflow wraps by definition; in signed arithmetic it would
// be undefined. "9223372036854775807" and "1" give "-9223372036854775808". An operand that is not
// a decimal number counts as 0.
std::string wrapping_sum(std::string_view a, std::string_view b) {
  uint64_t s = uint64_t(read_decimal_integer(a)) + uint64_t(read_decimal_integer(b));
  return std::to_string(int64_t(s));
}

}  // namespace

// ---------------------------------------------------------------------------
// Case mapping

std::string capitalize_first(std::string_view text) {
  std::string lower = vorn::base::to_lower_simple(text);
  // The length in bytes of the first character, which may be more than one: in "éa" it is 2, so
  // the whole letter is raised and not half of it. Empty text has no character to measure.
  size_t n = lower.empty() ? 0 : vorn::base::utf8::char_len(lower, 0);
  return vorn::base::to_upper_simple(std::string_view(lower).substr(0, n)) + lower.substr(n);
}

// White space alone starts a new word, and the letters after an initial stay as they are: "foo-bar
// bAZ" becomes "Foo-bar BAZ". This differs from capitalize_first, which lowers the rest.
std::string capitalize_word_initials(std::string_view text) {
  std::string out;
  bool at_start = true;
  for (size_t i = 0; i < text.size();) {
    auto d = vorn::base::utf8::decode_at(text, i);
    std::string_view ch = text.substr(i, d.len);
    i += d.len;
    // Bytes that do not decode cannot be white space and so count as part of a word.
    if (d.valid() && vorn::base::utf8::is_white_space(d.cp)) {
      out += ch;
      at_start = true;
    } else {
      out += at_start ? vorn::base::to_upper_simple(ch) : std::string(ch);
      at_start = false;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Transforms and assignment

namespace {
// The shell whose locale decides how non-ASCII text changes case. It is kept per thread, so shells
// running on different threads do not see each other's; while it is null, the full case mapping
// applies.
thread_local const Interpreter* command_shell = nullptr;
}  // namespace

// Remembers the shell set before, so scopes can nest: the destructor puts the outer one back. The
// pointer is not owned, so the shell has to outlive the scope object.
CommandShellScope::CommandShellScope(const Interpreter& shell) : previous_(command_shell) { command_shell = &shell; }
CommandShellScope::~CommandShellScope() { command_shell = previous_; }

// The integer attribute comes first and settles the result, so a case attribute has no effect on
// an integer variable. An error can come from the evaluator alone; with `treat_as_integer` false
// the call succeeds, and ShellVariable::assign relies on that when it appends.
Result<std::string> apply_transforms(std::string_view text, bool treat_as_integer, UpdateTransform transform,
                                     const IntegerEvaluator* eval) {
  if (treat_as_integer) {
    // Integer variables evaluate what is stored in them, as bash does; a
    // caller without an evaluator gets the plain decimal reading.
    if (eval && *eval) {
      auto v = (*eval)(text);
      if (!v.ok()) return fail(std::move(v).error());
      return std::to_string(*v);
    }
    return std::to_string(read_decimal_integer(text));
  }
  // In a locale whose text is not multibyte, a byte beyond ASCII is not part of a UTF-8 letter, so
  // just the ASCII letters change case. Pure ASCII text skips this test's result and takes the
  // common path below.
  if (transform != UpdateTransform::None && command_shell && !vorn::base::utf8::is_ascii(text) &&
      !text_is_multibyte(*command_shell)) {
    switch (transform) {
      case UpdateTransform::None: break;
      case UpdateTransform::Lowercase: return vorn::base::to_lower_ascii(text);
      case UpdateTransform::Uppercase: return vorn::base::to_upper_ascii(text);
      case UpdateTransform::Capitalize: {
        std::string out = vorn::base::to_lower_ascii(text);
        // `out` cannot be empty here, because empty text is ASCII and does not enter this branch.
        out.replace(0, 1, vorn::base::to_upper_ascii(out.substr(0, 1)));
        return out;
      }
    }
  }
  switch (transform) {
    case UpdateTransform::None: return std::string(text);
    case UpdateTransform::Lowercase: return vorn::base::to_lower_simple(text);
    case UpdateTransform::Uppercase: return vorn::base::to_upper_simple(text);
    case UpdateTransform::Capitalize: return capitalize_first(text);
  }
  return std::string(text);
}

Result<std::string> ShellVariable::apply_transforms(std::string_view text, const IntegerEvaluator* eval) const {
  return tolv::apply_transforms(text, treat_as_integer, transform_on_update, eval);
}

// Elements without a subscript follow the one before them, starting one past the highest index in
// `map`. With indexes 0 to 2 already held, (a [7]=b c) fills 3, 7 and 8. A failing subscript ends
// the walk with the earlier elements already in `map`, so a caller that wants all or nothing
// passes a fresh map.
Status ShellValue::indexed_array_from_literal(IndexedArray& map, const std::vector<ArrayElement>& elements,
                                              const IntegerEvaluator* eval, bool integer) {
  uint64_t next = map.next_index();
  for (const auto& e : elements) {
    uint64_t idx = next;
    if (e.key) {
      // [expr]=value: the subscript is arithmetic, negative ones count back
      // from the end; one before the start assigns nothing.
      if (is_plain_unsigned(*e.key) || !eval || !*eval) {
        // Plain digits need no arithmetic and skip the evaluator. The same reading serves callers
        // that have no evaluator to offer.
        idx = read_unsigned_index(*e.key);
      } else {
        auto v = (*eval)(*e.key);
        if (!v.ok()) return fail(std::move(v).error());
        const int64_t n = *v;
        if (n < 0) {
          // With 5 as the next index, -2 gives `back` 2 and so index 3. Adding 1 before negating
          // keeps the lowest int64_t from overflowing: it becomes 2^63 exactly.
          const uint64_t top = map.next_index(), back = uint64_t(-(n + 1)) + 1;
          // Skips the element without moving `next`, so an unsubscripted element after it lands
          // where it would have landed without the skipped one.
          if (back > top) continue;
          idx = top - back;
        } else {
          idx = uint64_t(n);
        }
      }
    }
    // [i]+=value adds to what the list (or the array, for +=) holds there.
    const std::string* held = e.append ? map.find(idx) : nullptr;
    map.set(idx, !held ? e.value : integer ? wrapping_sum(*held, e.value) : *held + e.value);
    // A subscript moves the position backwards as well as forwards: after [1]=x the next plain
    // element goes to 2, even if higher indexes are filled.
    next = idx + 1;
  }
  return {};
}

Status ShellValue::associative_array_from_literal(AssociativeMap& map, const std::vector<ArrayElement>& elements,
                                                  bool integer) {
  if (elements.empty()) return {};
  // The first element sets the form of the whole list. After a [key]=value
  // every element needs its subscript (one without is skipped); after a
  // plain word the list is key, value, key, value..., and a [key]=value
  // among them is a plain word as written.
  if (elements.front().key) {
    // [key]+=value adds to the value the array held before the list.
    std::optional<AssociativeMap> before;
    // The copy of the whole map is made just when some element appends. Because appends read from
    // this copy, a key that held "a" ends as "ac" after ([k]+=b [k]+=c): the second append does
    // not see the first.
    if (std::any_of(elements.begin(), elements.end(), [](const ArrayElement& e) { return e.append; })) before = map;
    for (const auto& e : elements) {
      // An empty key names no element: bash reports it and goes on.
      if (!e.key || e.key->empty()) continue;
      if (!e.append) {
        map[*e.key] = e.value;
        continue;
      }
      // `before` holds a map whenever this line is reached, since an appending element is what
      // caused the copy to be made.
      auto held = before->find(*e.key);
      map[*e.key] = held == before->end() ? e.value
                    : integer             ? wrapping_sum(held->second, e.value)
                                          : held->second + e.value;
    }
    return {};
  }
  auto as_word = [](const ArrayElement& e) { return e.key ? "[" + *e.key + "]=" + e.value : e.value; };
  // Takes the words in pairs; a last key without a partner gets an empty value, so (a 1 b) stores
  // "1" under a and "" under b.
  for (size_t i = 0; i < elements.size(); i += 2) {
    map[as_word(elements[i])] = i + 1 < elements.size() ? as_word(elements[i + 1]) : std::string();
  }
  return {};
}

namespace {

// Returns a changed copy and leaves the caller's value alone. Only the values go through the
// variable's attributes; subscripts and keys are kept as written, to be read later by the array
// being filled. The first failing element ends the whole assignment.
Result<AssignedValue> transformed(const ShellVariable& var, const AssignedValue& v, const IntegerEvaluator* eval) {
  AssignedValue out = v;
  if (v.is_array) {
    for (auto& e : out.elements) {
      auto t = var.apply_transforms(e.value, eval);
      if (!t.ok()) return fail(std::move(t).error());
      e.value = std::move(*t);
    }
  } else {
    auto t = var.apply_transforms(v.scalar, eval);
    if (!t.ok()) return fail(std::move(t).error());
    out.scalar = std::move(*t);
  }
  return out;
}

}  // namespace

namespace {

// Atomic because the counter is shared by the whole process. Stamps start at 1 and grow, so two
// assignments do not share one and a changed stamp shows that a variable was assigned in between.
uint64_t next_assignment_stamp() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

}  // namespace

// Tries the cheap cases first (plain text, then computed variables with their own text handling),
// then splits into replacing and appending. An array variable given a scalar stores it at element
// "0". `owner` is needed just for computed variables, whose setters act on the shell.
Status ShellVariable::assign(const AssignedValue& raw, bool append, const IntegerEvaluator* eval, Interpreter* owner) {
  if (readonly) return fail(ErrorKind::ReadonlyVariable);
  // Taken before the value is evaluated, so the stamp also moves when the assignment fails further
  // down.
  assignment_stamp = next_assignment_stamp();

  if (!append && !raw.is_array && !treat_as_integer && transform_on_update == UpdateTransform::None) {
    // A plain text replacing plain text: reuse the storage, copy nothing else.
    if (auto* text = std::get_if<std::string>(&value.storage())) {
      text->assign(raw.scalar);
      return {};
    }
    // The same for a variable that has no value yet (a fresh `local`).
    if (value.is_unset() && value.unset_kind() == UnsetKind::Untyped) {
      value = ShellValue(raw.scalar);
      return {};
    }
  }
  if (const auto* dynamic = std::get_if<ShellValue::Dynamic>(&value.storage());
      dynamic && dynamic->takes_text && !raw.is_array) {
    // Without a shell or a setter the assignment is accepted and dropped, not reported as an
    // error.
    if (!owner || !dynamic->setter) return {};
    // The variable itself says, for the state the shell is in now, whether it takes the text as
    // written or a number worked out from it.
    const bool as_text = dynamic->takes_text(*owner);
    std::string current;
    if (append) {
      // Taking the value to add to is no read that makes SECONDS arithmetic.
      const bool was_read = owner->seconds_read;
      InterpreterAccess access(*owner);
      current = value.to_text(&access).value_or(std::string());
      owner->seconds_read = was_read;
    }
    // Without an evaluator (an arithmetic assignment) the text is a number.
    if (as_text || !eval || !*eval) {
      dynamic->setter(*owner, current + raw.scalar);
      return {};
    }
    auto evaluated = (*eval)(raw.scalar);
    // An expression that fails to evaluate counts as 0 here and does not fail the assignment.
    const int64_t n = evaluated.ok() ? *evaluated : 0;
    const std::string text = std::to_string(n);
    // Adds as numbers when appending: with a current value of "5", the text "2+1" is evaluated to
    // 3 and the setter receives "8".
    dynamic->setter(*owner, append ? wrapping_sum(current, text) : text);
    return {};
  }
  // A variable without integer or case attributes takes the value as it is,
  // without a copy.
  const bool plain = !treat_as_integer && transform_on_update == UpdateTransform::None;
  if (!append) {
    // When `plain` holds, the empty value is just a filler that lets `v` refer to `raw` below,
    // which spares a copy of a large list.
    Result<AssignedValue> tv = plain ? Result<AssignedValue>(AssignedValue{}) : transformed(*this, raw, eval);
    if (!tv.ok()) return fail(std::move(tv).error());
    const AssignedValue& v = plain ? raw : *tv;
    if (v.is_array) {
      if (value.is_assoc_kind()) {
        AssociativeMap m;
        auto st = ShellValue::associative_array_from_literal(m, v.elements, treat_as_integer);
        if (!st.ok()) return st;
        value = ShellValue(std::move(m));
      } else {
        // Filled aside and moved in at the end, so a subscript that fails to evaluate leaves the
        // old value whole. This is also why `next` starts at 0 for a replacing list.
        IndexedArray m;
        auto st = ShellValue::indexed_array_from_literal(m, v.elements, eval, treat_as_integer);
        if (!st.ok()) return st;
        value = ShellValue(std::move(m));
      }
      return {};
    }
    // Computed variables without text handling of their own get the already transformed scalar.
    // One without a setter, or a call without a shell, ignores the assignment and reports success.
    if (value.is_dynamic()) {
      const auto& dynamic = std::get<ShellValue::Dynamic>(value.storage());
      if (owner && dynamic.setter) dynamic.setter(*owner, v.scalar);
      return {};
    }
    // What falls past this test is an array, or a variable declared as one without a value yet;
    // both go on to element "0". The transform runs there a second time without an evaluator,
    // which is harmless because a decimal integer reads back as itself.
    if (value.is_string() || (value.is_unset() && value.unset_kind() == UnsetKind::Untyped)) {
      value = ShellValue(v.scalar);
      return {};
    }
    // Arrays take a scalar at element "0" (already transformed above).
    return assign_at_index("0", v.scalar, false, nullptr);
  }

  // Appending: make sure the value can take the addition.
  if (value.is_unset()) {
    // Gives an unset variable an empty value of the right kind before adding to it. One declared
    // as an array becomes an empty array even for a scalar, which then ends up in element 0
    // through the last line of this method.
    if (value.unset_kind() != UnsetKind::Untyped || raw.is_array) {
      auto st = assign(AssignedValue::make_array({}), false, eval);
      if (!st.ok()) return st;
    } else {
      auto st = assign(AssignedValue::make_scalar(""), false, eval);
      if (!st.ok()) return st;
    }
  } else if (value.is_string() && raw.is_array) {
    // The old text becomes element 0, so after s=x, s+=(y) holds x at 0 and y at 1.
    auto st = value.convert_to_indexed_array();
    if (!st.ok()) return st;
  }

  // An addition to a computed variable that was not handled by its own text handling above is
  // dropped without an error.
  if (value.is_dynamic()) return {};
  if (raw.is_array) {
    Result<AssignedValue> tv = plain ? Result<AssignedValue>(AssignedValue{}) : transformed(*this, raw, eval);
    if (!tv.ok()) return fail(std::move(tv).error());
    const AssignedValue& v = plain ? raw : *tv;
    // Appending works on the live array, not on a copy, so unsubscripted elements continue after
    // its highest index.
    if (auto* m = std::get_if<IndexedArray>(&value.storage())) {
      return ShellValue::indexed_array_from_literal(*m, v.elements, eval, treat_as_integer);
    }
    if (auto* m = std::get_if<AssociativeMap>(&value.storage())) {
      return ShellValue::associative_array_from_literal(*m, v.elements, treat_as_integer);
    }
    return {};
  }
  if (auto* s = std::get_if<std::string>(&value.storage())) {
    if (treat_as_integer) {
      // Only the added text is evaluated; the held text is already a decimal number and is read as
      // one. Holding "5", an addition of "1+2" stores "8".
      auto add = apply_transforms(raw.scalar, eval);
      if (!add.ok()) return fail(std::move(add).error());
      *s = wrapping_sum(*s, *add);
    } else if (transform_on_update == UpdateTransform::None) {
      // Plain text grows in place: a loop of s+=x appends in amortised
      // constant time instead of copying the whole text each round.
      s->append(raw.scalar);
    } else {
      // The joined text is transformed as a whole, because capitalising depends on where the text
      // starts: "Ab" plus "CD" has to become "Abcd", not "AbCd". The result needs no check, as a
      // case transform without the integer attribute cannot fail.
      auto t = tolv::apply_transforms(*s + raw.scalar, false, transform_on_update);
      *s = std::move(*t);
    }
    return {};
  }
  return assign_at_index("0", raw.scalar, true, eval);
}

// Stores one element, turning an unset or plain text variable into an array first. For an indexed
// array `index` must already be a decimal number, since resolve_index does no arithmetic and reads
// other text as 0; for an associative array it is the key as it stands.
Status ShellVariable::assign_at_index(std::string_view index, std::string_view text, bool append,
                                      const IntegerEvaluator* eval) {
  // bash refuses element assignment to a readonly array too.
  if (readonly) return fail(ErrorKind::ReadonlyVariable);
  // An associative array has no element with an empty key.
  if (index.empty() && (value.is_assoc_kind() || (value.is_unset() && value.unset_kind() == UnsetKind::AssociativeArray))) {
    return fail(Error::with_text(ErrorKind::ArrayIndexOutOfRange, "\"\""));
  }
  assignment_stamp = next_assignment_stamp();
  // An unset variable gets an empty container here. Leaving that to convert_to_indexed_array would
  // add an empty element 0 that nobody assigned.
  if (value.is_unset()) {
    if (value.unset_kind() == UnsetKind::AssociativeArray) {
      value = ShellValue(AssociativeMap{});
    } else {
      value = ShellValue(IndexedArray{});
    }
  } else if (value.is_string()) {
    auto st = value.convert_to_indexed_array();
    if (!st.ok()) return st;
  }
  auto t = apply_transforms(text, eval);
  if (!t.ok()) return fail(std::move(t).error());
  std::string stored = std::move(*t);

  // Joins the new text to the old one when appending. A missing element counts as empty text,
  // which wrapping_sum reads as 0, so an integer append to a fresh index stores just the added
  // number.
  auto combine = [&](const std::string* old) {
    if (!append) return stored;
    std::string prev = old ? *old : std::string();
    if (treat_as_integer) return wrapping_sum(prev, stored);
    return prev + stored;
  };

  if (auto* m = std::get_if<AssociativeMap>(&value.storage())) {
    std::string key(index);
    auto it = m->find(key);
    std::string nv = combine(it == m->end() ? nullptr : &it->second);
    (*m)[key] = std::move(nv);
    return {};
  }
  if (auto* m = std::get_if<IndexedArray>(&value.storage())) {
    // Resolved before anything is stored, so a negative index reaching before the start leaves the
    // elements as they were.
    auto idx = resolve_index(*m, index);
    if (!idx.ok()) return fail(std::move(idx).error());
    std::string nv = combine(m->find(*idx));
    m->set(*idx, std::move(nv));
    return {};
  }
  // Computed values end here: unset and plain text ones were turned into arrays above, and both
  // array kinds have returned.
  return fail(Error::unimplemented("assigning to index of non-array variable"));
}

// A shortcut for storing by number that moves the text in and avoids turning the index into text
// and back. It is limited to variables without integer or case attributes that are not readonly;
// the rest, associative arrays among them, take the general path, where the number becomes the key
// text and readonly is reported.
Status ShellVariable::store_element(uint64_t index, std::string text, const IntegerEvaluator* eval) {
  if (!treat_as_integer && transform_on_update == UpdateTransform::None && !readonly) {
    IndexedArray* m = std::get_if<IndexedArray>(&value.storage());
    if (!m && value.is_unset() && value.unset_kind() != UnsetKind::AssociativeArray) {
      value = ShellValue(IndexedArray{});
      m = std::get_if<IndexedArray>(&value.storage());
    }
    if (m) {
      assignment_stamp = next_assignment_stamp();
      m->set(index, std::move(text));
      return {};
    }
  }
  return assign_at_index(std::to_string(index), text, false, eval);
}

// With 4 as the highest index, "-1" gives 4, "-5" gives 0 and "-6" is an error. Empty text and
// text that is not a decimal number give index 0. The result need not be an index that holds an
// element.
Result<uint64_t> resolve_index(const IndexedArray& map, std::string_view index) {
  if (index.empty()) return uint64_t(0);
  int64_t v = read_decimal_integer(index);
  if (v < 0) {
    // Counted back from one past the highest index, which may be 2^63:
    // unsigned, so that nothing wraps.
    const uint64_t top = map.next_index();
    const uint64_t back = uint64_t(-(v + 1)) + 1;
    if (back > top) return fail(Error::with_text(ErrorKind::ArrayIndexOutOfRange, std::string(index)));
    return top - back;
  }
  return uint64_t(v);
}

// ---------------------------------------------------------------------------
// Value constructors, conversions and reading

ShellValue ShellValue::indexed_array_from_strs(const std::vector<std::string>& items) {
  IndexedArray m;
  for (const auto& item : items) m.push_back(item);
  return ShellValue(std::move(m));
}

// The codes are stored as decimal text, because array elements are text whatever they came from.
// The position in `codes` becomes the index, starting at 0.
ShellValue ShellValue::indexed_array_from_exit_codes(const std::vector<uint8_t>& codes) {
  IndexedArray m;
  for (uint8_t code : codes) m.push_back(std::to_string(code));
  return ShellValue(std::move(m));
}

ShellValue ShellValue::indexed_array_from_ids(const std::vector<uint32_t>& ids) {
  IndexedArray m;
  for (uint32_t id : ids) m.push_back(std::to_string(id));
  return ShellValue(std::move(m));
}

// Plain text moves to element 0. Other values that are not arrays become one empty element at 0,
// so callers that want an empty array from an unset variable must build it themselves. An
// associative array is refused, since its keys have no numeric place.
Status ShellValue::convert_to_indexed_array() {
  if (is_indexed()) return {};
  if (is_assoc()) return fail(ErrorKind::ConvertingAssociativeArrayToIndexedArray);
  IndexedArray m;
  if (auto* s = std::get_if<std::string>(&v_)) {
    m.push_back(*s);
  } else {
    m.push_back("");
  }
  v_ = std::move(m);
  return {};
}

// The counterpart of the conversion above: text goes under the key "0", the same key that to_text
// reads, so reading the variable without a subscript gives the same text as before.
Status ShellValue::convert_to_associative_array() {
  if (is_assoc()) return {};
  if (is_indexed()) return fail(ErrorKind::ConvertingIndexedArrayToAssociativeArray);
  AssociativeMap m;
  if (auto* s = std::get_if<std::string>(&v_)) {
    m.emplace("0", *s);
  } else {
    m.emplace("0", "");
  }
  v_ = std::move(m);
  return {};
}

// True means an element was there and is gone; false means there was nothing to remove, which
// includes a declared but empty array and a computed value. Plain text and a variable without a
// type are an error instead. An associative key is used as it stands, an indexed one may count
// back from the end.
Result<bool> ShellValue::unset_index(std::string_view index) {
  if (is_string() || (is_unset() && unset_kind() == UnsetKind::Untyped)) return fail(ErrorKind::NotArray);
  if (auto* m = std::get_if<AssociativeMap>(&v_)) return m->erase(std::string(index)) > 0;
  if (auto* m = std::get_if<IndexedArray>(&v_)) {
    auto idx = resolve_index(*m, index);
    if (!idx.ok()) return fail(std::move(idx).error());
    return m->erase(*idx);
  }
  return false;
}

// Runs the getter of a computed value so that the caller can work with what it gives at this
// moment. A computed value without a getter turns into an unset one; other values are copied.
ShellValue ShellValue::resolved_clone(InterpreterAccess* access) const {
  if (auto* d = std::get_if<Dynamic>(&v_)) {
    if (d->getter) return d->getter(access);
    return ShellValue(Unset{});
  }
  return *this;
}

// The reading of a variable without a subscript: an array answers with element 0, and with nothing
// if that element is missing, even when others exist. A computed value runs its getter and reads
// the result by the same rules, so it may be an array too.
std::optional<std::string> ShellValue::to_text(InterpreterAccess* access) const {
  return std::visit(
      [&](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, AssociativeMap>) {
          auto it = v.find("0");
          if (it == v.end()) return std::nullopt;
          return it->second;
        } else if constexpr (std::is_same_v<T, IndexedArray>) {
          const std::string* first = v.find(0);
          if (!first) return std::nullopt;
          return *first;
        } else if constexpr (std::is_same_v<T, Dynamic>) {
          if (!access || !v.getter) return std::nullopt;
          return v.getter(access).to_text(access);
        } else {
          return std::nullopt;
        }
      },
      v_);
}

// Keys come in the order in which the container is walked, the same order element_values uses, so
// for a stored value the two lists match place by place. A computed value runs its getter anew in
// each of the two calls.
std::vector<std::string> ShellValue::element_keys(InterpreterAccess* access) const {
  std::vector<std::string> out;
  if (is_string()) {
    out.push_back("0");
  } else if (auto* m = std::get_if<AssociativeMap>(&v_)) {
    for (auto& [k, _] : *m) out.push_back(k);
  } else if (auto* m = std::get_if<IndexedArray>(&v_)) {
    // Walks the elements present and skips gaps, so an array holding 0 and 7 gives "0" and "7".
    out.reserve(m->size());
    for (auto it = m->begin(); it != m->end(); ++it) out.push_back(std::to_string(it.index()));
  } else if (auto* d = std::get_if<Dynamic>(&v_)) {
    if (access && d->getter) return d->getter(access).element_keys(access);
  }
  return out;
}

std::vector<std::string> ShellValue::element_values(InterpreterAccess* access) const {
  std::vector<std::string> out;
  if (auto* s = std::get_if<std::string>(&v_)) {
    out.push_back(*s);
  } else if (auto* m = std::get_if<AssociativeMap>(&v_)) {
    for (auto& [_, v] : *m) out.push_back(v);
  } else if (auto* m = std::get_if<IndexedArray>(&v_)) {
    out.reserve(m->size());
    for (auto it = m->begin(); it != m->end(); ++it) out.push_back(it.text());
  } else if (auto* d = std::get_if<Dynamic>(&v_)) {
    if (access && d->getter) return d->getter(access).element_values(access);
  }
  return out;
}

// Separates a missing element, which is an empty optional, from an index that cannot be resolved,
// which is an error and happens just for a negative index before the start of an indexed array.
Result<std::optional<std::string>> ShellValue::get_at(std::string_view index, InterpreterAccess* access) const {
  using Opt = std::optional<std::string>;
  if (is_unset()) return Opt{};
  if (auto* s = std::get_if<std::string>(&v_)) {
    // Plain text behaves like an array with one element: "0" gives the text and "1" gives nothing.
    // An index that is not a plain number also gives the text.
    if (!is_plain_unsigned(index) || read_unsigned_index(index) == 0) return Opt{*s};
    return Opt{};
  }
  if (auto* m = std::get_if<AssociativeMap>(&v_)) {
    auto it = m->find(std::string(index));
    if (it == m->end()) return Opt{};
    return Opt{it->second};
  }
  if (auto* m = std::get_if<IndexedArray>(&v_)) {
    auto idx = resolve_index(*m, index);
    if (!idx.ok()) return fail(std::move(idx).error());
    const std::string* text = m->find(*idx);
    if (!text) return Opt{};
    return Opt{*text};
  }
  // The remaining kind is a computed value; its getter's result is indexed by the same rules.
  auto* d = std::get_if<Dynamic>(&v_);
  if (!access || !d->getter) return Opt{};
  return d->getter(access).get_at(index, access);
}

Result<std::string> ShellValue::format_array_entries(bool quote_scalar, InterpreterAccess* access) const {
  // Outside a UTF-8 locale every byte beyond ASCII is written as an escape.
  const bool multibyte = !access || text_is_multibyte(access->interpreter());
  auto quote_always = [multibyte](std::string_view t, QuoteStyle style) {
    return quote_for_reuse(t, QuoteOptions{true, style, multibyte});
  };
  // Hides the free function of the same name for the rest of this method, so that the locale's
  // setting replaces whatever `multibyte` value a caller puts in the options.
  auto quote_for_reuse = [multibyte](std::string_view t, QuoteOptions o) {
    o.multibyte = multibyte;
    return tolv::quote_for_reuse(t, o);
  };
  if (auto* s = std::get_if<std::string>(&v_)) {
    return quote_scalar ? quote_always(*s, QuoteStyle::DoubleQuote) : quote_for_reuse(*s, {false, QuoteStyle::SingleQuote, true, true});
  }
  // Indexed entries are separated by single blanks, as in ([0]="a" [2]="b"), and gaps in the
  // indexes stay visible.
  if (auto* m = std::get_if<IndexedArray>(&v_)) {
    std::string out = "(";
    bool first = true;
    for (const auto& [k, v] : *m) {
      if (!first) out += ' ';
      first = false;
      out += '[' + std::to_string(k) + "]=" + quote_always(v, QuoteStyle::DoubleQuote);
    }
    return out + ")";
  }
  if (auto* m = std::get_if<AssociativeMap>(&v_)) {
    std::string out = "(";
    for (auto& [k, v] : *m) {
      // Here a blank follows each entry, the last one included, giving ([k]="v" ). This is how
      // bash prints associative arrays, unlike indexed ones.
      out += '[' + quote_assoc_key(k, multibyte) + "]=" + quote_always(v, QuoteStyle::DoubleQuote) + ' ';
    }
    return out + ")";
  }
  if (is_dynamic()) return resolved_clone(access).format_array_entries(quote_scalar, access);
  return std::string();
}

// A single value is written in single quotes, while a whole array is handed to
// format_array_entries and gets double quotes. An unset variable gives empty text, as does an
// index that is missing or cannot be resolved, so the caller cannot tell these apart from the
// result.
Result<std::string> ShellValue::format_for_declare(std::optional<std::string_view> index,
                                                   InterpreterAccess* access) const {
  if (is_unset()) return std::string();
  const bool multibyte = !access || text_is_multibyte(access->interpreter());
  auto quoted = [multibyte](std::string_view t) {
    return quote_for_reuse(t, QuoteOptions{true, QuoteStyle::SingleQuote, multibyte});
  };
  if (auto* s = std::get_if<std::string>(&v_)) return quoted(*s);
  // Resolved before the index is looked at, because the getter may give an array as well as text.
  if (is_dynamic()) return resolved_clone(access).format_for_declare(index, access);
  if (index) {
    auto r = get_at(*index, access);
    if (!r.ok() || !*r) return std::string();
    return quoted(**r);
  }
  return format_array_entries(true, access);
}

std::string ShellVariable::attribute_flags(InterpreterAccess* access) const {
  // The kind letter comes from the resolved value, so a computed variable whose getter gives an
  // array is listed as one. An exported readonly integer array gives "airx".
  ShellValue v = value.resolved_clone(access);
  std::string out;
  if (v.is_indexed_kind()) {
    out += 'a';
  } else if (v.is_assoc_kind()) {
    out += 'A';
  }
  // The order bash's own listings use: case transforms last.
  if (treat_as_integer) out += 'i';
  if (treat_as_nameref) out += 'n';
  if (readonly) out += 'r';
  if (trace) out += 't';
  if (exported) out += 'x';
  if (transform_on_update == UpdateTransform::Capitalize) out += 'c';
  if (transform_on_update == UpdateTransform::Lowercase) out += 'l';
  if (transform_on_update == UpdateTransform::Uppercase) out += 'u';
  return out;
}

// ---------------------------------------------------------------------------
// VariableEnvironment

VariableEnvironment::VariableEnvironment() {
  // The global scope is the first entry, and the shortcuts that look at scopes_.front() alone
  // count on it.
  scopes_.push_back({ScopeType::Global, {}});
  // A new shell holds a hundred or more globals before its first command (its
  // own variables and the environment's): room for them from the start
  // spares growing the table step by step.
  scopes_.front().vars.reserve(192);
}

void VariableEnvironment::push_scope(ScopeType type) { scopes_.push_back({type, {}}); }

// Removes the innermost scope and checks its type afterwards: on a mismatch the scope is already
// gone and the error reports what was there.
Status VariableEnvironment::pop_scope(ScopeType expected) {
  if (scopes_.empty()) return fail(ErrorKind::MissingScope);
  ScopeType actual = scopes_.back().type;
  if (scopes_.size() > 1) {
    // Undoes what `add` counted for this scope. The counters cover inner scopes alone, hence the
    // size test above. Clearing the lowest set bit visits each one once: bits 1010 lower counter 1
    // and then counter 3.
    for (uint64_t bits = scopes_.back().name_bits; bits; bits &= bits - 1) --inner_bit_counts_[std::countr_zero(bits)];
  }
  if (scopes_.back().holds_propagating) return pop_propagating_scope(expected);
  scopes_.pop_back();
  if (actual != expected) return fail(Error::unexpected_scope(expected, actual));
  return {};
}

// A function's locals that outlive it go to the scope its call was made from, below the call's
// prefix assignments; they outlive that scope too when it is a function's.
Status VariableEnvironment::pop_propagating_scope(ScopeType expected) {
  ScopeType actual = scopes_.back().type;
  // The variables are moved out first, since popping the scope destroys its table. Those that do
  // not propagate go with it.
  std::vector<std::pair<std::string, ShellVariable>> kept;
  for (auto& [name, var] : scopes_.back().vars)
    if (var.propagates) kept.emplace_back(name, std::move(var));
  scopes_.pop_back();
  if (actual != expected) return fail(Error::unexpected_scope(expected, actual));
  // Passes over the prefix assignment scopes of the call to reach the caller's function scope or
  // the global one. `add` later searches by type from the innermost scope and arrives at the same
  // one, because just Command scopes lie above it.
  auto target = std::find_if(scopes_.rbegin(), scopes_.rend(), [](const VariableScope& s) {
    return s.type != ScopeType::Command;
  });
  if (target == scopes_.rend()) return {};
  for (auto& [name, var] : kept) {
    const HashedName key(name);
    if (target->may_hold(key)) {
      auto f = target->vars.find(key);
      // A readonly variable in the receiving scope keeps its value, and the outgoing local is
      // dropped without an error.
      if (f != target->vars.end() && f->second.readonly) continue;
    }
    // In a function's scope the variable keeps its mark and moves on when that scope is popped in
    // turn. Elsewhere the mark is cleared, as the journey ends there.
    if (target->type == ScopeType::Local) target->holds_propagating = true;
    else var.propagates = false;
    auto st = add(name, std::move(var), target->type);
    if (!st.ok()) return st;
  }
  return {};
}

// Marks a local that hides a prefix assignment of the same name, as with a local x inside f when
// it is called as x=1 f. The innermost holder of the name must be a function's scope and the next
// one outwards a Command scope; in other cases nothing changes. The scope gets a mark too, so that
// pop_scope need not search scopes without such a variable.
void VariableEnvironment::mark_propagating_local(std::string_view name) {
  const HashedName key(name);
  ShellVariable* local = nullptr;
  VariableScope* local_scope = nullptr;
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (!it->may_hold(key)) continue;
    auto f = it->vars.find(key);
    if (f == it->vars.end()) continue;
    if (!local) {
      if (it->type != ScopeType::Local) return;
      local = &f->second;
      local_scope = &*it;
      continue;
    }
    if (it->type == ScopeType::Command) {
      local->propagates = true;
      local_scope->holds_propagating = true;
    }
    // The nearest outer holder decides alone; a prefix assignment further out does not count.
    return;
  }
}

// Treats both local filters alike. That the innermost one stops after a single function scope is
// left to the loops that call this.
bool VariableEnvironment::allowed(const VariableScope& s, ScopeFilter filter) const {
  switch (filter) {
    case ScopeFilter::AnyScope: return true;
    case ScopeFilter::GlobalOnly: return s.type == ScopeType::Global;
    case ScopeFilter::AnyLocal:
    case ScopeFilter::InnermostLocalOnly: return s.type == ScopeType::Local;
  }
  return true;
}

// The lookup behind the methods that change a variable. A null result means no scope admitted by
// the filter holds the name. It does not follow name references; callers do that with
// follow_nameref.
ShellVariable* VariableEnvironment::find_in_scopes(std::string_view name, ScopeFilter filter) {
  const HashedName key(name);
  if (filter == ScopeFilter::GlobalOnly) {
    // The outermost scope is the one global scope: no walk past every
    // function level to reach it.
    for (auto& s : scopes_) {
      if (s.type != ScopeType::Global) continue;
      if (!s.may_hold(key)) return nullptr;
      auto f = s.vars.find(key);
      return f != s.vars.end() ? &f->second : nullptr;
    }
    return nullptr;
  }
  // Most lookups of globals from inside functions end here with one probe, however deep the calls
  // are nested.
  if (filter == ScopeFilter::AnyScope && only_outermost_may_hold(key)) {
    if (scopes_.empty() || !scopes_.front().may_hold(key)) return nullptr;
    auto f = scopes_.front().vars.find(key);
    return f != scopes_.front().vars.end() ? &f->second : nullptr;
  }
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (!allowed(*it, filter)) continue;
    // The innermost local scope settles the search even when it lacks the name: going on would
    // return a variable of a calling function.
    if (!it->may_hold(key)) {
      if (filter == ScopeFilter::InnermostLocalOnly) return nullptr;
      continue;
    }
    auto f = it->vars.find(key);
    if (f != it->vars.end()) return &f->second;
    if (filter == ScopeFilter::InnermostLocalOnly) return nullptr;
  }
  return nullptr;
}

// The cast lets reading and changing share one search; find_in_scopes itself alters nothing.
const ShellVariable* VariableEnvironment::get_using_filter(std::string_view name, ScopeFilter filter) const {
  return const_cast<VariableEnvironment*>(this)->find_in_scopes(name, filter);
}

std::optional<std::pair<ScopeType, const ShellVariable*>> VariableEnvironment::get(std::string_view name) const {
  // Most scopes (those of prefix assignments, functions without locals)
  // never held the name: they cost no probe of their map.
  const HashedName key(name);
  if (only_outermost_may_hold(key)) {
    if (scopes_.empty() || !scopes_.front().may_hold(key)) return std::nullopt;
    const VariableScope& s = scopes_.front();
    auto f = s.vars.find(key);
    if (f != s.vars.end()) return std::make_pair(s.type, &f->second);
    return std::nullopt;
  }
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (!it->may_hold(key)) continue;
    auto f = it->vars.find(key);
    if (f != it->vars.end()) return std::make_pair(it->type, &f->second);
  }
  return std::nullopt;
}

std::string VariableEnvironment::resolve_nameref(std::string_view name) const { return follow_nameref(name).name; }

// For a -> b -> c, with c an ordinary or missing variable, the end is c. `global` tells the caller
// to look in the global scope, `circular` that the name leads nowhere usable. A name that is not a
// reference comes back unchanged with neither set.
VariableEnvironment::NamerefEnd VariableEnvironment::follow_nameref(std::string_view name) const {
  NamerefEnd end{std::string(name)};
  auto v = get(name);
  if (!v || !v->second->treat_as_nameref) return end;
  const ShellVariable* orig = v->second;
  // The bound also ends loops that do not pass through the start: in a -> b -> c -> b neither test
  // below recognises the return to b.
  for (int hop = 0; hop < 8; ++hop) {
    const ShellVariable* ref = v->second;
    const auto* target = std::get_if<std::string>(&ref->value.storage());
    // A target such as arr[1] is not a plain name, so the walk stops with end.name still naming
    // the reference that holds it. nameref_element depends on this to read the subscript from
    // there.
    if (!target || !is_valid_variable_name(*target)) break;
    auto next = get(*target);
    if (next && (next->second == orig || next->second == ref)) {
      end.name = *target;
      // A local reference with the name of its own target, such as a local x that refers to x,
      // means the global x, not itself. Outside a function's scope the same form is a true circle.
      if (next->first == ScopeType::Local) {
        end.global = true;
      } else {
        end.circular = true;
      }
      return end;
    }
    end.name = *target;
    if (!next || !next->second->treat_as_nameref) break;
    v = next;
  }
  return end;
}

// Like `get`, but for the variable at the end of the references. A circle gives nothing, the same
// as a missing variable, so a caller that has to report it must use follow_nameref.
std::optional<std::pair<ScopeType, const ShellVariable*>> VariableEnvironment::get_followed(
    std::string_view name) const {
  NamerefEnd end = follow_nameref(name);
  if (end.circular) return std::nullopt;
  if (end.global) {
    const ShellVariable* g = get_using_filter(end.name, ScopeFilter::GlobalOnly);
    if (!g) return std::nullopt;
    return std::make_pair(ScopeType::Global, g);
  }
  return get(end.name);
}

// Splits a reference to an array element into name and subscript; a reference to a whole variable
// gives nothing. The walk has to end at a variable that is still a reference, which is the case
// when its target is not a plain name.
std::optional<std::pair<std::string, std::string>> VariableEnvironment::nameref_element(std::string_view name) const {
  if (auto v = get(name); !v || !v->second->treat_as_nameref) return std::nullopt;
  std::string last = resolve_nameref(name);
  auto v = get(last);
  if (!v || !v->second->treat_as_nameref) return std::nullopt;
  const auto* target = std::get_if<std::string>(&v->second->value.storage());
  // The shortest form is a one-letter name with a one-character subscript, such as a[0].
  if (!target || target->size() < 4 || target->back() != ']') return std::nullopt;
  size_t open = target->find('[');
  if (open == std::string::npos || open == 0 || open + 2 >= target->size()) return std::nullopt;
  std::string base = target->substr(0, open);
  if (!is_valid_variable_name(base)) return std::nullopt;
  // The first bracket divides the text and the last one closes it, so "arr[12]" gives arr and 12,
  // and "m[a[1]]" gives m and a[1].
  return std::make_pair(std::move(base), target->substr(open + 1, target->size() - open - 2));
}

// The innermost definition decides: a local declared without a value makes the name unset even if
// an outer scope has a value for it.
bool VariableEnvironment::is_set(std::string_view name) const {
  auto v = get(name);
  return v && !v->second->value.is_unset();
}

// An empty optional means that there is no such variable. One that exists but has no text, such as
// an array without element 0, gives an empty string.
std::optional<std::string> VariableEnvironment::get_str(std::string_view name, InterpreterAccess* access) const {
  auto v = get(name);
  if (!v) return std::nullopt;
  auto t = v->second->value.to_text(access);
  return t ? std::move(*t) : std::string();
}

namespace {

Error circular_reference(std::string_view name) {
  return Error::with_text(ErrorKind::WordParseError, std::string(name) + ": circular name reference");
}

// Changes the flags after an assignment. An explicit unexport wins over `export_on_modify`, and
// Hidden also takes the variable out of listings while still following the automatic export.
void adjust(ShellVariable& var, UpdateAdjustment adj, bool export_on_modify) {
  switch (adj) {
    case UpdateAdjustment::Standard:
      if (export_on_modify) var.exported = true;
      break;
    case UpdateAdjustment::ExportRequest: var.exported = true; break;
    case UpdateAdjustment::UnexportRequest: var.exported = false; break;
    case UpdateAdjustment::Hidden:
      if (export_on_modify) var.exported = true;
      var.enumerable = false;
      break;
    case UpdateAdjustment::AlwaysExported: var.exported = true; break;
  }
}

}  // namespace

// Assigns to the variable the filter finds, or creates it in the nearest scope of `scope_type`. An
// existing variable stays in its own scope, whatever `scope_type` says.
Status VariableEnvironment::update_or_add(std::string_view name, const AssignedValue& value,
                                          UpdateAdjustment adjustment, ScopeFilter filter, ScopeType scope_type,
                                          const IntegerEvaluator* eval) {
  if (ShellVariable* var = find_in_scopes(name, filter)) {
    // A name reference passes the assignment on to the variable it names.
    if (var->treat_as_nameref) {
      NamerefEnd end = follow_nameref(name);
      if (end.circular) return fail(circular_reference(name));
      if (end.global)
        return update_or_add(end.name, value, adjustment, ScopeFilter::GlobalOnly, ScopeType::Global, eval);
      // If the name is unchanged, the reference has no usable target yet, and the assignment falls
      // through to the reference's own value. Calling again with the same name would not end.
      if (end.name != name)
        return update_or_add(end.name, value, adjustment, ScopeFilter::AnyScope, scope_type, eval);
    }
    // The value about to be replaced is passed along, so that its size counts as freed. This comes
    // before the assignment, so a refusal leaves the variable as it was.
    if (auto st = reserve(counted_assigned_bytes(value), &var->value); !st.ok()) return st;
    auto st = var->assign(value, false, eval, owner);
    if (!st.ok()) return st;
    adjust(*var, adjustment, export_on_modify);
    variable_changed(name);
    return {};
  }
  // Built completely before it enters a scope, so a failing evaluation leaves no half-made
  // variable behind. `add` reserves the room and runs variable_changed for it.
  ShellVariable var;
  auto st = var.assign(value, false, eval);
  if (!st.ok()) return st;
  adjust(var, adjustment, export_on_modify);
  auto st2 = add(name, std::move(var), scope_type);
  if (!st2.ok()) return st2;
  ShellVariable* added = find_in_scopes(name, ScopeFilter::AnyScope);
  // An explicit unexport wins over allexport for the new variable too.
  if (adjustment == UpdateAdjustment::UnexportRequest) added->exported = false;
  return st2;
}

// Variables whose assignment changes shell options: a non-empty GLOBIGNORE
// turns dotglob on (an empty one leaves it as it is), unsetting it turns
// dotglob off; POSIXLY_CORRECT turns posix on, unsetting it off; PATH empties the hash table.
void VariableEnvironment::variable_changed(std::string_view name) {
  note_assigned(name);
  if (owner && name == "PIPESTATUS") owner->pipestatus_detached = true;
  if (owner && name == "POSIXLY_CORRECT") owner->options.posix = true;
  // Assigning PATH, even its own value, empties the command hash table.
  if (owner && name == "PATH") owner->program_location_cache.reset();
  if (owner && name == "BASH_XTRACEFD") return choose_trace_fd();
  if (!owner || name != "GLOBIGNORE") return;
  const ShellVariable* var = find_in_scopes(name, ScopeFilter::AnyScope);
  const auto* text = var ? std::get_if<std::string>(&var->value.storage()) : nullptr;
  if (text && !text->empty()) owner->options.dotglob = true;
}

// `assignment_watch` must be set, which callers check first. Without `var` the visible variable is
// looked up; `add` passes its own, as a variable in an inner scope could be found instead.
// Computed values are not reported.
void VariableEnvironment::tell_watch(std::string_view name, const ShellVariable* var) {
  if (!assignment_watch->wants(name)) return;
  if (!var) var = find_in_scopes(name, ScopeFilter::AnyScope);
  if (var && !var->value.is_dynamic()) assignment_watch->assigned(name, var->value);
}

// Follows references in the same way as update_or_add. For an existing variable `index` goes to
// assign_at_index and is not evaluated there, so an expression has to be worked out by the caller
// beforehand.
Status VariableEnvironment::update_or_add_array_element(std::string_view name, std::string_view index,
                                                        std::string_view value, ScopeFilter filter,
                                                        ScopeType scope_type, const IntegerEvaluator* eval) {
  if (owner && name == "PIPESTATUS") owner->pipestatus_detached = true;
  if (ShellVariable* var = find_in_scopes(name, filter)) {
    if (var->treat_as_nameref) {
      NamerefEnd end = follow_nameref(name);
      if (end.circular) return fail(circular_reference(name));
      if (end.global)
        return update_or_add_array_element(end.name, index, value, ScopeFilter::GlobalOnly, ScopeType::Global, eval);
      if (end.name != name)
        return update_or_add_array_element(end.name, index, value, ScopeFilter::AnyScope, scope_type, eval);
    }
    if (auto st = reserve(kCountedKeyedElementBytes + index.size() + value.size()); !st.ok()) return st;
    note_element(name, value);
    return var->assign_at_index(index, value, false, eval);
  }
  ShellVariable var;
  // A new variable starts as an indexed array with this one element, where the subscript does pass
  // through `eval`.
  auto st = var.assign(AssignedValue::make_array({ArrayElement{std::string(index), std::string(value)}}), false, eval);
  if (!st.ok()) return st;
  return add(name, std::move(var), scope_type);
}

// The quick way for an index that is already a number and a variable that already exists.
// References and missing names go through the general method with the index as decimal text.
Status VariableEnvironment::store_array_element(std::string_view name, uint64_t index, std::string value,
                                                ScopeType scope_type, const IntegerEvaluator* eval) {
  ShellVariable* var = find_in_scopes(name, ScopeFilter::AnyScope);
  if (owner && name == "PIPESTATUS") owner->pipestatus_detached = true;
  if (var && !var->treat_as_nameref) {
    if (auto st = reserve(kCountedElementBytes + value.size()); !st.ok()) return st;
    note_element(name, value);
    return var->store_element(index, std::move(value), eval);
  }
  return update_or_add_array_element(name, std::to_string(index), value, ScopeFilter::AnyScope, scope_type, eval);
}

// An estimate for the data limit: text counts its length, array elements add a fixed cost to
// theirs. Unset and computed values count as nothing, since they hold no data here.
size_t counted_value_bytes(const ShellValue& value) {
  const auto& v = value.storage();
  if (const auto* s = std::get_if<std::string>(&v)) return s->size();
  size_t n = 0;
  if (const auto* m = std::get_if<IndexedArray>(&v)) {
    for (auto it = m->begin(); it != m->end(); ++it) n += kCountedElementBytes + it.text().size();
  } else if (const auto* m = std::get_if<AssociativeMap>(&v)) {
    for (const auto& [key, text] : *m) n += kCountedKeyedElementBytes + key.size() + text.size();
  }
  return n;
}

// Has to weigh elements as counted_value_bytes does, because one measures what comes in and the
// other what is already held, and both are compared with the same limit.
size_t counted_assigned_bytes(const AssignedValue& value) {
  size_t n = value.scalar.size();
  for (const auto& e : value.elements)
    n += (e.key ? kCountedKeyedElementBytes + e.key->size() : kCountedElementBytes) + e.value.size();
  return n;
}

size_t VariableEnvironment::counted_bytes() const {
  size_t n = 0;
  for (const auto& scope : scopes_)
    for (const auto& [name, var] : scope.vars) n += kCountedVariableBytes + name.size() + counted_value_bytes(var.value);
  return n;
}

// Adds up growth since the last full count and goes through the whole state again just when the
// allowance is used up or the limit has changed. Without this, each assignment would cost a walk
// over all variables. The sum ignores what is freed in between; the next count corrects that.
Status VariableEnvironment::reserve(size_t incoming, const ShellValue* replaced) {
  grown_ += incoming;
  if (grown_ <= room_ && owner && owner->capture_limit == counted_limit_) return {};
  return reserve_counted(incoming, replaced);
}

Status VariableEnvironment::reserve_counted(size_t incoming, const ShellValue* replaced) {
  // A set of variables that belongs to no shell has no limit.
  if (!owner) return {};
  const size_t limit = owner->capture_limit;
  counted_limit_ = limit;
  size_t now = counted_state_bytes(*owner);
  // Capped at `now`, so that the subtractions below cannot wrap around.
  const size_t freed = replaced ? std::min(counted_value_bytes(*replaced), now) : 0;
  // The first test protects the second, whose subtraction would wrap if the state were already
  // past the limit. With a limit of 1000, 900 held and 200 freed, 300 more bytes still fit and 301
  // do not.
  if (now - freed > limit || incoming > limit - (now - freed)) {
    // Nothing was added: what was reserved so far is in `now`. A script
    // whose state has grown to the bound ends (through evals, sourced files
    // and function calls) instead of going on to fail at each change.
    grown_ = 0;
    // With no room left, the next request for even one byte makes a new count.
    room_ = 0;
    return fail(Error(ErrorKind::TooMuchData).set_abandons_top_command());
  }
  // Room for what is left below the bound, and never less than a sixteenth
  // of it, so that a state near the bound is not counted at every change
  // (it may then pass the bound by that much before a count sees it).
  grown_ = incoming;
  room_ = std::max(limit - now, limit / 16);
  return {};
}

// Puts the variable in the nearest scope of the given type, replacing one of the same name there.
// Room is reserved first, so a refusal changes no scope.
Status VariableEnvironment::add(std::string_view name, ShellVariable var, ScopeType scope_type) {
  if (auto st = reserve(kCountedVariableBytes + name.size() + counted_value_bytes(var.value)); !st.ok()) return st;
  if (export_on_modify) var.exported = true;
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (it->type != scope_type) continue;
    const HashedName key(name);
    // The top six bits of the hash choose one of 64 counters. A scope counts once per bit, so the
    // test has to come before the bit is set in the next line. The outermost scope is left out,
    // and pop_scope must stay in step with both rules.
    if (!it->may_hold(key) && it != std::prev(scopes_.rend())) ++inner_bit_counts_[key.hash >> 58];
    it->name_bits |= key.bit();
    // Whatever name the variable came from, its hash is taken again here.
    var.name_hashed = nullptr;
    if (auto f = it->vars.find(key); f != it->vars.end()) {
      // A name already in the scope keeps its place in the table.
      var.table_order = f->second.table_order;
      f->second = std::move(var);
    } else {
      // Must come before the stamp is taken: growing the table gives new stamps to the names
      // already there, and the added name has to be newer than they are.
      make_room_for_name(*it);
      var.table_order = ++last_table_order_;
      it->vars.emplace(std::string(name), std::move(var));
      ++entry_count_;
    }
    // The variable added, which a variable of an inner scope may hide.
    if (assignment_watch) tell_watch(name, &it->vars.find(key)->second);
    variable_changed(name);
    return {};
  }
  return fail(ErrorKind::MissingScopeForNewVariable);
}

// BASH_XTRACEFD takes a descriptor that is open as it is assigned; any other value is reported
// and the trace goes to standard error.
void VariableEnvironment::choose_trace_fd() {
  const ShellVariable* var = find_in_scopes("BASH_XTRACEFD", ScopeFilter::AnyScope);
  const auto* text = var ? std::get_if<std::string>(&var->value.storage()) : nullptr;
  // Reset before the checks, so that an empty or unusable value leaves the trace on standard error
  // and not on the descriptor chosen earlier.
  owner->trace_fd = -1;
  if (!text || text->empty()) return;
  int64_t n = -1;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // The whole text has to be a number in range, so "5x" is refused although its start can be read,
  // and the descriptor must be open at this moment.
  if (ec == std::errc() && end == text->data() + text->size() && n >= 0 && n <= INT32_MAX &&
      owner->open_files.get(static_cast<uint32_t>(n))) {
    owner->trace_fd = n;
    return;
  }
  if (const OpenFile* err = owner->open_files.get(2))
    (void)err->clone().write_all("error: BASH_XTRACEFD: " + *text + ": invalid value for trace file descriptor\n");
}

// Removes the innermost definition and returns it; an empty optional means there was none. In the
// innermost function's scope an empty variable takes its place, while in other scopes the entry
// goes and an outer definition becomes visible again.
Result<std::optional<ShellVariable>> VariableEnvironment::unset(std::string_view name) {
  // Unsetting BASH_XTRACEFD closes the descriptor the trace went to.
  if (owner && name == "BASH_XTRACEFD" && owner->trace_fd > 2) {
    owner->open_files.set(static_cast<uint32_t>(owner->trace_fd), std::nullopt);
    owner->trace_fd = -1;
  }
  // Unsetting POSIXLY_CORRECT leaves POSIX mode even when a special
  // builtin's prefix assignment, now gone, had switched it on.
  if (owner && name == "POSIXLY_CORRECT" && !get(name)) owner->options.posix = false;
  if (owner && name == "PIPESTATUS") owner->pipestatus_detached = true;
  const HashedName key(name);
  // Counts function scopes on the way out: 1 means the variable belongs to the innermost function,
  // 2 or more that it belongs to one of its callers.
  int locals_seen = 0;
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (it->type == ScopeType::Local) ++locals_seen;
    if (!it->may_hold(key)) continue;
    auto f = it->vars.find(key);
    if (f == it->vars.end()) continue;
    if (f->second.readonly) return fail(ErrorKind::ReadonlyVariable);
    ShellVariable removed = std::move(f->second);
    if (owner && name == "GLOBIGNORE") owner->options.dotglob = false;
    if (owner && name == "POSIXLY_CORRECT") owner->options.posix = false;
    if (it->type == ScopeType::Local && locals_seen == 1) {
      // The placeholder keeps hiding outer definitions until the function
      // returns, and keeps the name's place.
      const uint64_t place = f->second.table_order;
      f->second = ShellVariable();
      f->second.table_order = place;
      // Outliving the function, it leaves the name declared without a value.
      f->second.propagates = removed.propagates;
    } else {
      // The scope's name bit stays set, as another name may share it. A bit left behind costs a
      // needless probe, whereas one cleared too early would hide a variable.
      it->vars.erase(f);
      if (entry_count_ > 0) --entry_count_;
    }
    return std::optional<ShellVariable>(std::move(removed));
  }
  return std::optional<ShellVariable>{};
}

// A name that does not exist is not an error; it gives false, like an element that is missing.
Result<bool> VariableEnvironment::unset_index(std::string_view name, std::string_view index) {
  ShellVariable* var = find_in_scopes(name, ScopeFilter::AnyScope);
  if (!var) return false;
  return var->value.unset_index(index);
}

// Going from the innermost scope outwards, emplace keeps the first variable met under a name. An
// inner variable that is not exported does not hide an exported outer one, and exported names
// without a value are included.
std::map<std::string, const ShellVariable*> VariableEnvironment::exported_variables() const {
  std::map<std::string, const ShellVariable*> out;
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
    for (auto& [name, var] : it->vars)
      if (var.exported) out.emplace(name, &var);
  return out;
}

uint32_t fnv1_hash(std::string_view name) {
  uint32_t h = 2166136261u;
  // Multiplies first and then applies the byte, which is FNV-1; the reverse order would be FNV-1a
  // and would put names in other buckets. The product wraps at 32 bits.
  for (unsigned char c : name) h = (h * 16777619u) ^ c;
  return h;
}

// Remembers the hash by the address and length of the name, not by its letters. It therefore holds
// just for the key stored beside this variable, and `add` clears it whenever a variable takes a
// place in a scope.
uint32_t ShellVariable::fnv1_hash_of(std::string_view name) const {
  if (name_hashed != name.data() || name_hashed_size != name.size()) {
    name_hash = fnv1_hash(name);
    name_hashed = name.data();
    name_hashed_size = name.size();
  }
  return name_hash;
}

namespace {

// Bucket counts have to be powers of two, because buckets are picked with a mask. Growing by four
// keeps them so.
uint32_t initial_order_buckets(ScopeType type) { return type == ScopeType::Global ? 1024 : 4; }

// Zero means that no name has been added to the scope yet, and the starting size for its type
// applies.
uint32_t order_buckets_of(const VariableScope& scope) {
  return scope.order_buckets ? scope.order_buckets : initial_order_buckets(scope.type);
}

}  // namespace

// Imitates the growth of a hash table without having one: just the bucket count and the order
// stamps change. A function's scope starts with 4 buckets, so its ninth name raises them to 16;
// the global one goes from 1024 to 4096 at name 2049.
void VariableEnvironment::make_room_for_name(VariableScope& scope) {
  scope.order_buckets = order_buckets_of(scope);
  if (scope.vars.size() + 1 <= 2 * uint64_t{scope.order_buckets}) return;
  // Read in the table's order (buckets in turn, the newest name first in
  // each), every name goes to the front of its bucket in the larger table.
  std::vector<std::pair<uint32_t, ShellVariable*>> walk;
  walk.reserve(scope.vars.size());
  const uint32_t mask = scope.order_buckets - 1;
  for (auto& [name, var] : scope.vars) walk.emplace_back(fnv1_hash(name) & mask, &var);
  std::sort(walk.begin(), walk.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->table_order > b.second->table_order;
  });
  // Later in the walk means a higher stamp, and a higher stamp means nearer the front of a bucket.
  // Taking new stamps in walk order thus has the effect of moving each name to the front in turn.
  for (auto& [bucket, var] : walk) var->table_order = ++last_table_order_;
  scope.order_buckets *= 4;
}

std::vector<std::pair<std::string_view, const ShellVariable*>> VariableEnvironment::exported_variable_list() const {
  std::vector<std::pair<std::string_view, const ShellVariable*>> out;
  exported_variable_list(out);
  return out;
}

// Starts from an empty memo, so the list is built in full.
void VariableEnvironment::exported_variable_list(
    std::vector<std::pair<std::string_view, const ShellVariable*>>& out) const {
  ExportedListMemo memo;
  exported_variable_list(out, memo);
}

// `out` has to be the list left by the last call with the same memo, since an unchanged
// environment returns without touching it. The entries are views and pointers into the scopes and
// own nothing, so they must not be kept once a variable is removed.
void VariableEnvironment::exported_variable_list(std::vector<std::pair<std::string_view, const ShellVariable*>>& out,
                                                 ExportedListMemo& memo) const {
  // Children receive the environment in the order bash gives it: scope by
  // scope from the innermost (a function's prefix assignments share the
  // table of its locals), each table's buckets in turn and the newest name
  // first within a bucket. Among equal names the innermost stays.
  std::vector<ExportedEntry>& found = memo.scratch;
  found.clear();
  found.reserve(entry_count_);
  uint32_t table = 0;
  // Whether names come from more than one scope (only then can one repeat).
  size_t scopes_with_names = 0;
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    // A Command scope directly outside a function's scope holds the prefix assignments of that
    // call. It gets the same table number, so that the names of both are sorted together.
    const bool joins_inner = it != scopes_.rbegin() && it->type == ScopeType::Command &&
                             std::prev(it)->type == ScopeType::Local;
    if (it != scopes_.rbegin() && !joins_inner) ++table;
    uint32_t buckets = order_buckets_of(*it);
    if (joins_inner) buckets = std::max(buckets, order_buckets_of(*std::prev(it)));
    const size_t before = found.size();
    for (auto& [name, var] : it->vars)
      if (var.exported && !var.value.is_unset())
        found.push_back({name, table, var.fnv1_hash_of(name) & (buckets - 1), var.table_order, &var});
    if (found.size() != before) ++scopes_with_names;
  }
  if (found.empty()) {
    memo.found.clear();
    out.clear();
    return;
  }
  // The same variables at the same places as last time, met in the same
  // order (no name was added or removed since): the same list results.
  if (found.size() == memo.found.size() &&
      std::equal(found.begin(), found.end(), memo.found.begin(),
                 [](const ExportedEntry& a, const ExportedEntry& b) { return a.same(b); }))
    return;
  // Saved before the sort, because the comparison above works on entries in the order in which the
  // scopes are walked.
  memo.found = found;
  std::sort(found.begin(), found.end(), [](const ExportedEntry& a, const ExportedEntry& b) {
    if (a.table != b.table) return a.table < b.table;
    if (a.bucket != b.bucket) return a.bucket < b.bucket;
    // A higher stamp is a newer name, and the newest comes first in its bucket.
    return a.order > b.order;
  });
  out.clear();
  out.reserve(found.size());
  if (scopes_with_names <= 1) {
    // One scope holds each name once.
    for (const auto& e : found) out.emplace_back(e.name, e.var);
    return;
  }
  // The entries are sorted by table, inner ones first, so keeping the first of each name drops the
  // outer definitions it hides.
  std::unordered_set<std::string_view> seen;
  seen.reserve(found.size());
  for (const auto& e : found)
    if (seen.insert(e.name).second) out.emplace_back(e.name, e.var);
}

// The innermost definition of a name wins, as emplace does not replace an entry. Variables without
// a value are included, among them the placeholders that `unset` leaves in a function's scope.
std::unordered_map<std::string, const ShellVariable*> VariableEnvironment::visible_variables(
    ScopeFilter filter) const {
  std::unordered_map<std::string, const ShellVariable*> out;
  out.reserve(entry_count_);
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (!allowed(*it, filter)) continue;
    for (auto& [name, var] : it->vars) out.emplace(name, &var);
    if (filter == ScopeFilter::InnermostLocalOnly) break;
  }
  return out;
}

// An associative key is used as written, while for other variables the subscript is arithmetic:
// "1+1" removes the key "1+1" from the one and element 2 from the other. The expression is
// evaluated even when the variable does not exist, so its side effects and errors still occur.
Result<bool> unset_array_element(VariableEnvironment& env, std::string_view name, std::string_view index,
                                 const IntegerEvaluator& eval) {
  auto found = env.get(name);
  if (found && found->second->value.is_assoc_kind()) return env.unset_index(name, index);
  auto v = eval(index);
  if (!v.ok()) return fail(std::move(v).error());
  return env.unset_index(name, std::to_string(*v));
}

// Accepts a plain name or a name with a subscript of at least one character: a[0] passes, a[] and
// [0] do not. What stands between the brackets is not examined.
bool is_reference_name(std::string_view text) {
  if (is_valid_variable_name(text)) return true;
  size_t open = text.find('[');
  return open != std::string_view::npos && open > 0 && text.size() > open + 2 && text.back() == ']' &&
         is_valid_variable_name(text.substr(0, open));
}

// Empty text is no name, and a digit may appear anywhere but in first place.
bool is_valid_variable_name(std::string_view t) {
  if (t.empty()) return false;
  if (!vorn::base::is_alpha_or_underscore(t[0])) return false;
  for (char c : t.substr(1))
    if (!vorn::base::is_alnum_or_underscore(c)) return false;
  return true;
}

}  // namespace tolv

/*
 * Parses JSON printed by tools and reads single fields from it without throwing on bad input.
 * read_json checks the nesting before it parses and gives nullopt for text that is too deep or
 * malformed. The field readers go through one lookup that turns a non-object or a missing key into
 * null, so callers can chain them without checking types. String results point into the Json
 * value, which must outlive them unchanged.
 */
#include "vorn-shell/minimizer/filters/json_value.hpp"

namespace vorn::shell::minimizer {

namespace {

// Nesting depth of arrays and objects, strings skipped; stops counting once
// past the limit.
bool nested_within_limit(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so a \" inside a string does not end it.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Brackets are counted without matching their kinds, which is left to the parser. The depth
      // test on closing brackets keeps the unsigned counter from wrapping on a stray one.
      if (++depth > kMaxJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Json> read_json(std::string_view text) {
  if (!nested_within_limit(text)) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // nullopt.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

const std::string* json_string(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<uint64_t> json_count(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  // Accepts integers stored as signed if they are not negative. Negative numbers, fractions and
  // numbers written as strings give nullopt.
  if (m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
  return std::nullopt;
}

const std::string* first_json_string(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // The order of keys is the order of preference. A key whose value is not a string is passed
    // over like a missing one.
    if (const std::string* s = json_string(object, key)) return s;
  }
  return nullptr;
}

std::optional<uint64_t> first_json_count(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto n = json_count(object, key)) return n;
  }
  return std::nullopt;
}

}  // namespace vorn::shell::minimizer

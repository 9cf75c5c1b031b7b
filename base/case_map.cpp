#include "base/case_map.hpp"

#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

#include "base/utf8.hpp"

namespace vorn::base {
namespace {

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The case-mapping library is opened the first time non-ASCII text is
// mapped, not when the program starts: loading and relocating it costs a
// short-lived shell more than all its own start-up work. The library's
// entry points carry its version in their names (the headers rename them),
// so the names looked up are the renamed ones the headers give.
#define VORN_CASE_MAP_TEXT2(x) #x
#define VORN_CASE_MAP_TEXT(x) VORN_CASE_MAP_TEXT2(x)

struct Icu {
  decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&u_strToUTF8WithSub) to_utf8 = nullptr;
  decltype(&u_strToUpper) upper = nullptr;
  decltype(&u_strToLower) lower = nullptr;
  decltype(&u_toupper) char_upper = nullptr;
  decltype(&u_tolower) char_lower = nullptr;
  bool ok = false;

  static const Icu& get() {
    static Icu icu;
    static std::once_flag once;
    std::call_once(once, [] { icu.load(); });
    return icu;
  }

 private:
  void load() {
    void* lib = ::dlopen("libicuuc.so." VORN_CASE_MAP_TEXT(U_ICU_VERSION_MAJOR_NUM), RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return;  // kept open for the life of the process
    from_utf8 = reinterpret_cast<decltype(from_utf8)>(::dlsym(lib, VORN_CASE_MAP_TEXT(u_strFromUTF8WithSub)));
    to_utf8 = reinterpret_cast<decltype(to_utf8)>(::dlsym(lib, VORN_CASE_MAP_TEXT(u_strToUTF8WithSub)));
    upper = reinterpret_cast<decltype(upper)>(::dlsym(lib, VORN_CASE_MAP_TEXT(u_strToUpper)));
    lower = reinterpret_cast<decltype(lower)>(::dlsym(lib, VORN_CASE_MAP_TEXT(u_strToLower)));
    char_upper = reinterpret_cast<decltype(char_upper)>(::dlsym(lib, VORN_CASE_MAP_TEXT(u_toupper)));
    char_lower = reinterpret_cast<decltype(char_lower)>(::dlsym(lib, VORN_CASE_MAP_TEXT(u_tolower)));
    ok = from_utf8 && to_utf8 && upper && lower && char_upper && char_lower;
  }
};

#undef VORN_CASE_MAP_TEXT
#undef VORN_CASE_MAP_TEXT2

void map_ascii_into(std::string_view text, std::string& out, char from, char to) {
  out.assign(text);
  for (char& c : out)
    if (c >= from && c <= to) c = static_cast<char>(c ^ 0x20);
}

int32_t clamp32(int64_t n) { return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)); }

// Runs `step` into `out`, growing `out` to the length the library asks for
// when the first guess was short. Returns the length written, or -1.
template <typename Unit, typename Step>
int32_t run_sized(std::basic_string<Unit>& out, int32_t guess, Step&& step) {
  out.resize(static_cast<size_t>(guess));
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = step(out.data(), guess, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR && n > guess) {
    out.resize(static_cast<size_t>(n));
    err = U_ZERO_ERROR;
    n = step(out.data(), n, &err);
  }
  if (U_FAILURE(err) || n < 0) return -1;
  out.resize(static_cast<size_t>(n));
  return n;
}

// Full mapping of valid UTF-8 text with non-ASCII characters (any lone
// surrogate on the way back becomes U+FFFD).
void map_full_into(std::string_view text, std::string& out, char from, char to, bool to_upper) {
  const Icu& icu = Icu::get();
  // The library counts in 32-bit lengths.
  if (!icu.ok || text.size() > INT32_MAX) {
    map_ascii_into(text, out, from, to);
    return;
  }
  const auto len = static_cast<int32_t>(text.size());
  std::u16string source, mapped;
  int32_t n = run_sized(source, len, [&](UChar* dest, int32_t cap, UErrorCode* err) {
    int32_t written = 0;
    icu.from_utf8(dest, cap, &written, text.data(), len, 0xFFFD, nullptr, err);
    return written;
  });
  if (n >= 0) {
    n = run_sized(mapped, clamp32(int64_t{n} + n / 2 + 4), [&](UChar* dest, int32_t cap, UErrorCode* err) {
      return (to_upper ? icu.upper : icu.lower)(dest, cap, source.data(), static_cast<int32_t>(source.size()), "", err);
    });
  }
  if (n >= 0) {
    n = run_sized(out, clamp32(int64_t{n} * 3), [&](char* dest, int32_t cap, UErrorCode* err) {
      int32_t written = 0;
      icu.to_utf8(dest, cap, &written, mapped.data(), static_cast<int32_t>(mapped.size()), 0xFFFD, nullptr, err);
      return written;
    });
  }
  if (n < 0) map_ascii_into(text, out, from, to);
}

void map_case_into(std::string_view text, std::string& out, bool to_upper) {
  const char from = to_upper ? 'a' : 'A', to = to_upper ? 'z' : 'Z';
  if (all_ascii(text)) {
    map_ascii_into(text, out, from, to);
    return;
  }
  // Valid runs are mapped; a byte that is no UTF-8 stays as it is rather
  // than turning into a replacement character.
  out.clear();
  std::string mapped;
  while (!text.empty()) {
    size_t run = utf8::valid_up_to(text);
    if (run > 0) {
      map_full_into(text.substr(0, run), mapped, from, to, to_upper);
      out += mapped;
    }
    if (run >= text.size()) break;
    auto bad = utf8::validate(text.substr(run));
    size_t skip = bad && bad->error_len ? *bad->error_len : text.size() - run;
    out.append(text.substr(run, skip));
    text.remove_prefix(run + skip);
  }
}

// Each character by its one-character mapping; bytes that are not UTF-8
// are kept. Without the library only ASCII letters change.
std::string map_simple(std::string_view text, bool to_upper) {
  const Icu& icu = Icu::get();
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto d = utf8::decode_at(text, i);
    if (!d.valid()) {
      out += text[i++];
      continue;
    }
    UChar32 c = static_cast<UChar32>(d.cp);
    if (c < 0x80) {
      if (to_upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c ^= 0x20;
    } else if (icu.ok) {
      c = to_upper ? icu.char_upper(c) : icu.char_lower(c);
    }
    utf8::append_utf8(out, static_cast<char32_t>(c));
    i += d.len;
  }
  return out;
}

std::string map_ascii(std::string_view text, char from, char to) {
  std::string out;
  map_ascii_into(text, out, from, to);
  return out;
}

}  // namespace

std::string to_upper_full(std::string_view text) {
  std::string out;
  map_case_into(text, out, true);
  return out;
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  map_case_into(text, out, false);
  return out;
}

void to_lower_full_into(std::string_view text, std::string& out) { map_case_into(text, out, false); }

std::string to_upper_simple(std::string_view text) {
  return all_ascii(text) ? map_ascii(text, 'a', 'z') : map_simple(text, true);
}

std::string to_lower_simple(std::string_view text) {
  return all_ascii(text) ? map_ascii(text, 'A', 'Z') : map_simple(text, false);
}

std::string to_upper_ascii(std::string_view text) { return map_ascii(text, 'a', 'z'); }

std::string to_lower_ascii(std::string_view text) { return map_ascii(text, 'A', 'Z'); }

}  // namespace vorn::base

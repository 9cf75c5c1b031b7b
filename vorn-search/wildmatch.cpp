#include "vorn-search/wildmatch.hpp"

#include <cstring>

namespace vorn::engine {
namespace {

// Parses the class starting after "[" at `i`; on success sets `next` to the
// offset after "]" and returns whether `c` is a member. Returns false with
// `closed` false when the class has no closing "]".
bool class_matches(std::string_view p, size_t i, unsigned char c, bool escapes, size_t& next, bool& closed) {
  size_t n = p.size();
  bool negate = false;
  if (i < n && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < n) {
    unsigned char lo = static_cast<unsigned char>(p[i]);
    if (lo == ']' && !first) {
      next = i + 1;
      closed = true;
      return hit != negate;
    }
    first = false;
    if (escapes && lo == '\\' && i + 1 < n) {
      ++i;
      lo = static_cast<unsigned char>(p[i]);
    }
    ++i;
    unsigned char hi = lo;
    if (i + 1 < n && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      hi = static_cast<unsigned char>(p[i]);
      if (escapes && hi == '\\' && i + 1 < n) {
        ++i;
        hi = static_cast<unsigned char>(p[i]);
      }
      ++i;
    }
    if (lo <= c && c <= hi) hit = true;
  }
  closed = false;
  return false;
}

struct Matcher {
  std::string_view p;
  std::string_view t;
  bool escapes;
  bool anywhere;

  bool run(size_t pi, size_t ti) const {
    const size_t pn = p.size(), tn = t.size();
    while (pi < pn) {
      char c = p[pi];
      if (c == '*') {
        size_t s = pi;
        while (pi < pn && p[pi] == '*') ++pi;
        bool doubled = pi - s >= 2;
        bool component = doubled && (s == 0 || p[s - 1] == '/') && (pi == pn || p[pi] == '/');
        if (doubled && (component || anywhere)) {
          if (pi == pn) return true;
          if (component) {
            // "**/" matches zero or more whole directories.
            size_t rest = pi + 1;
            if (run(rest, ti)) return true;
            for (size_t k = ti; k < tn; ++k)
              if (t[k] == '/' && run(rest, k + 1)) return true;
            return false;
          }
          for (size_t k = ti; k <= tn; ++k)
            if (run(pi, k)) return true;
          return false;
        }
        if (pi == pn) return std::memchr(t.data() + ti, '/', tn - ti) == nullptr;
        // A literal next character lets us skip positions cheaply.
        char lit = p[pi];
        bool plain = lit != '*' && lit != '?' && lit != '[' && !(escapes && lit == '\\');
        for (size_t k = ti; k <= tn; ++k) {
          if (!plain || (k < tn && t[k] == lit)) {
            if (run(pi, k)) return true;
          }
          if (k < tn && t[k] == '/') break;
        }
        return false;
      }
      if (ti >= tn) return false;
      unsigned char tc = static_cast<unsigned char>(t[ti]);
      if (c == '?') {
        if (tc == '/') return false;
        ++pi;
        ++ti;
        continue;
      }
      if (c == '[') {
        if (tc == '/') return false;
        size_t next = 0;
        bool closed = false;
        bool hit = class_matches(p, pi + 1, tc, escapes, next, closed);
        if (!closed) return false;
        if (!hit) return false;
        pi = next;
        ++ti;
        continue;
      }
      if (escapes && c == '\\') {
        ++pi;
        if (pi >= pn) return false;
        c = p[pi];
      }
      if (static_cast<unsigned char>(c) != tc) return false;
      ++pi;
      ++ti;
    }
    return ti == tn;
  }
};

}  // namespace

bool wild_match(std::string_view pattern, std::string_view text, unsigned flags) {
  Matcher m{pattern, text, (flags & kWildEscapes) != 0, (flags & kWildStarStarAnywhere) != 0};
  return m.run(0, 0);
}

size_t wild_unclosed_class(std::string_view p, unsigned flags) {
  bool escapes = (flags & kWildEscapes) != 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (escapes && p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] != '[') continue;
    size_t next = 0;
    bool closed = false;
    class_matches(p, i + 1, 'a', escapes, next, closed);
    if (!closed) return i;
    i = next - 1;
  }
  return std::string_view::npos;
}

bool wild_is_literal(std::string_view p, unsigned flags) {
  for (char c : p) {
    if (c == '*' || c == '?' || c == '[') return false;
    if ((flags & kWildEscapes) && c == '\\') return false;
  }
  return true;
}

}  // namespace vorn::engine

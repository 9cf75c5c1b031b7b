#include "base/time_zone.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace vorn::base {

namespace {

struct Offset {
  int32_t utoff = 0;
  bool dst = false;
  std::string abbreviation = "UTC";
};

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
int64_t be64(const unsigned char* p) { return static_cast<int64_t>((uint64_t{be32(p)} << 32) | be32(p + 4)); }

// "hh[:mm[:ss]]" with an optional sign, as seconds west of UTC turned east: the
// POSIX text "EST5" is five hours behind.
std::optional<int32_t> posix_offset(std::string_view& s) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  int32_t parts[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (s.empty() || s[0] != ':') break;
      s.remove_prefix(1);
    }
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
    int32_t v = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9' && v < 1000) {
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
    }
    parts[k] = v;
  }
  if (parts[0] > 24 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return -sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

// The standard part of a POSIX zone text; daylight-saving rules are not applied.
std::optional<Offset> posix_zone(std::string_view s) {
  Offset o;
  std::string name;
  if (!s.empty() && s[0] == '<') {
    size_t end = s.find('>');
    if (end == std::string_view::npos) return std::nullopt;
    name = std::string(s.substr(1, end - 1));
    s.remove_prefix(end + 1);
  } else {
    while (!s.empty() && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
      name += s[0];
      s.remove_prefix(1);
    }
  }
  if (name.size() < 3) return std::nullopt;
  auto off = posix_offset(s);
  if (!off) return std::nullopt;
  o.utoff = *off;
  o.abbreviation = name;
  return o;
}

// The offset a zone file gives for `when`: the type of the last transition at
// or before it; before the first, the first standard type; past the last, the
// file's POSIX footer when it has no daylight rules, else the last type.
std::optional<Offset> zone_file_offset(const std::string& path, std::time_t when) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (d.size() > (size_t{4} << 20)) return std::nullopt;
  auto header = [&](size_t at, uint32_t (&c)[6]) {
    if (d.size() < at + 44 || d[at] != 'T' || d[at + 1] != 'Z' || d[at + 2] != 'i' || d[at + 3] != 'f') return false;
    for (int k = 0; k < 6; ++k) c[k] = be32(&d[at + 20 + 4 * k]);  // isutc, isstd, leap, time, type, chars
    return true;
  };
  uint32_t c[6];
  if (!header(0, c)) return std::nullopt;
  const unsigned char version = d[4];
  size_t at = 44;
  size_t time_size = 4;
  if (version >= '2') {
    // Skip the 32-bit block; the 64-bit one follows with its own header.
    at += size_t{c[3]} * 4 + c[3] + size_t{c[4]} * 6 + c[5] + size_t{c[2]} * 8 + c[1] + c[0];
    if (!header(at, c)) return std::nullopt;
    at += 44;
    time_size = 8;
  }
  const size_t n_time = c[3], n_type = c[4], n_chars = c[5];
  const size_t times_at = at, idx_at = times_at + n_time * time_size, types_at = idx_at + n_time,
               chars_at = types_at + n_type * 6, end = chars_at + n_chars;
  if (n_type == 0 || end > d.size()) return std::nullopt;
  auto type_offset = [&](size_t type) -> std::optional<Offset> {
    if (type >= n_type) return std::nullopt;
    const unsigned char* t = &d[types_at + type * 6];
    Offset o;
    o.utoff = static_cast<int32_t>(be32(t));
    o.dst = t[4] != 0;
    size_t ai = t[5];
    if (ai >= n_chars) return std::nullopt;
    o.abbreviation.clear();
    for (size_t k = chars_at + ai; k < end && d[k] != 0; ++k) o.abbreviation += static_cast<char>(d[k]);
    return o;
  };
  auto time_at = [&](size_t k) {
    const unsigned char* p = &d[times_at + k * time_size];
    return time_size == 8 ? be64(p) : static_cast<int64_t>(static_cast<int32_t>(be32(p)));
  };
  // The last transition at or before `when`.
  size_t lo = 0, hi = n_time;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (time_at(mid) <= static_cast<int64_t>(when)) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) {
    for (size_t k = 0; k < n_type; ++k)
      if (d[types_at + k * 6 + 4] == 0) return type_offset(k);
    return type_offset(0);
  }
  if (lo == n_time && time_size == 8) {
    // Past the last transition: a footer without daylight rules says what holds.
    size_t f = end + size_t{c[2]} * 12 + c[1] + c[0];
    if (f < d.size() && d[f] == '\n') {
      size_t fe = f + 1;
      while (fe < d.size() && d[fe] != '\n') ++fe;
      std::string footer(d.begin() + static_cast<std::ptrdiff_t>(f + 1), d.begin() + static_cast<std::ptrdiff_t>(fe));
      if (footer.find(',') == std::string::npos) {
        if (auto o = posix_zone(footer)) {
          // A footer such as "EST5EDT" without rules still names only a standard zone here.
          return o;
        }
      }
    }
  }
  return type_offset(d[idx_at + lo - 1]);
}

}  // namespace

void local_time_in_zone(std::time_t when, std::string_view tz, ZonedTime& out) {
  Offset o;
  if (!tz.empty() && tz[0] == ':') tz.remove_prefix(1);
  if (!tz.empty()) {
    std::optional<Offset> found;
    const bool traverses = tz.find("..") != std::string_view::npos;
    if (!traverses) {
      std::string path = tz[0] == '/' ? std::string(tz) : "/usr/share/zoneinfo/" + std::string(tz);
      found = zone_file_offset(path, when);
    }
    if (!found) found = posix_zone(tz);
    if (found) o = std::move(*found);
  }
  std::time_t shifted = when + o.utoff;
  out = ZonedTime{};
  gmtime_r(&shifted, &out.tm);
  out.abbreviation = std::move(o.abbreviation);
  out.tm.tm_isdst = o.dst ? 1 : 0;
  out.tm.tm_gmtoff = o.utoff;
  out.tm.tm_zone = out.abbreviation.c_str();
}

}  // namespace vorn::base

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

// A zone's standard time and, when it has one, its daylight time and the
// rules that switch between them.
struct PosixZone {
  Offset standard;
  std::optional<Offset> daylight;
  struct Rule {
    char kind = 'M';  // 'J': Julian day 1..365 without Feb 29; 'D': day 0..365; 'M': month.week.weekday
    int day = 0, week = 0, month = 0;
    int32_t time = 7200;  // seconds after local midnight
  };
  Rule start, end;
};

std::optional<int> posix_number(std::string_view& s, int max) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  int v = 0;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    v = v * 10 + (s[0] - '0');
    if (v > max) return std::nullopt;
    s.remove_prefix(1);
  }
  return v;
}

std::optional<std::string> posix_name(std::string_view& s) {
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
  return name;
}

// A switching rule: "Jn", "n" or "Mm.w.d", then an optional "/time" (hours
// may pass 24 or be negative, as in the zone files' footers).
std::optional<PosixZone::Rule> posix_rule(std::string_view& s) {
  PosixZone::Rule r;
  if (!s.empty() && s[0] == 'J') {
    s.remove_prefix(1);
    auto n = posix_number(s, 365);
    if (!n || *n < 1) return std::nullopt;
    r.kind = 'J';
    r.day = *n;
  } else if (!s.empty() && s[0] == 'M') {
    s.remove_prefix(1);
    auto m = posix_number(s, 12);
    if (!m || *m < 1 || s.empty() || s[0] != '.') return std::nullopt;
    s.remove_prefix(1);
    auto w = posix_number(s, 5);
    if (!w || *w < 1 || s.empty() || s[0] != '.') return std::nullopt;
    s.remove_prefix(1);
    auto d = posix_number(s, 6);
    if (!d) return std::nullopt;
    r.kind = 'M';
    r.month = *m;
    r.week = *w;
    r.day = *d;
  } else {
    auto n = posix_number(s, 365);
    if (!n) return std::nullopt;
    r.kind = 'D';
    r.day = *n;
  }
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    int sign = 1;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      sign = s[0] == '-' ? -1 : 1;
      s.remove_prefix(1);
    }
    auto h = posix_number(s, 167);
    if (!h) return std::nullopt;
    int32_t t = *h * 3600;
    for (int k = 0; k < 2 && !s.empty() && s[0] == ':'; ++k) {
      s.remove_prefix(1);
      auto v = posix_number(s, 59);
      if (!v) return std::nullopt;
      t += *v * (k == 0 ? 60 : 1);
    }
    r.time = sign * t;
  }
  return r;
}

// A POSIX zone text "std offset [dst [offset] [,start[/time],end[/time]]]". A
// daylight name without rules switches as the United States do.
std::optional<PosixZone> posix_zone(std::string_view s) {
  PosixZone z;
  auto name = posix_name(s);
  if (!name) return std::nullopt;
  auto off = posix_offset(s);
  if (!off) return std::nullopt;
  z.standard.utoff = *off;
  z.standard.abbreviation = std::move(*name);
  if (s.empty()) return z;
  // Daylight rules that cannot be read leave the standard time alone in force.
  auto standard_only = [&z] {
    z.daylight.reset();
    return z;
  };
  auto dst_name = posix_name(s);
  if (!dst_name) return standard_only();
  Offset dst;
  dst.dst = true;
  dst.abbreviation = std::move(*dst_name);
  dst.utoff = z.standard.utoff + 3600;
  if (!s.empty() && s[0] != ',' && s[0] != ';') {
    auto doff = posix_offset(s);
    if (!doff) return standard_only();
    dst.utoff = *doff;
  }
  z.daylight = std::move(dst);
  if (s.empty()) {
    z.start = PosixZone::Rule{'M', 0, 2, 3, 7200};
    z.end = PosixZone::Rule{'M', 0, 1, 11, 7200};
    return z;
  }
  if (s[0] != ',' && s[0] != ';') return standard_only();
  s.remove_prefix(1);
  auto start = posix_rule(s);
  if (!start || s.empty() || s[0] != ',') return standard_only();
  s.remove_prefix(1);
  auto end = posix_rule(s);
  if (!end || !s.empty()) return standard_only();
  z.start = *start;
  z.end = *end;
  return z;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The day (from the epoch) a rule names in year `y`.
int64_t rule_day(const PosixZone::Rule& r, int64_t y) {
  const int64_t jan1 = days_from_civil(y, 1, 1);
  if (r.kind == 'J') return jan1 + r.day - 1 + (is_leap(y) && r.day >= 60 ? 1 : 0);
  if (r.kind == 'D') return jan1 + r.day;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const unsigned length = kDays[r.month - 1] + (r.month == 2 && is_leap(y) ? 1 : 0);
  const int64_t first = days_from_civil(y, static_cast<unsigned>(r.month), 1);
  const int first_weekday = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  int64_t day = 1 + (r.day - first_weekday + 7) % 7 + int64_t{7} * (r.week - 1);
  while (day > length) day -= 7;
  return first + day - 1;
}

int64_t year_of(int64_t when) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return int64_t{tm.tm_year} + 1900;
}

// The offset a POSIX zone gives at `when`.
Offset posix_zone_offset(const PosixZone& z, std::time_t when) {
  if (!z.daylight) return z.standard;
  const int64_t t = static_cast<int64_t>(when);
  // The rules of the year `when` falls in by UTC, as the C library takes them. The switch to
  // daylight time happens at a standard-time clock reading, the switch back at a daylight-time one.
  const int64_t y = year_of(t);
  const int64_t begin = rule_day(z.start, y) * 86400 + z.start.time - z.standard.utoff;
  const int64_t end = rule_day(z.end, y) * 86400 + z.end.time - z.daylight->utoff;
  // In a southern zone daylight time spans the new year.
  const bool daylight = begin < end ? begin <= t && t < end : t < end || t >= begin;
  return daylight ? *z.daylight : z.standard;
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
      if (auto z = posix_zone(footer)) return posix_zone_offset(*z, when);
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
    if (!found)
      if (auto z = posix_zone(tz)) found = posix_zone_offset(*z, when);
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

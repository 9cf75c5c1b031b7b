#pragma once
// Broken-down local time in a named time zone, without the process-wide time
// zone state: the host's TZ and tzset() stay untouched, so each shell can
// follow its own TZ variable.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::base {

struct ZonedTime {
  std::tm tm{};      // tm_gmtoff and tm_zone point into `abbreviation`
  std::string abbreviation;
};

// `when` in the zone a TZ value names, as the C library reads TZ: empty is UTC;
// an optional leading ':' is dropped; a zone file under /usr/share/zoneinfo (or
// an absolute path) is read, its POSIX footer giving the rules past its last
// transition; otherwise a POSIX zone text "STDoffset[DST[offset][,start,end]]"
// with its daylight rules. A value that names nothing is UTC.
// The result's tm.tm_zone points into the result itself: keep it in place.
void local_time_in_zone(std::time_t when, std::string_view tz, ZonedTime& out);

}  // namespace vorn::base

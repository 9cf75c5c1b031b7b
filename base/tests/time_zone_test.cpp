// Local time in a zone named by a TZ text, checked at fixed instants: zone
// files past their last transition (their POSIX footer) and POSIX zone texts
// with daylight rules in each form.
#include "base/time_zone.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string shown(std::time_t when, const char* tz) {
  vorn::base::ZonedTime z;
  vorn::base::local_time_in_zone(when, tz, z);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %s %+ld %d", z.tm.tm_year + 1900, z.tm.tm_mon + 1,
                z.tm.tm_mday, z.tm.tm_hour, z.tm.tm_min, z.tm.tm_sec, z.tm.tm_zone, z.tm.tm_gmtoff, z.tm.tm_isdst);
  return buf;
}

struct ZoneCase {
  const char* tz;
  std::time_t when;
  const char* expected;
};

TEST(TimeZone, PosixRulesSwitchAtTheirInstants) {
  const ZoneCase cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", 1700000000, "2023-11-14 17:13:20 EST -18000 0"},
      {"EST5EDT,M3.2.0,M11.1.0", 1690000000, "2023-07-22 00:26:40 EDT -14400 1"},
      {"EST5EDT,M3.2.0,M11.1.0", 1710053999, "2024-03-10 01:59:59 EST -18000 0"},
      {"EST5EDT,M3.2.0,M11.1.0", 1710054000, "2024-03-10 03:00:00 EDT -14400 1"},
      {"EST5EDT,M3.2.0,M11.1.0", 1730613599, "2024-11-03 01:59:59 EDT -14400 1"},
      {"EST5EDT,M3.2.0,M11.1.0", 1730613600, "2024-11-03 01:00:00 EST -18000 0"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846799, "2024-03-31 01:59:59 CET +3600 0"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800, "2024-03-31 03:00:00 CEST +7200 1"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1729990799, "2024-10-27 02:59:59 CEST +7200 1"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1729990800, "2024-10-27 02:00:00 CET +3600 0"},
      // A southern zone: daylight time over the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1705276800, "2024-01-15 11:00:00 AEDT +39600 1"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1719792000, "2024-07-01 10:00:00 AEST +36000 0"},
      // Jn never counts February 29, n does (from 0).
      {"XST3XDT,J60,J300", 1709208000, "2024-02-29 09:00:00 XST -10800 0"},
      {"XST3XDT,J60,J300", 1709283600, "2024-03-01 07:00:00 XDT -7200 1"},
      {"XST3XDT,59,299", 1709193600, "2024-02-29 06:00:00 XDT -7200 1"},
      {"XST3XDT,59,299", 1709143200, "2024-02-28 15:00:00 XST -10800 0"},
      // No rules: the United States' ones.
      {"XST5XDT", 1719792000, "2024-06-30 20:00:00 XDT -14400 1"},
      {"XST5XDT", 1704067200, "2023-12-31 19:00:00 XST -18000 0"},
      // An explicit daylight offset, minutes in the times, negative switch times.
      {"NST3:30NDT2:30,M3.2.0/0:01,M11.1.0/0:01", 1719792000, "2024-06-30 21:30:00 NDT -9000 1"},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", 1711843199, "2024-03-30 20:59:59 -03 -10800 0"},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", 1711846800, "2024-03-30 23:00:00 -02 -7200 1"},
      // Rules spanning the whole year, taken by the year in UTC.
      {"EST5EDT4,0/0,J365/25", 1719792000, "2024-06-30 20:00:00 EDT -14400 1"},
      {"EST5EDT4,0/0,J365/25", 1704067200, "2023-12-31 19:00:00 EST -18000 0"},
      // Daylight rules that cannot be read leave standard time; no offset at all names nothing.
      {"EST5EDT,M13.1.0,M11.1.0", 1719792000, "2024-06-30 19:00:00 EST -18000 0"},
      {"XYZ", 1719792000, "2024-07-01 00:00:00 UTC +0 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.when, c.tz), c.expected) << c.tz << " at " << c.when;
}

TEST(TimeZone, ZoneFilesFollowTheirFooterPastTheLastTransition) {
  if (::access("/usr/share/zoneinfo/America/New_York", R_OK) != 0) GTEST_SKIP() << "no zone files";
  const ZoneCase cases[] = {
      {"America/New_York", 4118054400, "2100-06-30 12:00:00 EDT -14400 1"},
      {"America/New_York", 4102444800, "2099-12-31 19:00:00 EST -18000 0"},
      {"Europe/Berlin", 4118054400, "2100-06-30 18:00:00 CEST +7200 1"},
      {"Australia/Sydney", 4102444800, "2100-01-01 11:00:00 AEDT +39600 1"},
      {"Asia/Tokyo", 4118054400, "2100-07-01 01:00:00 JST +32400 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.when, c.tz), c.expected) << c.tz << " at " << c.when;
}

}  // namespace

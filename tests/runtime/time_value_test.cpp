// Time values: parsing, breakdowns in UTC and local time, formatting, zone offsets.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <optional>
#include <string>

#include "runtime/bstr.h"
#include "runtime/time_value.h"

namespace {

using QUIB::TBstr;
using QUIB::TTime;

// Rules spelled out in full rather than zone names, so the tests need no installed zone database.
// The sign is that of POSIX: "EET-2" lies two hours east of UTC, "EST5" five hours west. In
// M3.5.0, week 5 means the last Sunday of March.
constexpr char kEet[] = "EET-2EEST,M3.5.0/3,M10.5.0/4";
constexpr char kCet[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr char kUsEast[] = "EST5EDT,M3.2.0,M11.1.0";

// Cuts each unit to one char, which is enough for the ASCII text compared here.
std::string Narrow(const TBstr& s) {
  std::string out;
  for (int i = 0; i < s.GetLength(); ++i) out.push_back(static_cast<char>(s.GetAt(i)));
  return out;
}

// Runs each test under a fixed POSIX zone and restores the process's zone after.
class TimeValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before UseZone runs, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* tz = getenv("TZ")) m_saved = tz;
    UseZone("UTC0");
  }
  void TearDown() override {
    // The optional keeps a TZ that was not set apart from one set to an empty value; the first
    // must be removed, not set.
    if (m_saved) {
      setenv("TZ", m_saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ at once; its conversions may otherwise go on using
    // the old rules.
    tzset();
  }
  // Text that does not parse yields an invalid time, which the parsing test relies on.
  static TTime Utc(const char16_t* text) {
    TTime t;
    t.Set(text);
    return t;
  }

  std::optional<std::string> m_saved;
};

TEST_F(TimeValueTest, ParsesTheTimestampForms) {
  // Month 13 and day 0 are refused, but 31 February is accepted and counted on: 2008 has a 29
  // February, so it becomes 2 March. Fractions of a second are dropped, so 02.25 gives the same
  // value as 02.
  const struct {
    const char16_t* text;
    double seconds;  // NAN: invalid
  } cases[] = {
      {u"081106142002Z", 1225981202},
      {u"500101000000Z", -631152000},  // above 49: 19YY
      {u"491231235959Z", 2524607999},  // 49 and below: 20YY
      {u"20081106142002Z", 1225981202},
      {u"20081106142002.25Z", 1225981202},  // generalized time with a fraction
      {u"2008-11-06T14:20:02Z", 1225981202},
      {u"2008-11-06T14:20:02.123Z", 1225981202},
      {u"1969-12-31T23:59:59Z", -1},
      {u"1600-01-01T00:00:00Z", -11676096000},
      {u"2999-12-31T23:59:59Z", 32503680000 - 1},
      {u"2008-02-31T00:00:00Z", 1204416000},  // runs on into March
      {u"2008-11-06T14:20:02+01:00", NAN},
      {u"2008-11-06T14:20:02", NAN},
      {u"200811061420021", NAN},  // 15 characters without the Z
      {u"15991231235959Z", NAN},
      {u"30000101000000Z", NAN},
      {u"20081306142002Z", NAN},  // month 13
      {u"20081100142002Z", NAN},  // day 0
      {u"2008-00-06T14:20:02Z", NAN},
      {u"", NAN},
      {nullptr, NAN},
  };
  for (const auto& c : cases) {
    const TTime t = Utc(c.text);
    const std::string label = c.text ? Narrow(TBstr(c.text)) : "(null)";
    // NAN is unequal to everything, itself included, so the marker has to be recognised with isnan
    // rather than by comparison.
    if (isnan(c.seconds)) {
      EXPECT_FALSE(t.IsValid()) << label;
    } else {
      ASSERT_TRUE(t.IsValid()) << label;
      EXPECT_EQ(t.Get(), c.seconds) << label;
    }
  }
}

TEST_F(TimeValueTest, InvalidIsTheQuietNan) {
  const TTime invalid;
  uint64_t bits;
  const double value = invalid.Get();
  // Compares the bit pattern, since two NaN values never compare equal as doubles.
  memcpy(&bits, &value, sizeof bits);
  EXPECT_EQ(bits, 0x7FF8000000000000ull);
  EXPECT_FALSE(invalid.IsValid());
  struct tm out;
  // A fill pattern that shows whether a failed breakdown touched the caller's structure.
  memset(&out, 0x5A, sizeof out);
  EXPECT_FALSE(invalid.GetTm(&out));
  EXPECT_FALSE(invalid.GetGmtTm(&out));
  EXPECT_EQ(out.tm_year, 0x5A5A5A5A);  // not written
  EXPECT_TRUE(invalid.Format(u"%Y").IsEmpty());
  EXPECT_TRUE(invalid.FormatGmt(u"%Y").IsEmpty());
  EXPECT_EQ(invalid.GetYear(), 0);
  EXPECT_EQ(invalid.GetDayOfWeek(), 0);
  EXPECT_EQ(invalid.GetTime64(), 0);
  // Time 0 is valid, so the refusal here is due to the null pointer alone.
  EXPECT_FALSE(TTime(0).GetTm(nullptr));
  EXPECT_FALSE(TTime(1e300).GetGmtTm(&out));  // beyond any calendar year
  TTime t(5);
  t.SetInvalid();
  EXPECT_FALSE(t.IsValid());
}

TEST_F(TimeValueTest, UtcBreakdown) {
  // Fields follow struct tm: months count from 0, weekdays from Sunday as 0, days of the year from
  // 0. 29 February 2000 is therefore month 1 and day 31 + 28 = 59. The year column holds the full
  // year, hence the + 1900 below.
  const struct {
    double seconds;
    int year, month, day, hour, minute, second, wday, yday;
  } cases[] = {
      {0, 1970, 0, 1, 0, 0, 0, 4, 0},
      {-1, 1969, 11, 31, 23, 59, 59, 3, 364},
      {-1.5, 1969, 11, 31, 23, 59, 59, 3, 364},  // truncated toward zero
      {951782400, 2000, 1, 29, 0, 0, 0, 2, 59},
      {1225981202.9, 2008, 10, 6, 14, 20, 2, 4, 310},
      {4102444800, 2100, 0, 1, 0, 0, 0, 5, 0},
      {-11676096000, 1600, 0, 1, 0, 0, 0, 6, 0},
  };
  for (const auto& c : cases) {
    struct tm out;
    ASSERT_TRUE(TTime(c.seconds).GetGmtTm(&out)) << c.seconds;
    EXPECT_EQ(out.tm_year + 1900, c.year) << c.seconds;
    EXPECT_EQ(out.tm_mon, c.month) << c.seconds;
    EXPECT_EQ(out.tm_mday, c.day) << c.seconds;
    EXPECT_EQ(out.tm_hour, c.hour) << c.seconds;
    EXPECT_EQ(out.tm_min, c.minute) << c.seconds;
    EXPECT_EQ(out.tm_sec, c.second) << c.seconds;
    EXPECT_EQ(out.tm_wday, c.wday) << c.seconds;
    EXPECT_EQ(out.tm_yday, c.yday) << c.seconds;
    EXPECT_EQ(out.tm_isdst, 0);
  }
  EXPECT_EQ(TTime(-1.5).GetTime64(), -1);
  TTime t;
  t.SetTime64(1225981202);
  EXPECT_EQ(t.Get(), 1225981202.0);
}

TEST_F(TimeValueTest, LocalBreakdownFollowsTheZone) {
  const TTime t = Utc(u"2020-07-01T09:30:00Z");
  EXPECT_EQ(t.GetHour(), 9);
  UseZone(kEet);
  EXPECT_EQ(t.GetHour(), 12);  // summer time, +3
  // The same clock time in January gets just the standard two hours: 9 + 2 = 11.
  EXPECT_EQ(Utc(u"2020-01-15T09:30:00Z").GetHour(), 11);
  struct tm local;
  ASSERT_TRUE(t.GetTm(&local));
  EXPECT_EQ(local.tm_isdst, 1);
  // 1970-01-01 12:00 UTC is a Thursday.
  UseZone("UTC0");
  // GetDayOfWeek counts from Sunday as 1, so Thursday is 5 here, while tm_wday gives 4 for it.
  EXPECT_EQ(Utc(u"1970-01-01T12:00:00Z").GetDayOfWeek(), 5);
}

TEST_F(TimeValueTest, YearsOutsideTheCLibraryRangeGoThroughASubstitute) {
  const TTime newYear2040 = Utc(u"2040-01-01T12:00:00Z");
  EXPECT_EQ(newYear2040.GetYear(), 2040);
  EXPECT_EQ(newYear2040.GetMonth(), 1);
  EXPECT_EQ(newYear2040.GetDay(), 1);
  EXPECT_EQ(newYear2040.GetDayOfWeek(), 1);  // Sunday

  UseZone(kEet);
  EXPECT_EQ(Utc(u"2040-07-01T00:30:00Z").GetHour(), 3);  // summer time in 2040 too
  // Crossing into the next year in local time.
  const TTime lastMinute = Utc(u"2039-12-31T23:30:00Z");
  // 23:30 UTC plus two hours of winter time is 01:30 on 1 January 2040, so the year must come from
  // the local date and not from the UTC one.
  EXPECT_EQ(lastMinute.GetYear(), 2040);
  EXPECT_EQ(lastMinute.GetDayOfWeek(), 1);
  // Crossing back into a leap year: the day of the year is that of 2040.
  UseZone(kUsEast);
  struct tm local;
  // 03:00 UTC less five hours is 22:00 on the day before. 2040 has 366 days, so its last is number
  // 365 counted from 0; a substitute year without a leap day would give 364.
  ASSERT_TRUE(Utc(u"2041-01-01T03:00:00Z").GetTm(&local));
  EXPECT_EQ(local.tm_year + 1900, 2040);
  EXPECT_EQ(local.tm_mon, 11);
  EXPECT_EQ(local.tm_mday, 31);
  EXPECT_EQ(local.tm_hour, 22);
  EXPECT_EQ(local.tm_yday, 365);
  EXPECT_EQ(local.tm_wday, 1);  // 2040-12-31 is a Monday
}

TEST_F(TimeValueTest, LocalFieldsRoundTrip) {
  const struct {
    const char* zone;
    int year, month, day, hour, minute, second;
    double utc;  // NAN: invalid
  } cases[] = {
      {"UTC0", 2008, 11, 6, 14, 20, 2, 1225981202},
      {kEet, 2008, 11, 6, 16, 20, 2, 1225981202},
      {kEet, 2020, 7, 1, 12, 30, 0, 1593595800},
      {kEet, 1960, 2, 29, 10, 0, 0, -310492800},  // leap year through a substitute
      {kEet, 2050, 6, 15, 3, 0, 0, 2538864000},
      {"UTC0", 2008, 13, 1, 0, 0, 0, 1230768000},  // month 13 runs on into 2009
      {"UTC0", 1500, 1, 1, 0, 0, 0, NAN},
      {"UTC0", 3100, 1, 1, 0, 0, 0, NAN},
  };
  for (const auto& c : cases) {
    UseZone(c.zone);
    TTime t;
    // Takes local fields and stores UTC: 16:20:02 in November under kEet is 14:20:02 UTC, the same
    // instant as the first row.
    t.Set(c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (isnan(c.utc)) {
      EXPECT_FALSE(t.IsValid()) << c.year;
      continue;
    }
    ASSERT_TRUE(t.IsValid()) << c.year;
    EXPECT_EQ(t.Get(), c.utc) << c.zone << " " << c.year;
    // A month that ran on is read back in its normal form, here January 2009, so it cannot match
    // the fields that went in.
    if (c.month <= 12) {
      EXPECT_EQ(t.GetYear(), c.year);
      EXPECT_EQ(t.GetMonth(), c.month);
      EXPECT_EQ(t.GetDay(), c.day);
      EXPECT_EQ(t.GetHour(), c.hour);
      EXPECT_EQ(t.GetMinute(), c.minute);
      EXPECT_EQ(t.GetSecond(), c.second);
    }
  }
}

TEST_F(TimeValueTest, TimeZoneOffset) {
  const TTime summer = Utc(u"2020-07-01T12:00:00Z");
  const TTime winter = Utc(u"2020-01-15T12:00:00Z");
  EXPECT_EQ(TTime::GetTimeZoneOffset(summer), 0);
  UseZone(kEet);
  // Seconds east of UTC at the given time, daylight saving included: 3 * 3600 in summer, 2 * 3600
  // in winter. Zones to the west are negative, as -5 * 3600 below.
  EXPECT_EQ(TTime::GetTimeZoneOffset(summer), 10800);
  EXPECT_EQ(TTime::GetTimeZoneOffset(winter), 7200);
  UseZone(kCet);
  EXPECT_EQ(TTime::GetTimeZoneOffset(summer), 7200);  // two hours east in summer time
  UseZone(kUsEast);
  EXPECT_EQ(TTime::GetTimeZoneOffset(winter), -18000);
  // An invalid time has no offset and gives 0, the same result as UTC.
  EXPECT_EQ(TTime::GetTimeZoneOffset(TTime()), 0);
}

TEST_F(TimeValueTest, Formatting) {
  const TTime t = Utc(u"2008-11-06T14:20:02Z");
  EXPECT_EQ(Narrow(t.FormatGmt(u"%Y-%m-%d %H:%M:%S")), "2008-11-06 14:20:02");
  UseZone(kEet);
  EXPECT_EQ(Narrow(t.Format(u"%Y-%m-%d %H:%M:%S")), "2008-11-06 16:20:02");
  // Still 14 although the zone is now kEet: FormatGmt does not depend on TZ.
  EXPECT_EQ(Narrow(t.FormatGmt(u"%H")), "14");
  // A language changes names only; the thread's locale is back afterwards.
  EXPECT_EQ(Narrow(t.Format(u"%H:%M", u"de-de")), "16:20");
  // An unknown language is no error; the text is formatted all the same.
  EXPECT_EQ(Narrow(t.Format(u"%d %H", u"xx-unknown")), "06 16");
  EXPECT_EQ(Narrow(t.Format(u"%A")), "Thursday");
  // Text that does not fit 255 units gives nothing.
  const std::u16string longPattern(300, u'x');
  // 300 plain characters with no conversion in them, so the length alone makes the result empty;
  // it is not cut to fit.
  EXPECT_TRUE(t.FormatGmt(longPattern.c_str()).IsEmpty());
}

TEST_F(TimeValueTest, CurrentTime) {
  const double now = static_cast<double>(time(nullptr));
  const TTime current = TTime::GetCurrentTime();
  // The clock is read twice and time() gives whole seconds, so the two may differ slightly.
  EXPECT_NEAR(current.Get(), now, 2.0);
}

}  // namespace

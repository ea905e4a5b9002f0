// Points in time: seconds since 1970-01-01 00:00:00 UTC as a double (with fraction),
// or the invalid value. Conversions to and from UTC and local calendar fields, the
// timestamp texts of the protocols, and strftime-style formatting.
//
// A TTime is a value: copy it freely. Every operation may be called on any thread;
// local conversions use the re-entrant C library calls (localtime_r, mktime), and the
// language form of Format switches the locale of the calling thread only.
#ifndef RUNTIME_TIME_VALUE_H
#define RUNTIME_TIME_VALUE_H

#include <time.h>

#include "interfaces/quib_types.h"

namespace QUIB {

class TBstr;

class QUIB_API TTime {
 public:
  TTime();  // invalid
  explicit TTime(double seconds);

  void Set(double seconds);
  void SetTime64(long long seconds);
  // Local calendar fields (month 1-12); out-of-range fields are normalised by the
  // C library. Years outside 1600-2999 give the invalid value.
  void Set(int year, int month, int day, int hour, int minute, int second);
  // Parses YYMMDDHHMMSSZ, YYYYMMDDHHMMSSZ (optionally with a fraction before the Z)
  // and YYYY-MM-DDTHH:MM:SS[fraction]Z, all UTC; any other text gives the invalid value.
  void Set(const char16_t* text);
  void SetInvalid();

  double Get() const { return m_time; }
  // The value truncated toward zero.
  long long GetTime64() const;
  bool IsValid() const;

  // Breakdowns; false for a null out, an invalid time or one too far from 1970 for the
  // calendar fields (then out is not written).
  bool GetTm(struct tm* out) const;
  bool GetGmtTm(struct tm* out) const;

  // Fields of the local breakdown; 0 for an invalid time.
  int GetYear() const;
  int GetMonth() const;      // 1-12
  int GetDay() const;        // 1-31
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetDayOfWeek() const;  // 1 Sunday ... 7 Saturday

  // strftime-style patterns in UTF-16; the result is empty for an invalid time or when
  // the text does not fit 255 units. The caller owns the returned string.
  TBstr Format(const char16_t* pattern) const;
  TBstr FormatGmt(const char16_t* pattern) const;
  // Names of days and months in the language of a tag such as "de-de" (when the
  // system has that locale); the calling thread's locale is restored afterwards.
  TBstr Format(const char16_t* pattern, const char16_t* language) const;

  static TTime GetCurrentTime();
  // Local time minus UTC in seconds at that instant, daylight saving included
  // (positive east of Greenwich); 0 when a breakdown fails.
  static double GetTimeZoneOffset(const TTime& at);

 private:
  double m_time;
};

}  // namespace QUIB

#endif  // RUNTIME_TIME_VALUE_H

#include "runtime/time_value.h"

#include <locale.h>
#include <math.h>
#include <string.h>

#include "runtime/bstr.h"
#include "runtime/encoding.h"
#include "runtime/thread.h"
#include "runtime/ucs.h"

namespace QUIB {
namespace {

constexpr uint64_t kInvalidBits = 0x7FF8000000000000ull;
constexpr int64_t kSecondsPerDay = 86400;
// Beyond this distance from 1970 the year no longer fits the breakdown's int.
constexpr double kLargestSeconds = 6.0e16;
constexpr int kFormatUnits = 256;
// "????-??-??T??:??:??*Z", escaped so that no trigraph is seen.
constexpr char16_t kIsoPattern[] = u"\?\?\?\?-\?\?-\?\?T\?\?:\?\?:\?\?*Z";

// Substitute years with the calendar of a year of the same leapness whose 1 January
// falls on the same weekday (index 0 Sunday ... 6 Saturday).
constexpr int kYearMap[2][7] = {
    {1978, 1973, 1974, 1975, 1970, 1971, 1977},
    {1984, 1996, 1980, 1992, 1976, 1988, 1972},
};

double InvalidValue() {
  double value;
  memcpy(&value, &kInvalidBits, sizeof value);
  return value;
}

bool IsLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days from 1970-01-01 to year-month-01 (month 1-12) in the Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month) {
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct SCivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

SCivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = FloorDiv(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

int WeekdayOfDays(int64_t days) {  // 0 Sunday; day 0 (1970-01-01) was a Thursday
  return static_cast<int>(((days % 7) + 11) % 7);
}

int MapYear(int year) {
  if (year >= 1971 && year <= 2029) return year;
  const int weekday = WeekdayOfDays(DaysFromCivil(year, 1));
  return kYearMap[IsLeapYear(year) ? 1 : 0][weekday];
}

bool UtcBreakdown(double value, struct tm* out) {
  if (!out || isnan(value) || !(fabs(value) < kLargestSeconds)) return false;
  const int64_t s = static_cast<int64_t>(value);
  const int64_t days = FloorDiv(s, kSecondsPerDay);
  const int64_t rest = s - days * kSecondsPerDay;
  const SCivilDate date = CivilFromDays(days);
  memset(out, 0, sizeof *out);
  out->tm_sec = static_cast<int>(rest % 60);
  out->tm_min = static_cast<int>(rest / 60 % 60);
  out->tm_hour = static_cast<int>(rest / 3600);
  out->tm_mday = date.day;
  out->tm_mon = date.month - 1;
  out->tm_year = static_cast<int>(date.year - 1900);
  out->tm_wday = WeekdayOfDays(days);
  out->tm_yday = static_cast<int>(days - DaysFromCivil(date.year, 1));
  return true;
}

// UTC fields to seconds; invalid outside the years 1600-2999, months 0-11 and days
// 1-31. The day is not checked against the month, nor are the time fields.
double UtcFieldsToValue(const struct tm& fields) {
  const int year = fields.tm_year + 1900;
  if (year < 1600 || year > 2999 || fields.tm_mon < 0 || fields.tm_mon > 11 ||
      fields.tm_mday < 1 || fields.tm_mday > 31) {
    return InvalidValue();
  }
  const int64_t days = DaysFromCivil(year, fields.tm_mon + 1) + fields.tm_mday - 1;
  return static_cast<double>(days * kSecondsPerDay) + fields.tm_hour * 3600.0 +
         fields.tm_min * 60.0 + fields.tm_sec;
}

// Local fields (month 0-11, real year) to seconds through mktime on the mapped year.
double LocalFieldsToValue(const struct tm& fields, int dstFlag) {
  const int year = fields.tm_year + 1900;
  const int mapped = MapYear(year);
  struct tm local = fields;
  local.tm_year = mapped - 1900;
  local.tm_isdst = dstFlag;
  local.tm_wday = -1;
  const time_t when = mktime(&local);
  if (local.tm_wday < 0) return InvalidValue();
  struct tm utc;
  if (!gmtime_r(&when, &utc)) return InvalidValue();
  utc.tm_year += year - mapped;
  return UtcFieldsToValue(utc);
}

bool LocalBreakdown(double value, struct tm* out) {
  struct tm utc;
  if (!out || !UtcBreakdown(value, &utc)) return false;
  const int year = utc.tm_year + 1900;
  const int mapped = MapYear(year);
  struct tm substitute = utc;
  substitute.tm_year = mapped - 1900;
  const time_t when = static_cast<time_t>(static_cast<int32_t>(UtcFieldsToValue(substitute)));
  struct tm local;
  if (!localtime_r(&when, &local)) return false;
  local.tm_year += year - mapped;
  int shift = 0;
  if (local.tm_year != utc.tm_year) {
    shift = local.tm_year < utc.tm_year ? -1 : 1;
  } else if (local.tm_yday != utc.tm_yday) {
    shift = local.tm_yday < utc.tm_yday ? -1 : 1;
  }
  local.tm_wday = (utc.tm_wday + shift + 7) % 7;
  // The substitute's neighbouring year may differ in leapness from the real one.
  local.tm_yday = static_cast<int>(DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1) +
                                   local.tm_mday - 1 - DaysFromCivil(local.tm_year + 1900, 1));
  *out = local;
  return true;
}

int ReadField(const char16_t* text, int start, int count) {
  char16_t field[5] = {};
  memcpy(field, text + start, count * sizeof(char16_t));
  return ucstol(field, nullptr, 10);
}

// YYMMDDHHMMSSZ or YYYYMMDDHHMMSS (the caller checked the length and the end).
double ParseDigits(const char16_t* text, bool twoDigitYear) {
  struct tm fields = {};
  int at = 0;
  if (twoDigitYear) {
    const int yy = ReadField(text, 0, 2);
    fields.tm_year = (yy > 49 ? 1900 + yy : 2000 + yy) - 1900;
    at = 2;
  } else {
    fields.tm_year = ReadField(text, 0, 4) - 1900;
    at = 4;
  }
  fields.tm_mon = ReadField(text, at, 2) - 1;
  fields.tm_mday = ReadField(text, at + 2, 2);
  fields.tm_hour = ReadField(text, at + 4, 2);
  fields.tm_min = ReadField(text, at + 6, 2);
  fields.tm_sec = ReadField(text, at + 8, 2);
  return UtcFieldsToValue(fields);
}

// YYYYMMDDHHMMSS.fffZ: generalized time with a fraction, read to whole seconds.
bool IsFractionalDigitsForm(const char16_t* text, size_t length) {
  if (length < 17 || text[length - 1] != u'Z' || text[14] != u'.') return false;
  for (size_t i = 0; i < length - 1; ++i) {
    if (i != 14 && (text[i] < u'0' || text[i] > u'9')) return false;
  }
  return true;
}

double ParseIso(const char16_t* text) {
  if (QuibCompareWildcard(text, kIsoPattern) != 0) return InvalidValue();
  struct tm fields = {};
  fields.tm_year = ReadField(text, 0, 4) - 1900;
  fields.tm_mon = ReadField(text, 5, 2) - 1;
  fields.tm_mday = ReadField(text, 8, 2);
  fields.tm_hour = ReadField(text, 11, 2);
  fields.tm_min = ReadField(text, 14, 2);
  fields.tm_sec = ReadField(text, 17, 2);
  return UtcFieldsToValue(fields);
}

TBstr FormatFields(const struct tm& fields, const char16_t* pattern) {
  char16_t buffer[kFormatUnits];
  const size_t length = ucsftime(buffer, kFormatUnits, pattern ? pattern : u"", &fields);
  return TBstr(buffer, static_cast<int>(length));
}

}  // namespace

TTime::TTime() : m_time(InvalidValue()) {}

TTime::TTime(double seconds) : m_time(seconds) {}

void TTime::Set(double seconds) { m_time = seconds; }

void TTime::SetTime64(long long seconds) { m_time = static_cast<double>(seconds); }

void TTime::SetInvalid() { m_time = InvalidValue(); }

long long TTime::GetTime64() const {
  if (!IsValid() || !(fabs(m_time) < 9.2e18)) return 0;
  return static_cast<long long>(m_time);
}

bool TTime::IsValid() const { return memcmp(&m_time, &kInvalidBits, sizeof m_time) != 0; }

void TTime::Set(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  m_time = LocalFieldsToValue(fields, -1);
}

void TTime::Set(const char16_t* text) {
  const size_t length = text ? ucslen(text) : 0;
  if (length == 13 && text[12] == u'Z') {
    m_time = ParseDigits(text, true);
  } else if ((length == 15 && text[14] == u'Z') || IsFractionalDigitsForm(text, length)) {
    m_time = ParseDigits(text, false);
  } else if (text) {
    m_time = ParseIso(text);
  } else {
    m_time = InvalidValue();
  }
}

bool TTime::GetTm(struct tm* out) const { return IsValid() && LocalBreakdown(m_time, out); }

bool TTime::GetGmtTm(struct tm* out) const { return IsValid() && UtcBreakdown(m_time, out); }

int TTime::GetYear() const {
  struct tm local;
  return GetTm(&local) ? local.tm_year + 1900 : 0;
}

int TTime::GetMonth() const {
  struct tm local;
  return GetTm(&local) ? local.tm_mon + 1 : 0;
}

int TTime::GetDay() const {
  struct tm local;
  return GetTm(&local) ? local.tm_mday : 0;
}

int TTime::GetHour() const {
  struct tm local;
  return GetTm(&local) ? local.tm_hour : 0;
}

int TTime::GetMinute() const {
  struct tm local;
  return GetTm(&local) ? local.tm_min : 0;
}

int TTime::GetSecond() const {
  struct tm local;
  return GetTm(&local) ? local.tm_sec : 0;
}

int TTime::GetDayOfWeek() const {
  struct tm local;
  return GetTm(&local) ? local.tm_wday + 1 : 0;
}

TBstr TTime::Format(const char16_t* pattern) const {
  struct tm local;
  if (!GetTm(&local)) return TBstr();
  return FormatFields(local, pattern);
}

TBstr TTime::FormatGmt(const char16_t* pattern) const {
  struct tm utc;
  if (!GetGmtTm(&utc)) return TBstr();
  return FormatFields(utc, pattern);
}

TBstr TTime::Format(const char16_t* pattern, const char16_t* language) const {
  TSetLocaleHelper locale(language, LC_ALL);
  return Format(pattern);
}

TTime TTime::GetCurrentTime() { return TTime(quib_ftime()); }

double TTime::GetTimeZoneOffset(const TTime& at) {
  struct tm utc;
  struct tm local;
  if (!at.GetGmtTm(&utc) || !at.GetTm(&local)) return 0;
  const double asLocal = LocalFieldsToValue(local, 0);
  const double asUtc = LocalFieldsToValue(utc, 0);
  if (isnan(asLocal) || isnan(asUtc)) return 0;
  return asLocal - asUtc;
}

}  // namespace QUIB

// VARIANT: clearing, copying, the conversion table and dates.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "core/component/safe_array.h"
#include "core/component/variant.h"
#include "runtime/alloc_string.h"
#include "tests/support/counting_unknown.h"

namespace {

using ZoltTest::TCountingUnknown;

// One row of the table. Only the source field that fits the from type is read, and only the
// expected field that fits the to type; the rest are placeholders. For a failing result no
// expected value is read at all.
struct SConversion {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  VARTYPE from;
  int64_t fromInteger;
  double fromReal;
  const char16_t* fromText;
  VARTYPE to;
  HRESULT result;
  int64_t toInteger;  // integral targets, VT_BOOL and VT_CY (the raw currency value)
  double toReal;      // VT_R4 and VT_DATE
  const char16_t* toText;
};

// Builds the source value of a row. The result may own a string, so the caller has to clear it.
VARIANT MakeSource(const SConversion& c) {
  VARIANT v;
  v.vt = c.from;
  // Sets all eight bytes first, so a narrower member written below leaves no undefined bytes
  // beside it.
  v.llVal = 0;
  switch (c.from) {
    case VT_R4: v.fltVal = static_cast<float>(c.fromReal); break;
    case VT_R8: v.dblVal = c.fromReal; break;
    case VT_DATE: v.date = c.fromReal; break;
    // A row without text gives a null string, which is a case of its own: BSTR_null_to_I2 expects
    // it to convert to 0.
    case VT_BSTR: v.bstrVal = c.fromText ? QuibAllocString(c.fromText) : nullptr; break;
    case VT_I1: v.cVal = static_cast<int8_t>(c.fromInteger); break;
    case VT_UI1: v.bVal = static_cast<uint8_t>(c.fromInteger); break;
    case VT_I2: v.iVal = static_cast<int16_t>(c.fromInteger); break;
    case VT_BOOL: v.boolVal = static_cast<VARIANT_BOOL>(c.fromInteger); break;
    case VT_UI2: v.uiVal = static_cast<uint16_t>(c.fromInteger); break;
    case VT_I4: case VT_ERROR: v.lVal = static_cast<int32_t>(c.fromInteger); break;
    case VT_UI4: v.ulVal = static_cast<uint32_t>(c.fromInteger); break;
    // VT_EMPTY also lands here and stores the row's 0, which has no meaning for that type.
    default: v.llVal = c.fromInteger; break;  // VT_CY, VT_I8, VT_UI8
  }
  return v;
}

// Reads the member that belongs to the type, so the value is widened with the right sign: a VT_UI1
// of 200 stays 200 and a VT_I1 of -5 stays -5. Reading llVal for a narrow type would also take in
// bytes that were never set.
int64_t IntegerOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_BOOL: return v.boolVal;
    case VT_UI2: return v.uiVal;
    case VT_I4: return v.lVal;
    case VT_UI4: return v.ulVal;
    default: return v.llVal;
  }
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of SConversion. Without it a failure would show the raw bytes of the row.
void PrintTo(const SConversion& c, std::ostream* os) { *os << c.name; }

class VariantConversion : public ::testing::TestWithParam<SConversion> {};

TEST_P(VariantConversion, FollowsTheTable) {
  const SConversion& c = GetParam();
  VARIANT source = MakeSource(c);
  VARIANT destination;
  // A valid value that owns nothing: it can be recognised after a failure and also cleared at the
  // end of the test.
  destination.vt = VT_I4;
  destination.lVal = 99;
  ASSERT_EQ(DwemVarChangeType(&destination, &source, c.to), c.result);
  if (FAILED(c.result)) {
    EXPECT_EQ(destination.vt, VT_I4);  // untouched on failure
    EXPECT_EQ(destination.lVal, 99);
  } else {
    ASSERT_EQ(destination.vt, c.to);
    if (c.to == VT_BSTR) {
      ASSERT_NE(destination.bstrVal, nullptr);
      EXPECT_EQ(std::u16string(destination.bstrVal), std::u16string(c.toText));
    } else if (c.to == VT_R4) {
      // Both sides are compared as float, since the row holds its expected value as a double.
      EXPECT_EQ(destination.fltVal, static_cast<float>(c.toReal));
    } else if (c.to == VT_DATE) {
      EXPECT_EQ(destination.date, c.toReal);
    } else {
      EXPECT_EQ(IntegerOf(destination), c.toInteger);
    }
  }
  DwemVarClear(&source);
  DwemVarClear(&destination);
}

const HRESULT kMismatch = DISP_E_TYPEMISMATCH;
// Means more than out of range: it is also the expected answer when a value would lose precision,
// as with 3.5 to VT_I4 or 0.1 to VT_R4.
const HRESULT kOverflow = DISP_E_OVERFLOW;

// Currency is an integer scaled by 10000: 5 becomes 50000, and 123456 stands for 12.3456, which is
// cut to 12, or to -12 when negative. Unlike reals, it may lose its fraction without an error.
// Text is read up to the first character that is not part of the number, so "12abc" gives 12. True
// is -1, which is why it does not fit VT_UI1. VT_R8, VT_I8 and VT_ERROR are refused as targets for
// VT_I4, although VT_R8 is accepted as a source.
INSTANTIATE_TEST_SUITE_P(
    Table, VariantConversion,
    ::testing::Values(
        SConversion{"I4_300_to_UI1", VT_I4, 300, 0, nullptr, VT_UI1, kOverflow, 0, 0, nullptr},
        SConversion{"I4_200_to_UI1", VT_I4, 200, 0, nullptr, VT_UI1, S_OK, 200, 0, nullptr},
        SConversion{"I4_negative_to_UI4", VT_I4, -1, 0, nullptr, VT_UI4, kOverflow, 0, 0, nullptr},
        SConversion{"I4_negative_to_UI8", VT_I4, -1, 0, nullptr, VT_UI8, kOverflow, 0, 0, nullptr},
        SConversion{"I4_to_UI8", VT_I4, 5, 0, nullptr, VT_UI8, S_OK, 5, 0, nullptr},
        SConversion{"I4_to_I1_low", VT_I4, -129, 0, nullptr, VT_I1, kOverflow, 0, 0, nullptr},
        SConversion{"UI4_max_to_I4", VT_UI4, 4294967295, 0, nullptr, VT_I4, kOverflow, 0, 0, nullptr},
        SConversion{"UI2_to_I2", VT_UI2, 40000, 0, nullptr, VT_I2, kOverflow, 0, 0, nullptr},
        SConversion{"R8_fraction_to_I4", VT_R8, 0, 3.5, nullptr, VT_I4, kOverflow, 0, 0, nullptr},
        SConversion{"R8_whole_to_I4", VT_R8, 0, 3.0, nullptr, VT_I4, S_OK, 3, 0, nullptr},
        SConversion{"R8_negative_to_I2", VT_R8, 0, -2.0, nullptr, VT_I2, S_OK, -2, 0, nullptr},
        SConversion{"R8_large_to_I4", VT_R8, 0, 1e10, nullptr, VT_I4, kOverflow, 0, 0, nullptr},
        SConversion{"R8_inexact_to_R4", VT_R8, 0, 0.1, nullptr, VT_R4, kOverflow, 0, 0, nullptr},
        SConversion{"R8_exact_to_R4", VT_R8, 0, 0.5, nullptr, VT_R4, S_OK, 0, 0.5, nullptr},
        SConversion{"R8_huge_to_R4", VT_R8, 0, 1e300, nullptr, VT_R4, kOverflow, 0, 0, nullptr},
        SConversion{"R4_to_DATE", VT_R4, 0, 2.5, nullptr, VT_DATE, S_OK, 0, 2.5, nullptr},
        SConversion{"DATE_to_I4", VT_DATE, 0, 25569.0, nullptr, VT_I4, S_OK, 25569, 0, nullptr},
        SConversion{"I4_to_DATE", VT_I4, 7, 0, nullptr, VT_DATE, S_OK, 0, 7.0, nullptr},
        SConversion{"BSTR_42_to_I2", VT_BSTR, 0, 0, u"42", VT_I2, S_OK, 42, 0, nullptr},
        SConversion{"BSTR_trailing_to_I2", VT_BSTR, 0, 0, u"12abc", VT_I2, S_OK, 12, 0, nullptr},
        SConversion{"BSTR_null_to_I2", VT_BSTR, 0, 0, nullptr, VT_I2, S_OK, 0, 0, nullptr},
        SConversion{"BSTR_signed_to_I4", VT_BSTR, 0, 0, u"  -7", VT_I4, S_OK, -7, 0, nullptr},
        SConversion{"BSTR_large_to_I2", VT_BSTR, 0, 0, u"70000", VT_I2, kOverflow, 0, 0, nullptr},
        SConversion{"I4_7_to_BOOL", VT_I4, 7, 0, nullptr, VT_BOOL, S_OK, -1, 0, nullptr},
        SConversion{"I4_0_to_BOOL", VT_I4, 0, 0, nullptr, VT_BOOL, S_OK, 0, 0, nullptr},
        SConversion{"BOOL_true_to_I4", VT_BOOL, -1, 0, nullptr, VT_I4, S_OK, -1, 0, nullptr},
        SConversion{"BOOL_true_to_UI1", VT_BOOL, -1, 0, nullptr, VT_UI1, kOverflow, 0, 0, nullptr},
        SConversion{"I4_to_CY", VT_I4, 5, 0, nullptr, VT_CY, S_OK, 50000, 0, nullptr},
        SConversion{"CY_to_I4_cuts", VT_CY, 123456, 0, nullptr, VT_I4, S_OK, 12, 0, nullptr},
        SConversion{"CY_negative_to_I4", VT_CY, -123456, 0, nullptr, VT_I4, S_OK, -12, 0, nullptr},
        SConversion{"R8_huge_to_CY", VT_R8, 0, 1e18, nullptr, VT_CY, kOverflow, 0, 0, nullptr},
        SConversion{"EMPTY_to_I4", VT_EMPTY, 0, 0, nullptr, VT_I4, S_OK, 0, 0, nullptr},
        SConversion{"I4_to_R8", VT_I4, 1, 0, nullptr, VT_R8, kMismatch, 0, 0, nullptr},
        SConversion{"I4_to_I8", VT_I4, 1, 0, nullptr, VT_I8, kMismatch, 0, 0, nullptr},
        SConversion{"I4_to_ERROR", VT_I4, 1, 0, nullptr, VT_ERROR, kMismatch, 0, 0, nullptr},
        SConversion{"I4_to_VARIANT", VT_I4, 1, 0, nullptr, VT_VARIANT, kMismatch, 0, 0, nullptr},
        SConversion{"I4_to_array", VT_I4, 1, 0, nullptr, VT_ARRAY | VT_I4, kMismatch, 0, 0, nullptr},
        SConversion{"I8_to_I4", VT_I8, 1, 0, nullptr, VT_I4, kMismatch, 0, 0, nullptr},
        SConversion{"UI8_to_I4", VT_UI8, 1, 0, nullptr, VT_I4, kMismatch, 0, 0, nullptr},
        SConversion{"ERROR_to_I4", VT_ERROR, 1, 0, nullptr, VT_I4, kMismatch, 0, 0, nullptr},
        SConversion{"I8_to_BSTR", VT_I8, 1, 0, nullptr, VT_BSTR, kMismatch, 0, 0, nullptr},
        SConversion{"EMPTY_to_BSTR", VT_EMPTY, 0, 0, nullptr, VT_BSTR, S_OK, 0, 0, u""},
        SConversion{"I4_to_BSTR", VT_I4, -12, 0, nullptr, VT_BSTR, S_OK, 0, 0, u"-12"},
        SConversion{"UI4_to_BSTR", VT_UI4, 4000000000, 0, nullptr, VT_BSTR, S_OK, 0, 0, u"4000000000"},
        SConversion{"I1_to_BSTR", VT_I1, -5, 0, nullptr, VT_BSTR, S_OK, 0, 0, u"-5"},
        SConversion{"UI1_to_BSTR", VT_UI1, 200, 0, nullptr, VT_BSTR, S_OK, 0, 0, u"200"},
        SConversion{"BOOL_to_BSTR", VT_BOOL, -1, 0, nullptr, VT_BSTR, S_OK, 0, 0, u"-1"},
        SConversion{"R8_to_BSTR", VT_R8, 0, 1.5, nullptr, VT_BSTR, S_OK, 0, 0, u"1.500000"},
        SConversion{"R4_to_BSTR", VT_R4, 0, 0.25, nullptr, VT_BSTR, S_OK, 0, 0, u"0.250000"},
        SConversion{"R8_long_to_BSTR", VT_R8, 0, 1e25, nullptr, VT_BSTR, S_OK, 0, 0,
                    u"10000000000000000905969664.000000"},
        SConversion{"CY_to_BSTR", VT_CY, 123456, 0, nullptr, VT_BSTR, S_OK, 0, 0, u"12"}),
    [](const ::testing::TestParamInfo<SConversion>& info) { return std::string(info.param.name); });

TEST(Variant, InPlaceConversionReleasesTheOldValue) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = QuibAllocString(u"42");
  // The sanitizer's leak check reports the string if it is not freed.
  ASSERT_EQ(DwemVarChangeType(&v, &v, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 42);

  TCountingUnknown object;
  // This is the reference that the VARIANT will own, so that clearing it later gives back a count
  // that was really taken.
  object.AddRef();
  v.vt = VT_UNKNOWN;
  v.punkVal = &object;
  ASSERT_EQ(DwemVarChangeType(&v, &v, VT_DISPATCH), S_OK);
  EXPECT_EQ(v.vt, VT_DISPATCH);
  // Changing between the interface types in place must leave the count as it was: whatever
  // reference the new value takes, the old one is given back.
  EXPECT_EQ(object.count, 1);
  ASSERT_EQ(DwemVarChangeType(&v, &v, VT_UNKNOWN), S_OK);
  EXPECT_EQ(object.count, 1);
  EXPECT_EQ(DwemVarClear(&v), S_OK);
  EXPECT_EQ(object.count, 0);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(Variant, InterfaceConversionsOnlyBetweenTheTwoInterfaceTypes) {
  TCountingUnknown object;
  VARIANT source;
  source.vt = VT_DISPATCH;
  // The source borrows the object without a reference and is therefore never cleared; the count of
  // 1 below belongs to the destination alone.
  source.pdispVal = &object;
  VARIANT destination;
  ASSERT_EQ(DwemVarChangeType(&destination, &source, VT_UNKNOWN), S_OK);
  EXPECT_EQ(destination.punkVal, static_cast<IUnknown*>(&object));
  EXPECT_EQ(object.count, 1);
  DwemVarClear(&destination);
  EXPECT_EQ(DwemVarChangeType(&destination, &source, VT_I4), DISP_E_TYPEMISMATCH);
  source.vt = VT_UNKNOWN;
  // A null interface is a valid value: the conversion succeeds and the result is null too.
  source.punkVal = nullptr;
  ASSERT_EQ(DwemVarChangeType(&destination, &source, VT_DISPATCH), S_OK);
  EXPECT_EQ(destination.pdispVal, nullptr);
  source.vt = VT_I4;
  EXPECT_EQ(DwemVarChangeType(&destination, &source, VT_DISPATCH), DISP_E_TYPEMISMATCH);
  // The refused conversions and the null one have left no reference behind.
  EXPECT_EQ(object.count, 0);
}

TEST(Variant, CopyIsDeep) {
  VARIANT source;
  source.vt = VT_BSTR;
  source.bstrVal = QuibAllocString(u"text");
  VARIANT copy;
  ASSERT_EQ(DwemVarCopy(&copy, &source), S_OK);
  ASSERT_EQ(copy.vt, VT_BSTR);
  // The copies must not share a string, because each of them is cleared, and so freed, on its own.
  EXPECT_NE(copy.bstrVal, source.bstrVal);
  EXPECT_EQ(std::u16string(copy.bstrVal), u"text");
  BSTR before = source.bstrVal;
  // Copying a value onto itself must leave it alone; clearing the destination first would free the
  // text that is about to be copied.
  EXPECT_EQ(DwemVarCopy(&source, &source), S_OK);
  EXPECT_EQ(source.bstrVal, before);
  DwemVarClear(&copy);
  DwemVarClear(&source);

  source.vt = VT_BSTR;
  source.bstrVal = nullptr;
  ASSERT_EQ(DwemVarCopy(&copy, &source), S_OK);
  // A null string stays null and does not turn into an allocated empty one.
  EXPECT_EQ(copy.bstrVal, nullptr);

  TCountingUnknown object;
  source.vt = VT_UNKNOWN;
  source.punkVal = &object;
  ASSERT_EQ(DwemVarCopy(&copy, &source), S_OK);
  // An interface is copied by taking a reference, not by cloning the object. The source holds none
  // of its own, so only the copy is cleared.
  EXPECT_EQ(object.count, 1);
  DwemVarClear(&copy);
  EXPECT_EQ(object.count, 0);
}

TEST(Variant, ArraysAreCopiedAndDestroyedButNotWhileLocked) {
  // Two elements with lower bound 0, so the valid indexes are 0 and 1. Element 0 is never set,
  // which means the copy also has to cope with an unset string.
  SAFEARRAYBOUND bound = {2, 0};
  VARIANT source;
  source.vt = VT_ARRAY | VT_BSTR;
  source.parray = DwemSafeArrayCreate(VT_BSTR, 1, &bound);
  ASSERT_NE(source.parray, nullptr);
  int32_t index = 1;
  // For strings the call takes the text pointer itself and not the address of a pointer. The cast
  // is needed only because the parameter is not const.
  ASSERT_EQ(DwemSafeArrayPutElement(source.parray, &index, const_cast<char16_t*>(u"second")), S_OK);
  VARIANT copy;
  ASSERT_EQ(DwemVarCopy(&copy, &source), S_OK);
  ASSERT_NE(copy.parray, source.parray);
  BSTR text = nullptr;
  // The text received is the caller's own and is freed below, apart from the one that stays in the
  // array.
  ASSERT_EQ(DwemSafeArrayGetElement(copy.parray, &index, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"second");
  QuibFreeString(text);

  ASSERT_EQ(DwemSafeArrayLock(copy.parray), S_OK);
  EXPECT_EQ(DwemVarClear(&copy), DISP_E_ARRAYISLOCKED);
  // A refused clear must keep the type; if it were set to empty, the array could no longer be
  // reached through the VARIANT and would leak.
  EXPECT_EQ(copy.vt, VT_ARRAY | VT_BSTR);
  ASSERT_EQ(DwemSafeArrayUnlock(copy.parray), S_OK);
  EXPECT_EQ(DwemVarClear(&copy), S_OK);
  EXPECT_EQ(DwemVarClear(&source), S_OK);
}

TEST(Variant, InitSetsEmptyOnly) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = 5;
  EXPECT_EQ(DwemVarInit(&v), &v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  // Only the type is written and the old value stays in place. Calling this on a VARIANT that owns
  // something would therefore lose it, which is what DwemVarClear is for.
  EXPECT_EQ(v.lVal, 5);
  EXPECT_EQ(DwemVarClear(nullptr), E_POINTER);
}

// Dates under fixed time zones (POSIX TZ strings need no zone database).
class VariantDate : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Kept apart from the text because an unset TZ and an empty one mean different things;
    // TearDown has to restore the right one.
    m_hadZone = tz != nullptr;
    // Copied because the pointer from getenv may become invalid when setenv changes the variable.
    if (tz) m_zone = tz;
  }
  void TearDown() override {
    if (m_hadZone) {
      setenv("TZ", m_zone.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed in both branches: the C library goes on using the zone it has read until tzset reads
    // the variable again.
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool m_hadZone = false;
  std::string m_zone;
};

TEST_F(VariantDate, UnixTimeUsesTheCurrentOffset) {
  UseZone("UTC0");
  // Starts at 1, so that the expected 0 can only come from the call.
  int32_t seconds = 1;
  // A DATE counts days from 30 December 1899, which makes 25569 the first day of 1970, where Unix
  // time starts.
  ASSERT_EQ(DwemVarTimeToUnixTime(25569.0, &seconds), S_OK);
  EXPECT_EQ(seconds, 0);
  ASSERT_EQ(DwemVarTimeToUnixTime(25570.25, &seconds), S_OK);
  // 25570.25 is one day and a quarter after the start: 86400 + 21600 = 108000 seconds.
  EXPECT_EQ(seconds, 86400 + 21600);
  DATE date = 0;
  ASSERT_EQ(DwemUnixTimeToVarTime(43200, &date), S_OK);
  EXPECT_EQ(date, 25569.5);

  UseZone("XYZ-2");  // two hours east, no daylight saving
  ASSERT_EQ(DwemVarTimeToUnixTime(25569.0, &seconds), S_OK);
  // POSIX zone strings count hours west as positive, so -2 lies east. Midnight there is 22:00 UTC
  // on the day before, hence 7200 seconds before the start.
  EXPECT_EQ(seconds, -7200);
  ASSERT_EQ(DwemUnixTimeToVarTime(-7200, &date), S_OK);
  EXPECT_EQ(date, 25569.0);
}

TEST_F(VariantDate, SecondsRoundAtOneHalf) {
  UseZone("UTC0");
  int32_t seconds = 0;
  // Fractions of a day that are exact in binary: 126.5625 and 42.1875 seconds.
  ASSERT_EQ(DwemVarTimeToUnixTime(25569.0 + 3.0 / 2048.0, &seconds), S_OK);
  // 126.5625 goes up; cutting the fraction would give 126.
  EXPECT_EQ(seconds, 127);
  ASSERT_EQ(DwemVarTimeToUnixTime(25569.0 + 1.0 / 2048.0, &seconds), S_OK);
  // 42.1875 goes down, which rules out a conversion that rounds every fraction up.
  EXPECT_EQ(seconds, 42);
}

TEST_F(VariantDate, FailuresOfTheTimeFunctions) {
  // A null output gives E_UNEXPECTED from both time functions, unlike the E_POINTER that
  // DwemVarClear returns.
  EXPECT_EQ(DwemVarTimeToUnixTime(25569.0, nullptr), E_UNEXPECTED);
  EXPECT_EQ(DwemUnixTimeToVarTime(0, nullptr), E_UNEXPECTED);
  int32_t seconds = 0;
  // A billion days is about 8.6e13 seconds, far beyond what the 32-bit result can hold.
  EXPECT_EQ(DwemVarTimeToUnixTime(1e9, &seconds), DISP_E_OVERFLOW);
}

TEST_F(VariantDate, DateTextHasTheTimeOnlyWithAFraction) {
  UseZone("UTC0");
  VARIANT source;
  source.vt = VT_DATE;
  source.date = 25569.0;
  VARIANT text;
  ASSERT_EQ(DwemVarChangeType(&text, &source, VT_BSTR), S_OK);
  // A whole number of days gives the date alone, with a two-digit year; midnight is therefore not
  // printed.
  EXPECT_EQ(std::u16string(text.bstrVal), u"01/01/70");
  // The string is freed before the variable is used for the next result.
  DwemVarClear(&text);
  source.date = 25569.5;
  ASSERT_EQ(DwemVarChangeType(&text, &source, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(text.bstrVal), u"01/01/70 12:00:00");
  DwemVarClear(&text);
  source.date = 1e9;
  // The date that overflows in DwemVarTimeToUnixTime gives a plain E_FAIL when it is converted to
  // text.
  EXPECT_EQ(DwemVarChangeType(&text, &source, VT_BSTR), E_FAIL);
}

}  // namespace

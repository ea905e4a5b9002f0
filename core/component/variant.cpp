/*
 * Initialises, clears, copies and converts VARIANTs, and maps dates to Unix time and back. A
 * conversion goes from DwemVarChangeType through Convert to a helper for the target type; numeric
 * targets first read the source into an SNumber and then coerce it. Results are built aside and
 * stored only once complete, so a failed copy or conversion leaves the destination as it was.
 * Strings, arrays and interface references in a result belong to the destination, and DwemVarClear
 * releases them.
 */
#include "core/component/variant.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <time.h>

#include <limits>
#include <utility>

#include "core/component/safe_array.h"
#include "interfaces/dispatch.h"
#include "runtime/alloc_string.h"
#include "runtime/bstr.h"
#include "runtime/encoding.h"
#include "runtime/time_value.h"
#include "runtime/ucs.h"

namespace {

constexpr double kUnixEpochDay = 25569.0;  // 1 January 1970
constexpr double kSecondsPerDay = 86400.0;
constexpr int64_t kCurrencyScale = 10000;

// Both date conversions use the offset in force now, not the one at the date converted, so they
// undo each other while the offset stays the same.
double CurrentZoneOffset() {
  return QUIB::TTime::GetTimeZoneOffset(QUIB::TTime::GetCurrentTime());
}

// A numeric source as read for a conversion: an exact integer or a floating value.
struct SNumber {
  bool isReal;
  int64_t integer;
  double real;
};

SNumber Integer(int64_t value) { return {false, value, 0.0}; }
SNumber Real(double value) { return {true, 0, value}; }

HRESULT ReadNumber(const VARIANT& source, SNumber* out) {
  switch (source.vt) {
    case VT_EMPTY: *out = Integer(0); return S_OK;
    case VT_I2: *out = Integer(source.iVal); return S_OK;
    // VARIANT_TRUE is -1, so a true source reads as -1: it fits signed targets and overflows
    // unsigned ones.
    case VT_BOOL: *out = Integer(source.boolVal); return S_OK;
    case VT_I4: *out = Integer(source.lVal); return S_OK;
    case VT_I1: *out = Integer(source.cVal); return S_OK;
    case VT_UI1: *out = Integer(source.bVal); return S_OK;
    case VT_UI2: *out = Integer(source.uiVal); return S_OK;
    case VT_UI4: *out = Integer(source.ulVal); return S_OK;
    // Currency counts ten-thousandths, and the integer division drops the fraction towards zero:
    // 29999, or 2.9999, reads as 2.
    case VT_CY: *out = Integer(source.cyVal.int64 / kCurrencyScale); return S_OK;
    case VT_BSTR:
      *out = Integer(source.bstrVal ? QUIB::ucstol(source.bstrVal, nullptr, 10) : 0);
      return S_OK;
    case VT_R4: *out = Real(source.fltVal); return S_OK;
    case VT_R8: *out = Real(source.dblVal); return S_OK;
    case VT_DATE: *out = Real(source.date); return S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Integral targets take a value only when it comes back unchanged: in range, and
// without a fraction for floating sources.
template <class T>
HRESULT CoerceIntegral(const SNumber& number, T* out) {
  if (!number.isReal) {
    if (!std::in_range<T>(number.integer)) return DISP_E_OVERFLOW;
    *out = static_cast<T>(number.integer);
    return S_OK;
  }
  const double low = static_cast<double>(std::numeric_limits<T>::min());
  // The bound is exclusive because the largest 64-bit integers have no exact double: their maximum
  // already rounds up to 2^63 or 2^64, and adding 1.0 changes nothing. For int8_t the bound is
  // 128.0.
  const double highExclusive = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  double value = number.real;
  // Written as a negation so that NaN, for which both comparisons are false, is refused as well.
  // For int8_t, 127.5 passes the range test but fails on its fraction.
  if (!(value >= low && value < highExclusive) || trunc(value) != value) return DISP_E_OVERFLOW;
  *out = static_cast<T>(value);
  return S_OK;
}

HRESULT CoerceFloat(const SNumber& number, float* out) {
  double value = number.isReal ? number.real : static_cast<double>(number.integer);
  // Checked before the cast, since converting a finite value beyond float's range can be
  // undefined. Infinity passes through.
  if (isfinite(value) && fabs(value) > FLT_MAX) return DISP_E_OVERFLOW;
  float narrowed = static_cast<float>(value);
  // Only values that float holds exactly pass: 0.5 does, 0.1 and the integer 16777217 do not. NaN
  // differs from itself and so is refused too.
  if (static_cast<double>(narrowed) != value) return DISP_E_OVERFLOW;
  *out = narrowed;
  return S_OK;
}

HRESULT CoerceDouble(const SNumber& number, double* out) {
  *out = number.isReal ? number.real : static_cast<double>(number.integer);
  return S_OK;
}

template <class T, class F>
HRESULT ToNumber(const VARIANT& source, T* out, F coerce) {
  SNumber number;
  HRESULT hr = ReadNumber(source, &number);
  return FAILED(hr) ? hr : coerce(number, out);
}

template <class T>
HRESULT ToIntegral(const VARIANT& source, T* out) {
  return ToNumber(source, out, &CoerceIntegral<T>);
}

HRESULT ToCurrency(const VARIANT& source, CY* out) {
  int64_t value = 0;
  // Going through a 64-bit integer admits whole amounts only: 3.0 becomes 30000, while 2.5 is
  // refused with DISP_E_OVERFLOW.
  HRESULT hr = ToIntegral(source, &value);
  if (FAILED(hr)) return hr;
  if (__builtin_mul_overflow(value, kCurrencyScale, &out->int64)) return DISP_E_OVERFLOW;
  return S_OK;
}

HRESULT ToBool(const VARIANT& source, VARIANT_BOOL* out) {
  int64_t value = 0;
  // Takes the same integral path, so 2 and -1 give VARIANT_TRUE, but 0.5 is an overflow, not true.
  HRESULT hr = ToIntegral(source, &value);
  if (FAILED(hr)) return hr;
  *out = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// The local date and time in the C library's form; "%x" alone for a whole day.
HRESULT FormatDate(DATE date, char* text, size_t size) {
  int32_t seconds = 0;
  struct tm local;
  if (FAILED(DwemVarTimeToUnixTime(date, &seconds)) ||
      !QUIB::TTime(static_cast<double>(seconds)).GetTm(&local)) {
    return E_FAIL;
  }
  bool wholeDay = trunc(date) == date;
  size_t written = wholeDay ? strftime(text, size, "%x", &local) : strftime(text, size, "%x %X", &local);
  return written ? S_OK : E_FAIL;
}

// The source as 8-bit text. The buffer holds any double in "%f" form.
HRESULT FormatText(const VARIANT& source, char* text, size_t size) {
  text[0] = 0;
  switch (source.vt) {
    case VT_EMPTY: return S_OK;
    case VT_I2: snprintf(text, size, "%d", source.iVal); return S_OK;
    case VT_BOOL: snprintf(text, size, "%d", source.boolVal); return S_OK;
    case VT_I4: snprintf(text, size, "%d", source.lVal); return S_OK;
    case VT_I1: snprintf(text, size, "%d", source.cVal); return S_OK;
    case VT_UI1: snprintf(text, size, "%u", source.bVal); return S_OK;
    case VT_UI2: snprintf(text, size, "%u", source.uiVal); return S_OK;
    case VT_UI4: snprintf(text, size, "%u", source.ulVal); return S_OK;
    case VT_R4: snprintf(text, size, "%f", static_cast<double>(source.fltVal)); return S_OK;
    case VT_R8: snprintf(text, size, "%lf", source.dblVal); return S_OK;
    case VT_CY:
      snprintf(text, size, "%lld", static_cast<long long>(source.cyVal.int64 / kCurrencyScale));
      return S_OK;
    case VT_DATE: return FormatDate(source.date, text, size);
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToString(const VARIANT& source, BSTR* out) {
  // The widest result is -DBL_MAX: a sign, 309 digits, a point, six decimals and the terminator
  // make 318 bytes; the array has 308 + 64 = 372.
  char text[DBL_MAX_10_EXP + 64];
  HRESULT hr = FormatText(source, text, sizeof text);
  if (FAILED(hr)) return hr;
  QUIB::TBstr wide(text, QUIB::kSystemEncoding);
  // An empty result from non-empty text means that the conversion failed, which is reported as
  // lack of memory.
  if (text[0] && wide.IsEmpty()) return E_OUTOFMEMORY;
  *out = QuibAllocString(wide.GetString());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ToUnknown(const VARIANT& source, IUnknown** out) {
  // A VT_UNKNOWN source does not get here: DwemVarChangeType copies a source that already has the
  // target type. The reference added below is for the result, which is released separately.
  if (source.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
  *out = source.pdispVal;
  if (*out) (*out)->AddRef();
  return S_OK;
}

HRESULT ToDispatch(const VARIANT& source, IDispatch** out) {
  if (source.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
  *out = nullptr;
  if (!source.punkVal) return S_OK;
  return source.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
}

// Computes the value of type from source into result (source is not changed).
HRESULT Convert(const VARIANT& source, VARTYPE type, VARIANT* result) {
  switch (type) {
    case VT_I1: return ToIntegral(source, &result->cVal);
    case VT_I2: return ToIntegral(source, &result->iVal);
    case VT_I4: return ToIntegral(source, &result->lVal);
    case VT_UI1: return ToIntegral(source, &result->bVal);
    case VT_UI2: return ToIntegral(source, &result->uiVal);
    case VT_UI4: return ToIntegral(source, &result->ulVal);
    case VT_UI8: return ToIntegral(source, &result->ullVal);
    case VT_R4: return ToNumber(source, &result->fltVal, &CoerceFloat);
    case VT_DATE: return ToNumber(source, &result->date, &CoerceDouble);
    case VT_CY: return ToCurrency(source, &result->cyVal);
    case VT_BOOL: return ToBool(source, &result->boolVal);
    case VT_BSTR: return ToString(source, &result->bstrVal);
    case VT_UNKNOWN: return ToUnknown(source, &result->punkVal);
    case VT_DISPATCH: return ToDispatch(source, &result->pdispVal);
    default: return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace

extern "C" {

VARIANT* DwemVarInit(VARIANT* variant) {
  if (variant) variant->vt = VT_EMPTY;
  return variant;
}

HRESULT DwemVarClear(VARIANT* variant) {
  if (!variant) return E_POINTER;
  // Tested as a bit, and first, because an array's vt also carries its element type. A failed
  // destroy returns with vt unchanged, so the variant still refers to the array.
  if (variant->vt & VT_ARRAY) {
    HRESULT hr = DwemSafeArrayDestroy(variant->parray);
    if (FAILED(hr)) return hr;
  } else if (variant->vt == VT_BSTR) {
    QuibFreeString(variant->bstrVal);
  } else if (variant->vt == VT_DISPATCH) {
    if (variant->pdispVal) variant->pdispVal->Release();
  } else if (variant->vt == VT_UNKNOWN) {
    if (variant->punkVal) variant->punkVal->Release();
  }
  variant->vt = VT_EMPTY;
  return S_OK;
}

// Overwrites the destination without clearing it, so the caller must not leave there a value that
// still needs releasing.
HRESULT DwemVarCopy(VARIANT* destination, const VARIANT* source) {
  if (!destination || !source) return E_POINTER;
  if (destination == source) return S_OK;
  VARIANT copy = *source;
  if (source->vt & VT_ARRAY) {
    HRESULT hr = DwemSafeArrayCopy(source->parray, &copy.parray);
    if (FAILED(hr)) return hr;
  } else if (source->vt == VT_BSTR) {
    if (source->bstrVal) {
      copy.bstrVal = QuibAllocString(source->bstrVal);
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    }
  } else if (source->vt == VT_DISPATCH) {
    if (source->pdispVal) source->pdispVal->AddRef();
  } else if (source->vt == VT_UNKNOWN) {
    if (source->punkVal) source->punkVal->AddRef();
  }
  *destination = copy;
  return S_OK;
}

HRESULT DwemVarChangeType(VARIANT* destination, const VARIANT* source, VARTYPE type) {
  if (!destination || !source) return E_POINTER;
  if (source->vt == type) return DwemVarCopy(destination, source);
  VARIANT result = {};
  HRESULT hr = Convert(*source, type, &result);
  if (FAILED(hr)) return hr;
  result.vt = type;
  // The source is cleared only after the conversion succeeded; result has its own string or
  // reference by now, so an in-place change does not release what it needs.
  if (destination == source) DwemVarClear(destination);
  *destination = result;
  return S_OK;
}

HRESULT DwemVarTimeToUnixTime(DATE date, int32_t* seconds) {
  if (!seconds) return E_UNEXPECTED;
  double value = (date - kUnixEpochDay) * kSecondsPerDay - CurrentZoneOffset();
  double whole = trunc(value);
  // Rounds up from half a second, because fractions of a day are inexact: 9.9999 seconds become
  // 10, not 9.
  if (value - whole >= 0.5) whole += 1.0;
  if (!(whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max())) {
    return DISP_E_OVERFLOW;
  }
  *seconds = static_cast<int32_t>(whole);
  return S_OK;
}

// The inverse: with a zero offset, 43200 seconds give 25569.5, noon on 1 January 1970.
HRESULT DwemUnixTimeToVarTime(int32_t seconds, DATE* date) {
  if (!date) return E_UNEXPECTED;
  *date = (seconds + CurrentZoneOffset()) / kSecondsPerDay + kUnixEpochDay;
  return S_OK;
}

}  // extern "C"

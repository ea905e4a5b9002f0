// printf-style formatting into 16-bit text: a state machine over the format's units.
#include <limits.h>
#include <stdio.h>

#include "runtime/memory.h"
#include "runtime/ucs.h"

namespace QUIB {
namespace {

// States are the column index of kNext and character classes the row index, so a change of order
// in either enum must be repeated in the table. "%-5d" runs through kPercent, kFlag, kWidth and
// kType; a character that does not fit a conversion leads back to kNormal and is printed itself,
// as the second sign of "%%" is.
enum State { kNormal, kPercent, kFlag, kWidth, kDot, kPrecision, kSize, kType, kStateCount };
enum CharClass { kOther, kPercentSign, kDotSign, kStar, kZero, kDigit, kFlagChar, kSizeChar,
                 kTypeChar, kClassCount };

// Next state by character class (rows) and current state (columns). Entering the
// normal state prints the character; the type state reads on like the normal one.
constexpr State kNext[kClassCount][kStateCount] = {
    // normal   percent     flag        width       dot         precision   size     type
    {kNormal, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal},              // other
    {kPercent, kNormal, kNormal, kNormal, kNormal, kNormal, kNormal, kPercent},            // %
    {kNormal, kDot, kDot, kDot, kNormal, kNormal, kNormal, kNormal},                       // .
    {kNormal, kWidth, kWidth, kNormal, kPrecision, kNormal, kNormal, kNormal},             // *
    {kNormal, kFlag, kFlag, kWidth, kPrecision, kPrecision, kNormal, kNormal},             // 0
    {kNormal, kWidth, kWidth, kWidth, kPrecision, kPrecision, kNormal, kNormal},           // 1-9
    {kNormal, kFlag, kFlag, kNormal, kNormal, kNormal, kNormal, kNormal},                  // flag
    {kNormal, kSize, kSize, kSize, kSize, kSize, kSize, kNormal},                          // size
    {kNormal, kType, kType, kType, kType, kType, kType, kNormal},                          // type
};

// '0' has a class of its own because its meaning depends on the state: in "%05d" it is a flag, in
// "%10d" a digit of the width.
CharClass ClassOf(char16_t c) {
  switch (c) {
    case u'%': return kPercentSign;
    case u'.': return kDotSign;
    case u'*': return kStar;
    case u'0': return kZero;
    case u'-': case u'+': case u' ': case u'#': return kFlagChar;
    case u'h': case u'l': case u'L': case u'w': case u'F': case u'N': case u'I': return kSizeChar;
    case u'c': case u'd': case u'i': case u'u': case u'o': case u'x': case u'X': case u'p':
    case u's': case u'f': case u'n': case u'B': case u'C': case u'E': case u'G': case u'S':
    case u'Z': case u'e': case u'g': return kTypeChar;
    default: return (c >= u'1' && c <= u'9') ? kDigit : kOther;
  }
}

// Output counted unit by unit; units beyond the buffer are counted, not stored.
struct Sink {
  // Not touched while capacity is 0, so a call that only measures the output needs no real buffer.
  char16_t* buffer;
  size_t capacity;  // units that may be stored before the terminator
  uint64_t count;   // wide enough that huge widths cannot wrap it

  void Put(char16_t unit) {
    if (count < capacity) buffer[count] = unit;
    ++count;
  }
  void Repeat(char16_t unit, size_t n) {
    // The loop ends at capacity, so a huge width costs no more than filling the buffer, while
    // count still grows by the full n.
    for (uint64_t i = count; i < capacity && i < count + n; ++i) buffer[i] = unit;
    count += n;
  }
  template <typename Unit>
  void Write(const Unit* text, size_t n) {
    const uint64_t room = count < capacity ? capacity - count : 0;
    const size_t stored = room < n ? static_cast<size_t>(room) : n;
    for (size_t i = 0; i < stored; ++i) buffer[count + i] = static_cast<char16_t>(text[i]);
    count += n;
  }
};

// What one conversion has collected so far; Step resets it at each '%'. precision counts only
// while hasPrecision is set.
struct Spec {
  bool left = false, plus = false, space = false, zero = false, shortSize = false;
  bool hasPrecision = false;
  int width = 0;
  int precision = 0;
};

// Saturates instead of overflowing: 214748364 followed by '8' exceeds (INT_MAX - 8) / 10 =
// 214748363 and yields INT_MAX, where further digits keep it.
int AddDigit(int value, char16_t digit) {
  const int d = digit - u'0';
  return value > (INT_MAX - d) / 10 ? INT_MAX : value * 10 + d;
}

// '-' wins over '+', and '+' over the space flag. 0 means no prefix, and WriteField then counts
// none.
char16_t SignPrefix(const Spec& spec, bool negative) {
  if (negative) return u'-';
  if (spec.plus) return u'+';
  return spec.space ? u' ' : 0;
}

// Lays out prefix, zeros and text in the field width.
template <typename Unit>
void WriteField(Sink& out, const Spec& spec, char16_t prefix, size_t leadingZeros,
                const Unit* text, size_t length) {
  const size_t used = length + leadingZeros + (prefix ? 1 : 0);
  const size_t width = static_cast<size_t>(spec.width);
  const size_t pad = width > used ? width - used : 0;
  // Spaces go before the prefix, zeros behind it: -42 gives "  -42" for "%5d", "-0042" for "%05d"
  // and "-42  " for "%-5d". The left flag overrides the zero flag.
  if (!spec.left && !spec.zero) out.Repeat(u' ', pad);
  if (prefix) out.Put(prefix);
  if (spec.zero && !spec.left) out.Repeat(u'0', pad);
  out.Repeat(u'0', leadingZeros);
  out.Write(text, length);
  if (spec.left) out.Repeat(u' ', pad);
}

// Writes the digits of a value backwards from end; returns the first digit.
char16_t* ToDigits(uint64_t magnitude, unsigned radix, bool upper, char16_t* end) {
  // A magnitude of 0 produces no digit at all; the "0" comes from the minimum digit count in
  // WriteInteger. The caller's buffer must have room for the longest number in front of end.
  const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (radix == 10) {  // decimal conversions read 32-bit values only
    for (uint32_t small = static_cast<uint32_t>(magnitude); small != 0; small /= 10) {
      *--end = static_cast<char16_t>(u'0' + small % 10);
    }
    return end;
  }
  const unsigned shift = radix == 16 ? 4 : 3;
  for (; magnitude != 0; magnitude >>= shift) {
    *--end = static_cast<char16_t>(digitSet[magnitude & (radix - 1)]);
  }
  return end;
}

void WriteInteger(Sink& out, Spec spec, uint64_t magnitude, unsigned radix, bool upper,
                  char16_t prefix) {
  constexpr size_t kMaxDigits = 24;  // 64 bits in octal need 22
  char16_t digits[kMaxDigits];
  const char16_t* first = ToDigits(magnitude, radix, upper, digits + kMaxDigits);
  const size_t n = static_cast<size_t>(digits + kMaxDigits - first);
  // Without a precision at least one digit is printed, so 0 appears as "0"; "%.0d" with 0 prints
  // no digit.
  const size_t minimum = spec.hasPrecision ? static_cast<size_t>(spec.precision) : 1;
  // A precision switches zero padding off, so "%08.3d" with 5 gives five spaces and "005". spec is
  // a copy because of this change.
  if (spec.hasPrecision) spec.zero = false;
  const size_t zeros = minimum > n ? minimum - n : 0;
  WriteField(out, spec, prefix, zeros, first, n);
}

void WriteFloat(Sink& out, const Spec& spec, double value) {
  constexpr int kMaxPrecision = 512;
  // The largest double has 309 digits before the point. With sign, point, 163 decimals and
  // terminator that makes 475 bytes, which fit in local; the heap size of precision + 349 covers
  // the same parts for longer precisions.
  constexpr int kStackPrecision = 163;
  int precision = spec.hasPrecision ? spec.precision : 6;
  if (precision > kMaxPrecision) precision = kMaxPrecision;
  char local[512];
  char* text = local;
  size_t capacity = sizeof(local);
  if (precision > kStackPrecision) {
    capacity = static_cast<size_t>(precision) + 349;
    text = static_cast<char*>(QuibMemAlloc(capacity));
    // Without memory the number is still printed, with at most 163 decimals.
    if (!text) {
      text = local;
      capacity = sizeof(local);
      precision = kStackPrecision;
    }
  }
  const int written = snprintf(text, capacity, "%.*f", precision, value);
  size_t length = written > 0 ? static_cast<size_t>(written) : 0;
  // snprintf returns the length it wanted, which can exceed what was stored, so the length is
  // limited to the text really in the buffer.
  if (length >= capacity) length = capacity - 1;
  text[length] = 0;
  // The sign is read from the text, not from value, so -0.0 keeps its minus. It is passed on as
  // the prefix so that zero padding lands between sign and digits.
  const bool negative = text[0] == '-';
  const auto* digits = reinterpret_cast<const unsigned char*>(negative ? text + 1 : text);
  WriteField(out, spec, SignPrefix(spec, negative), 0, digits, length - (negative ? 1 : 0));
  if (text != local) QuibMemFree(text);
}

void WriteString(Sink& out, const Spec& spec, const char16_t* s) {
  if (!s) s = u"(null)";
  size_t length = 0;
  if (spec.hasPrecision) {
    // The limit is tested before the unit is read, so a string cut by a precision needs no
    // terminator within that many units. "%.2s" of "abc" prints "ab".
    const size_t limit = static_cast<size_t>(spec.precision);
    while (length < limit && s[length]) ++length;
  } else {
    length = ucslen(s);
  }
  WriteField(out, spec, 0, 0, s, length);
}

// args is a pointer so that each va_arg here also advances the list for the conversions that
// follow.
void Convert(Sink& out, const Spec& spec, char16_t type, va_list* args) {
  switch (type) {
    case u'c': {
      const char16_t unit = static_cast<char16_t>(va_arg(*args, int));
      WriteField(out, spec, 0, 0, &unit, 1);
      break;
    }
    case u'd':
    case u'i': {
      int32_t value = va_arg(*args, int32_t);
      if (spec.shortSize) value = static_cast<int16_t>(value);
      const uint32_t bits = static_cast<uint32_t>(value);
      // Negating in unsigned arithmetic also handles INT32_MIN, whose magnitude 2147483648 does
      // not fit in int32_t.
      const uint32_t magnitude = value < 0 ? 0u - bits : bits;
      WriteInteger(out, spec, magnitude, 10, false, SignPrefix(spec, value < 0));
      break;
    }
    case u'u':
    case u'o':
    case u'x':
    case u'X': {
      uint32_t value = va_arg(*args, uint32_t);
      if (spec.shortSize) value = static_cast<uint16_t>(value);
      const unsigned radix = type == u'u' ? 10 : type == u'o' ? 8 : 16;
      WriteInteger(out, spec, value, radix, type == u'X', 0);
      break;
    }
    case u'p': {
      // A precision of 8 pads short addresses with zeros to eight digits; longer ones print in
      // full.
      Spec pointerSpec = spec;
      pointerSpec.hasPrecision = true;
      pointerSpec.precision = 8;
      const uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
      WriteInteger(out, pointerSpec, value, 16, true, 0);
      break;
    }
    case u's':
      WriteString(out, spec, va_arg(*args, const char16_t*));
      break;
    case u'f':
      WriteFloat(out, spec, va_arg(*args, double));
      break;
    case u'n':
      // The count is deliberately not stored: writing through an argument pointer is
      // how a format string turns into a memory write.
      (void)va_arg(*args, void*);
      break;
    default:
      // The remaining type letters consume nothing and print nothing.
      break;
  }
}

// Applies one format unit in the state it led to.
void Step(State state, char16_t c, Spec& spec, Sink& out, va_list* args) {
  switch (state) {
    case kNormal:
      out.Put(c);
      break;
    case kPercent:
      spec = Spec();
      break;
    case kFlag:
      // '#' is accepted as a flag but sets nothing.
      if (c == u'-') spec.left = true;
      else if (c == u'+') spec.plus = true;
      else if (c == u' ') spec.space = true;
      else if (c == u'0') spec.zero = true;
      break;
    case kWidth:
      if (c != u'*') {
        spec.width = AddDigit(spec.width, c);
      } else if (const int width = va_arg(*args, int); width < 0) {
        spec.left = true;
        // A negative '*' width means left alignment in its absolute value. INT_MIN has no positive
        // counterpart in int, so it becomes INT_MAX.
        spec.width = width == INT_MIN ? INT_MAX : -width;
      } else {
        spec.width = width;
      }
      break;
    case kDot:
      spec.hasPrecision = true;
      // The dot alone already sets a precision of 0, so "%.f" prints no decimals; digits that
      // follow build on this 0.
      spec.precision = 0;
      break;
    case kPrecision:
      if (c == u'*') {
        spec.precision = va_arg(*args, int);
        // A negative '*' precision counts as none given, which brings back the default of the
        // conversion.
        spec.hasPrecision = spec.precision >= 0;
      } else {
        spec.precision = AddDigit(spec.precision, c);
      }
      break;
    case kSize:
      // The other size letters are read over without effect.
      if (c == u'h') spec.shortSize = true;
      break;
    case kType:
      Convert(out, spec, c, args);
      break;
    case kStateCount:
      break;
  }
}

}  // namespace

int vsnuprintf(char16_t* buffer, size_t size, const char16_t* format, va_list arguments) {
  Sink out{buffer, size > 0 ? size - 1 : 0, 0};
  va_list args;
  // Step needs the address of the list. Where va_list is an array type, the parameter is really a
  // pointer and its address would have the wrong type; a local copy does not have this problem.
  va_copy(args, arguments);
  Spec spec;
  State state = kNormal;
  for (const char16_t* p = format; *p; ++p) {
    state = kNext[ClassOf(*p)][state];
    Step(state, *p, spec, out, &args);
  }
  va_end(args);
  // The terminator goes behind the last stored unit, at capacity when the output was cut. A format
  // that ends inside a conversion prints nothing for it.
  if (size > 0) buffer[out.count < out.capacity ? out.count : out.capacity] = 0;
  return out.count > INT_MAX ? INT_MAX : static_cast<int>(out.count);
}

int snuprintf(char16_t* buffer, size_t size, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = vsnuprintf(buffer, size, format, args);
  va_end(args);
  return count;
}

}  // namespace QUIB

// Flag-word helpers for integer and enumeration flag words. Header-only, any thread.
#ifndef RUNTIME_FLAGS_H
#define RUNTIME_FLAGS_H

namespace QUIB {

// True when every bit of bits is set in value (not when any is); true for no bits.
template <class TValue, class TBits>
constexpr bool QuibTestFlags(TValue value, TBits bits) {
  return (value & bits) == bits;
}

// The changers update the flag word in place and return its new value.
template <class TValue, class TBits>
constexpr TValue QuibSetFlags(TValue& value, TBits bits) {
  value = static_cast<TValue>(value | bits);
  return value;
}

template <class TValue, class TBits>
constexpr TValue QuibClearFlags(TValue& value, TBits bits) {
  value = static_cast<TValue>(value & ~bits);
  return value;
}

// Sets the bits when on, clears them otherwise.
template <class TValue, class TBits>
constexpr TValue QuibChangeFlags(TValue& value, TBits bits, bool on) {
  return on ? QuibSetFlags(value, bits) : QuibClearFlags(value, bits);
}

}  // namespace QUIB

#endif  // RUNTIME_FLAGS_H

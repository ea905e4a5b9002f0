/*
 * Turns a key into an event code and synthesizes its two sine waves frame by frame. Key '5' is
 * event 5, row 1 and column 1, so it sounds 770 and 1336 Hz.
 */
#include "sipXcall/media/media_tone.h"

#include <cmath>

namespace SipX::Media {

namespace {

constexpr double kLow[] = {697, 770, 852, 941};
constexpr double kHigh[] = {1209, 1336, 1477, 1633};
// Row and column of each event code on the key pad.
constexpr int kRow[] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 0, 1, 2, 3};
constexpr int kColumn[] = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2, 3, 3, 3, 3};
// Two sines of this height peak at 12000 together, within the 16-bit range.
constexpr double kAmplitude = 6000;

}  // namespace

int ToneEventCode(int32_t tone) {
  // Raw codes cannot be confused with characters, since '0' is already 48.
  if (tone >= 0 && tone <= 15) return tone;
  if (tone >= '0' && tone <= '9') return tone - '0';
  if (tone == '*') return 10;
  if (tone == '#') return 11;
  if (tone >= 'A' && tone <= 'D') return 12 + tone - 'A';
  if (tone >= 'a' && tone <= 'd') return 12 + tone - 'a';
  return -1;
}

bool TToneSource::Start(int32_t tone) {
  const int event = ToneEventCode(tone);
  if (event < 0) return false;
  m_event = event;
  m_low = kLow[kRow[event]];
  m_high = kHigh[kColumn[event]];
  m_sample = 0;
  m_on = true;
  return true;
}

void TToneSource::MixNext(TFrame& frame) {
  if (!m_on) return;
  TFrame tone;
  // m_sample runs on across frames, so the waves continue without a jump, and a click, at each
  // frame boundary.
  for (size_t i = 0; i < kFrameSamples; ++i, ++m_sample) {
    const double t = static_cast<double>(m_sample) / kSampleRate;
    tone[i] = static_cast<int16_t>(kAmplitude * (std::sin(2 * M_PI * m_low * t) +
                                                 std::sin(2 * M_PI * m_high * t)));
  }
  MixInto(frame, tone);
}

}  // namespace SipX::Media

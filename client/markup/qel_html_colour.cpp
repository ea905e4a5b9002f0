/*
 * Brings colour values into the form "#rrggbb" and moves a foreground colour away from a
 * background it is too close to. The second step works only on the form the first one produces;
 * any other text passes through it unchanged.
 */
#include "client/markup/qel_html_colour.h"

#include <stdlib.h>

namespace QELOS {
namespace {

struct SNamedColour {
  const char16_t* name;
  const char16_t* value;
};

constexpr SNamedColour kNamedColours[] = {
    {u"black", u"#000000"},  {u"green", u"#008000"},      {u"silver", u"#c0c0c0"},
    {u"lime", u"#00ff00"},   {u"gray", u"#808080"},       {u"olive", u"#808000"},
    {u"white", u"#ffffff"},  {u"yellow", u"#ffff00"},     {u"maroon", u"#800000"},
    {u"navy", u"#000080"},   {u"red", u"#ff0000"},        {u"blue", u"#0000ff"},
    {u"purple", u"#800080"}, {u"teal", u"#008080"},       {u"fuchsia", u"#ff00ff"},
    {u"aqua", u"#00ffff"},   {u"brown", u"#a52a2a"},      {u"chartreuse", u"#7fff00"},
    {u"orange", u"#ffa500"}, {u"violet", u"#ee82ee"},
};

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// True for empty text, so callers check the size themselves.
bool AllHex(TQelTextView text) {
  for (char16_t c : text) {
    if (HexDigit(c) < 0) return false;
  }
  return true;
}

// The three components of "#rrggbb"; false for any other form.
bool Components(const TQelText& colour, int rgb[3]) {
  if (colour.size() != 7 || colour[0] != u'#' || !AllHex(TQelTextView(colour).substr(1))) {
    return false;
  }
  // "#ffa500" gives 255, 165 and 0; the middle value is 10 * 16 + 5.
  for (int k = 0; k < 3; ++k) rgb[k] = HexDigit(colour[1 + 2 * k]) * 16 + HexDigit(colour[2 + 2 * k]);
  return true;
}

}  // namespace

bool QelNormalizeColour(TQelTextView value, TQelText& out) {
  // An empty value counts as valid and stays empty. A value already in full form keeps its letter
  // case.
  if (value.empty() || (value.size() == 7 && value[0] == u'#' && AllHex(value.substr(1)))) {
    out = value;
    return true;
  }
  for (const SNamedColour& named : kNamedColours) {
    if (QelEqualsNoCase(value, named.name)) {
      out = named.value;
      return true;
    }
  }
  // "ffa500" becomes "#ffa500"; a short form such as "#fff" is refused and out stays untouched.
  if (value.size() == 6 && AllHex(value)) {
    out = u"#";
    out += value;
    return true;
  }
  return false;
}

TQelText QelReadableColour(const TQelText& foreground, const TQelText& background) {
  int fg[3];
  int bg[3];
  // A colour without digits (the empty colour) is left alone.
  if (!Components(foreground, fg) || !Components(background, bg)) return foreground;
  int largest = 0;
  int sumAbs = 0;
  int sumSigned = 0;
  for (int k = 0; k < 3; ++k) {
    const int d = fg[k] - bg[k];
    largest = abs(d) > largest ? abs(d) : largest;
    sumAbs += abs(d);
    sumSigned += d;
  }
  // Both limits must be met. #c0c0c0 on #ffffff differs by 63 in each component, just under 64, so
  // it is changed.
  if (foreground != background && largest >= 64 && sumAbs >= 192) return foreground;
  const bool dark = fg[0] <= 128 && fg[1] <= 128 && fg[2] <= 128;
  const bool white = fg[0] == 255 && fg[1] == 255 && fg[2] == 255;
  // A dark foreground is brightened whatever the background is. White cannot get brighter, so it
  // is darkened instead.
  const bool brighter = dark || (sumSigned > 0 && !white);
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  TQelText out(u"#");
  for (int k = 0; k < 3; ++k) {
    // #c0c0c0 on #ffffff is halved from 192 to 96 and gives "#606060"; black on black rises to 127
    // and gives "#7F7F7F". The cap at 255 keeps both digit lookups inside kHex.
    int c = brighter ? fg[k] + 127 : fg[k] / 2;
    if (c > 255) c = 255;
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace QELOS

// Colours of IM HTML: the normal form "#rrggbb" of a colour value, and the adjustment
// that keeps a text colour readable on its background.
// Threads: any; no state.
#ifndef CLIENT_MARKUP_QEL_HTML_COLOUR_H
#define CLIENT_MARKUP_QEL_HTML_COLOUR_H

#include "client/markup/qel_markup_text.h"

namespace QELOS {

// "#" and six hex digits stay; one of twenty colour names (any case) becomes its value;
// six hex digits get a '#'; the empty value stays empty. Anything else: false.
bool QelNormalizeColour(TQelTextView value, TQelText& out);

// The colour to draw foreground with on background (both normal forms, background not
// empty): kept when it differs enough, else brightened or darkened, written "#RRGGBB".
TQelText QelReadableColour(const TQelText& foreground, const TQelText& background);

}  // namespace QELOS

#endif  // CLIENT_MARKUP_QEL_HTML_COLOUR_H

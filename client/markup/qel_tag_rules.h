// The allow-lists of IM markup: tags with their attributes per flavour (rich text or
// XHTML), object-parameter names and link schemes, and the checks that apply them.
// Shared by the HTML validator and the XHTML-to-rich-text converter.
// Threads: any; the tables are constant. Nothing here allocates what it returns except
// where an out-parameter says so.
#ifndef CLIENT_MARKUP_QEL_TAG_RULES_H
#define CLIENT_MARKUP_QEL_TAG_RULES_H

#include <set>

#include "client/markup/qel_markup_text.h"
#include "interfaces/qel_types.h"
#include "runtime/typed_containers.h"

namespace QELOS {

// One allowed tag: its lower-case name and three null-terminated attribute lists
// (both flavours, rich text only, XHTML only); a null list allows nothing.
struct SQelAllowedTag {
  const char16_t* name;
  const char16_t* const* global;
  const char16_t* const* zukrtf;
  const char16_t* const* xhtml;
};

extern const SQelAllowedTag kQelAllowedTags[];
extern const int kQelAllowedTagCount;
extern const char16_t* const kQelAllowedParamNames[];  // null-terminated
extern const char16_t* const kQelAllowedUriSchemes[];  // null-terminated

// True when s equals a string of the list, ASCII case ignored; a null list gives false.
bool StringInList(const char16_t* s, const char16_t* const* list);

// True when the tag (any case) is allowed; then attributes keeps only the names the tag
// allows in the flavour (rich text when richText). Otherwise attributes is unchanged.
bool ValidateTag(const char16_t* tag, QUIB::TBstrArray& attributes, bool richText);
// The names ValidateTag kept, for look-ups by exact name.
std::set<TQelText> QelNameSet(const QUIB::TBstrArray& names);

// True when name (any case) is an allowed object-parameter name.
bool ValidateParamName(const char16_t* name);

// True when a link target may stay. The target is judged as a renderer reads it:
// character references decoded and ASCII blanks and controls removed. Then an allowed
// scheme (or "file:" when allowFile) passes; anything else passes only as a relative
// reference: no ':' and no '&' left before its first '/', '?' or '#'.
bool ValidateUri(const char16_t* uri, bool allowFile);

// Splits a whole tag text ("<name a=\"v\" b=c>", "</name>", "<name/>") into its name and
// attribute names, lower-cased; each out-parameter may be null. E_INVALIDARG for
// malformed text, and then nothing is written.
QelResult GetTagInfo(const char16_t* text, QUIB::TBstr* name, QUIB::TBstrArray* attributes,
                     bool* closing, bool* empty);

}  // namespace QELOS

#endif  // CLIENT_MARKUP_QEL_TAG_RULES_H

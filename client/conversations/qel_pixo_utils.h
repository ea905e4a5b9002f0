// TQelPixoUtils: static helpers around buddy-art items: the byte limits of text items,
// making and cloning items from host values, storing data into items, attaching items
// to IMs, the id encodings (Base64 on the wire, hexadecimal in links) and the test
// whether a peer's announced buddy icon should be fetched.
//
// Ownership: items and objects handed out carry a reference for the caller; arguments
// are borrowed. Threads: the conversions have no state and run on any thread; the
// operations on items, managers, sessions and IMs run on the session's thread.
#ifndef CLIENT_CONVERSATIONS_QEL_PIXO_UTILS_H
#define CLIENT_CONVERSATIONS_QEL_PIXO_UTILS_H

#include <stdint.h>

#include <string>

#include "interfaces/contacts_pixo.h"
#include "interfaces/messaging_im.h"
#include "interfaces/variant.h"
#include "runtime/bstr.h"

namespace QELOS {

class TQelSession;
class TQelPixoItem;

struct TQelPixoUtils {
  // Item ids are at most this many bytes.
  static constexpr int kMaxIdBytes = 16;
  // The id of the empty buddy icon (the bytes 02 01 D2 04 72).
  static constexpr char16_t kEmptyIconId[] = u"AgHSBHI=";

  // The byte limit of a text item of the type (before the Latin-1 reduction).
  static int PixoStrMaxBytesForItemType(PixoItemType type);
  // True when the text's bytes in its best encoding exceed the type's usable limit.
  static bool StringWillTruncateForPixoItem(const char16_t* text, PixoItemType type);
  // The text cut to fit the type's usable limit (never ending in half a surrogate pair).
  static QUIB::TBstr TruncPixoStr(const char16_t* text, PixoItemType type);
  // Whether data of the type and size travels inside the item itself.
  static bool IsData(PixoItemType type, int32_t size);

  // Stores data into item: inline when IsData, else as the MD5 id with the data put
  // into manager's cache (when a manager is given). E_POINTER for a null item or
  // data; E_NOTIMPL for type 2; E_FAIL when a step fails.
  static HRESULT SetPixoItemFromBuffer(IPixoManager* manager, IPixoItem* item, IBuffer* data,
                                       PixoItemType type);
  // A new core item of the type from a host value (none, text, bytes, a stream or an
  // item object). E_POINTER for a null manager or out; E_INVALIDARG for another kind of
  // value; E_FAIL when storing fails.
  static HRESULT CreatePixoItem(IPixoManager* manager, PixoItemType type, const VARIANT* value,
                                bool truncate, IPixoItem** out);
  // A new item object without owner whose id is text (empty: an empty item).
  static HRESULT CreateQelPixoItem(TQelSession* session, PixoItemType type, const char16_t* text,
                                   TQelPixoItem** out);
  // A new item object without owner over a clone of item's core item.
  static HRESULT CloneQelPixoItem(TQelPixoItem* item, TQelPixoItem** out);
  // Puts the core item of a library item object of the type onto the IM. E_POINTER
  // for null arguments; the query's failure for a foreign object; E_FAIL without a
  // core item; E_UNEXPECTED for an item of another type.
  static HRESULT ApplyQelPixoItemToIm(PixoItemType type, IDispatch* item, IIm* im);

  // At most 16 bytes read from the hexadecimal text, as Base64.
  static std::u16string HexToBase64(const char16_t* hex);
  // At most 16 bytes decoded from the Base64 text, as upper-case hexadecimal.
  static std::u16string Base64ToHex(const char16_t* base64);
  static std::u16string BinToHex(const unsigned char* bytes, int count);
  // The low byte of each unit, as upper-case hexadecimal.
  static std::u16string BinToHex(const char16_t* text);

  // True when the IM announces a buddy icon other than the one cached for name and the
  // name's presence record carries no published icon (so the peer should be asked).
  static bool IsBuddyIconProposalWanted(TQelSession* session, const char16_t* name, IIm* im);
};

// "zukpixo:/1024/id/<set id in hex>/<key text in hex>": the link of an emoticon of the
// set (a Base64 id) with that key text.
std::u16string QelEmoticonPixoUrl(const char16_t* setId, const char16_t* keyText);

}  // namespace QELOS

#endif  // CLIENT_CONVERSATIONS_QEL_PIXO_UTILS_H

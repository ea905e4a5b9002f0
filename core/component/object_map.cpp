/*
 * Builds the table of creatable classes from one macro list, so that the record declarations and
 * the table rows cannot drift apart. ZOLT_CORE_OBJECT_MAP is expanded twice: first into extern
 * declarations, then into the addresses that fill ObjChooser, in the same order. The records
 * themselves are defined elsewhere, one per class, and a listed class without a record fails at
 * link time. Both arrays end with null, so a reader can walk them without a count. They hold only
 * addresses, so they are filled before constructors of static objects run.
 */
#include "core/component/object_map.h"

#include "interfaces/class_ids.h"

namespace ZOLT {

// The rows in map order. ZOLT_CLASS(class): a class whose .cpp defines its record;
// ZOLT_REPEAT(class): the record of a class listed before, listed again.
#define ZOLT_CORE_OBJECT_MAP(ZOLT_CLASS, ZOLT_REPEAT) \
  ZOLT_CLASS(TSocket) /* 1 */ \
  ZOLT_CLASS(TDnsResolver) /* 2 */ \
  ZOLT_CLASS(TTimer) /* 3 */ \
  ZOLT_CLASS(TMessageQueue) /* 4 */ \
  ZOLT_CLASS(TFifoQueue) /* 5 */ \
  ZOLT_CLASS(TDataPump) /* 6 */ \
  ZOLT_CLASS(TStringList) /* 7 */ \
  ZOLT_CLASS(TObjectList) /* 8 */ \
  ZOLT_CLASS(TBuffer) /* 9 */ \
  ZOLT_CLASS(TTlvBlock) /* 10 */ \
  ZOLT_CLASS(TBufferSpool) /* 11 */ \
  ZOLT_CLASS(TSocks4Descriptor) /* 12 */ \
  ZOLT_CLASS(TSocks4Initiator) /* 13 */ \
  ZOLT_CLASS(TSocks5Descriptor) /* 14 */ \
  ZOLT_CLASS(TSocks5Initiator) /* 15 */ \
  ZOLT_CLASS(THttpsDescriptor) /* 16 */ \
  ZOLT_CLASS(THttpsInitiator) /* 17 */ \
  ZOLT_CLASS(TGenericProxy) /* 18 */ \
  ZOLT_CLASS(TProxiedSocket) /* 19 */ \
  ZOLT_CLASS(TError) /* 20 */ \
  ZOLT_CLASS(TAutoRetry) /* 21 */ \
  ZOLT_CLASS(TRequestMapper) /* 22 */ \
  ZOLT_CLASS(TActivityMonitor) /* 23 */ \
  ZOLT_CLASS(TNss) /* 24 */ \
  ZOLT_CLASS(TX509CertNss) /* 25 */ \
  ZOLT_CLASS(TSymKeyNss) /* 26 */ \
  ZOLT_CLASS(TSslBoxNss) /* 27 */ \
  ZOLT_CLASS(TSslSocket) /* 28 */ \
  ZOLT_CLASS(TX509Certificate) /* 29 */ \
  ZOLT_CLASS(TSslBox) /* 30 */ \
  ZOLT_REPEAT(TSslSocket) /* 31 */ \
  ZOLT_CLASS(THttpHeader) /* 32 */ \
  ZOLT_CLASS(THttpRequest) /* 33 */ \
  ZOLT_CLASS(THttpReceiver) /* 34 */ \
  ZOLT_CLASS(THttpClient) /* 35 */ \
  ZOLT_CLASS(THttpStream) /* 36 */ \
  ZOLT_CLASS(TOcspClient) /* 37 */ \
  ZOLT_CLASS(TSocketCache) /* 38 */ \
  ZOLT_CLASS(TConnection) /* 39 */ \
  ZOLT_CLASS(TBuddyFeed) /* 40 */ \
  ZOLT_CLASS(TGirtStream) /* 41 */ \
  ZOLT_CLASS(TSession) /* 42 */ \
  ZOLT_CLASS(TService) /* 43 */ \
  ZOLT_CLASS(TTicket) /* 44 */ \
  ZOLT_CLASS(TUser) /* 45 */ \
  ZOLT_CLASS(TPixoItem) /* 46 */ \
  ZOLT_CLASS(TUuidSet) /* 47 */ \
  ZOLT_CLASS(TQovAuthorizer) /* 48 */ \
  ZOLT_CLASS(TVonkAuthorizer) /* 49 */ \
  ZOLT_CLASS(TTicketAuthorizer) /* 50 */ \
  ZOLT_CLASS(TYutAuthorizer) /* 51 */ \
  ZOLT_CLASS(TOpenAuthorizer) /* 52 */ \
  ZOLT_CLASS(TRateMonitor) /* 53 */ \
  ZOLT_CLASS(TUpgradeInfo) /* 54 */ \
  ZOLT_CLASS(TRateMeterDriver) /* 55 */ \
  ZOLT_CLASS(THttpTunnel) /* 56 */ \
  ZOLT_CLASS(TTunneledSocket) /* 57 */ \
  ZOLT_CLASS(TDatagramRendezvousSocket) /* 58 */ \
  ZOLT_CLASS(TProxiedRendezvousSocket) /* 59 */ \
  ZOLT_CLASS(TRendezvousSocket) /* 60 */ \
  ZOLT_CLASS(TNatMapper) /* 61 */ \
  ZOLT_CLASS(TImSegmentor) /* 62 */ \
  ZOLT_CLASS(TServiceTicket) /* 63 */ \
  ZOLT_CLASS(TServiceTicketAgent) /* 64 */ \
  ZOLT_REPEAT(TServiceTicketAgent) /* 65 */ \
  ZOLT_CLASS(TProxyConfig) /* 66 */ \
  ZOLT_CLASS(TStunMessage) /* 67 */ \
  ZOLT_CLASS(TCavManager) /* 68 */ \
  ZOLT_CLASS(TBuddyIcon) /* 69 */ \
  ZOLT_CLASS(TBuddyManager) /* 70 */ \
  ZOLT_CLASS(TCertificateBlob) /* 71 */ \
  ZOLT_CLASS(TStowbin) /* 72 */ \
  ZOLT_CLASS(TStowbinManager) /* 73 */ \
  ZOLT_CLASS(TStowerClass) /* 74 */ \
  ZOLT_CLASS(TStowerGroup) /* 75 */ \
  ZOLT_CLASS(TStowerItem) /* 76 */ \
  ZOLT_CLASS(TTolvManager) /* 77 */ \
  ZOLT_CLASS(TIm) /* 78 */ \
  ZOLT_CLASS(TImChannel) /* 79 */ \
  ZOLT_CLASS(TInviteManager) /* 80 */ \
  ZOLT_CLASS(TLocateManager) /* 81 */ \
  ZOLT_CLASS(TMimeBlob) /* 82 */ \
  ZOLT_CLASS(TRilkEntry) /* 83 */ \
  ZOLT_CLASS(TRilkKeywords) /* 84 */ \
  ZOLT_CLASS(TProposal) /* 85 */ \
  ZOLT_CLASS(TRendezvousChannel) /* 86 */ \
  ZOLT_CLASS(TStatsManager) /* 87 */ \
  ZOLT_CLASS(TWufManager) /* 88 */ \
  ZOLT_CLASS(TUserLookupManager) /* 89 */ \
  ZOLT_CLASS(TAdminManager) /* 90 */ \
  ZOLT_CLASS(TAlertManager) /* 91 */ \
  ZOLT_CLASS(TPixoManager) /* 92 */ \
  ZOLT_CLASS(TChatManager) /* 93 */ \
  ZOLT_CLASS(TChatExchange) /* 94 */ \
  ZOLT_CLASS(TChatRoom) /* 95 */ \
  ZOLT_CLASS(TRilkManager) /* 96 */ \
  ZOLT_CLASS(TGatewayManager) /* 97 */ \
  ZOLT_CLASS(TPublicPlace) /* 98 */ \
  ZOLT_CLASS(TPluginManager) /* 99 */ \
  ZOLT_CLASS(TParticipant) /* 100 */ \
  ZOLT_CLASS(TImSummary) /* 101 */ \
  ZOLT_CLASS(TVyxManager) /* 102 */ \
  ZOLT_CLASS(TVyxChannel) /* 103 */ \
  ZOLT_CLASS(TVyxRegistrar) /* 104 */ \
  ZOLT_CLASS(TXorVonkAuthorizer) /* 105 */ \
  ZOLT_CLASS(TRendezvousSession) /* 106 */ \
  ZOLT_CLASS(TBuddySharingAgent) /* 107 */ \
  ZOLT_CLASS(TBuddyShareInfo) /* 108 */ \
  ZOLT_CLASS(TDirectImAgent) /* 109 */ \
  ZOLT_CLASS(TFileSharingAgent) /* 110 */ \
  ZOLT_CLASS(TFileXferAgent) /* 111 */ \
  ZOLT_CLASS(TGenericAgent) /* 112 */ \
  ZOLT_CLASS(TRtavAgent) /* 113 */ \
  ZOLT_CLASS(TZukClientInfo) /* 114 */ \
  ZOLT_CLASS(TBlackBox) /* 115 */ \
  ZOLT_CLASS(TWoxSession) /* 116 */ \
  ZOLT_CLASS(TWoxConnection) /* 117 */ \
  ZOLT_CLASS(TWoxAuthorizer) /* 118 */ \
  ZOLT_CLASS(TMurnWoxAuthorizer) /* 119 */ \
  ZOLT_CLASS(TEnterpriseConfigAgent) /* 120 */

// The records.
#define ZOLT_DECLARE_CLASS(T) extern const KVET::KVET_OBJMAP_ENTRY OBJMAP_ENTRY_##T;
// A repeated row needs no declaration of its own: the ZOLT_CLASS row above it has already declared
// the record. The macro therefore expands to nothing here, while the row expansion below still
// gives the repeat its slot.
#define ZOLT_NO_RECORD(T)
// Row 28 becomes the extern declaration of OBJMAP_ENTRY_TSslSocket, and row 31, its repeat,
// becomes nothing; the 120 rows yield 118 declarations. The extern matters because a const object
// at namespace scope is otherwise private to its own .cpp, and the name would not reach the record
// defined there.
ZOLT_CORE_OBJECT_MAP(ZOLT_DECLARE_CLASS, ZOLT_NO_RECORD)

// The rows.
#define ZOLT_ROW(T) &OBJMAP_ENTRY_##T,
const KVET::KVET_OBJMAP_ENTRY* const ObjChooser[] = {
    ZOLT_CORE_OBJECT_MAP(ZOLT_ROW, ZOLT_ROW) nullptr};
// The extra slot is the closing null: 120 rows make 121 pointers. Adding or removing a row without
// changing kObjectMapRows in the header stops the build here. The row numbers in the list are
// plain comments that nothing checks, so they have to be renumbered by hand.
static_assert(sizeof(ObjChooser) / sizeof(ObjChooser[0]) == kObjectMapRows + 1);

// These are the same record addresses as rows 24 to 28 of ObjChooser, so an entry can be matched
// to its row by comparing pointers. The TSslSocket record also fills row 31, so its single entry
// here stands for two rows. TX509Certificate and TSslBox, rows 29 and 30, are separate records and
// are not in this list.
const KVET::KVET_OBJMAP_ENTRY* const kSecuritySwitchList[] = {
    &OBJMAP_ENTRY_TNss, &OBJMAP_ENTRY_TX509CertNss, &OBJMAP_ENTRY_TSymKeyNss,
    &OBJMAP_ENTRY_TSslBoxNss, &OBJMAP_ENTRY_TSslSocket, nullptr};

}  // namespace ZOLT

// Every identifier of interfaces/ that has a published value, compared with that value
// (hosts and peers find the classes and interfaces by these numbers).
#include <gtest/gtest.h>

#include "core/component/guid_text.h"
#include "interfaces/class_ids.h"
#include "interfaces/connection_point.h"
#include "interfaces/dispatch.h"
#include "interfaces/error_info.h"
#include "interfaces/net_proxy.h"
#include "interfaces/net_proxy_config.h"
#include "interfaces/net_request_mapper.h"
#include "interfaces/net_resolver.h"
#include "interfaces/net_retry.h"
#include "interfaces/net_socket.h"
#include "interfaces/net_spool.h"
#include "interfaces/net_stream.h"
#include "interfaces/net_timer.h"
#include "interfaces/net_tunnel.h"
#include "interfaces/peer_message_session.h"
#include "interfaces/session_connection.h"
#include "interfaces/session_girt.h"
#include "interfaces/session_rate.h"
#include "interfaces/session_service.h"
#include "interfaces/signon_ticket.h"
#include "interfaces/unknown.h"

namespace {

// Holds the identifier constants of the interface headers against their published text. Each table
// row ties a printable name to the address of a constant and to the text it must equal. The single
// test walks the table, turns each text into a GUID with DwemCLSIDFromString and compares the two.
// Since the constant is written as numbers and the expected value as text, a slip in either shows
// up as a difference. The table is kept by hand: an identifier without a row here is not checked.
struct SIdentifier {
  // Used only in failure messages. All rows go through the same two checks, so the reported source
  // line would not tell which row failed. Nothing compares this string with the constant beside
  // it; when a row is copied to make a new one, the name has to be changed as well, or a failure
  // will point to the wrong identifier.
  const char* name;
  // An address and not a copy: the test reads the very constant that other code uses, and reads it
  // only when the test runs, so the table does not depend on the order in which static objects are
  // set up. It is followed without a null check, so each row must name a real constant.
  const GUID* value;
  // The braced form, 38 characters long. For CLSID_Socket the text
  // {D9B087BF-1C10-11D2-89A3-0060B0A4B986} stands for the first field 0xD9B087BF, the next two
  // 0x1C10 and 0x11D2, and the eight bytes 89 A3 00 60 B0 A4 B9 86. The parser goes by position
  // and accepts a non-digit within those last bytes as 0, so a typing slip there does not fail the
  // parse and can show only in the comparison.
  const char16_t* text;
};

// The array takes its size from its rows and the test loops over all of it, so a new row is
// checked without any other change. Order has no meaning. Many values differ in a single digit,
// which makes copied rows easy to get wrong: IID_IConnectionPoint begins with B196B286 and
// IID_IEnumConnections with B196B287, and swapping their texts would make both rows fail. Nothing
// looks for repeated rows or for two names with the same text.
const SIdentifier kIdentifiers[] = {
    {"CLSID_Socket", &CLSID_Socket, u"{D9B087BF-1C10-11D2-89A3-0060B0A4B986}"},
    {"CLSID_DnsResolver", &CLSID_DnsResolver, u"{27B96960-46BF-11D3-90F9-0060B088CB02}"},
    {"CLSID_Timer", &CLSID_Timer, u"{B8ADA4F1-5176-11D2-B39F-0060B088CB02}"},
    {"CLSID_MessageQueue", &CLSID_MessageQueue, u"{6409A33F-DBE7-4DFB-B28F-0954B537A059}"},
    {"CLSID_FifoQueue", &CLSID_FifoQueue, u"{DEB029D2-192C-4AF9-88E3-9F2649E52FB8}"},
    {"CLSID_DataPump", &CLSID_DataPump, u"{88C5FDD4-D207-42C0-AC0F-B615F43DE34A}"},
    {"CLSID_StringList", &CLSID_StringList, u"{70A55ABD-6219-4ACF-9D57-3347CC8511FC}"},
    {"CLSID_ObjectList", &CLSID_ObjectList, u"{B8D488FD-8CC8-4D1B-963B-DB93DD85FC5E}"},
    {"CLSID_Buffer", &CLSID_Buffer, u"{AE8C66F7-1B2B-11D2-A658-0060B088BB43}"},
    {"CLSID_TlvBlock", &CLSID_TlvBlock, u"{1FA8E250-564D-11D2-9FF7-0060B0883B25}"},
    {"CLSID_BufferSpool", &CLSID_BufferSpool, u"{7D229995-BACD-4F1C-8BF0-1D2DAF255ED0}"},
    {"CLSID_Socks4Descriptor", &CLSID_Socks4Descriptor, u"{F5125EC0-17A0-11D3-A637-0060B0883B25}"},
    {"CLSID_Socks4Initiator", &CLSID_Socks4Initiator, u"{F8CD6AF0-17A0-11D3-A637-0060B0883B25}"},
    {"CLSID_Socks5Descriptor", &CLSID_Socks5Descriptor, u"{8EAD5220-176E-11D3-A637-0060B0883B25}"},
    {"CLSID_Socks5Initiator", &CLSID_Socks5Initiator, u"{9505AA70-176E-11D3-A637-0060B0883B25}"},
    {"CLSID_HttpsDescriptor", &CLSID_HttpsDescriptor, u"{E585A4A0-17AB-11D3-A637-0060B0883B25}"},
    {"CLSID_HttpsInitiator", &CLSID_HttpsInitiator, u"{E9561570-17AB-11D3-A637-0060B0883B25}"},
    {"CLSID_GenericProxy", &CLSID_GenericProxy, u"{2E4E4922-35C2-4191-A7E1-2E788445A05A}"},
    {"CLSID_ProxiedSocket", &CLSID_ProxiedSocket, u"{FF5C57C0-176E-11D3-A637-0060B0883B25}"},
    {"CLSID_Error", &CLSID_Error, u"{9DA00FB0-BF6A-11D2-A00C-0060B0883B25}"},
    {"CLSID_AutoRetry", &CLSID_AutoRetry, u"{F4FD264C-B617-412E-951F-E583032A567A}"},
    {"CLSID_RequestMapper", &CLSID_RequestMapper, u"{64367A9A-7F5A-4D0C-9B2E-F15C23A4DA01}"},
    {"CLSID_ActivityMonitor", &CLSID_ActivityMonitor, u"{B928E6DA-C0D2-4124-9985-EC9A3CA85D8F}"},
    {"CLSID_HttpHeader", &CLSID_HttpHeader, u"{616BF8E1-A695-428B-A386-AA5DDE56741E}"},
    {"CLSID_HttpRequest", &CLSID_HttpRequest, u"{B984EC04-FC12-49A7-AA27-345DBC7333A4}"},
    {"CLSID_HttpReceiver", &CLSID_HttpReceiver, u"{689FC235-1521-441B-B92A-78F4B1C22637}"},
    {"CLSID_HttpClient", &CLSID_HttpClient, u"{B5A28F69-66E7-4A1B-B04E-53BA264A7E46}"},
    {"CLSID_HttpStream", &CLSID_HttpStream, u"{DDAD8C60-8431-11D5-ACF6-0050DA6EFD22}"},
    {"CLSID_SocketCache", &CLSID_SocketCache, u"{3FFA5B2C-A00D-4325-975F-FF2DC5A5883E}"},
    {"CLSID_Connection", &CLSID_Connection, u"{AE8C66F5-1B2B-11D2-A658-0060B088BB43}"},
    {"CLSID_BuddyFeed", &CLSID_BuddyFeed, u"{0F54AC8E-E8EF-477A-8484-C196188F513A}"},
    {"CLSID_GirtStream", &CLSID_GirtStream, u"{D79575E0-5491-11D2-9FF7-0060B0883B25}"},
    {"CLSID_Service", &CLSID_Service, u"{2901C7DF-1FF9-11D2-89AE-0060B0A4B986}"},
    {"CLSID_Ticket", &CLSID_Ticket, u"{515CCBF0-0A37-11D3-A634-0060B0883B25}"},
    {"CLSID_PixoItem", &CLSID_PixoItem, u"{A8F76195-2273-4272-803B-A4CCAF3FBC04}"},
    {"CLSID_UuidSet", &CLSID_UuidSet, u"{4B227683-A664-11D2-8A89-0060B0A4B986}"},
    {"CLSID_QovAuthorizer", &CLSID_QovAuthorizer, u"{8738FA42-43FE-468C-9BF9-0C32A4B9DF1C}"},
    {"CLSID_VonkAuthorizer", &CLSID_VonkAuthorizer, u"{0BB276E0-0632-11D3-A633-0060B0883B25}"},
    {"CLSID_TicketAuthorizer", &CLSID_TicketAuthorizer, u"{27926658-5A22-464F-9B56-3DC90A2491A9}"},
    {"CLSID_RateMonitor", &CLSID_RateMonitor, u"{9BB07F26-DB4E-11D3-AA39-001083342C04}"},
    {"CLSID_UpgradeInfo", &CLSID_UpgradeInfo, u"{99563E96-4C64-11D4-AA65-001083342C04}"},
    {"CLSID_RateMeterDriver", &CLSID_RateMeterDriver, u"{539B370A-23D9-4327-8802-574EE07019B7}"},
    {"CLSID_HttpTunnel", &CLSID_HttpTunnel, u"{ABC9B656-39E5-4F95-A768-9F9BB7B901BF}"},
    {"CLSID_TunneledSocket", &CLSID_TunneledSocket, u"{01718976-0F85-4769-8F91-CE9CB828730D}"},
    {"CLSID_DatagramRendezvousSocket", &CLSID_DatagramRendezvousSocket, u"{40C5A486-7C18-4060-968E-594ABF8C0DF6}"},
    {"CLSID_ProxiedRendezvousSocket", &CLSID_ProxiedRendezvousSocket, u"{E3007859-C5B9-4978-81A3-5B53E24CF9B8}"},
    {"CLSID_RendezvousSocket", &CLSID_RendezvousSocket, u"{FCED8A63-B58A-4FDC-A5C1-482A123F70BF}"},
    {"CLSID_DatagramNatMapper", &CLSID_DatagramNatMapper, u"{B3A5C7C8-21B0-4729-AE6C-D0D8CC1238B7}"},
    {"CLSID_ProxyConfig", &CLSID_ProxyConfig, u"{94987827-5AA4-43B6-A351-37D9C7E9977B}"},
    {"CLSID_StunMessage", &CLSID_StunMessage, u"{D212EFF7-1B01-4EC8-89C5-FDACB6491B0C}"},
    {"CLSID_BuddyIcon", &CLSID_BuddyIcon, u"{6A2DD2A0-8011-11D3-9120-0060B088CB02}"},
    {"CLSID_TolvManager", &CLSID_TolvManager, u"{5BE60004-43F9-11D2-9FE0-0060B0883B25}"},
    {"CLSID_Im", &CLSID_Im, u"{C83EA4F0-8010-11D3-9120-0060B088CB02}"},
    {"CLSID_ImChannel", &CLSID_ImChannel, u"{2E8E0001-8C53-11D2-A007-0060B0883B25}"},
    {"CLSID_InviteManager", &CLSID_InviteManager, u"{5BE60006-43F9-11D2-9FE0-0060B0883B25}"},
    {"CLSID_LocateManager", &CLSID_LocateManager, u"{5BE60002-43F9-11D2-9FE0-0060B0883B25}"},
    {"CLSID_MimeBlob", &CLSID_MimeBlob, u"{E334A234-88A5-4133-A8DF-6239447C5C1D}"},
    {"CLSID_RilkEntry", &CLSID_RilkEntry, u"{99485412-9FF2-11D2-8A80-0060B0A4B986}"},
    {"CLSID_RilkKeywords", &CLSID_RilkKeywords, u"{F8E4DE00-27EE-11D3-90DE-0060B088CB02}"},
    {"CLSID_Proposal", &CLSID_Proposal, u"{457CE3A0-945D-11D2-A008-0060B0883B25}"},
    {"CLSID_RendezvousChannel", &CLSID_RendezvousChannel, u"{2E8E0002-8C53-11D2-A007-0060B0883B25}"},
    {"CLSID_StatsManager", &CLSID_StatsManager, u"{5BE6000B-43F9-11D2-9FE0-0060B0883B25}"},
    {"CLSID_WufManager", &CLSID_WufManager, u"{FA3D37B2-4E0F-11D9-9EA3-00E08110356D}"},
    {"CLSID_UserLookupManager", &CLSID_UserLookupManager, u"{5BE6000A-43F9-11D2-9FE0-0060B0883B25}"},
    {"CLSID_PublicPlace", &CLSID_PublicPlace, u"{B1603D76-5E55-416E-9320-124D90E79697}"},
    {"CLSID_ImSummary", &CLSID_ImSummary, u"{23847770-27EC-11D3-90DE-0060B088CB02}"},
    {"CLSID_VyxManager", &CLSID_VyxManager, u"{5BE60015-43F9-11D2-9FE0-0060B0883B25}"},
    {"CLSID_VyxChannel", &CLSID_VyxChannel, u"{2E8E0004-8C53-11D2-A007-0060B0883B25}"},
    {"CLSID_VyxRegistrar", &CLSID_VyxRegistrar, u"{73122510-8264-11D3-A656-0060B0883B25}"},
    {"CLSID_XorVonkAuthorizer", &CLSID_XorVonkAuthorizer, u"{47F5EECA-D4E1-11D3-AA2D-001083342C04}"},
    {"CLSID_RendezvousSession", &CLSID_RendezvousSession, u"{1E6FC8AE-D1D6-41F0-AF2C-57B9B84927C5}"},
    {"CLSID_BuddySharingAgent", &CLSID_BuddySharingAgent, u"{0946134B-4C7F-11D1-8222-444553540000}"},
    {"CLSID_BuddyShareInfo", &CLSID_BuddyShareInfo, u"{A05DF139-217D-4B48-8ED6-19ED317F6C1C}"},
    {"CLSID_DirectImAgent", &CLSID_DirectImAgent, u"{09461345-4C7F-11D1-8222-444553540000}"},
    {"CLSID_FileSharingAgent", &CLSID_FileSharingAgent, u"{09461348-4C7F-11D1-8222-444553540000}"},
    {"CLSID_FileXferAgent", &CLSID_FileXferAgent, u"{09461343-4C7F-11D1-8222-444553540000}"},
    {"CLSID_GenericAgent", &CLSID_GenericAgent, u"{87398262-A71F-42C3-9F04-53884F0FC126}"},
    {"CLSID_RtavAgent", &CLSID_RtavAgent, u"{09460101-4C7F-11D1-8222-444553540000}"},
    {"CLSID_ZukClientInfo", &CLSID_ZukClientInfo, u"{DDE5AFFE-0EDD-4D1C-B188-03EA2C71EC86}"},
    {"CLSID_WoxSession", &CLSID_WoxSession, u"{E52D1806-B93B-4A5A-AC3E-DD28192FE2D3}"},
    {"CLSID_WoxConnection", &CLSID_WoxConnection, u"{0CC78C0C-5351-4DDE-A6A3-B157128E9C53}"},
    {"CLSID_WoxAuthorizer", &CLSID_WoxAuthorizer, u"{8D4C03D9-FDF6-41C0-B614-CF351B8C7D9F}"},
    {"CLSID_MurnWoxAuthorizer", &CLSID_MurnWoxAuthorizer, u"{CE249BB9-DE14-46C0-B040-F4F8C37B66FA}"},
    {"CLSID_EnterpriseConfigAgent", &CLSID_EnterpriseConfigAgent, u"{1D000098-A4BB-4C5C-9EFC-FCEB6293C73C}"},
    {"CLSID_ServiceTicketHook", &CLSID_ServiceTicketHook, u"{27A63808-A8A9-4687-8E90-3384720EDD61}"},
    {"CLSID_PortMagic", &CLSID_PortMagic, u"{B1561A4E-17FA-4E44-AC4D-A7F68C070C84}"},
    {"IID_IConnectionPointContainer", &IID_IConnectionPointContainer, u"{B196B284-BAB4-101A-B69C-00AA00341D07}"},
    {"IID_IEnumConnectionPoints", &IID_IEnumConnectionPoints, u"{B196B285-BAB4-101A-B69C-00AA00341D07}"},
    {"IID_IConnectionPoint", &IID_IConnectionPoint, u"{B196B286-BAB4-101A-B69C-00AA00341D07}"},
    {"IID_IEnumConnections", &IID_IEnumConnections, u"{B196B287-BAB4-101A-B69C-00AA00341D07}"},
    {"IID_IDispatch", &IID_IDispatch, u"{00020400-0000-0000-C000-000000000046}"},
    {"IID_IProvideClassInfo2", &IID_IProvideClassInfo2, u"{A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851}"},
    {"IID_IErrorInfo", &IID_IErrorInfo, u"{1CF2B120-547D-101B-8E65-08002B2BD119}"},
    {"IID_ICreateErrorInfo", &IID_ICreateErrorInfo, u"{22F03340-547D-101B-8E65-08002B2BD119}"},
    {"IID_ISupportErrorInfo", &IID_ISupportErrorInfo, u"{DF0B3D60-548F-101B-8E65-08002B2BD119}"},
    {"IID_IProxiedSocket", &IID_IProxiedSocket, u"{4658A9E0-175B-11D3-A637-0060B0883B25}"},
    {"IID_IProxyDescriptor", &IID_IProxyDescriptor, u"{E2A99270-1764-11D3-A637-0060B0883B25}"},
    {"IID_IProxyInitiator", &IID_IProxyInitiator, u"{250B86D0-175B-11D3-A637-0060B0883B25}"},
    {"IID_IProxyInitiatorOwner", &IID_IProxyInitiatorOwner, u"{1D5CE480-175B-11D3-A637-0060B0883B25}"},
    {"IID_ISocks4Descriptor", &IID_ISocks4Descriptor, u"{5B70BEE0-17A0-11D3-A637-0060B0883B25}"},
    {"IID_ISocks5Descriptor", &IID_ISocks5Descriptor, u"{0F220050-1767-11D3-A637-0060B0883B25}"},
    {"IID_IHttpsDescriptor", &IID_IHttpsDescriptor, u"{80C3D920-17AC-11D3-A637-0060B0883B25}"},
    {"IID_IGenericProxy", &IID_IGenericProxy, u"{6A3A74F9-61AF-4775-B0F6-042530995E10}"},
    {"IID_IHttpTunnel", &IID_IHttpTunnel, u"{E18F547F-CDAC-432C-9E00-B37CED767045}"},
    {"IID_IHttpTunnelInternal", &IID_IHttpTunnelInternal, u"{BFFDE5CA-AC34-4356-A2F3-66AC1B99EEB4}"},
    {"IID_ITunneledSocket", &IID_ITunneledSocket, u"{02B888C0-731F-42E7-83D6-4E79EB59F219}"},
    {"IID_IProxyConfig", &IID_IProxyConfig, u"{02D8680D-5E25-4FE2-AA3C-9D2B3F924D95}"},
    {"IID_IProxyConfigRequestor", &IID_IProxyConfigRequestor,
     u"{F5491358-D1F0-420C-9830-7602F74F9086}"},
    {"IID_IRequestMapper", &IID_IRequestMapper, u"{E9DBB389-C374-4873-9971-E02571B51A82}"},
    {"IID_IRequestMapperOwner", &IID_IRequestMapperOwner, u"{2DDA89B0-E82A-4381-BC47-99B293F7EA18}"},
    {"IID_IDnsResolver", &IID_IDnsResolver, u"{B2F17F21-D8D3-11D2-9080-0060B088CB02}"},
    {"IID_IAddressRequestor", &IID_IAddressRequestor, u"{B2F17F20-D8D3-11D2-9080-0060B088CB02}"},
    {"IID_IAutoRetry", &IID_IAutoRetry, u"{A709A483-8167-42F4-98EB-2C09909D2C18}"},
    {"IID_IAutoRetryOwner", &IID_IAutoRetryOwner, u"{1DB800B4-D05D-4C7C-BD31-531057F2C112}"},
    {"IID_IGenericAgent", &IID_IGenericAgent, u"{E93811A4-D4F8-4C6D-B2AB-F8545B263922}"},
    {"IID_IGenericAgentInternal", &IID_IGenericAgentInternal,
     u"{3666A0C6-1DD1-4253-84F9-3600A3935B2A}"},
    {"IID_IMessageSession", &IID_IMessageSession, u"{BE1651B7-89FF-4DFC-81FA-88235AE3B538}"},
    {"IID_IActivityMonitor", &IID_IActivityMonitor, u"{859EF08F-56F2-4C1C-8A35-5506DBAECC07}"},
    {"IID_IActivityMonitorOwner", &IID_IActivityMonitorOwner, u"{3A8EC3DA-6452-4D66-9681-2DE5BCD37B32}"},
    {"IID_ISocket", &IID_ISocket, u"{11667980-11E8-11D2-9FD9-0060B0883B25}"},
    {"IID_ISocketOwner", &IID_ISocketOwner, u"{55DA8A70-11DD-11D2-9FD9-0060B0883B25}"},
    {"IID_IDatagramSocket", &IID_IDatagramSocket, u"{747D4390-B0A1-11D2-904E-0060B088CB02}"},
    {"IID_IDatagramSocketOwner", &IID_IDatagramSocketOwner, u"{43496A42-FC1B-461D-8E56-F285DE50D3E5}"},
    {"IID_IServerSocket", &IID_IServerSocket, u"{747D4391-B0A1-11D2-904E-0060B088CB02}"},
    {"IID_IServerSocketOwner", &IID_IServerSocketOwner, u"{58A87DB7-0F8F-48E5-A04D-864BA38E0BAB}"},
    {"IID_IDataPump", &IID_IDataPump, u"{792A002A-784D-4C9A-AD5C-90BFB10C2A38}"},
    {"IID_IBufferSpool", &IID_IBufferSpool, u"{8B5197B8-9EDA-4CBB-ACD0-1246DB527B8B}"},
    {"IID_IBufferSpoolOwner", &IID_IBufferSpoolOwner, u"{4AAC5D20-84FD-11D5-ACF6-0050DA6EFD22}"},
    {"IID_IInputStream", &IID_IInputStream, u"{298C2DDC-7B43-45A5-8DA1-B39408107A07}"},
    {"IID_IInputStreamOwner", &IID_IInputStreamOwner, u"{EA71DE51-EF83-43BB-9503-D1E1A08A1221}"},
    {"IID_IOutputStream", &IID_IOutputStream, u"{7D229D5D-618F-4339-B00E-C39CE6487893}"},
    {"IID_IOutputStreamOwner", &IID_IOutputStreamOwner, u"{07A8D210-9C48-4DF2-925E-86CA94BDC170}"},
    {"IID_ITimer", &IID_ITimer, u"{87DF5110-4F04-11D2-B39B-0060B088CB02}"},
    {"IID_ITimerOwner", &IID_ITimerOwner, u"{87DF5111-4F04-11D2-B39B-0060B088CB02}"},
    {"IID_IMessageQueue", &IID_IMessageQueue, u"{77878FD1-54F8-40EC-ACFC-F9118D6B1E4B}"},
    {"IID_IMessageQueueOwner", &IID_IMessageQueueOwner, u"{360A6194-12F2-4F8D-97A8-BE1E909DD282}"},
    {"IID_IConnection", &IID_IConnection, u"{7BFF5AE0-2A38-11D3-A638-0060B0883B25}"},
    {"IID_IConnectionInternal", &IID_IConnectionInternal, u"{8A7DC4AA-EAD2-11D3-AA3D-001083342C04}"},
    {"IID_IGirtStream", &IID_IGirtStream, u"{42730030-5495-11D2-9FF7-0060B0883B25}"},
    {"IID_IGirtStreamOwner", &IID_IGirtStreamOwner, u"{A29DD600-5495-11D2-9FF7-0060B0883B25}"},
    {"IID_IRateMonitor", &IID_IRateMonitor, u"{993DCE60-0F81-11D3-A635-0060B0883B25}"},
    {"IID_IRateMonitorInternal", &IID_IRateMonitorInternal, u"{AE7AD500-0F82-11D3-A635-0060B0883B25}"},
    {"IID_IRateMonitorListener", &IID_IRateMonitorListener, u"{F68FD510-DCE1-11D3-AA39-001083342C04}"},
    {"IID_IRateAlarmRequestor", &IID_IRateAlarmRequestor, u"{09E8FF76-7339-4909-8F63-D8FD7672AC3B}"},
    {"IID_IRateMeterDriver", &IID_IRateMeterDriver, u"{C1752750-2B6D-48FA-915B-0E5594FFE653}"},
    {"IID_IRateMeterDriverListener", &IID_IRateMeterDriverListener, u"{C9231C8B-B538-4C7C-8D68-2DCFD667F9E4}"},
    {"IID_IService", &IID_IService, u"{05BE0A10-0F85-11D3-A635-0060B0883B25}"},
    {"IID_IServiceInternal", &IID_IServiceInternal, u"{31DF1B40-0F85-11D3-A635-0060B0883B25}"},
    {"IID_IServiceOwner", &IID_IServiceOwner, u"{292FA490-11CC-11D3-A635-0060B0883B25}"},
    {"IID_IManager", &IID_IManager, u"{C0865650-0F83-11D3-A635-0060B0883B25}"},
    {"ESID_AccountLinking", &ESID_AccountLinking, u"{7AE1DCE2-C365-11D7-8263-00E081103594}"},
    {"ESID_AddressBook", &ESID_AddressBook, u"{3FF9B60D-C55B-4D4F-B9D0-CA6A0F5783BE}"},
    {"ESID_Imap", &ESID_Imap, u"{3E8001DA-DE70-11D3-A57D-001083341CFA}"},
    {"ESID_Smtp", &ESID_Smtp, u"{3E8001DB-DE70-11D3-A57D-001083341CFA}"},
    {"ESID_Webmail", &ESID_Webmail, u"{7F53F598-05AA-11D4-A5AF-001083341CFA}"},
    {"ESID_Vup", &ESID_Vup, u"{C28E07EC-4486-11D5-9673-0060B0EE0631}"},
    {"IID_IUnknown", &IID_IUnknown, u"{00000000-0000-0000-C000-000000000046}"},
    {"IID_IClassFactory", &IID_IClassFactory, u"{00000001-0000-0000-C000-000000000046}"},
};

// Needs no fixture, since the constants and the parser are used without starting the component
// runtime. The text is the fixed side of the comparison: programs ask for classes and interfaces
// by these numbers, so changing a row to match an altered constant would hide exactly the break
// this test is there to find.
TEST(IdentifierValuesTest, EveryPublishedIdentifierHasItsValue) {
  for (const SIdentifier& id : kIdentifiers) {
    // Made anew and zeroed for each row. The parser can leave some fields filled in when it fails,
    // so a variable shared between rows could carry parts of one identifier into the next.
    GUID expected = {};
    // ASSERT ends the whole test at the first text that cannot be read, and the rows after it go
    // unchecked. Such a failure means the table itself is wrong, and a comparison would say
    // nothing useful: a text cut down to {27A63808}, for example, gives E_INVALIDARG with only the
    // first field set. Upper and lower case digits read the same, so case cannot cause a failure
    // here.
    ASSERT_EQ(DwemCLSIDFromString(id.text, &expected), S_OK) << id.name;
    // EXPECT lets the loop go on, so one run names every identifier that differs and not just the
    // first. All parts of the GUID have to match; the name is printed only when they do not.
    EXPECT_TRUE(IsEqualGUID(*id.value, expected)) << id.name;
  }
}

}  // namespace

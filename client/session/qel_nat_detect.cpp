/*
 * Classifies how the network treats UDP by asking a mapper for up to four mappings, one after
 * another. Start creates the mapper and sends test 1; each answer or failure then reaches
 * Evaluate, which chooses the next test or a verdict from the current test, the returned port (0
 * means no answer) and what the first answer showed. A verdict ends the run and is sent as one
 * statistics record. Stop drops the mapper, and callbacks that arrive afterwards do nothing.
 */
#include "client/session/qel_nat_detect.h"

#include "client/session/qel_session.h"
#include "client/session/qel_stats.h"
#include "interfaces/class_ids.h"
#include "interfaces/dwem_api.h"
#include "runtime/alloc_string.h"
#include "runtime/inet.h"

namespace QELOS {

namespace {

// The flags of tests 1 to 4.
constexpr NatMappingFlags kTestFlags[] = {NatMappingFlags_None, NatMappingFlags_ChangeAddress,
                                          NatMappingFlags_AlternateServer,
                                          NatMappingFlags_ChangePort};
constexpr uint8_t kVerdictRecordType = 4;

// A decimal port; 0 for anything else.
uint16_t ParsePort(const char16_t* text) {
  uint32_t port = 0;
  if (!text || !*text) return 0;
  for (const char16_t* p = text; *p; ++p) {
    if (*p < u'0' || *p > u'9') return 0;
    port = port * 10 + static_cast<uint32_t>(*p - u'0');
    // Checked after each digit, so port cannot overflow however long the text is: "65535" passes,
    // "65536" gives 0.
    if (port > 0xFFFF) return 0;
  }
  return static_cast<uint16_t>(port);
}

void PutText(TQelStats& record, QelStatsProp id, const char16_t* text) {
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = QuibAllocString(text);
  // A text that cannot be allocated is left out of the record; the other fields still go.
  if (value.bstrVal) record.put_Property(id, value);
  DwemVarClear(&value);
}

// from may point at the terminator, as it does after a trailing ':', but not beyond it.
int32_t Find(const char16_t* text, char16_t unit, int32_t from) {
  for (int32_t i = from; text[i]; ++i)
    if (text[i] == unit) return i;
  return -1;
}

}  // namespace

HRESULT TQelNatDetect::Create(TQelSession* session, TQelNatDetect** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!session) return E_POINTER;
  TQelNatDetect* probe = new TQelNatDetect();
  if (!probe) return E_OUTOFMEMORY;
  HRESULT hr = probe->Init(session);
  if (FAILED(hr)) {
    probe->Release();
    return hr;
  }
  *out = probe;
  return S_OK;
}

HRESULT TQelNatDetect::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_INatMappingRequestor) return E_NOINTERFACE;
  AddRef();
  *out = static_cast<INatMappingRequestor*>(this);
  return S_OK;
}

HRESULT TQelNatDetect::Start(const char16_t* server, const char16_t* ownAddress) {
  if (m_started) return S_FALSE;
  HRESULT hr =
      DwemCreateSimpleInstance(CLSID_DatagramNatMapper, IID_IDatagramNatMapper, m_mapper.OutVoid());
  if (FAILED(hr) || !m_mapper) {
    m_mapper.Reset();
    return E_FAIL;
  }
  // Set only once a mapper exists, so a failed creation can be tried again. Stop does not clear
  // it: after that, Start returns S_FALSE.
  m_started = true;
  QUIB::TBstr host;
  uint16_t port = 0;
  if (!ChooseServer(server, host, port)) return E_OUTOFMEMORY;
  if (!m_ownAddress.TryAssign(ownAddress)) return E_OUTOFMEMORY;
  m_mapper->Init(host.GetString() ? host.GetString() : u"", port,
                 m_ownAddress.GetString() ? m_ownAddress.GetString() : u"");
  SendTest(1);
  return S_OK;
}

// "scheme:host[:port]" when a ':' comes before the first '.', else "host[:port]".
bool TQelNatDetect::ChooseServer(const char16_t* server, QUIB::TBstr& host, uint16_t& port) {
  port = 0;
  // With no server given, the preference names the host and the port stays 0. A preference that is
  // missing or not text leaves the host empty and still counts as success; false means that the
  // text could not be kept.
  if (!server || !*server) {
    TQelSession* session = GetSession();
    VARIANT value;
    DwemVarInit(&value);
    bool kept = true;
    if (session && SUCCEEDED(session->GetPref(u"qelos.connect.kuv.address", &value)) &&
        value.vt == VT_BSTR)
      kept = host.TryAssign(value.bstrVal);
    DwemVarClear(&value);
    return kept;
  }
  const int32_t colon = Find(server, u':', 0);
  const int32_t dot = Find(server, u'.', 0);
  // In "udp:a.example:3478" the first ':' is at 3 and the first '.' at 5, so it has a scheme. The
  // second ':' at 13 ends the host, which keeps its scheme as "udp:a.example", and the port is
  // 3478.
  if (colon >= 0 && (dot < 0 || colon < dot)) {
    const int32_t second = Find(server, u':', colon + 1);
    if (second < 0) return host.TryAssign(server);
    port = ParsePort(server + second + 1);
    return host.TryAssign(server, second);
  }
  int32_t parsed = 0;
  QuibInetParse(server, 0, host, &parsed);
  port = parsed >= 0 && parsed <= 0xFFFF ? static_cast<uint16_t>(parsed) : 0;
  return true;
}

void TQelNatDetect::Stop() {
  m_test = 0;
  m_mapper.Reset();
}

void TQelNatDetect::SendTest(int32_t test) {
  if (!m_mapper) return;
  // Set before the request, because Evaluate goes by it and can run before this method returns.
  // test must be 1 to 4, as it also indexes the flags.
  m_test = test;
  // Test 1 names no local port; the later ones reuse the port noted from the first answer, so that
  // their results can be compared with it.
  const uint16_t localPort = test == 1 ? 0 : m_localPort;
  // A request refused at once counts as no answer and may send the next test from inside this
  // call.
  if (FAILED(m_mapper->RequestMapping(this, localPort, nullptr, 0, kTestFlags[test - 1], nullptr)))
    Evaluate(0);
}

HRESULT TQelNatDetect::OnMappingComplete(uint16_t localPort, IUnknown*, const char16_t* publicHost,
                                         uint16_t publicPort) {
  if (!m_mapper) return S_OK;
  // Keeps the object alive until the method returns, even if a call below drops the last other
  // reference.
  TQelPtr<INatMappingRequestor> alive;
  alive.Assign(this);
  m_mapper->ReleaseMapping(localPort);
  // Only the first answer that carries an address sets the values later tests are compared with.
  // The addresses are compared as text, so an empty own address counts as different.
  if (m_firstAddress.IsEmpty() && publicHost && *publicHost) {
    m_addressDiffers = m_ownAddress.Compare(publicHost) != 0;
    m_localPort = localPort;
    if (!m_firstAddress.TryAssign(publicHost)) return E_OUTOFMEMORY;
    m_firstPort = publicPort;
  }
  Evaluate(publicPort);
  return S_OK;
}

// A failed request counts as no answer; its finished mapping is released as well.
HRESULT TQelNatDetect::OnMappingError(uint16_t localPort, IUnknown*) {
  if (!m_mapper) return S_OK;
  TQelPtr<INatMappingRequestor> alive;
  alive.Assign(this);
  m_mapper->ReleaseMapping(localPort);
  Evaluate(0);
  return S_OK;
}

// An unanswered test 1 means that UDP is blocked. Test 2 then splits on the address: if it is the
// client's own, an answer means an open connection and silence a firewall; if it differs, there is
// a NAT, and tests 3 and 4 run only when test 2 stays silent.
void TQelNatDetect::Evaluate(uint16_t port) {
  switch (m_test) {
    case 1:
      if (port != 0)
        SendTest(2);
      else
        Conclude(u"UDP block");
      return;
    case 2:
      if (m_addressDiffers) {
        if (port != 0)
          Conclude(u"Full cone NAT");
        else
          SendTest(3);
      } else {
        Conclude(port != 0 ? u"Open Internet" : u"Symmetric firewall");
      }
      return;
    case 3:
      // With a first port of 40000, an answer of 40000 leads to test 4 and 40001 to the symmetric
      // verdict. No answer arrives as 0 and is likewise a mismatch.
      if (port == m_firstPort)
        SendTest(4);
      else
        Conclude(u"Symmetric NAT");
      return;
    case 4:
      Conclude(port != 0 ? u"Restricted cone NAT" : u"Port restricted cone NAT");
      return;
    // No test is running, after a verdict for instance, so a late answer changes nothing.
    default:
      return;
  }
}

void TQelNatDetect::Conclude(const char16_t* verdict) {
  // Cleared before the report, so that an answer arriving meanwhile cannot produce a second
  // verdict. The mapper stays until Stop.
  m_test = 0;
  (void)m_verdict.TryAssign(verdict);  // reported even when it could not be kept (empty)
  Report();
}

// The verdict as a "natType" record through the session's statistics path; a session
// that cannot send it loses nothing else.
void TQelNatDetect::Report() {
  TQelSession* session = GetSession();
  TQelStats* made = nullptr;
  if (!session || FAILED(TQelStats::Create(&made))) return;
  // Takes over the reference from Create, so the record is released on return.
  auto record = TQelPtr<TQelStats>::Adopt(made);
  VARIANT value;
  DwemVarInit(&value);
  value.vt = VT_UI1;
  value.bVal = kVerdictRecordType;
  record->put_Property(QelStatsProp_Type, value);
  PutText(*record.Get(), QelStatsProp_Name, u"natType");
  PutText(*record.Get(), QelStatsProp_Value, m_verdict.GetString());
  TQelPtr<IBuffer> bytes;
  if (SUCCEEDED(record->GetBuffer(bytes.Out()))) session->SendStats(TQelStats::kReportType, bytes.Get());
}

}  // namespace QELOS

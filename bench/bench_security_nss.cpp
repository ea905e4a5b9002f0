// The NSS binding and TLS box: a bound stub call beside a direct call of the same
// function, and TLS 1.3 application data from a client box to a server box over an
// in-memory pipe, beside the rate "openssl speed -evp aes-128-gcm" reports for 16 KiB
// blocks in the same run (the cipher alone: a ceiling, "vs_ceiling" = our rate over it).
// CMS messages of 1 KiB: sign + envelope and open + verify (RSA 2048), beside the
// signatures per second of "openssl speed rsa2048"; encryption under a symmetric key,
// beside "openssl speed -evp aes-256-cbc".
// The store and certificates are made with certutil, pk12util and openssl; without
// them the TLS benchmark is skipped.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/component/dwem_api.h"
#include "core/net/kemo.h"
#include "core/security/nss_impl.h"
#include "interfaces/class_ids.h"
#include "interfaces/security_cms.h"
#include "tests/support/message_fixture.h"
#include "tests/support/nss_store.h"
#include "tests/support/ssl_box_pipe.h"
#include "tests/support/test_pki.h"

namespace {

void BM_NssStubCall(benchmark::State& state) {
  if (!ZOLT::NssDLLoadAll()) {
    state.SkipWithError("the NSS libraries cannot be loaded");
    return;
  }
  ZOLT::PR_GetError();  // binds it
  const auto direct =
      reinterpret_cast<decltype(&::PR_GetError)>(ZOLT::g_nssCallEntries[ZOLT::kNss_PR_GetError].address.load());
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(ZOLT::PR_GetError());
    } else {
      benchmark::DoNotOptimize(direct());
    }
  }
  state.SetLabel(state.range(0) == 0 ? "stub" : "direct");
  ZOLT::NssDLFreeAll();
}
BENCHMARK(BM_NssStubCall)->Arg(0)->Arg(1);

// Bytes per second of "openssl speed -evp aes-128-gcm" at 16384-byte blocks; 0 when it
// cannot be run.
double OpensslCeiling() {
  FILE* out = popen("openssl speed -evp aes-128-gcm -bytes 16384 -seconds 1 2>/dev/null", "r");
  if (!out) return 0;
  std::string text;
  char block[512];
  while (fgets(block, sizeof block, out)) text += block;
  pclose(out);
  // The last line: "AES-128-GCM  <rate>k" in thousands of bytes per second.
  const size_t at = text.rfind("AES-128-GCM");
  if (at == std::string::npos) return 0;
  std::istringstream line(text.substr(at + 11));
  double thousands = 0;
  line >> thousands;
  return thousands * 1000.0;
}

// A started engine on a store holding a server certificate, and a connected box pair.
struct STlsPair {
  QuibTest::TTempHome home;
  SecTest::TTestPki pki;
  SecTest::TNssStore store;
  ZOLT::TNssImpl* engine = nullptr;
  SecTest::TBoxUser client, server;
  SecTest::TBoxPipe pipe;
  bool ready = false;

  STlsPair() {
    if (DwemInitialize(nullptr) != S_OK || !SecTest::TNssStore::Available() || !SecTest::TOpensslTool::Available())
      return;
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Bench Root") || !store.Create()) return;
    const auto der = pki.IssueV3("/CN=bench.test", "01", "subjectAltName=DNS:bench.test");
    const std::string p12 = pki.ExportPkcs12(pki.LastPem(), "bench", "pw", false);
    if (der.empty() || p12.empty() || !store.ImportPkcs12(p12, "pw") ||
        !store.AddCertificate("root", pki.Tool().Path("ca.pem"), "CT,C,C"))
      return;
    engine = ZOLT::TNssImpl::GetInstance();
    engine->AddRef();
    if (engine->Init(store.Folder().c_str()) != S_OK) return;
    KVET::CComPtr<ISslBox> a, b;
    KVET::CComPtr<IBuffer> buffer;
    KVET::CComPtr<IX509Certificate> own;
    if (FAILED(DwemCreateSimpleInstance(CLSID_SslBox, IID_ISslBox, reinterpret_cast<void**>(&a))) ||
        FAILED(DwemCreateSimpleInstance(CLSID_SslBox, IID_ISslBox, reinterpret_cast<void**>(&b))) ||
        FAILED(CreateBuffer(static_cast<int32_t>(der.size()), der.data(), &buffer)) ||
        FAILED(buffer->SetPosition(0)) ||
        FAILED(KemoMakeObject(CLSID_X509Certificate, buffer, 0, IID_IX509Certificate, reinterpret_cast<void**>(&own))))
      return;
    client.Attach(a);
    server.Attach(b);
    server.keep = false;
    server.box->Init(SslBoxMode_Server, own, 0, nullptr);
    ready = SUCCEEDED(pipe.Attach(client.box, server.box)) &&
            SUCCEEDED(client.box->StartHandshake(u"bench.test", u"", nullptr)) &&
            pipe.Pump([&] { return client.established && server.established; });
  }
  ~STlsPair() {
    client.Detach();
    server.Detach();
    QuibDispatchMessages(-1);
    if (engine) engine->Release();
    DwemUninitialize();
  }
};

void BM_NssTlsThroughput(benchmark::State& state) {
  const double ceiling = OpensslCeiling();
  auto pair = std::make_unique<STlsPair>();
  if (!pair->ready) {
    state.SkipWithError("no NSS store or TLS session could be made (certutil, pk12util, openssl)");
    return;
  }
  const std::vector<uint8_t> block(16384, 0x5A);
  size_t sent = 0;
  for (auto _ : state) {
    int32_t written = 0;
    pair->client.output->Write(static_cast<int32_t>(block.size()), block.data(), &written);
    sent += static_cast<size_t>(written);
    pair->pipe.Pump([&] { return pair->server.receivedCount >= sent; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  if (ceiling > 0) {
    state.counters["openssl_aes128gcm_Bps"] = ceiling;
    state.counters["vs_ceiling"] = benchmark::Counter(static_cast<double>(sent) / ceiling, benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_NssTlsThroughput)->Unit(benchmark::kMicrosecond);

// The last number of the line of openssl's output that starts with key (after skip
// fields); 0 when it cannot be run.
double OpensslSpeed(const std::string& arguments, const std::string& key, int skip) {
  FILE* out = popen(("openssl speed " + arguments + " 2>/dev/null").c_str(), "r");
  if (!out) return 0;
  std::string text;
  char block[512];
  while (fgets(block, sizeof block, out)) text += block;
  pclose(out);
  const size_t at = text.rfind(key);
  if (at == std::string::npos) return 0;
  std::istringstream line(text.substr(at + key.size()));
  std::string field;
  for (int i = 0; i < skip; ++i) line >> field;
  double value = 0;
  line >> value;
  return value;
}

// A started, unlocked engine on a store holding one certificate with its key.
struct SCmsEngine {
  QuibTest::TTempHome home;
  SecTest::TTestPki pki;
  SecTest::TNssStore store;
  ZOLT::TNssImpl* engine = nullptr;
  KVET::CComPtr<IX509Certificate> own;
  bool ready = false;

  SCmsEngine() {
    if (DwemInitialize(nullptr) != S_OK || !SecTest::TNssStore::Available() || !SecTest::TOpensslTool::Available())
      return;
    pki.SetStrength(2048, "sha256");
    if (!pki.Start("Bench Root") || !store.Create() || pki.Issue("/CN=cms.bench").empty()) return;
    const std::string p12 = pki.ExportPkcs12(pki.LastPem(), "cms", "pw", true);
    if (p12.empty() || !store.ImportPkcs12(p12, "pw") ||
        !store.AddCertificate("root", pki.Tool().Path("ca.pem"), "CT,CT,CT"))
      return;
    engine = ZOLT::TNssImpl::GetInstance();
    engine->AddRef();
    ready = engine->Init(store.Folder().c_str()) == S_OK && engine->Authenticate(u"") == S_OK &&
            engine->GetCertificate(u"cms", CertificateUsage_EmailSigner, &own) == S_OK;
  }
  ~SCmsEngine() {
    own = nullptr;
    QuibDispatchMessages(-1);
    if (engine) engine->Release();
    DwemUninitialize();
  }
};

KVET::CComPtr<IBuffer> Kilobyte() {
  const std::vector<uint8_t> bytes(1024, 0x42);
  KVET::CComPtr<IBuffer> buffer;
  CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &buffer);
  return buffer;
}

void BM_CmsSignAndEnvelope(benchmark::State& state) {
  const double opensslSigns = OpensslSpeed("-seconds 1 rsa2048", "rsa 2048 bits", 2);
  auto engine = std::make_unique<SCmsEngine>();
  if (!engine->ready) {
    state.SkipWithError("no NSS store could be made (certutil, pk12util, openssl)");
    return;
  }
  KVET::CComPtr<IBuffer> content = Kilobyte();
  IX509Certificate* recipients[] = {engine->own.Get()};
  for (auto _ : state) {
    KVET::CComPtr<IBuffer> signedMessage, enveloped;
    if (engine->engine->SignMessage(content, engine->own, &signedMessage) != S_OK ||
        engine->engine->EncryptMessage(signedMessage, 1, recipients, &enveloped) != S_OK) {
      state.SkipWithError("signing or enveloping failed");
      break;
    }
  }
  if (opensslSigns > 0) state.counters["openssl_rsa2048_sign_per_s"] = opensslSigns;
}
BENCHMARK(BM_CmsSignAndEnvelope)->Unit(benchmark::kMicrosecond);

void BM_CmsOpenAndVerify(benchmark::State& state) {
  const double opensslSigns = OpensslSpeed("-seconds 1 rsa2048", "rsa 2048 bits", 2);
  auto engine = std::make_unique<SCmsEngine>();
  if (!engine->ready) {
    state.SkipWithError("no NSS store could be made (certutil, pk12util, openssl)");
    return;
  }
  IX509Certificate* recipients[] = {engine->own.Get()};
  KVET::CComPtr<IBuffer> signedMessage, enveloped;
  if (engine->engine->SignMessage(Kilobyte(), engine->own, &signedMessage) != S_OK ||
      engine->engine->EncryptMessage(signedMessage, 1, recipients, &enveloped) != S_OK) {
    state.SkipWithError("the message could not be made");
    return;
  }
  for (auto _ : state) {
    KVET::CComPtr<IBuffer> opened, content;
    if (engine->engine->DecryptMessage(enveloped, &opened) != S_OK ||
        engine->engine->VerifyMessage(opened, &content, nullptr) != S_OK) {
      state.SkipWithError("opening or verifying failed");
      break;
    }
  }
  if (opensslSigns > 0) state.counters["openssl_rsa2048_sign_per_s"] = opensslSigns;
}
BENCHMARK(BM_CmsOpenAndVerify)->Unit(benchmark::kMicrosecond);

void BM_CmsSymmetricEncryption(benchmark::State& state) {
  // "aes-256-cbc ... <16B> <64B> <256B> <1024B>": the 1024-byte rate, in thousands of bytes.
  const double opensslKiloBps = OpensslSpeed("-evp aes-256-cbc -seconds 1", "AES-256-CBC", 3);
  auto engine = std::make_unique<SCmsEngine>();
  KVET::CComPtr<ISymmetricKey> key;
  if (!engine->ready || engine->engine->CreateSymmetricKey(&key) != S_OK) {
    state.SkipWithError("no NSS store could be made (certutil, pk12util, openssl)");
    return;
  }
  KVET::CComPtr<IBuffer> content = Kilobyte();
  size_t bytes = 0;
  for (auto _ : state) {
    KVET::CComPtr<IBuffer> message;
    if (engine->engine->SymEncryptMessage(content, key, &message) != S_OK) {
      state.SkipWithError("encryption failed");
      break;
    }
    bytes += 1024;
  }
  key = nullptr;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (opensslKiloBps > 0) state.counters["openssl_aes256cbc_1KiB_Bps"] = opensslKiloBps * 1000.0;
}
BENCHMARK(BM_CmsSymmetricEncryption)->Unit(benchmark::kMicrosecond);

}  // namespace

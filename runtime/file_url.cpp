// File URLs of TFile: "file:///home/u/a.txt" and the path /home/u/a.txt.
#include "runtime/file.h"
#include "runtime/inet.h"
#include "runtime/ucs.h"

namespace QUIB {
namespace {

constexpr char16_t kFileUrlPrefix[] = u"file:///";
constexpr int kFileUrlPrefixLength = 8;

}  // namespace

TBstr TFile::SpecFromUrl(const char16_t* url) {
  if (!url || ucsncmp(url, kFileUrlPrefix, kFileUrlPrefixLength) != 0) return TBstr();
  const char16_t* rest = url + kFileUrlPrefixLength;
  while (*rest == u'/') ++rest;
  TBstr spec(kDirectorySeparator, 1);
  if (!spec.TryAppend(rest)) return TBstr();
  spec.Replace(u'/', kDirectorySeparator);
  return spec;
}

// An absolute path loses its leading '/' behind the "file:///" prefix.
TBstr TFile::UrlFromSpec(const char16_t* path) {
  TBstr url(kFileUrlPrefix);
  TBstr spec(path);
  spec.Replace(kDirectorySeparator, u'/');
  if (!url.TryAppend(spec)) return TBstr();
  if (url.GetAt(kFileUrlPrefixLength) == u'/') url.Delete(kFileUrlPrefixLength, 1);
  return url;
}

TBstr TFile::SpecFromEncodedUrl(const char16_t* url) {
  TBstr decoded;
  // Decoding comes first, so the prefix test sees the decoded text.
  if (!QuibUrlDecode(url, decoded)) return TBstr();
  return SpecFromUrl(decoded.GetString());
}

TBstr TFile::EncodedUrlFromSpec(const char16_t* path) {
  TBstr encoded;
  if (!QuibUrlEncode(UrlFromSpec(path).GetString(), encoded)) return TBstr();
  return encoded;
}

}  // namespace QUIB

// Parse throughput of QUIB::TXmlParser (chunked stream reads, name splitting, virtual
// callbacks) against expat alone with empty handlers, on the same generated document.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstring>
#include <string>

#include "runtime/mem_stream.h"
#include "runtime/xml_parser.h"

namespace {

// About 4 MB: namespaced elements with attributes and text.
const std::string& Document() {
  static const std::string document = [] {
    std::string xml = "<?xml version=\"1.0\"?><list xmlns=\"urn:bench\" xmlns:p=\"urn:p\">";
    for (int i = 0; xml.size() < 4u << 20; ++i) {
      xml += "<item id=\"" + std::to_string(i) + "\" p:kind=\"entry\"><name>Item number " +
             std::to_string(i) + " &amp; friends</name><p:value>" + std::to_string(i * 7) +
             "</p:value><empty/></item>\n";
    }
    return xml + "</list>";
  }();
  return document;
}

class TEmptyParser : public QUIB::TXmlParser {
 public:
  using TXmlParser::TXmlParser;
  int elements = 0;

 protected:
  void OnStartElement(const char*, const char*, const QUIB::TXmlAttributes&) override {
    ++elements;
  }
};

void BM_XmlParser(benchmark::State& state) {
  const std::string& xml = Document();
  for (auto _ : state) {
    QUIB::TMemStream stream(xml.data(), static_cast<int>(xml.size()));
    TEmptyParser parser(stream);
    if (!parser.Go()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parser.elements);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_XmlParser)->Unit(benchmark::kMillisecond);

void XMLCALL StartElement(void* data, const XML_Char*, const XML_Char**) {
  ++*static_cast<int*>(data);
}
void XMLCALL EndElement(void*, const XML_Char*) {}
void XMLCALL CharacterData(void*, const XML_Char*, int) {}

// The same work without the wrapper: expat's own buffer filled in chunks of the same
// size (one copy, as the wrapper's stream read makes).
void BM_XmlParser_Baseline_Expat(benchmark::State& state) {
  const std::string& xml = Document();
  for (auto _ : state) {
    int elements = 0;
    XML_Parser parser = XML_ParserCreateNS(nullptr, '|');
    XML_SetUserData(parser, &elements);
    XML_SetElementHandler(parser, StartElement, EndElement);
    XML_SetCharacterDataHandler(parser, CharacterData);
    size_t offset = 0;
    for (;;) {
      const size_t n = std::min<size_t>(QUIB::TXmlParser::kChunkSize, xml.size() - offset);
      void* buffer = XML_GetBuffer(parser, QUIB::TXmlParser::kChunkSize);
      memcpy(buffer, xml.data() + offset, n);
      offset += n;
      if (XML_ParseBuffer(parser, static_cast<int>(n), n == 0) != XML_STATUS_OK) {
        state.SkipWithError("parse failed");
        break;
      }
      if (n == 0) break;
    }
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(elements);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_XmlParser_Baseline_Expat)->Unit(benchmark::kMillisecond);

}  // namespace

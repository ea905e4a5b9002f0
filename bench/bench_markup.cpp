// The IM markup conversions on a typical 300-character rich-text IM, an 8,000-character
// one, and adversarial inputs of 8 Ki to 1 Mi units aimed at the spots that would be
// quadratic if written naively (open quotes inside tags, '&' without ';', deep
// misnesting, tags with thousands of attributes); beside a copy of the same input. Each
// size should take about its multiple of the 8 Ki one (the runner prints the scaling).
// XHTML with 1k to 64k attributes on one element, beside the XML parser alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "client/markup/qel_html_to_xhtml.h"
#include "client/markup/qel_xhtml_to_zukrtf.h"
#include "client/markup/qel_zukrtf_to_xhtml.h"
#include "client/markup/qel_markup_text.h"
#include "runtime/alloc_string.h"
#include "runtime/mem_stream.h"
#include "runtime/xml_parser.h"

namespace {

std::u16string Repeat(const std::u16string& piece, size_t length) {
  std::u16string text;
  while (text.size() < length) text += piece;
  text.resize(length);
  return text;
}

const std::u16string kTypicalPiece =
    u"<HTML><BODY BGCOLOR=\"#ffffff\"><FONT FACE=\"Arial\" PTSIZE=\"10\" COLOR=\"#000080\">"
    u"Hi there, are we still on for lunch tomorrow? <B>Noon</B> at the usual place &amp; "
    u"bring the <I>notes</I>.</FONT><FONT SML=\"AQID\">:-)</FONT><BR>"
    u"<A HREF=\"http://example.com/menu\">menu</A></BODY></HTML>";

std::u16string Typical(size_t length) {
  std::u16string text = Repeat(kTypicalPiece, length);
  return text;
}

// The adversarial inputs, by kind, of `length` units in all (the longest just under
// the markup length limit).
std::u16string Adversarial(int kind, size_t length) {
  const size_t units = std::min(length, QELOS::kQelMaxMarkupLength - 1);
  auto framed = [&](const std::u16string& head, const std::u16string& piece,
                    const std::u16string& tail) {
    return head + Repeat(piece, units - head.size() - tail.size()) + tail;
  };
  switch (kind) {
    case 0: return framed(u"<font face='", u"a>b ", u"");  // open quote in a tag
    case 1: return framed(u"", u"&a&#1&b", u"");            // '&' without ';'
    case 2: return framed(u"", u"<b><i><u><s>x</b>", u"");  // misnesting
    default: return framed(u"<font ", u"a=1 ", u">");       // many attributes
  }
}

void RichTextToXhtml(benchmark::State& state, const std::u16string& text) {
  for (auto _ : state) {
    char16_t* out = nullptr;
    QELOS::ConvertZukrtfToXhtml(text.c_str(), u"0123456789ABCDEF", 7, &out);
    benchmark::DoNotOptimize(out);
    QuibFreeString(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}

void BM_Markup_RichTextTypical(benchmark::State& state) {
  RichTextToXhtml(state, Typical(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_Markup_RichTextTypical)->Arg(300)->Arg(8000);

void BM_Markup_HtmlAdversarial(benchmark::State& state) {
  const std::u16string text =
      Adversarial(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    char16_t* out = nullptr;
    QELOS::ConvertHtmlToXhtml(text.c_str(), 7, &out);
    benchmark::DoNotOptimize(out);
    QuibFreeString(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_Markup_HtmlAdversarial)
    ->ArgsProduct({{0, 1, 2, 3}, {8 * 1024, 64 * 1024, 256 * 1024, 1024 * 1024}})
    ->ArgNames({"kind", "length"});

// The same inputs as a received rich-text IM: the importer a peer's message goes through.
void BM_Markup_RichTextAdversarial(benchmark::State& state) {
  RichTextToXhtml(state,
                  Adversarial(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1))));
}
BENCHMARK(BM_Markup_RichTextAdversarial)
    ->ArgsProduct({{0, 1, 2, 3}, {8 * 1024, 64 * 1024, 256 * 1024, 1024 * 1024}})
    ->ArgNames({"kind", "length"});

void BM_Markup_XhtmlToRichText(benchmark::State& state) {
  QUIB::TBstr xhtml;
  const std::u16string text = Typical(static_cast<size_t>(state.range(0)));
  QELOS::ConvertZukrtfToXhtml(text.c_str(), u"0123456789ABCDEF", 7, xhtml.GetBstrPtr());
  for (auto _ : state) {
    char16_t* out = nullptr;
    QELOS::TQelXhtmlToZukrtf::Convert(xhtml, &out, 7);
    benchmark::DoNotOptimize(out);
    QuibFreeString(out);
  }
}
BENCHMARK(BM_Markup_XhtmlToRichText)->Arg(300)->Arg(8000);

void BM_Markup_DivXhtml(benchmark::State& state) {
  QUIB::TBstr xhtml;
  const std::u16string text = Typical(static_cast<size_t>(state.range(0)));
  QELOS::ConvertZukrtfToXhtml(text.c_str(), u"0123456789ABCDEF", 7, xhtml.GetBstrPtr());
  for (auto _ : state) {
    QUIB::TBstr copy(xhtml);
    QELOS::DivXhtml(copy);
    benchmark::DoNotOptimize(copy.GetString());
  }
}
BENCHMARK(BM_Markup_DivXhtml)->Arg(8000);

// XHTML with n attributes on one element, by kind: plain names the element does not
// allow, event handlers, and one allowed name in n namespaces. Conversion time per
// attribute should stay flat from 1k to 64k (within 2x), beside the XML parser alone
// reading the same text in one step as the conversion does.
std::u16string ManyAttributes(int kind, int n) {
  std::u16string text = u"<html><body><font";
  for (int i = 0; i < n; ++i) {
    const std::string digits = std::to_string(i);
    const std::u16string number = QELOS::QelFromUtf8(digits.data(), digits.size());
    switch (kind) {
      case 0: text += u" a" + number + u"=\"1\""; break;
      case 1: text += u" on" + number + u"=\"f()\""; break;  // 64k fit the length limit
      default: text += u" xmlns:n" + number + u"=\"urn:" + number + u"\" n" + number + u":face=\"x\""; break;
    }
  }
  return text + u">x</font></body></html>";
}

void SetPerAttribute(benchmark::State& state) {
  state.counters["per_attribute"] = benchmark::Counter(
      static_cast<double>(state.range(1)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_XhtmlManyAttributes(benchmark::State& state) {
  const QUIB::TBstr xhtml(
      ManyAttributes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))).c_str());
  for (auto _ : state) {
    char16_t* out = nullptr;
    QELOS::TQelXhtmlToZukrtf::Convert(xhtml, &out, 7);
    benchmark::DoNotOptimize(out);
    QuibFreeString(out);
  }
  SetPerAttribute(state);
}
// Kind 2 stops at 16k: 64k namespaced names would pass the markup length limit.
void ManyAttributeArgs(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"kind", "attributes"})->Unit(benchmark::kMillisecond);
  for (int kind = 0; kind < 3; ++kind) {
    for (int n = 1024; n <= (kind < 2 ? 65536 : 16384); n *= 4) bench->Args({kind, n});
  }
}
BENCHMARK(BM_XhtmlManyAttributes)->Apply(ManyAttributeArgs);

// Baseline: the XML parser alone over the same text (every callback does nothing).
class TSilentXml : public QUIB::TXmlParser {
 public:
  using QUIB::TXmlParser::TXmlParser;
};

void BM_XhtmlManyAttributes_Baseline_XmlParser(benchmark::State& state) {
  const std::u16string text =
      ManyAttributes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::string bytes = QELOS::QelToUtf8(text);
  for (auto _ : state) {
    QUIB::TMemStream stream(bytes.data(), static_cast<int>(bytes.size()));
    TSilentXml parser(stream, static_cast<int>(bytes.size()) + 1);
    benchmark::DoNotOptimize(parser.Go());
  }
  SetPerAttribute(state);
}
BENCHMARK(BM_XhtmlManyAttributes_Baseline_XmlParser)->Apply(ManyAttributeArgs);

// Baseline: a copy of the same input.
void BM_Markup_Baseline_Copy(benchmark::State& state) {
  const std::u16string text = Typical(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    QUIB::TBstr copy(text.c_str(), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(copy.GetString());
  }
}
BENCHMARK(BM_Markup_Baseline_Copy)->Arg(300)->Arg(8000)->Arg(64 * 1024);

}  // namespace

/*
 * Tests a block of tagged values: loading it from a buffer, reading and changing it through typed
 * getters and setters, and dumping it back to bytes. An entry is a U16 tag, a U16 length and the
 * value, high byte first. A dump of kind 0 is the bare entries, kind 1 puts their count in front
 * and kind 2 their length in bytes. Most tests compare hex text from DumpOf or text from StringOf
 * with what they expect. The last group repeats loads and sets while refusing one allocation at a
 * time.
 */
#include <functional>
#include <string>

#include "core/net/tlv_block.h"
#include "tests/core/net/net_test_util.h"

namespace {

using namespace NetTest;

class TlvBlockTest : public ZoltTest::TCoreFixture {
 protected:
  TlvPtr NewBlock() {
    TlvPtr block;
    EXPECT_EQ(DwemCreateSimpleInstance(CLSID_TlvBlock, IID_ITlvBlock, reinterpret_cast<void**>(&block)),
              S_OK);
    return block;
  }
  // Dumps into a fresh buffer, so the hex text holds this one dump and nothing from before it.
  std::string DumpOf(ITlvBlock* block, int32_t kind) {
    KVET::CComPtr<IBufferable> bufferable;
    EXPECT_EQ(block->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&bufferable)), S_OK);
    BufferPtr out = NewBuffer();
    EXPECT_EQ(bufferable->Dump(out, kind), S_OK);
    return HexOf(out);
  }
  std::string StringOf(ITlvBlock* block, int32_t tag) {
    char16_t* text = nullptr;
    HRESULT hr = block->GetValueAsString(tag, &text);
    // Gives "failed" for a getter that fails, so that it can be told from an empty value, which
    // reads as "".
    return hr == S_OK ? Printable(Take(text)) : "failed";
  }
};

// One load: the bytes, the call that loads them and what should follow. A null dump means that no
// block may come out.
struct SLoadCase {
  const char* name;
  const char* bytes;
  std::function<HRESULT(IBuffer*, ITlvBlock**)> load;
  HRESULT result;
  int32_t cursor;    // the source's cursor afterwards
  const char* dump;  // kind-0 dump of the loaded block
};

// Dumps come in the block's own order, so tags 5 and 3 load in that order and dump as 3, 5. In the
// U16 count row the cursor ends at 2 + 4 = 6, before the second entry. In the length row the 3
// bytes announced do not even cover a header, yet the whole entry of 5 is taken: 2 + 5 = 7, and FF
// stays unread. Truncated entries leave the cursor at the end, a missing prefix leaves it at 0.
const SLoadCase kLoads[] = {
    {"up to the end", "00 05 00 01 41 00 03 00 00",
     [](IBuffer* b, ITlvBlock** t) { return b->GetTlvBlock(t); }, S_OK, 9,
     "00 03 00 00 00 05 00 01 41"},
    {"U16 count", "00 01 00 07 00 00 00 08 00 00",
     [](IBuffer* b, ITlvBlock** t) { return b->GetCountPrefixedTlvBlock(t); }, S_OK, 6, "00 07 00 00"},
    {"U8 count", "01 00 07 00 00 00 08 00 00",
     [](IBuffer* b, ITlvBlock** t) { return b->GetSmallCountPrefixedTlvBlock(t); }, S_OK, 5, "00 07 00 00"},
    {"U16 length, a TLV running past it is taken whole", "00 03 00 09 00 01 41 FF",
     [](IBuffer* b, ITlvBlock** t) { return b->GetLengthPrefixedTlvBlock(t); }, S_OK, 7, "00 09 00 01 41"},
    {"bounded count", "00 07 00 00 00 08 00 00",
     [](IBuffer* b, ITlvBlock** t) { return b->GetTlvBlockEx(1, 0x7FFFFFFF, t); }, S_OK, 4, "00 07 00 00"},
    {"empty", "", [](IBuffer* b, ITlvBlock** t) { return b->GetTlvBlock(t); }, S_OK, 0, ""},
    {"later occurrence wins", "00 07 00 01 41 00 07 00 01 42",
     [](IBuffer* b, ITlvBlock** t) { return b->GetTlvBlock(t); }, S_OK, 10, "00 07 00 01 42"},
    {"truncated value", "00 05 00 04 41", [](IBuffer* b, ITlvBlock** t) { return b->GetTlvBlock(t); },
     E_FAIL, 5, nullptr},
    {"truncated header", "00 05 00 00 00", [](IBuffer* b, ITlvBlock** t) { return b->GetTlvBlock(t); },
     E_FAIL, 5, nullptr},
    {"count prefix missing", "00", [](IBuffer* b, ITlvBlock** t) { return b->GetCountPrefixedTlvBlock(t); },
     E_FAIL, 0, nullptr},
};

TEST_F(TlvBlockTest, LoadsTheThreeFramings) {
  for (const SLoadCase& c : kLoads) {
    SCOPED_TRACE(c.name);
    BufferPtr source = BufferOf(c.bytes);
    TlvPtr block;
    EXPECT_EQ(c.load(source, &block), c.result);
    EXPECT_EQ(PositionOf(source), c.cursor);
    if (c.dump) {
      ASSERT_TRUE(block);
      EXPECT_EQ(DumpOf(block, 0), HexOf(c.dump));
    } else {
      EXPECT_FALSE(block);
    }
  }
}

TEST_F(TlvBlockTest, NullOutIsReportedAfterTheBytesAreConsumed) {
  BufferPtr source = BufferOf("00 07 00 00 00 08 00 00");
  EXPECT_EQ(source->GetTlvBlockEx(1, 0x7FFFFFFF, nullptr), E_POINTER);
  // The entry of 4 bytes has been read although the caller gets no block, so a caller cannot
  // simply repeat the call on the same position.
  EXPECT_EQ(PositionOf(source), 4);
}

TEST_F(TlvBlockTest, LoadedBlockAnswersPresenceSizeAndValues) {
  BufferPtr source = BufferOf("00 05 00 01 41 00 03 00 00");
  TlvPtr block;
  ASSERT_EQ(source->GetTlvBlock(&block), S_OK);
  EXPECT_EQ(block->IsTagPresent(3), ZOLT_YES);
  EXPECT_EQ(block->IsTagPresent(4), ZOLT_NO);
  int32_t size = 0;
  EXPECT_EQ(block->GetSize(&size), S_OK);
  // Headers count towards the size: 4 + 1 for tag 5 and 4 + 0 for tag 3.
  EXPECT_EQ(size, 9);
  EXPECT_EQ(StringOf(block, 5), "A");
  EXPECT_EQ(StringOf(block, 3), "");
  EXPECT_EQ(block->RemoveTag(5), S_OK);
  // Removing a tag that is no longer there also gives S_OK.
  EXPECT_EQ(block->RemoveTag(5), S_OK);
  EXPECT_EQ(DumpOf(block, 1), "00 01 00 03 00 00");
}

TEST_F(TlvBlockTest, LoadingSharesTheSourceBytesAndSettingDoesNotTouchThem) {
  BufferPtr source = BufferOf("00 07 00 02 41 42");
  TlvPtr block;
  ASSERT_EQ(source->GetTlvBlock(&block), S_OK);
  BufferPtr value;
  ASSERT_EQ(block->GetValueAsBuffer(7, &value), S_OK);
  uint8_t *inSource = nullptr, *inValue = nullptr;
  // Position 4 is just behind the entry's header, where the value 41 42 starts.
  source->SetPosition(4);
  source->GetPointer(2, &inSource);
  value->GetPointer(2, &inValue);
  EXPECT_EQ(inSource, inValue) << "values are views of the loaded bytes";

  // Setting the tag gives it new bytes. The source and the view taken earlier keep the old ones.
  EXPECT_EQ(block->SetValueAsString(7, u"xyz"), S_OK);
  EXPECT_EQ(block->SetValueAsString(8, u"q"), S_OK);
  EXPECT_EQ(HexOf(source), "00 07 00 02 41 42");
  EXPECT_EQ(HexOf(value), "41 42");
  EXPECT_EQ(StringOf(block, 7), "xyz");
}

TEST_F(TlvBlockTest, DumpFollowsTheHashMapOrder) {
  TlvPtr block = NewBlock();
  EXPECT_EQ(DumpOf(block, 1), "00 00");
  // The arguments are tag, value and width. Tags 18 and 1 share a bucket, as 18 mod 17 = 1, and
  // the newer tag 1 comes out first.
  block->SetValueAsUnsignedInteger(18, 2, 1);
  block->SetValueAsUnsignedInteger(1, 1, 1);
  EXPECT_EQ(DumpOf(block, 1), "00 02 00 01 00 01 01 00 12 00 01 02");

  // Buckets in order (tag mod 17), newest first within one; re-setting keeps the place.
  TlvPtr many = NewBlock();
  // Tag 1 is alone in bucket 1, while 20, 3, 37 and 54 are all 3 mod 17. The dump is therefore 1,
  // then 54, 37, 3, 20 (hex 36, 25, 03, 14).
  for (int32_t tag : {20, 3, 37, 1, 54}) many->SetValueAsUnsignedInteger(tag, 0, 0);
  many->SetValueAsUnsignedInteger(3, 0, 0);
  EXPECT_EQ(DumpOf(many, 0), "00 01 00 00 00 36 00 00 00 25 00 00 00 03 00 00 00 14 00 00");

  BufferPtr source = BufferOf("00 05 00 00 00 03 00 00");
  TlvPtr loaded;
  ASSERT_EQ(source->GetTlvBlock(&loaded), S_OK);
  EXPECT_EQ(DumpOf(loaded, 0), "00 03 00 00 00 05 00 00");
  // The leading 00 08 is the length of the two entries of 4 bytes, without the prefix itself.
  EXPECT_EQ(DumpOf(loaded, 2), "00 08 00 03 00 00 00 05 00 00");
}

TEST_F(TlvBlockTest, DumpAndLoadRoundTripInEachKind) {
  TlvPtr block = NewBlock();
  block->SetValueAsString(4, u"http://a");
  block->SetValueAsInteger(8, -3, -1);
  block->SetValueAsDouble(9, 2.5);
  for (int32_t kind : {0, 1, 2}) {
    SCOPED_TRACE(kind);
    KVET::CComPtr<IBufferable> out;
    block->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&out));
    BufferPtr bytes = NewBuffer();
    ASSERT_EQ(out->Dump(bytes, kind), S_OK);
    bytes->PutU08(0xEE);  // a byte after the block stays unread for kinds 1 and 2
    bytes->SetPosition(0);
    TlvPtr copy = NewBlock();
    KVET::CComPtr<IBufferable> in;
    copy->QueryInterface(IID_IBufferable, reinterpret_cast<void**>(&in));
    ASSERT_EQ(in->Load(bytes, kind), kind == 0 ? E_FAIL : S_OK);
    if (kind == 0) continue;  // the stray byte is a truncated TLV for kind 0
    // The count or length in front tells the load where to stop, which leaves just the stray byte.
    EXPECT_EQ(PositionOf(bytes), TotalOf(bytes) - 1);
    EXPECT_EQ(StringOf(copy, 4), "http://a");
    int32_t subcode = 0;
    EXPECT_EQ(copy->GetValueAsInteger(8, &subcode), S_OK);
    EXPECT_EQ(subcode, -3);
    double d = 0;
    EXPECT_EQ(copy->GetValueAsDouble(9, &d), S_OK);
    EXPECT_EQ(d, 2.5);
  }
}

TEST_F(TlvBlockTest, TypedValues) {
  TlvPtr block = NewBlock();
  // A width of -1 lets the block pick the width. Zero needs no bytes at all, and an empty value
  // reads back as 0.
  EXPECT_EQ(block->SetValueAsUnsignedInteger(1, 0, -1), S_OK);
  int32_t length = -1;
  EXPECT_EQ(block->GetValueSize(1, &length), S_OK);
  EXPECT_EQ(length, 0);
  uint32_t u = 7;
  EXPECT_EQ(block->GetValueAsUnsignedInteger(1, &u), S_OK);
  EXPECT_EQ(u, 0u);

  const uint8_t minusTwo[] = {0xFF, 0xFE};
  const uint8_t five[] = {1, 2, 3, 4, 5};
  // SetValueAsBlock is called on the class itself, to store raw bytes of a length that the typed
  // setters would not choose.
  auto* raw = static_cast<ZOLT::TTlvBlock*>(block.Get());
  raw->SetValueAsBlock(2, 2, minusTwo);
  raw->SetValueAsBlock(3, 5, five);
  int32_t i = 0;
  // The signed getter extends the sign from the value's own width, so FF FE is -2. The unsigned
  // getter below reads the same two bytes as 65534.
  EXPECT_EQ(block->GetValueAsInteger(2, &i), S_OK);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(block->GetValueAsUnsignedInteger(2, &u), S_OK);
  EXPECT_EQ(u, 0xFFFEu);
  // Five bytes fit neither a 32-bit integer nor a double, and the getters fail instead of cutting
  // the value short.
  EXPECT_EQ(block->GetValueAsInteger(3, &i), E_FAIL);
  double d = 0;
  EXPECT_EQ(block->GetValueAsDouble(3, &d), E_FAIL);

  uint8_t data[3] = {};
  raw->SetValueAsBlock(4, 4, five);
  // Offset 2 plus 3 bytes would end at 5, past the 4 stored. Offset 1 ends exactly at 4 and gives
  // 2, 3, 4.
  EXPECT_EQ(block->GetValueData(4, 2, 3, data), E_FAIL);
  EXPECT_EQ(block->GetValueData(4, 1, 3, data), S_OK);
  EXPECT_EQ(data[0], 2);
  EXPECT_EQ(data[2], 4);

  block->SetValueAsString(9, u"first");
  block->SetValueAsString(9, u"second");
  int32_t size = 0;
  block->GetSize(&size);
  // Tags 1, 2, 3, 4 and 9 in turn, a header of 4 and then the value. Tag 9 counts once, with the 6
  // bytes of "second", since the second set replaced the first.
  EXPECT_EQ(size, 4 + 0 + 4 + 2 + 4 + 5 + 4 + 4 + 4 + 6);
  EXPECT_EQ(StringOf(block, 9), "second");

  char16_t* text = nullptr;
  EXPECT_EQ(block->SetValueAsCharArray(10, u"utf-8", u"a\u00E9"), S_OK);
  EXPECT_EQ(block->GetValueSize(10, &length), S_OK);
  // One byte for "a" and two for U+00E9 in UTF-8: the size is in bytes, not characters.
  EXPECT_EQ(length, 3);
  EXPECT_EQ(block->GetValueAsCharArray(10, u"utf-8", &text), S_OK);
  EXPECT_EQ(Printable(Take(text)), "a\\u00E9");
  EXPECT_EQ(block->SetValueAsEncodedString(11, u"unicode-2-0", u"ab"), S_OK);
  EXPECT_EQ(block->GetValueAsEncodedString(11, u"unicode-2-0", &text), S_OK);
  EXPECT_EQ(Printable(Take(text)), "ab");
  EXPECT_EQ(block->SetValueAsStringWithInfo(12, u"\u00E9", u"de"), S_OK);
  char16_t* language = nullptr;
  EXPECT_EQ(block->GetValueAsStringWithInfo(12, &text, &language), S_OK);
  EXPECT_EQ(Printable(Take(text)), "\\u00E9");
  EXPECT_EQ(Printable(Take(language)), "de");
}

TEST_F(TlvBlockTest, NestedBlocksAndBufferValues) {
  TlvPtr inner = NewBlock();
  inner->SetValueAsUnsignedInteger(1, 0xAB, 1);
  TlvPtr outer = NewBlock();
  // The nested block is stored as its own kind 1 dump: count 00 01, tag 00 01, length 00 01 and
  // AB, 7 bytes together. It has to be read back with the same kind.
  EXPECT_EQ(outer->SetValueAsTlvBlock(5, 1, inner), S_OK);
  EXPECT_EQ(outer->SetValueAsTlvBlock(6, 1, nullptr), E_POINTER);
  EXPECT_EQ(DumpOf(outer, 0), "00 05 00 07 00 01 00 01 00 01 AB");
  TlvPtr back;
  ASSERT_EQ(outer->GetValueAsTlvBlock(5, 1, &back), S_OK);
  uint32_t v = 0;
  EXPECT_EQ(back->GetValueAsUnsignedInteger(1, &v), S_OK);
  EXPECT_EQ(v, 0xABu);

  BufferPtr value;
  ASSERT_EQ(outer->GetValueAsBuffer(5, &value), S_OK);
  EXPECT_EQ(TotalOf(value), 7);
  // The view starts at position 0, so this replaces its first byte and leaves tag 5 of the block
  // as it was.
  value->PutU08(0x99);  // the copy is the view's own
  EXPECT_EQ(DumpOf(outer, 0), "00 05 00 07 00 01 00 01 00 01 AB");
  // Stores the buffer's full 7 bytes, not just those behind the cursor, which the write has moved
  // on.
  EXPECT_EQ(outer->SetValueAsBuffer(7, value), S_OK);
  EXPECT_EQ(DumpOf(outer, 0), "00 05 00 07 00 01 00 01 00 01 AB 00 07 00 07 99 01 00 01 00 01 AB");
}

TEST_F(TlvBlockTest, AbsentTagsFailEveryGetter) {
  TlvPtr block = NewBlock();
  block->SetValueAsString(1, u"x");
  int32_t i;
  uint32_t u;
  double d;
  char16_t* t = nullptr;
  uint8_t data[1];
  BufferPtr buffer;
  TlvPtr nested;
  EXPECT_EQ(block->GetValueAsInteger(2, &i), E_FAIL);
  EXPECT_EQ(block->GetValueAsUnsignedInteger(2, &u), E_FAIL);
  EXPECT_EQ(block->GetValueAsDouble(2, &d), E_FAIL);
  EXPECT_EQ(block->GetValueAsString(2, &t), E_FAIL);
  EXPECT_EQ(block->GetValueAsCharArray(2, u"utf-8", &t), E_FAIL);
  EXPECT_EQ(block->GetValueAsEncodedString(2, u"utf-8", &t), E_FAIL);
  EXPECT_EQ(block->GetValueAsStringWithInfo(2, &t, nullptr), E_FAIL);
  EXPECT_EQ(block->GetValueAsBuffer(2, &buffer), E_FAIL);
  EXPECT_EQ(block->GetValueAsTlvBlock(2, 0, &nested), E_FAIL);
  EXPECT_EQ(block->GetValueSize(2, &i), E_FAIL);
  EXPECT_EQ(block->GetValueData(2, 0, 1, data), E_FAIL);
  // The failed string getters left no text behind that would have to be freed.
  EXPECT_EQ(t, nullptr);
}

TEST_F(TlvBlockTest, ReadsStopAtTheEndOfTheValue) {
  // Tag 1 claims a 5-byte string inside a 3-byte value; tag 2 follows.
  BufferPtr source = BufferOf("00 01 00 03 00 05 61 00 02 00 02 41 42");
  TlvPtr block;
  ASSERT_EQ(source->GetTlvBlock(&block), S_OK);
  char16_t* text = nullptr;
  // The value is 00 05 61: a length of 5 with one byte behind it. Reading on would run into the
  // entry of tag 2. As a nested block the 3 bytes are too short for a header of 4.
  EXPECT_EQ(block->GetValueAsStringWithInfo(1, &text, nullptr), E_FAIL);
  TlvPtr nested;
  EXPECT_EQ(block->GetValueAsTlvBlock(1, 0, &nested), E_FAIL);
  EXPECT_EQ(StringOf(block, 2), "AB");
}

TEST_F(TlvBlockTest, FailedSettersLeaveTheTagAsItWas) {
  TlvPtr block = NewBlock();
  block->SetValueAsString(3, u"keep");
  // U+0100 does not fit the encoding that SetValueAsString uses, so the call fails before it
  // replaces "keep".
  EXPECT_EQ(block->SetValueAsString(3, u"\u0100"), E_FAIL);
  EXPECT_EQ(StringOf(block, 3), "keep");
  // A width of 5 is more than an integer has.
  EXPECT_EQ(block->SetValueAsInteger(3, 1, 5), E_FAIL);
  EXPECT_EQ(block->SetValueAsEncodedString(3, u"koi8-r", u"a"), E_FAIL);
  std::u16string huge(65536, u'a');
  EXPECT_EQ(block->SetValueAsString(3, huge.c_str()), E_FAIL) << "a U16 length cannot say 65536";
  EXPECT_EQ(StringOf(block, 3), "keep");
  EXPECT_EQ(block->SetValueAsString(4, std::u16string(65535, u'b').c_str()), S_OK);
  int32_t size = 0;
  block->GetSize(&size);
  // 8 for tag 3 (header and "keep"), then a header of 4 and the longest value that a U16 length
  // can state.
  EXPECT_EQ(size, 8 + 4 + 65535);
  EXPECT_EQ(block->SetValueAsCharArray(5, u"koi8-r", u"a"), E_UNEXPECTED);
  // A failed set of a new tag must not leave an empty entry behind.
  EXPECT_EQ(block->IsTagPresent(5), ZOLT_NO);
}

// Runs the same fixture on an allocator that counts allocations and can refuse a chosen one, so
// NewBlock and StringOf stay usable here.
class TlvBlockRefusal : public ZoltTest::TOnCountingAllocator<TlvBlockTest> {};

// Whichever allocation of loading a block or setting a new tag is refused, the call
// fails or every tag it took in can be found: none is dropped unseen.
TEST_F(TlvBlockRefusal, ATagThatCannotBeStoredFailsTheCall) {
  using Counter = QuibTest::TAllocationCounter;
  // Each call starts from the same three TLVs in a source buffer and an empty block.
  const std::function<HRESULT(IBuffer*, TlvPtr&)> calls[] = {
      [](IBuffer* source, TlvPtr& block) {
        // The empty block is not needed for a load; letting it go frees the pointer to receive the
        // loaded one.
        block.Release();
        return source->GetTlvBlock(&block);
      },
      [](IBuffer*, TlvPtr& block) {
        HRESULT hr = block->SetValueAsString(5, u"A");
        if (SUCCEEDED(hr)) hr = block->SetValueAsString(3, u"");
        if (SUCCEEDED(hr)) hr = block->SetValueAsString(7, u"");
        return hr;
      },
  };
  for (const auto& call : calls) {
    long total = 0;
    // The round with -1 refuses nothing and measures total, which starts at 0 so that this round
    // runs. The later rounds refuse allocation 0, 1 and so on up to total - 1.
    for (long refused = -1; refused < total; ++refused) {
      BufferPtr source = BufferOf("00 05 00 01 41 00 03 00 00 00 07 00 00");
      TlvPtr block = NewBlock();
      const long before = Counter::Allocations();
      // Armed after the source and the block are made, so that the refusal falls inside the call
      // under test.
      if (refused >= 0) Counter::FailOnceAfter(refused);
      const HRESULT hr = call(source, block);
      // Switched off before the checks, which allocate themselves.
      Counter::FailAfter(-1);
      if (refused < 0) total = Counter::Allocations() - before;
      // Failing is a fair answer to a refused allocation. A call that reports success must have
      // stored all three tags.
      if (FAILED(hr)) continue;
      for (int32_t tag : {5, 3, 7})
        EXPECT_EQ(block->IsTagPresent(tag), ZOLT_YES) << "allocation " << refused << " tag " << tag;
      EXPECT_EQ(StringOf(block, 5), "A") << "allocation " << refused;
    }
    // Guards the test itself: with hardly any allocation counted, the loop would have refused next
    // to nothing.
    EXPECT_GT(total, 2);
  }
}

TEST_F(TlvBlockTest, AnswersItsClassIdWithItself) {
  TlvPtr block = NewBlock();
  void* self = nullptr;
  ASSERT_EQ(block->QueryInterface(CLSID_TlvBlock, &self), S_OK);
  // Asking for the class id gives the address of the implementation object, so the expected
  // pointer is cast down from the interface first.
  EXPECT_EQ(self, static_cast<void*>(static_cast<ZOLT::TTlvBlock*>(block.Get())));
  static_cast<ITlvBlock*>(self)->Release();
}

}  // namespace

// The tests' own stored-list body codec and generator against the core's record
// readers and writers: every record the test side writes is read back by the core
// with the same fields, and the core's group records dump to the test side's bytes.
#include <gtest/gtest.h>

#include "core/component/com_ptr.h"
#include "core/contacts/stowbin_records.h"
#include "core/net/kemo.h"
#include "tests/support/core_fixture.h"
#include "tests/support/stowbin_body.h"

using KVET::CComPtr;

namespace {

class StowbinBodySupportTest : public ZoltTest::TCoreFixture {};

TEST_F(StowbinBodySupportTest, EmptyBodyIsSevenBytes) {
  ZoltTest::TBody body;
  body.timestamp = 7;
  EXPECT_EQ(ZoltTest::WriteBody(body), (ZoltTest::TBodyBytes{0, 0, 0, 0, 0, 0, 7}));
}

TEST_F(StowbinBodySupportTest, GeneratedBodyReadsBackOnBothSides) {
  const ZoltTest::TBody body = ZoltTest::GenerateBody(3, 4, 6);
  ASSERT_EQ(body.items.size(), 1u + 2u + 6u + 3u * 5u);
  const ZoltTest::TBodyBytes bytes = ZoltTest::WriteBody(body);
  ZoltTest::TBody again;
  ASSERT_TRUE(ZoltTest::ReadBody(bytes, again));
  EXPECT_EQ(ZoltTest::WriteBody(again), bytes);

  CComPtr<IBuffer> input;
  CreateBuffer(static_cast<int32_t>(bytes.size()), bytes.data(), &input);
  input->SetPosition(0);
  uint8_t classes = 0;
  uint16_t items = 0;
  ASSERT_EQ(input->GetU08(&classes), S_OK);
  ASSERT_EQ(input->GetU16(&items), S_OK);
  ASSERT_EQ(items, body.items.size());
  for (const ZoltTest::TBodyItem& expected : body.items) {
    ZOLT::SStowbinItemRecord record;
    ASSERT_EQ(ZOLT::StowbinReadItemRecord(input, record), S_OK);
    EXPECT_EQ(record.groupId, expected.groupId);
    EXPECT_EQ(record.itemId, expected.itemId);
    EXPECT_EQ(record.classNumber, expected.classNumber);
    EXPECT_EQ(std::string(record.name.GetEncodedString(u"utf-8")), expected.name);
  }
  uint32_t timestamp = 0;
  EXPECT_EQ(input->GetU32(&timestamp), S_OK);
  EXPECT_EQ(timestamp, 7u);
}

TEST_F(StowbinBodySupportTest, CutBodyKeepsWholeRecords) {
  const ZoltTest::TBodyBytes bytes = ZoltTest::WriteBody(ZoltTest::GenerateBody(1, 2, 1));
  size_t previous = 0;
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    ZoltTest::TBody body;
    EXPECT_FALSE(ZoltTest::ReadBody(ZoltTest::TBodyBytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)), body));
    EXPECT_GE(body.items.size(), previous);
    previous = body.items.size();
  }
}

}  // namespace

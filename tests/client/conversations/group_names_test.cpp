// The ordered names of offline and detached groups, checked against a plain vector
// through long runs of appends, erases anywhere, inserts before the end and moves,
// so that positions stay right across free slots and their compaction.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "client/conversations/qel_group_names.h"

namespace {

using QELOS::TQelGroupNames;

std::u16string NameOf(int n) {
  std::u16string name = u"Buddy ";
  for (char c : std::to_string(n)) name.push_back(static_cast<char16_t>(c));
  return name;
}

std::u16string NormalOf(int n) {
  std::u16string normal = u"buddy";
  for (char c : std::to_string(n)) normal.push_back(static_cast<char16_t>(c));
  return normal;
}

// Every position, name and look-up agrees with the model.
void ExpectSame(const TQelGroupNames& names, const std::vector<int>& model, int upTo) {
  ASSERT_EQ(names.Count(), static_cast<int32_t>(model.size()));
  for (size_t i = 0; i < model.size(); ++i) {
    const auto index = static_cast<int32_t>(i);
    ASSERT_EQ(names.Name(index), NameOf(model[i])) << "at " << i;
    ASSERT_EQ(names.NormalName(index), NormalOf(model[i])) << "at " << i;
  }
  for (int n = 0; n < upTo; ++n) {
    auto at = std::find(model.begin(), model.end(), n);
    const int32_t expected = at == model.end() ? -1 : static_cast<int32_t>(at - model.begin());
    ASSERT_EQ(names.Find(NormalOf(n)), expected) << "name " << n;
    ASSERT_EQ(names.Has(NormalOf(n)), expected >= 0) << "name " << n;
  }
}

TEST(GroupNamesTest, AppendsAndErasesKeepTheOrder) {
  TQelGroupNames names;
  std::vector<int> model;
  for (int n = 0; n < 200; ++n) {
    ASSERT_TRUE(names.Insert(names.Count(), NameOf(n), NormalOf(n)));
    model.push_back(n);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSame(names, model, 200));
  // Erase from the front, the back and the middle past the point where free slots are
  // dropped, then append again behind what is left.
  for (int round = 0; round < 150; ++round) {
    const size_t at = round % 3 == 0 ? 0 : round % 3 == 1 ? model.size() - 1 : model.size() / 2;
    names.Erase(static_cast<int32_t>(at));
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSame(names, model, 200));
  for (int n = 200; n < 260; ++n) {
    ASSERT_TRUE(names.Insert(names.Count(), NameOf(n), NormalOf(n)));
    model.push_back(n);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSame(names, model, 260));
}

TEST(GroupNamesTest, ANameIsTakenOnce) {
  TQelGroupNames names;
  ASSERT_TRUE(names.Insert(0, NameOf(1), NormalOf(1)));
  EXPECT_FALSE(names.Insert(1, u"BUDDY 1", NormalOf(1)));
  EXPECT_FALSE(names.Insert(0, u"buddy1", NormalOf(1)));
  EXPECT_EQ(names.Count(), 1);
  EXPECT_EQ(names.Name(0), NameOf(1));
  names.Erase(0);
  EXPECT_EQ(names.Count(), 0);
  EXPECT_FALSE(names.Has(NormalOf(1)));
  EXPECT_TRUE(names.Insert(0, u"BUDDY 1", NormalOf(1)));
  EXPECT_EQ(names.Name(0), u"BUDDY 1");
}

TEST(GroupNamesTest, MixedChangesMatchAVector) {
  std::mt19937 random(53);
  TQelGroupNames names;
  std::vector<int> model;
  int next = 0;
  for (int step = 0; step < 3000; ++step) {
    const uint32_t kind = random() % 10;
    const auto count = static_cast<uint32_t>(model.size());
    if (kind < 5 || count == 0) {
      // Mostly appends, sometimes before the end.
      const uint32_t at = kind == 0 ? random() % (count + 1) : count;
      ASSERT_TRUE(names.Insert(static_cast<int32_t>(at), NameOf(next), NormalOf(next)));
      model.insert(model.begin() + at, next++);
    } else if (kind < 9) {
      const uint32_t at = random() % count;
      names.Erase(static_cast<int32_t>(at));
      model.erase(model.begin() + at);
    } else {
      const uint32_t from = random() % count, to = random() % count;
      names.Move(static_cast<int32_t>(from), static_cast<int32_t>(to));
      const int moved = model[from];
      model.erase(model.begin() + from);
      model.insert(model.begin() + to, moved);
    }
    if (step % 97 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectSame(names, model, next));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSame(names, model, next));
}

}  // namespace

// The command-line parser: option-string tables, the argument state machine, long
// options, repeated options and the splitting of one command-line text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/cmd_line.h"

namespace {

using QUIB::TBstr;
using QUIB::TBstrArray;
using QUIB::TCmdLine;

// The parsed options as "k=value" items (k the key's character) and the arguments.
std::vector<std::u16string> Options(const TCmdLine& line) {
  // An option without a value appears as its key and a bare equals sign, for example "a=". Long
  // options are listed under their key character too, so --verbose shows up as "v=".
  std::vector<std::u16string> out;
  for (int i = 0; i < line.GetOptions().GetCount(); ++i) {
    const auto& option = line.GetOptions()[i];
    out.push_back(std::u16string(1, static_cast<char16_t>(option.key)) + u"=" +
                  option.value.GetString());
  }
  return out;
}

std::vector<std::u16string> Args(const TCmdLine& line) {
  std::vector<std::u16string> out;
  for (int i = 0; i < line.GetArgs().GetCount(); ++i) out.push_back(line.GetArgs().GetAt(i));
  return out;
}

bool ParseArgv(TCmdLine& line, std::vector<std::string> args) {
  // The program name goes in before any pointer is taken, because an insertion can move the
  // strings. The parser skips this first entry: it is not in any expected result.
  args.insert(args.begin(), "program");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The strings behind argv end with this function, while the tests read options and arguments
  // later, so the parser has to keep its own converted text.
  return line.Parse(static_cast<int>(argv.size()), argv.data());
}

struct SpecCase {
  std::vector<std::string> argv;
  std::vector<std::u16string> options;
  std::vector<std::u16string> args;
};

class SpecTable : public ::testing::TestWithParam<SpecCase> {};

TEST_P(SpecTable, ParsesOptionsAndArguments) {
  const SpecCase& c = GetParam();
  // In this option string a takes no value, b requires one and c may have one.
  TCmdLine line("ab:c::", 0);
  // Parsing succeeds for every row, even with an unknown character or a missing value; such input
  // only shows in the resulting lists.
  ASSERT_TRUE(ParseArgv(line, c.argv));
  EXPECT_EQ(Options(line), c.options);
  EXPECT_EQ(Args(line), c.args);
}

// In "-ab x", a takes no value, so reading goes on to b, which finds nothing left in its argument
// and takes x from the next. In "-cv w" the value is attached, so w is a plain argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpecTable,
    ::testing::Values(
        SpecCase{{"-a", "-b", "x", "y"}, {u"a=", u"b=x"}, {u"y"}},
        SpecCase{{"-bx"}, {u"b=x"}, {}},
        SpecCase{{"-ab", "x"}, {u"a=", u"b=x"}, {}},
        SpecCase{{"-c", "-a"}, {u"c=", u"a="}, {}},
        SpecCase{{"-c", "v"}, {u"c=v"}, {}},
        SpecCase{{"-cv", "w"}, {u"c=v"}, {u"w"}},
        // A required value is taken even when it begins with '-'.
        SpecCase{{"-b", "-a"}, {u"b=-a"}, {}},
        // An unknown character drops the rest of its argument; a lone "-" is ignored.
        SpecCase{{"-axb", "-", "z"}, {u"a="}, {u"z"}},
        // An option argument ends the wait for an optional value.
        SpecCase{{"-c", "-z", "v"}, {u"c="}, {u"v"}},
        SpecCase{{"--", "-a", "--"}, {}, {u"-a", u"--"}},
        SpecCase{{"-a", "--", "-b", "x"}, {u"a="}, {u"-b", u"x"}},
        // A required value that never arrives stays empty.
        SpecCase{{"-b"}, {u"b="}, {}}));

TEST(CmdLine, LongNamesOnlyMatchExactly) {
  // The entry with key 0 ends the table.
  const TCmdLine::SMapEntry table[] = {
      {'v', "verbose", TCmdLine::kNoValue}, {'o', "output", TCmdLine::kRequiresValue}, {0, "", 0}};
  TCmdLine line(table, 0);
  // "--verbose=1" is no exact match and yields neither an option nor an argument. "-vofile2" is
  // read as v followed by o with the rest, file2, as its value.
  ASSERT_TRUE(ParseArgv(line, {"--verbose", "--verbose=1", "--output", "file", "-vofile2", "x"}));
  EXPECT_EQ(Options(line), (std::vector<std::u16string>{u"v=", u"o=file", u"v=", u"o=file2"}));
  EXPECT_EQ(Args(line), std::vector<std::u16string>{u"x"});
  // The result points into the caller's own table, so that table must outlive the parser.
  EXPECT_EQ(line.LookupEntry("verbose"), &table[0]);
  EXPECT_EQ(line.LookupEntry("verb"), nullptr);
  EXPECT_EQ(line.LookupEntry('o'), &table[1]);
  EXPECT_EQ(line.LookupEntry('x'), nullptr);
}

TEST(CmdLine, LookupsOfRepeatedOptions) {
  TCmdLine line("I:v", 0);
  ASSERT_TRUE(ParseArgv(line, {"-Ia", "-v", "-Ib"}));
  TBstrArray values;
  // The old item shows that GetOption empties the array first; otherwise the count would be 3.
  values.Add(u"stale");
  ASSERT_TRUE(line.GetOption('I', values));
  ASSERT_EQ(values.GetCount(), 2);
  EXPECT_EQ(std::u16string(values.GetAt(0)), u"a");
  EXPECT_EQ(std::u16string(values.GetAt(1)), u"b");

  TBstr value(u"stale");
  // With a single string as the target, the first of the repeated options wins. A miss, as for q
  // below, clears the target as well as returning false.
  EXPECT_TRUE(line.GetOption('I', value));
  EXPECT_EQ(std::u16string(value.GetString()), u"a");
  EXPECT_TRUE(line.GetOption('v'));
  EXPECT_FALSE(line.GetOption('q', value));
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_FALSE(line.GetOption('q', values));
  EXPECT_EQ(values.GetCount(), 0);
  // The index counts from 0 among options with the same key: "-Ib" is the third option given but
  // number 1 for I.
  ASSERT_NE(line.LookupOption('I', 1), nullptr);
  EXPECT_EQ(std::u16string(line.LookupOption('I', 1)->value.GetString()), u"b");
  EXPECT_EQ(line.LookupOption('I', 2), nullptr);
}

TEST(CmdLine, EachParseStartsAfresh) {
  TCmdLine line("b:", 0);
  ASSERT_TRUE(ParseArgv(line, {"x", "--"}));
  // Neither the arguments nor the end of options carry over; nor does a pending value.
  ASSERT_TRUE(ParseArgv(line, {"-b"}));
  // The text starts with y because a wait left over from the earlier "-b" would swallow it as a
  // value. Unlike argv, a text has no program name, so its first word counts.
  ASSERT_TRUE(line.Parse("y -b z"));
  EXPECT_EQ(Options(line), std::vector<std::u16string>{u"b=z"});
  EXPECT_EQ(Args(line), std::vector<std::u16string>{u"y"});
}

TEST(CmdLine, TextsAreTakenInTheSystemEncoding) {
  TCmdLine line("o:", 0);
  // The bytes are UTF-8, so the test needs that as the system encoding. Each sequence becomes one
  // UTF-16 unit: C3 A9 gives U+00E9 and E2 82 AC gives U+20AC.
  ASSERT_TRUE(line.Parse("-o\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"));
  EXPECT_EQ(Options(line), std::vector<std::u16string>{u"o=\u00E9t\u00E9"});
  EXPECT_EQ(Args(line), std::vector<std::u16string>{u"\u20AC"});
}

struct SplitCase {
  const char* text;
  std::vector<std::u16string> args;
};

TEST(CmdLine, SplitsOneText) {
  // Quotes may open in the middle of a word and are removed, and the other kind of quote inside
  // them is plain text. An empty pair adds nothing within a word but makes an empty argument when
  // it stands alone.
  const SplitCase cases[] = {
      {"", {}},
      {"   ", {}},
      {"  a  b  ", {u"a", u"b"}},
      {"ab\"c d\"e", {u"abc de"}},
      {"'a \"b' \"c 'd\"", {u"a \"b", u"c 'd"}},
      {"x\"\"y '' z", {u"xy", u"", u"z"}},
      {"a\tb", {u"a\tb"}},  // only the space separates
      {"a \"b c", {u"a", u"b c"}},  // an unclosed quote runs to the end
      {"a 'b c  ", {u"a", u"b c  "}},
  };
  for (const auto& c : cases) {
    TCmdLine line("", 0);
    ASSERT_TRUE(line.Parse(c.text)) << c.text;
    EXPECT_EQ(Args(line), c.args) << c.text;
  }
}

TEST(CmdLine, SplitTextFeedsTheStateMachine) {
  TCmdLine line("ab:c::", 0);
  // Quotes are resolved before options are read, so b receives "x y" as one value.
  ASSERT_TRUE(line.Parse(" -a -b 'x y' -- -c"));
  EXPECT_EQ(Options(line), (std::vector<std::u16string>{u"a=", u"b=x y"}));
  EXPECT_EQ(Args(line), std::vector<std::u16string>{u"-c"});
}

}  // namespace

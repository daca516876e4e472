// The list texts: the exact lines the node handles write, the splitting
// routine, and the parser that reads the lines back into records (marks in
// odd places, blanks, lines that are not entries).
#include "quor/node/list_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quor::ShapeTopicInfo;

// The list header keeps a space before the CRLF. Topic lines have no " * " bullet but end in
// "def:". Service lines have the bullet but no def part.
TEST(ListText, LinesAreWrittenByteForByte) {
  EXPECT_EQ(quor::nodeListHeader(0), "Node list (0): \r\n");
  EXPECT_EQ(quor::nodeListHeader(12), "Node list (12): \r\n");
  EXPECT_EQ(quor::nodeListLine("PointFoot"), " * PointFoot\r\n");
  EXPECT_EQ(quor::topicListLine("/chatter", "std_msgs/String", "992ce8a1687cec8c8bd883ec73ca41d1"),
            "/chatter [type:std_msgs/String, md5:992ce8a1687cec8c8bd883ec73ca41d1], def:\r\n");
  EXPECT_EQ(quor::serviceListHeader(3), "Service list (3): \r\n");
  EXPECT_EQ(quor::serviceListLine("/srv/peripheral", "peripheral/PeripheralSrv", "abc"),
            " * /srv/peripheral [type:peripheral/PeripheralSrv, md5:abc]\r\n");
}

// As these cases show, a trailing empty piece is dropped and a leading one is kept, so "|" gives
// one empty piece and "||" gives two. An empty input or an empty separator gives no pieces.
TEST(ListText, SplitKeepsInnerAndLeadingEmptyPiecesButNoTrailingOne) {
  struct Case {
    const char* s;
    const char* sep;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"/a|std_msgs/String|md5", "|", {"/a", "std_msgs/String", "md5"}},
      {"a|b|", "|", {"a", "b"}},
      {"|a", "|", {"", "a"}},
      {"a||b", "|", {"a", "", "b"}},
      {"|", "|", {""}},
      {"||", "|", {"", ""}},
      {"abc", "|", {"abc"}},
      {"", "|", {}},
      {"abc", "", {}},
      {"x\r\ny\r\n", "\r\n", {"x", "y"}},
      {"x\r\n\r\ny", "\r\n", {"x", "", "y"}},
      // Searched without overlap: "aaa" holds one "aa", then "a".
      {"aaa", "aa", {"", "a"}},
  };
  for (const auto& c : kCases) {
    // The trace prints the input and the separator, so a failing row can be found.
    SCOPED_TRACE(testing::Message() << '"' << c.s << "\" / \"" << c.sep << '"');

    EXPECT_EQ(quor::topicSplit(c.s, c.sep), c.want);
  }
}

TEST(ListText, ParserTakesNameTypeAndMd5OfEachUsableLine) {
  struct Case {
    const char* what;
    std::string line;
    ShapeTopicInfo want;
  };
  // As these rows expect, the name keeps the service bullet's "*". Type ends at the first comma in
  // the line and md5 ends at the first "]" in the line, so a comma or bracket in the name pushes
  // that field to the end of the line.
  const Case kCases[] = {
      {"topic line", "/chatter [type:std_msgs/String, md5:abc], def:", {"/chatter", "std_msgs/String", "abc", ""}},
      {"service line", " * /srv/p [type:peripheral/PeripheralSrv, md5:0123]", {"* /srv/p", "peripheral/PeripheralSrv", "0123", ""}},
      {"blanks around every part", " \t /t \f[type:\v a/B , md5:\t m5 ]trailing", {"/t", "a/B", "m5", ""}},
      {"comma in the name: type runs to the end of the line",
       "/a,b [type:x/Y, md5:m]", {"/a,b", "x/Y, md5:m]", "m", ""}},
      {"bracket in the name: md5 runs to the end of the line",
       "/a]b [type:x/Y, md5:m] ", {"/a]b", "x/Y", "m]", ""}},
      {"empty parts", "[type:, md5:]", {"", "", "", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<ShapeTopicInfo> sut;

    // The line ends in CRLF because the writers end every line that way.
    quor::parseTopicList(c.line + "\r\n", sut);

    // ASSERT stops the row before sut[0] is read when nothing was parsed.
    ASSERT_EQ(sut.size(), 1u);
    EXPECT_EQ(sut[0].name, c.want.name);
    EXPECT_EQ(sut[0].type, c.want.type);
    EXPECT_EQ(sut[0].md5, c.want.md5);
    EXPECT_EQ(sut[0].def, "");
  }
}

TEST(ListText, LinesLackingAMarkAreSkipped) {
  // Each line lacks one mark: "[", ", " before md5, "md5:", the closing "]", or "type:" spelled in
  // this case. Header and node lines are skipped the same way.
  const char* kLines[] = {
      "Node list (2): ",
      " * a node",
      "",
      "/t type:x, md5:m]",
      "/t [type:x md5:m]",
      "/t [type:x, md:m]",
      "/t [type:x, md5:m",
      "/t [TYPE:x, md5:m]",
      "\xff\xfe [type",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    std::vector<ShapeTopicInfo> sut;

    quor::parseTopicList(std::string(line) + "\r\n", sut);

    EXPECT_TRUE(sut.empty());
  }
}

// The text is parsed twice into a vector that already holds one entry. The header is skipped and
// entries are appended, so the count is 1 + 3 + 3 = 7.
TEST(ListText, WrittenListsReadBackInLineOrderAndAppendToWhatIsThere) {
  const std::string text = quor::serviceListHeader(2) + quor::serviceListLine("/s1", "t/A", "m1") +
                           quor::serviceListLine("/s0", "t/B", "m0") + quor::topicListLine("/x", "t/C", "m2");
  std::vector<ShapeTopicInfo> sut = {{"kept", "k", "k", "k"}};

  quor::parseTopicList(text, sut);
  quor::parseTopicList(text, sut);

  ASSERT_EQ(sut.size(), 7u);
  EXPECT_EQ(sut[0].name, "kept");
  EXPECT_EQ(sut[0].def, "k");
  const char* want_names[] = {"* /s1", "* /s0", "/x"};
  // i % 3 wraps because the second parse appends the same three names again.
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sut[1 + i].name, want_names[i % 3]);
  }
  EXPECT_EQ(sut[2].type, "t/B");
  EXPECT_EQ(sut[3].md5, "m2");
}

}  // namespace

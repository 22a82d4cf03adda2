#include "http/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

std::vector<std::string> events(const std::vector<std::string_view>& pieces, bool* ok = nullptr) {
  std::vector<std::string> out;
  SseParser p([&](const SseEvent& e) {
    out.push_back((e.event.empty() ? "" : e.event + "|") + e.data +
                  (e.id.empty() ? "" : "#" + e.id));
    return true;
  });
  bool good = true;
  for (auto piece : pieces) good = good && p.Feed(piece).has_value();
  if (ok) *ok = good;
  return out;
}

// Every split of the input into two pieces, and byte by byte, gives the same events.
std::vector<std::string> everySplit(std::string_view in) {
  auto whole = events({in});
  for (size_t i = 1; i < in.size(); ++i) {
    EXPECT_EQ(events({in.substr(0, i), in.substr(i)}), whole) << "split at " << i;
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
  EXPECT_EQ(events(bytes), whole) << "byte by byte";
  return whole;
}

TEST(SseParser, ParsesTheFormatInAnyPieces) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
      {"data: a\r\n\r\ndata: b\r\rdata:c\n\n", {"a", "b", "c"}},  // CRLF, CR, no space
      {"data: one\ndata: two\n\n", {"one\ntwo"}},                 // lines join
      {"data:  two spaces\n\n", {" two spaces"}},                 // only one space goes
      {": keep-alive\n\nevent: x\ndata: y\nid: 7\n\ndata: z\n\n", {"x|y#7", "z#7"}},
      {"event: only\n\ndata\n\n", {""}},  // no data: nothing; a bare field: empty data
      {"\xEF\xBB\xBF"
       "data: bom\n\n",
       {"bom"}},
      {"retry: 10\nunknown: q\ndata: k\n\n", {"k"}},
      {"data: unfinished\n", {}},  // an event without its blank line is never dispatched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(everySplit(c.in), c.want);
  }
}

TEST(SseParser, LimitsLinesAndStops) {
  std::vector<std::string> got;
  SseParser small(
      [&](const SseEvent& e) {
        got.push_back(e.data);
        return true;
      },
      8);
  EXPECT_TRUE(small.Feed("data: 1\n\n").has_value());
  EXPECT_FALSE(small.Feed("data: 12345").has_value());  // no line end yet, already too long
  EXPECT_FALSE(small.Feed("\n\n").has_value());         // stays failed
  EXPECT_EQ(got, std::vector<std::string>{"1"});

  SseParser joined([&](const SseEvent&) { return true; }, 9);
  EXPECT_TRUE(joined.Feed("data:1234\n").has_value());
  EXPECT_FALSE(joined.Feed("data:1234\n").has_value());  // the event's data over the limit

  int seen = 0;
  SseParser stopper([&](const SseEvent&) { return ++seen < 1; });
  auto r = stopper.Feed("data: a\n\ndata: b\n\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(seen, 1);
  r = stopper.Feed("data: c\n\n");
  EXPECT_TRUE(r.has_value() && !*r);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace http

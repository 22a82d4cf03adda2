/*
 * Checks URL masking, escaping and query lookup, mostly through tables of input and expected
 * output. Each assertion prints its input, which identifies the failing row. Escaping is tested
 * both against a fixed string and by reading the escaped value back.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(RedactURL, HidesUserInfoAndNothingElse) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"wss://user:pw@host/v2", "wss://***@host/v2"},
      {"ws://pw@127.0.0.1:9000/v2?x=1", "ws://***@127.0.0.1:9000/v2?x=1"},
      // The last @ of the authority ends the user-info; one in the path is not one.
      {"ws://a@b:c@host/v2", "ws://***@host/v2"},
      {"ws://host/v2/a@b", "ws://host/v2/a@b"},
      {"ws://host?mail=a@b", "ws://host?mail=a@b"},
      {"user:pw@host:80", "***@host:80"},
      {"//user:pw@host", "//***@host"},
      {"wss://host/v2", "wss://host/v2"},
      {"", ""},
      {"ws://", "ws://"},
  };
  for (auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(QueryEscape, RoundTripsThroughQueryValue) {
  // The values include separators, a percent sign, a plus, non-ASCII text and a NUL. The last
  // needs its explicit length of 8, or the string would end at the NUL.
  const std::string values[] = {"",        "plain-._~",
                                "a b&c=d", "http://127.0.0.1:54321/callback",
                                "é%+\n",   std::string("nul\0byte", 8)};
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  for (const auto& v : values) {
    // With a parameter on either side, an unescaped & in the value would cut it short and fail the
    // comparison.
    std::string q = "x=1&v=" + QueryEscape(v) + "&y=2";
    EXPECT_EQ(QueryValue(q, "v"), v) << q;
  }
}

TEST(QueryValue, ReadsFormsBrowsersSend) {
  struct Case {
    const char* query;
    const char* name;
    const char* want;
  } cases[] = {
      {"code=abc&state=1", "code", "abc"},
      {"error=access_denied&error_description=User+denied%20it", "error_description",
       "User denied it"},
      {"code", "code", ""},             // present without a value
      {"code=", "code", ""},            //
      {"a=1&a=2", "a", "1"},            // the first wins
      {"c%6Fde=x", "code", "x"},        // names are decoded too
      {"code=%zz%4", "code", "%zz%4"},  // broken escapes stay as they are
      {"", "code", ""},
  };
  for (auto& c : cases) EXPECT_EQ(QueryValue(c.query, c.name), c.want) << c.query;
}

}  // namespace
}  // namespace base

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

}  // namespace
}  // namespace base

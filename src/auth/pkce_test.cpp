/*
 * Checks the encoder, the challenge and fresh pairs, using the standard's own example and the edge
 * cases of base64url.
 */
#include "auth/pkce.h"

#include <gtest/gtest.h>

#include <set>

namespace auth {
namespace {

TEST(PKCE, ChallengeMatchesTheStandardsExample) {
  // RFC 7636, appendix B.
  EXPECT_EQ(ChallengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The inputs run from zero to four bytes, so each remainder of a division by three occurs. The
// last one has its high bits set, which would also expose sign extension.
TEST(PKCE, Base64URLHasNoPaddingAndTheURLAlphabet) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},           {"f", "Zg"},
      {"fo", "Zm8"},      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},  // the two characters that differ from base64
  };
  for (const auto& c : cases) EXPECT_EQ(Base64URL(c.in), c.want) << c.in;
}

TEST(PKCE, PairsAreFreshAndWellFormed) {
  // insert reports false for a verifier already seen, so a repeat among the fifty fails the test.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto p = NewPKCEPair();
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->verifier.size(), 43u);
    EXPECT_EQ(p->challenge.size(), 43u);
    EXPECT_EQ(p->verifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(p->challenge, ChallengeFor(p->verifier));
    EXPECT_TRUE(seen.insert(p->verifier).second);
  }
}

}  // namespace
}  // namespace auth

/*
 * Makes the random verifier and its challenge for a PKCE sign-in, along with other random tokens.
 * All of them leave through Base64URL, so they can stand in a URL without further escaping.
 */
#include "auth/pkce.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace auth {

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is 4n/3 rounded up, the exact unpadded length: 32 bytes give 130 / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over their
  // neighbours' bits.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte needs two characters, the second padded with zero bits: "f" is 011001 10,
  // giving indexes 25 and 32, "Zg". Two bytes need three.
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Hashes the verifier's characters as sent, not the 32 bytes they encode, because the server only
// sees the text.
std::string ChallengeFor(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string RandomURLToken(size_t n) {
  std::string raw(n, '\0');
  // Callers must check for the empty string, the only sign of failure. n has to fit in an int.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) return "";
  return Base64URL(raw);
}

base::Result<PKCEPair> NewPKCEPair() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return base::Fail(base::Wrap("pkce: generate verifier", base::Error(buf)));
  }
  PKCEPair p;
  p.verifier = Base64URL(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  p.challenge = ChallengeFor(p.verifier);
  return p;
}

}  // namespace auth

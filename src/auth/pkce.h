// PKCE (RFC 7636) for the browser sign-in: a random verifier and its S256
// challenge, both base64url without padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace auth {

struct PKCEPair {
  std::string verifier;   // 43 characters from 32 random bytes
  std::string challenge;  // 43 characters: SHA-256 of the verifier's text
};

// Errors read "pkce: generate verifier: ...".
base::Result<PKCEPair> NewPKCEPair();

// The S256 challenge of a verifier.
std::string ChallengeFor(std::string_view verifier);

// n bytes from the cryptographic random source as base64url; empty when the
// source fails.
std::string RandomURLToken(size_t n);

// base64url without trailing '=' (RFC 4648 section 5).
std::string Base64URL(std::string_view bytes);

}  // namespace auth

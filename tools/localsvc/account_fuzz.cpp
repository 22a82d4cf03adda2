// Feeds arbitrary bytes, parsed as an HTTP request, to the account's three
// endpoints, after a sign-in so that codes, tokens and keys exist.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localsvc/account.h"
#include "localsvc/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static localsvc::Account account{localsvc::AccountOptions{}};
  auto req = localsvc::ParseRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!req) return 0;
  account.Authorize(*req);
  account.Authenticate(*req);
  account.IssueKey(*req);
  account.KeyValid(req->body);
  return 0;
}

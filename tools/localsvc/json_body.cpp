/*
 * Parses client JSON in two passes: a flat scan without recursion checks the nesting, and text
 * within the limit then goes to the real parser.
 */
#include "localsvc/json_body.h"

#include <nlohmann/json.hpp>

namespace localsvc {

const base::Sentinel ErrTooDeep{"nested too deep"};
const base::Sentinel ErrNotJSON{"not JSON"};

bool DepthWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    // Brackets inside a string are text, and a quote after a backslash does not end it.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored here and left for the parser to reject.
      --depth;
    }
  }
  return true;
}

base::Result<nlohmann::json> ParseJSON(std::string_view text, size_t maxDepth) {
  // The scan stops at the first level too deep, before the parser allocates
  // anything for it.
  if (!DepthWithin(text, maxDepth)) {
    return base::Fail(
        base::Error::Tagged(fmt::format("nested deeper than {} levels", maxDepth), ErrTooDeep));
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail(ErrNotJSON.error());
  return j;
}

}  // namespace localsvc

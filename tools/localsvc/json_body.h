// Every JSON text a client sends is read through here, with one nesting
// limit: the parser never builds a tree deeper than the limit, however deep
// the text claims to go.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/error.h"

namespace localsvc {

inline constexpr size_t kMaxJSONDepth = 32;

extern const base::Sentinel ErrTooDeep;  // nested deeper than the limit
extern const base::Sentinel ErrNotJSON;  // not a JSON text at all

// Whether the arrays and objects of text nest at most maxDepth deep; text
// that is not JSON may pass, the parser rejects it after.
bool DepthWithin(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// The JSON value of text, or ErrTooDeep / ErrNotJSON. Never throws.
base::Result<nlohmann::json> ParseJSON(std::string_view text, size_t maxDepth = kMaxJSONDepth);

}  // namespace localsvc

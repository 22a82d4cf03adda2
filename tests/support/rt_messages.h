// Recognition-service messages for tests that play the service.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace testsupport {

// One recognised word of an AddTranscript's results, 0.2 s long.
inline nlohmann::json RTWord(const std::string& content, double start) {
  return {{"type", "word"},
          {"start_time", start},
          {"end_time", start + 0.2},
          {"is_eos", false},
          {"alternatives",
           {{{"content", content}, {"confidence", 0.9}, {"tags", nlohmann::json::array()}}}}};
}

}  // namespace testsupport

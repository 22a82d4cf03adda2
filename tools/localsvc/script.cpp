/*
 * Turns JSON text into a Script and fills in the clock placeholder in texts to be sent. LoadScript
 * reads a whole file and passes it to ParseScript, which builds the steps in file order and stops
 * at the first bad one, so a caller gets a complete script or an error. No state is kept between
 * calls.
 */
#include "localsvc/script.h"

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "localsvc/json_body.h"

namespace localsvc {

using nlohmann::json;

base::Result<Script> ParseScript(const std::string& text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return base::Fail("script: not a JSON object");
  const json& j = *parsed;
  Script s;
  // A missing "on" or a value of the wrong type throws and becomes an error below; other absent
  // keys take defaults.
  try {
    s.record = j.value("record", "");
    for (const auto& st : j.value("steps", json::array())) {
      ScriptStep step;
      std::string on = st.at("on").get<std::string>();
      if (on == "connect") {
        step.on = ScriptStep::On::Connect;
      } else if (on == "start") {
        step.on = ScriptStep::On::Start;
      } else if (on == "audio") {
        step.on = ScriptStep::On::Audio;
      } else if (on == "end") {
        step.on = ScriptStep::On::End;
      } else {
        return base::Fail(base::Errorf("script: unknown trigger \"{}\"", on));
      }
      step.count = st.value("count", 0LL);
      step.every = st.value("every", 0LL);
      // True when both or neither are positive: count 3 with every 0 passes, 0 with 0 and 3 with 2
      // fail.
      if (step.on == ScriptStep::On::Audio && (step.count > 0) == (step.every > 0)) {
        return base::Fail("script: an audio step needs exactly one of count and every");
      }
      step.delayMs = st.value("delay_ms", 0);
      if (auto it = st.find("send"); it != st.end()) {
        const json& v = *it;
        if (v.is_array()) {
          // Each element becomes its own frame, so a payload that is itself an array needs
          // wrapping: [[1,2]] sends [1,2].
          for (const auto& m : v) step.text.push_back(m.dump());
        } else {
          step.text.push_back(v.dump());
        }
      }
      // Taken without dump(), so text that is not JSON can be sent; it follows the "send" texts
      // whatever the key order.
      if (auto it = st.find("send_raw"); it != st.end()) {
        if (it->is_array()) {
          for (const auto& m : *it) step.text.push_back(m.get<std::string>());
        } else {
          step.text.push_back(it->get<std::string>());
        }
      }
      if (auto it = st.find("send_binary"); it != st.end())
        step.binary.push_back(it->get<std::string>());
      if (auto it = st.find("close"); it != st.end()) step.closeCode = it->get<int>();
      step.closeReason = st.value("reason", "");
      step.drop = st.value("drop", false);
      s.steps.push_back(std::move(step));
    }
  } catch (const json::exception& e) {
    return base::Fail(base::Errorf("script: {}", e.what()));
  }
  return s;
}

base::Result<Script> LoadScript(const std::string& path) {
  std::ifstream f(path);
  if (!f) return base::Fail(base::Errorf("script: cannot read {}", path));
  std::stringstream ss;
  ss << f.rdbuf();
  auto s = ParseScript(ss.str());
  if (!s) return base::Fail(base::Wrap(path, s.error()));
  return s;
}

std::string expandPlaceholders(const std::string& text) {
  static const std::string kMono = "${mono_ns}";
  auto pos = text.find(kMono);
  if (pos == std::string::npos) return text;
  // Read once, so every placeholder in one text gets the same value.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  std::string out = text;
  while (pos != std::string::npos) {
    std::string v = std::to_string(ns);
    out.replace(pos, kMono.size(), v);
    // Resumes after the inserted digits: four digits put at 1 continue the search at 5.
    pos = out.find(kMono, pos + v.size());
  }
  return out;
}

}  // namespace localsvc

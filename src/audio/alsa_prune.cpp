#include "audio/alsa_prune.h"

#include <array>
#include <set>
#include <string_view>

namespace audio {
namespace {

// PortAudio skips these when it lists devices; other definitions are built
// on them, so they stay whether or not a reference to them is seen.
constexpr std::array<std::string_view, 11> kBuildingBlocks = {
    "default", "hw", "plughw", "plug", "dsnoop", "tee", "file", "null", "shm", "cards",
    "rate_convert"};

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

class Reach {
 public:
  Reach(snd_config_t* top, snd_config_t* pcms) : top_(top), pcms_(pcms) {}

  void Keep(std::string_view name) {
    snd_config_t* def = nullptr;
    if (!kept_.insert(std::string(name)).second) return;
    if (snd_config_search(pcms_, std::string(name).c_str(), &def) >= 0) Visit(def);
  }

  // Every string under `node` may name a device, possibly with arguments
  // that name further ones; a name is taken as any run of name characters.
  void Visit(snd_config_t* node) {
    if (!seen_.insert(node).second) return;
    if (snd_config_get_type(node) == SND_CONFIG_TYPE_COMPOUND) {
      snd_config_iterator_t i, next;
      snd_config_for_each(i, next, node) {
        snd_config_t* child = snd_config_iterator_entry(i);
        const char* id = nullptr;
        // A hint describes the device for people; its words name nothing.
        if (snd_config_get_id(child, &id) >= 0 && id != nullptr && std::string_view(id) == "hint") {
          continue;
        }
        Visit(child);
      }
      return;
    }
    const char* s = nullptr;
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_STRING || snd_config_get_string(node, &s) < 0 ||
        s == nullptr) {
      return;
    }
    std::string_view text(s);
    for (size_t at = 0; at < text.size();) {
      size_t end = at;
      while (end < text.size() && nameChar(text[end])) ++end;
      if (end > at) word(text.substr(at, end - at));
      at = end + 1;
    }
  }

  bool Kept(const std::string& name) const { return kept_.contains(name); }

 private:
  void word(std::string_view w) {
    if (w.starts_with("pcm.")) {
      std::string_view rest = w.substr(4);
      Keep(rest.substr(0, rest.find('.')));
      return;
    }
    snd_config_t* n = nullptr;
    if (w.find('.') != std::string_view::npos) {
      if (snd_config_search(top_, std::string(w).c_str(), &n) >= 0) Visit(n);
      return;
    }
    if (snd_config_search(pcms_, std::string(w).c_str(), &n) >= 0) Keep(w);
  }

  snd_config_t* top_;
  snd_config_t* pcms_;
  std::set<std::string> kept_;
  std::set<snd_config_t*> seen_;
};

}  // namespace

std::vector<std::string> PruneToDefaultPcm(snd_config_t* top) {
  std::vector<std::string> gone;
  snd_config_t* pcms = nullptr;
  if (top == nullptr || snd_config_search(top, "pcm", &pcms) < 0 ||
      snd_config_get_type(pcms) != SND_CONFIG_TYPE_COMPOUND) {
    return gone;
  }
  Reach reach(top, pcms);
  for (std::string_view b : kBuildingBlocks) reach.Keep(b);
  // Which card definition "default" uses is worked out only when it is
  // opened, so everything the cards' own definitions name stays.
  if (snd_config_t* cards = nullptr; snd_config_search(top, "cards", &cards) >= 0) {
    reach.Visit(cards);
  }
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, pcms) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0 || id == nullptr || reach.Kept(id)) continue;
    gone.emplace_back(id);
    snd_config_delete(n);
  }
  return gone;
}

}  // namespace audio

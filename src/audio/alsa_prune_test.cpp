/*
 * Runs PruneToDefaultPcm on small ALSA configurations written as text, and checks both the names
 * it returns and the tree it leaves behind. Each table case is joined with a shared set of extra
 * devices, parsed into a tree of its own, pruned, and searched for the deleted names. Where the
 * default needs no hardware, it is then opened through that same tree. A second test covers inputs
 * with nothing to prune.
 */
#include "audio/alsa_prune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace audio {
namespace {

struct ConfigDelete {
  void operator()(snd_config_t* c) const { snd_config_delete(c); }
};
using Config = std::unique_ptr<snd_config_t, ConfigDelete>;

// Failures here are only recorded, so the test goes on with whatever was loaded. Loading parses
// the whole text, so the input can be closed before the tree is used; the caller owns the tree.
Config parse(const std::string& text) {
  snd_config_t* top = nullptr;
  snd_input_t* in = nullptr;
  EXPECT_GE(snd_config_top(&top), 0);
  EXPECT_GE(snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())), 0);
  EXPECT_GE(snd_config_load(top, in), 0) << text;
  snd_input_close(in);
  return Config(top);
}

// Deletion order is not promised, so names are compared alphabetically, as the expected lists are
// written.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Devices beside every case's own: plugins that load libraries when opened,
// and the building blocks that definitions use.
constexpr const char* kOthers = R"(
pcm.a52 { type a52 }
pcm.jack { type jack }
pcm.upmix { type upmix slave.pcm "plughw" }
pcm.hw { type hw card 0 }
pcm.plughw { type plug slave.pcm "hw" }
pcm.null { type null }
pcm.plug { @args [ SLAVE ] @args.SLAVE { type string } type plug slave.pcm $SLAVE }
)";

TEST(PruneToDefaultPcm, KeepsWhatDefaultReachesAndOpensIt) {
  struct Case {
    const char* name;
    const char* config;
    std::vector<std::string> gone;
    bool opens = true;  // the default ends in the null device, which needs no hardware
  } cases[] = {
      {"a plugin of its own", "pcm.default { type null }", {"a52", "jack", "upmix"}},
      {"a slave by name, and its slave",
       R"(pcm.default { type plug slave.pcm "eq" }
          pcm.eq { type plug slave { pcm "quiet" } }
          pcm.quiet { type null })",
       {"a52", "jack", "upmix"}},
      {"a name with arguments naming another",
       R"(pcm.default "plug:'mine:CARD=0'"
          pcm.mine { @args [ CARD ] @args.CARD { type string } type null })",
       {"a52", "jack", "upmix"}},
      {"a path from the top",
       R"(pcm.default { type plug slave.pcm pcm.mine }
          pcm.mine { type null })",
       {"a52", "jack", "upmix"}},
      {"through the per-card definitions",
       R"(pcm.default "cards.pcm.default"
          cards.pcm.default { type plug slave.pcm "cardmix" }
          cards.Intel.pcm.default { type asym capture.pcm "snoop:0" }
          pcm.cardmix { type null }
          pcm.snoop { @args [ X ] @args.X { type integer } type null })",
       {"a52", "jack", "upmix"}},
      {"words of a hint name nothing",
       R"(pcm.default { type null hint.description "a52 jack upmix" })",
       {"a52", "jack", "upmix"}},
      {"definitions naming each other",
       R"(pcm.default "one"
          pcm.one { type plug slave.pcm "two" }
          pcm.two { type plug slave.pcm "one" })",
       {"a52", "jack", "upmix"},
       false},
      {"a default that uses a plugin keeps it", R"(pcm.default "upmix")", {"a52", "jack"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pruning alters the tree, so each case parses afresh. kOthers starts with a line break, which
    // keeps its first definition apart from the case's last.
    Config top = parse(std::string(c.config) + kOthers);
    // Equality also catches deleting too much: with default naming "upmix", whose slave is
    // "plughw", only a52 and jack may go.
    EXPECT_EQ(sorted(PruneToDefaultPcm(top.get())), c.gone);
    snd_config_t* gone = nullptr;
    for (const auto& name : c.gone) {
      EXPECT_LT(snd_config_search(top.get(), ("pcm." + name).c_str(), &gone), 0) << name;
    }
    if (!c.opens) continue;
    // What is left still opens the default device.
    snd_pcm_t* pcm = nullptr;
    // Names are resolved in the pruned tree, not ALSA's global one, so a slave deleted by mistake
    // makes this open fail.
    int err = snd_pcm_open_lconf(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0, top.get());
    EXPECT_GE(err, 0) << snd_strerror(err);
    if (err >= 0) snd_pcm_close(pcm);
  }
}

TEST(PruneToDefaultPcm, NoDevicesOrNoConfigurationChangesNothing) {
  EXPECT_TRUE(PruneToDefaultPcm(nullptr).empty());
  // Here "pcm" exists only beneath "defaults", so there is no top-level section to prune.
  Config bare = parse("defaults.pcm.card 0");
  EXPECT_TRUE(PruneToDefaultPcm(bare.get()).empty());
  Config odd = parse("pcm 3");  // not a section at all
  EXPECT_TRUE(PruneToDefaultPcm(odd.get()).empty());
}

}  // namespace
}  // namespace audio

// ALSA's configuration cut down to the devices its default PCM reaches.
//
// PortAudio opens every PCM the configuration defines to learn its channels
// and rates. Opening one loads its plugin library and whatever that needs
// (the a52 encoder alone brings in libavcodec), and most of them can never be
// unloaded again. Only the default device is ever recorded from, so the rest
// need not be opened at all.
#pragma once

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

namespace audio {

// Deletes from `top`'s "pcm" section every device that opening "default"
// cannot reach: reached are the devices named, with or without arguments
// ("dmix", "plug:'hw:0'", "pcm.foo", "cards.pcm.default"), anywhere in the
// definitions reached so far, in the per-card definitions, and the building
// blocks PortAudio never opens on its own ("hw", "plug", ...). Returns the
// names deleted.
std::vector<std::string> PruneToDefaultPcm(snd_config_t* top);

}  // namespace audio

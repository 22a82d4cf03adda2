// The indicator's look as plain pixels, drawn the same whatever shows them:
// a dark card with a thin edge, a state mark, the state's label and, while
// recording, the microphone's level as a bar under it.
#pragma once

#include <cstdint>

#include "indicator/indicator.h"

namespace indicator {

// 0xAARRGGBB, opaque: wl_shm's ARGB8888 and a 24-bit TrueColor X visual alike.
inline constexpr uint32_t kBackground = 0xff202124, kEdge = 0xff5f6368, kText = 0xfff1f3f4,
                          kRed = 0xffe53935, kAmber = 0xfff9a825, kBlue = 0xff42a5f5,
                          kTrack = 0xff3c4043;

// Rows of 32-bit pixels; stride is in pixels.
struct Pixels {
  uint32_t* data = nullptr;
  int width = 0, height = 0, stride = 0;
};

// The whole indicator showing s; level as Surface::Show takes it.
void Paint(const Pixels& p, State s, float level);

// Where the level bar lies in a width by height indicator: all that changes
// from one chunk to the next.
Rect LevelBar(int width, int height);

}  // namespace indicator

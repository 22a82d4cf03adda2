/*
 * Paint redraws the whole buffer from scratch: background, one-pixel edge, state mark, label and,
 * when there is a level to show, the bar, with later steps painting over earlier ones. The drawing
 * helpers clip to the surface, so Paint can use fixed positions even when the surface is too small
 * for them. LevelBar supplies the bar's place both to Paint and to callers that care about that
 * area alone.
 */
#include "indicator/paint.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "indicator/font.h"

namespace indicator {
namespace {

constexpr int kMarkX = 20, kLabelX = 36, kBarRight = 12, kBarHeight = 3;

uint32_t* at(const Pixels& p, int x, int y) {
  // The row offset is widened before multiplying. Nothing is checked here, so callers clip x and y
  // first.
  return p.data + static_cast<ptrdiff_t>(y) * p.stride + x;
}

void fill(const Pixels& p, int x, int y, int w, int h, uint32_t c) {
  // Clipping y may leave no rows, but the x range must still start at or before its end, as it
  // does for Paint's calls.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, p.width), y1 = std::min(y + h, p.height);
  for (int j = y0; j < y1; ++j) std::fill(at(p, x0, j), at(p, x1, j), c);
}

// Pixels whose centres lie within [inner, outer] of (cx, cy), in doubled
// units so that a circle of even diameter centres between pixels.
void disc(const Pixels& p, int cx2, int cy2, int outer2, int inner2, uint32_t c) {
  // One extra pixel on each side makes up for the halves that integer division drops.
  for (int y = (cy2 - outer2) / 2 - 1; y <= (cy2 + outer2) / 2 + 1; ++y) {
    for (int x = (cx2 - outer2) / 2 - 1; x <= (cx2 + outer2) / 2 + 1; ++x) {
      if (x < 0 || y < 0 || x >= p.width || y >= p.height) continue;
      // Pixel x has its centre at 2x + 1 in doubled units. The first small dot, cx2 = 21 and
      // outer2 = 5, therefore covers x from 8 to 12.
      const int dx = 2 * x + 1 - cx2, dy = 2 * y + 1 - cy2, d = dx * dx + dy * dy;
      if (d <= outer2 * outer2 && d >= inner2 * inner2) *at(p, x, y) = c;
    }
  }
}

void text(const Pixels& p, int x, int baseline, std::string_view s, uint32_t c) {
  for (char ch : s) {
    if (ch >= kFirstGlyph && ch <= kLastGlyph) {
      const auto& g = kGlyphs[static_cast<size_t>(ch - kFirstGlyph)];
      for (int row = 0; row < kGlyphHeight; ++row) {
        const int y = baseline - kGlyphAscent + row;
        if (y < 0 || y >= p.height) continue;
        for (int col = 0; col < kGlyphWidth; ++col) {
          const int px = x + col;
          if ((g[static_cast<size_t>(row)] & (0x80 >> col)) != 0 && px >= 0 && px < p.width) {
            *at(p, px, y) = c;
          }
        }
      }
    }
    // A character without a glyph still takes up its cell.
    x += kGlyphWidth;
  }
}

uint32_t markColour(State s) {
  switch (s) {
    case State::Transcribing:
      return kAmber;
    case State::Polishing:
      return kBlue;
    default:
      return kRed;
  }
}

}  // namespace

Rect LevelBar(int width, int height) {
  // A width of 100 leaves 52 for the bar; 48 or less leaves 0, which Paint takes as no bar.
  return {kLabelX, height - 9, std::max(0, width - kLabelX - kBarRight), kBarHeight};
}

void Paint(const Pixels& p, State s, float level) {
  const int w = p.width, h = p.height;
  fill(p, 0, 0, w, h, kBackground);
  fill(p, 0, 0, w, 1, kEdge);
  fill(p, 0, h - 1, w, 1, kEdge);
  fill(p, 0, 0, 1, h, kEdge);
  fill(p, w - 1, 0, 1, h, kEdge);

  const int r = std::min(7, h / 3);
  const uint32_t mark = markColour(s);
  if (s == State::Transcribing) {
    // Three small dots: the words are on their way.
    for (int i = 0; i < 3; ++i) disc(p, 2 * (8 + i * 7) + 5, 2 * (h / 2 - 2) + 5, 5, 0, mark);
  } else if (s == State::Polishing) {
    // With r = 7 the ring lies between 11 and 15 half-pixels from the centre, about two pixels
    // thick.
    disc(p, 2 * kMarkX, 2 * (h / 2), 2 * r + 1, 2 * r - 3, mark);
  } else {
    disc(p, 2 * kMarkX, 2 * (h / 2), 2 * r, 0, mark);
  }

  // This leaves the glyph cell's top at (h - kGlyphHeight) / 2, centred; recording lifts it 3
  // pixels to make room for the bar.
  const int baseline =
      (h + kGlyphAscent - (kGlyphHeight - kGlyphAscent)) / 2 - (s == State::Recording ? 3 : 0);
  text(p, kLabelX, baseline, Label(s), kText);

  const Rect bar = LevelBar(w, h);
  // A negative level, or NaN, fails this test and draws no bar.
  if (s == State::Recording && level >= 0 && bar.width > 0) {
    fill(p, bar.x, bar.y, bar.width, bar.height, kTrack);
    // The cap at 1 keeps the red within the track; fractions of a pixel are dropped.
    const int filled = static_cast<int>(static_cast<float>(bar.width) * std::min(level, 1.0f));
    fill(p, bar.x, bar.y, filled, bar.height, kRed);
  }
}

}  // namespace indicator

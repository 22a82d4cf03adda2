/*
 * These tests paint into memory and judge the result by counting pixels of a given colour inside a
 * rectangle, so they don't depend on exact glyph or mark shapes. They cover the mark and label of
 * four states, the bar's proportions, and clipping on a surface smaller than the fixed layout.
 */
#include "indicator/paint.h"

#include <gtest/gtest.h>

#include <vector>

namespace indicator {
namespace {

// p points into px, so px must be declared first, and a copied Canvas would still draw into the
// original's pixels.
struct Canvas {
  std::vector<uint32_t> px = std::vector<uint32_t>(size_t{kWidth} * kHeight, 0);
  Pixels p{px.data(), kWidth, kHeight, kWidth};
  uint32_t at(int x, int y) const {
    return px[static_cast<size_t>(y) * kWidth + static_cast<size_t>(x)];
  }
  int count(uint32_t c, Rect r) const {
    int n = 0;
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) n += at(x, y) == c ? 1 : 0;
    return n;
  }
};

TEST(PaintTest, EachStateHasItsMarkAndLabelOnTheCard) {
  struct Case {
    State s;
    uint32_t mark;
  } cases[] = {{State::Recording, kRed},
               {State::Transcribing, kAmber},
               {State::Polishing, kBlue},
               {State::Error, kRed}};
  const Rect markArea{6, 6, 24, kHeight - 12}, labelArea{36, 8, kWidth - 48, 20};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Label(c.s)));
    Canvas cv;
    // A level of -1 suppresses the bar even for Recording, so the check for no track colour holds
    // in all four cases.
    Paint(cv.p, c.s, -1);
    EXPECT_EQ(cv.at(0, 0), kEdge);
    EXPECT_EQ(cv.at(kWidth - 1, kHeight - 1), kEdge);
    EXPECT_EQ(cv.at(kWidth - 3, kHeight / 2), kBackground);
    EXPECT_GT(cv.count(c.mark, markArea), 10);
    // Every letter leaves a few lit pixels; a wider label, more.
    EXPECT_GT(cv.count(kText, labelArea), static_cast<int>(Label(c.s).size()) * 5);
    EXPECT_EQ(cv.count(kTrack, LevelBar(kWidth, kHeight)), 0) << "no bar without a level";
  }
}

TEST(PaintTest, TheLevelBarFillsInProportionOnlyWhileRecording) {
  const Rect bar = LevelBar(kWidth, kHeight);
  ASSERT_GT(bar.width, 100);
  // 0 must leave a bare track, and 7 must be capped to a full bar.
  for (float level : {0.0f, 0.25f, 1.0f, 7.0f}) {
    SCOPED_TRACE(level);
    Canvas cv;
    Paint(cv.p, State::Recording, level);
    // The bar's rows are filled alike, so dividing by its height turns a pixel count into columns.
    const int lit = cv.count(kRed, bar) / bar.height;
    EXPECT_EQ(lit, static_cast<int>(static_cast<float>(bar.width) * std::min(level, 1.0f)));
    EXPECT_EQ(cv.count(kTrack, bar) / bar.height, bar.width - lit);
  }
  Canvas cv;
  Paint(cv.p, State::Transcribing, 0.5f);
  EXPECT_EQ(cv.count(kRed, bar), 0);
}

TEST(PaintTest, ASmallerSurfaceIsDrawnWithinItsBounds) {
  // Five spare words follow the 360 pixels, and the last holds a sentinel that a write there would
  // change. At 30 wide the label's start at 36 is off the surface and the bar's width is 0.
  std::vector<uint32_t> px(30 * 12 + 5, 0);
  px.back() = 0x12345678;
  Pixels p{px.data(), 30, 12, 30};
  Paint(p, State::Recording, 1);
  EXPECT_EQ(px.back(), 0x12345678u);
  EXPECT_EQ(px[0], kEdge);
}

}  // namespace
}  // namespace indicator

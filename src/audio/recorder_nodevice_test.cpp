// Runs with PulseAudio and JACK pointed at servers that do not exist, so the
// machine has no input device.
#include <gtest/gtest.h>
#include <portaudio.h>

#include "audio/recorder.h"

namespace audio {
namespace {

TEST(RecorderNoDevice, NewFailsWithPortAudiosTextAndShutsItDown) {
  base::Channel<std::string> out(4);
  for (int i = 0; i < 2; ++i) {  // a second attempt sees the same, nothing left over
    auto r = Recorder::New(out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), Pa_GetErrorText(paInvalidDevice));
    EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized) << "PortAudio left initialised";
  }
  EXPECT_EQ(out.Size(), 0u);
  EXPECT_FALSE(out.Closed());
  EXPECT_FALSE(HasDefaultInput());
  EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized) << "PortAudio left initialised";
}

// A standby that found no input changes nothing: each session start tries
// afresh and fails with the same text, at once.
TEST(RecorderNoDevice, WithAStandbyNewFailsTheSameAndNothingIsLeftAtShutdown) {
  base::Channel<std::string> out(4);
  {
    Standby standby;
    ASSERT_TRUE(standby.WaitReady(std::chrono::seconds(20)));
    for (int i = 0; i < 2; ++i) {
      auto r = Recorder::New(out);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), Pa_GetErrorText(paInvalidDevice));
    }
    standby.Refresh();  // as a card that came and went again
    ASSERT_TRUE(standby.WaitReady(std::chrono::seconds(20)));
    EXPECT_FALSE(Recorder::New(out).has_value());
  }
  EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized) << "PortAudio left initialised";
  EXPECT_EQ(out.Size(), 0u);
}

}  // namespace
}  // namespace audio

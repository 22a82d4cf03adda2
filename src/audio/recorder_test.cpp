/*
 * Drives the recorder without a sound device: a fake stream stands in for PortAudio, and the tests
 * call Callback themselves where the audio thread would. Samples go in through Callback, are
 * encoded as little-endian floats and come out of a channel the test owns, so each test can
 * inspect what was queued, dropped or refused. The fake counts starts, stops and closes in a log
 * kept outside it. Two tests run Callback on a second thread to exercise it against Start, Stop
 * and the coming and going of a LevelTap.
 */
#include "audio/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace audio {
namespace {

// Appends byte by byte, so zero bytes stay in the string instead of ending it, as they would in a
// literal read as a C string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The wanted bytes are the float's bit pattern reversed: 1.0f is 0x3f800000, so it is sent as 00
// 00 80 3f.
TEST(EncodeChunk, LittleEndianIEEE754) {
  struct Case {
    float sample;
    std::string want;
  } cases[] = {
      {1.0f, bytes({0x00, 0x00, 0x80, 0x3f})},   {-2.0f, bytes({0x00, 0x00, 0x00, 0xc0})},
      {0.0f, bytes({0x00, 0x00, 0x00, 0x00})},   {0.5f, bytes({0x00, 0x00, 0x00, 0x3f})},
      {1e-45f, bytes({0x01, 0x00, 0x00, 0x00})},  // smallest subnormal: low byte first
  };
  for (const auto& c : cases) {
    float s[] = {c.sample};
    EXPECT_EQ(EncodeChunk(s), c.want) << c.sample;
  }
}

// Records what the Recorder asks of its device; the test plays the audio thread.
class FakeStream : public Stream {
 public:
  // Lives outside the stream so that the counts can still be read once the recorder has destroyed
  // it.
  struct Log {
    int starts = 0, stops = 0, closes = 0;
  };
  FakeStream(Log& log, base::Result<void> start_result)
      : log_(log), start_(std::move(start_result)) {}
  base::Result<void> Start() override {
    ++log_.starts;
    return start_;
  }
  base::Result<void> Stop() override {
    ++log_.stops;
    return base::Ok();
  }
  void Close() override { ++log_.closes; }

 private:
  Log& log_;
  base::Result<void> start_;
};

// Both `out` and `log` are held by reference and must outlive the recorder. `start` is what each
// later Start of the fake returns; opening succeeds regardless.
std::unique_ptr<Recorder> newFake(base::Channel<std::string>& out, FakeStream::Log& log,
                                  base::Result<void> start = base::Ok()) {
  auto r = Recorder::WithStream(out, [&](Recorder&) -> base::Result<std::unique_ptr<Stream>> {
    return std::make_unique<FakeStream>(log, start);
  });
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// One full buffer, silent but for its first sample. That sample marks the buffer: the first four
// bytes of a chunk tell which call produced it.
std::vector<float> buffer(float first) {
  std::vector<float> b(kFramesPerBuffer, 0.0f);
  b[0] = first;
  return b;
}

TEST(Recorder, DeliversOnlyBetweenStartAndStop) {
  base::Channel<std::string> out(16);
  FakeStream::Log log;
  auto r = newFake(out, log);

  r->Callback(buffer(1.0f));  // before Start
  ASSERT_TRUE(r->Start().has_value());
  r->Callback(buffer(2.0f));
  r->Stop();
  r->Callback(buffer(3.0f));  // after Stop

  ASSERT_EQ(out.Size(), 1u);
  auto chunk = out.TryReceive().value;
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), kChunkBytes);
  // Spelled out as a number too, so a change to the constant shows up here: 2048 bytes are 512
  // samples of 4 bytes.
  EXPECT_EQ(chunk->size(), 2048u);
  EXPECT_EQ(chunk->substr(0, 4), EncodeChunk(std::vector<float>{2.0f}));

  // Started again, it delivers again; the queue is the caller's and stays open.
  ASSERT_TRUE(r->Start().has_value());
  r->Callback(buffer(4.0f));
  // The earlier chunk was taken out above, so this one can only be the buffer marked 4.0.
  EXPECT_EQ(out.Size(), 1u);
  EXPECT_FALSE(out.Closed());
  EXPECT_EQ(log.starts, 2);
  EXPECT_EQ(log.stops, 1);
}

TEST(Recorder, FullQueueDropsTheNewChunkAndKeepsTheOld) {
  base::Channel<std::string> out(2);
  FakeStream::Log log;
  auto r = newFake(out, log);
  ASSERT_TRUE(r->Start().has_value());
  r->Callback(buffer(1.0f));
  r->Callback(buffer(2.0f));
  r->Callback(buffer(3.0f));  // no room: dropped without waiting

  std::vector<std::string> got;
  while (auto c = out.TryReceive().value) got.push_back(*c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 4), EncodeChunk(std::vector<float>{1.0f}));
  EXPECT_EQ(got[1].substr(0, 4), EncodeChunk(std::vector<float>{2.0f}));

  // A closed queue drops chunks the same way instead of failing.
  out.Close();
  // Nothing is checked afterwards: the test passes if the call returns.
  r->Callback(buffer(4.0f));
}

TEST(Recorder, StartErrorIsTheStreamsAndCloseHappensOnce) {
  base::Channel<std::string> out(4);
  FakeStream::Log log;
  {
    auto r = newFake(out, log, base::Fail("Device unavailable"));
    auto st = r->Start();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "Device unavailable");
    r->Close();
    r->Close();
    EXPECT_EQ(log.closes, 1);
    EXPECT_FALSE(r->Start().has_value());  // closed: no stream to start
  }
  // Read after the scope has destroyed the recorder, which is why the log is declared outside it.
  EXPECT_EQ(log.closes, 1);  // the destructor does not close twice
}

TEST(Recorder, OpenErrorIsReturnedAsIs) {
  base::Channel<std::string> out(4);
  auto r = Recorder::WithStream(out, [](Recorder&) -> base::Result<std::unique_ptr<Stream>> {
    return base::Fail("Invalid device");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid device");
}

// The audio thread keeps calling back while the session thread starts and
// stops: every chunk that arrives is whole, and the flag is the only state
// the two threads share.
TEST(Recorder, CallbackRacesStartAndStop) {
  base::Channel<std::string> out(8);
  FakeStream::Log log;
  auto r = newFake(out, log);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    auto b = buffer(1.0f);
    while (!done.load()) r->Callback(b);
  });
  size_t received = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(r->Start().has_value());
    r->Stop();
    while (auto c = out.TryReceive().value) {
      ASSERT_EQ(c->size(), kChunkBytes);
      ++received;
    }
  }
  done.store(true);
  audio.join();
  // The count is reported, not checked: thread scheduling decides how many callbacks fall between
  // a Start and its Stop.
  SUCCEED() << received << " chunks";
}

TEST(LevelTap, EachRecordedChunkHandsItsPeakOver) {
  base::Channel<std::string> out(16);
  FakeStream::Log log;
  auto r = newFake(out, log);
  std::vector<float> peaks;
  {
    LevelTap tap([&](float p) { peaks.push_back(p); });
    // If this reached the tap, 0.9 would be the first peak and the count below would be six.
    r->Callback(buffer(0.9f));  // not recording yet
    ASSERT_TRUE(r->Start().has_value());
    struct Case {
      std::vector<float> samples;
      float peak;
    } cases[] = {
        {{0.0f, 0.25f, -0.5f, 0.1f}, 0.5f},  // the loudest either way
        {{0.0f, 0.0f}, 0.0f},
        {{-3.0f, 0.2f}, 1.0f},  // clipped input
        {{NAN, 0.3f}, 0.3f},
        {{}, 0.0f},
    };
    // An empty buffer still reports a peak of 0, and a NaN sample is passed over, so there is one
    // peak for each case.
    for (const Case& c : cases) r->Callback(c.samples);
    ASSERT_EQ(peaks.size(), std::size(cases));
    for (size_t i = 0; i < peaks.size(); ++i) EXPECT_EQ(peaks[i], cases[i].peak) << i;
  }
  r->Callback(buffer(0.7f));  // the tap is gone
  EXPECT_EQ(peaks.size(), 5u);
}

TEST(LevelTap, GoingAwayWhileTheAudioThreadRunsIsSafe) {
  base::Channel<std::string> out(4);
  FakeStream::Log log;
  auto r = newFake(out, log);
  ASSERT_TRUE(r->Start().has_value());
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    const std::vector<float> b = buffer(0.5f);
    while (!stop.load()) {
      r->Callback(b);
      // Empties the queue after each callback, so chunks keep finding room while taps come and go.
      while (out.TryReceive().ready) {
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Declared before the tap and so destroyed after it: the callback's counter must still exist
    // until the tap's destructor has finished.
    std::atomic<int> calls{0};
    LevelTap tap([&](float) { calls.fetch_add(1); });
  }
  stop.store(true);
  audio.join();
}

}  // namespace
}  // namespace audio

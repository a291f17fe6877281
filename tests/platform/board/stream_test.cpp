// The capture stream as it arrives in host memory: frame layout, audio, state frames with the
// line script, rates, the K742's lines and the harness feed.
#include <cmath>
#include <map>

#include "rig.h"

namespace board_test {
namespace {

// One 256-byte record of the stream, decoded in place. The body pointer leads into the capture's
// ring and nothing is copied, so a Frame is usable only while the Capture lives and the ring slot
// has not been rewritten.
struct Frame {
  std::uint8_t type;
  std::uint16_t counter;
  const std::uint8_t* body;
};

// Takes the first count slots in ring order: byte 0 is the 0x55 mark, byte 1 the type, bytes 2 and
// 3 the counter with its low byte first, and the other 252 bytes the body. The index wraps at
// kDescriptors, so a larger count reads slots again.
std::vector<Frame> frames_in_ring(const Capture& c, std::size_t count) {
  std::vector<Frame> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* f = c.ring() + 256 * (i % Capture::kDescriptors);
    EXPECT_EQ(f[0], 0x55) << "frame " << i;
    out.push_back({f[1], static_cast<std::uint16_t>(f[2] | (f[3] << 8)), f + 4});
  }
  return out;
}

// Samples are 16-bit two's complement, low byte first. The cast restores the sign: bytes FF FF
// make 65535 and come back as -1.
std::int16_t sample(const std::uint8_t* body, int k) {
  return static_cast<std::int16_t>(body[2 * k] | (body[2 * k + 1] << 8));
}

TEST(Stream, AudioFramesCarryEachLinesTone) {
  Rig rig;
  rig.boot();
  rig.h->set_line_audio(6, board::LineAudio::Silence);
  Capture capture(rig);
  capture.start();
  ASSERT_TRUE(capture.run_until_interrupts(2)) << rig.seed();
  auto frames = frames_in_ring(capture, 128);
  std::map<int, int> seen;
  int expected_line = 0;
  for (const Frame& f : frames) {
    if (f.type >= 0x80) continue;
    // Lines follow one another in order, one frame each per 126 samples.
    ASSERT_EQ(f.type, expected_line) << rig.seed();
    expected_line = (expected_line + 1) % 8;
    // The line's own frame number serves both as the expected counter and as the time base. Frame
    // 1 of a line starts at 126 / 8000 s, so a lost or repeated frame shows as a phase jump.
    int n = seen[f.type]++;
    EXPECT_EQ(f.counter, n) << "per-line frame counter, line " << int(f.type);
    for (int k = 0; k < 126; ++k) {
      double t = (126.0 * n + k) / 8000.0;
      double want = f.type == 6 ? 0 : 8000 * std::sin(2 * M_PI * (300 + 50 * f.type) * t);
      ASSERT_NEAR(sample(f.body, k), want, 1.0) << "line " << int(f.type) << " sample " << k;
    }
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Stream, StateFramesFollowTheLineScript) {
  Rig rig;
  rig.boot();
  board::LineConditions ringing;
  ringing.state0 = 2;
  ringing.state1 = 7;
  ringing.state2 = -5;
  ringing.level = 0x1234;
  ringing.digits = "123456789#ABCD0*";
  // Starts with the capture; the first state frame (20 ms in) shows it.
  rig.h->script_line(2, 0, ringing);
  Capture capture(rig);
  capture.start();
  ASSERT_TRUE(capture.run_until_interrupts(1));
  const Frame* state = nullptr;
  auto frames = frames_in_ring(capture, 64);
  for (const Frame& f : frames) {
    if (f.type == 0x80) {
      state = &f;
      break;
    }
  }
  ASSERT_NE(state, nullptr);
  for (int k = 0; k < 8; ++k) {
    // Each line has a 28-byte record, so eight of them fill 224 of the 252 body bytes.
    const std::uint8_t* r = state->body + 28 * k;
    EXPECT_EQ(r[0], 0x80 + k);
    EXPECT_EQ(r[1], 0x1A);
  }
  const std::uint8_t* r = state->body + 28 * 2;
  EXPECT_EQ(r[3], 2);
  EXPECT_EQ(r[4], 7);
  EXPECT_EQ(static_cast<std::int8_t>(r[5]), -5);
  EXPECT_EQ(r[8] | (r[9] << 8), 0x1234);
  // The count is needed to read the digits, because a zero nibble is itself a digit: '*' has code
  // 0 and '0' has code 10.
  EXPECT_EQ(r[11], 16);
  const std::uint8_t codes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 10, 0};
  for (int d = 0; d < 16; ++d) {
    // Two digits share a byte, the earlier one in the low nibble: '1' and '2' make 0x21 at offset
    // 12.
    std::uint8_t nibble = d % 2 == 0 ? r[12 + d / 2] & 0x0F : r[12 + d / 2] >> 4;
    EXPECT_EQ(nibble, codes[d]) << "digit " << d;
  }
  // Untouched lines report the tone's level and no digits.
  EXPECT_EQ(state->body[28 * 5 + 8] | (state->body[28 * 5 + 9] << 8), 5657);
  EXPECT_EQ(state->body[28 * 5 + 11], 0);
}

TEST(Stream, RateFollowsTheSampleRateAndUnits) {
  struct Case {
    board::Mezzanine mezzanine;
    std::uint32_t rate;
    int lines;
  };
  for (Case c : {Case{board::Mezzanine::None, 8000, 8}, Case{board::Mezzanine::None, 96000, 8},
                 Case{board::Mezzanine::K742, 48000, 16}}) {
    board::BoardDescription d;
    d.mezzanine = c.mezzanine;
    Rig rig(d);
    rig.boot();
    // The rate goes out low byte first. The third byte matters: 96000 is 0x17700 and does not fit
    // in 16 bits.
    Bytes rate = {static_cast<std::uint8_t>(c.rate), static_cast<std::uint8_t>(c.rate >> 8),
                  static_cast<std::uint8_t>(c.rate >> 16), 0};
    // Each unit serves eight lines and has its own rate, so the 16-line case writes to units 0 and
    // 1.
    for (int unit = 0; unit < c.lines / 8; ++unit) {
      ASSERT_TRUE(rig.dsp_write(unit, Rig::header(0x01, 4), rate));
    }
    Capture capture(rig);
    capture.start();
    // The first 100 ms are left out of the measurement. The two snapshots are then one second
    // apart, so their difference is already a rate per second.
    rig.run_for(100'000'000);
    auto before = rig.h->stream_counters();
    rig.run_for(1'000'000'000);
    auto after = rig.h->stream_counters();
    for (int line = 0; line < 16; ++line) {
      double per_second = static_cast<double>(after.line_bytes[line] - before.line_bytes[line]);
      double want = line < c.lines ? 2.0 * c.rate : 0;
      EXPECT_NEAR(per_second, want, 252) << "line " << line << " at " << c.rate;
    }
    // Each unit sends a state frame every 20 ms: 50 a second for 8 lines, 100 for 16.
    EXPECT_NEAR(after.state_frames - before.state_frames, 50.0 * c.lines / 8, 1.0);
    EXPECT_EQ(after.frames_dropped, 0u);
  }
}

TEST(Stream, TheHarnessFeedReplacesTheFrames) {
  Rig rig;
  rig.boot();
  Bytes fed(3000);
  for (std::size_t i = 0; i < fed.size(); ++i) fed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  rig.h->feed_stream(fed);
  Capture capture(rig);
  capture.start();
  rig.run_for(100'000'000);
  // 3000 bytes are 11 descriptors of 256 and 184 bytes over; that remainder must not reach the
  // ring.
  auto c = rig.h->stream_counters();
  EXPECT_EQ(c.feed_bytes, 2816u) << "whole descriptors only: 11 of 256 bytes";
  EXPECT_TRUE(std::equal(fed.begin(), fed.begin() + 2816, capture.ring()));
  // Back to generated frames: the rest of the feed is dropped.
  rig.h->end_feed();
  rig.run_for(100'000'000);
  EXPECT_GT(rig.h->stream_counters().audio_frames, 0u);
}

}  // namespace
}  // namespace board_test

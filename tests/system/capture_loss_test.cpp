// A full-rate recording: sixteen lines at 96 kHz read every 20 ms for 30 virtual seconds. No
// byte the board delivered may be lost, and every audio frame must reach its line's ring within
// 8 ms of its DMA write.
#include "control_fixture.h"

#include "capture_measure.h"

namespace k718test {
namespace {

class CaptureLoss : public DriverTest {};

TEST_F(CaptureLoss, SixteenLinesAt96kHzLoseNothingAndArriveWithin8ms) {
  boot();
  CaptureSettings settings;
  settings.duration = 30 * machine::kSecond;
  CaptureFigures f = CaptureSession(m(), settings).run();
  ASSERT_TRUE(f.set_up) << f.failure;
  ASSERT_EQ(f.failure, "");

  EXPECT_EQ(f.stamp_gaps, 0u) << "the measurement itself missed frames";
  EXPECT_EQ(f.board_frames_dropped, 0u) << "the board's FIFO overflowed: the DMA was not served";
  // 96 000 samples of 2 bytes per second and line, for 30 s.
  for (int l = 0; l < 16; l++) {
    SCOPED_TRACE(l);
    EXPECT_GT(f.expected[l], 29ull * 96000 * 2);
    EXPECT_GE(f.counted[l], f.expected[l]) << "bytes delivered by the board never reached the ring";
    EXPECT_LE(f.counted[l], f.produced[l]);
    EXPECT_EQ(f.read[l], f.counted[l]) << "bytes in the ring never reached the application";
  }
  EXPECT_EQ(f.lost_bytes(), 0u);
  EXPECT_EQ(f.frames_unmatched, 0u);
  EXPECT_GT(f.frames_measured, 16ull * 29 * 96000 * 2 / 252);
  EXPECT_LE(f.latency_max_ms, 8.0) << "p99 " << f.latency_p99_ms << " ms";
  std::cout << "[k718] frames " << f.frames_measured << ", latency p99 " << f.latency_p99_ms
            << " ms, max " << f.latency_max_ms << " ms\n";
}

}  // namespace
}  // namespace k718test

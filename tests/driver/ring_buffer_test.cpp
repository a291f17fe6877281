// The byte FIFO: wrap-around, the no-overwrite rule, the reset of the counts when a get empties
// the ring, and both lock forms. Runs in kernel context on a machine without boards.
#include "driver_fixture.h"

namespace k718test {
namespace {

class RingBufferTest : public ::testing::Test {
 protected:
  void run(std::function<void()> body) {
    machine::Result r = m_.run_in_kernel(std::move(body));
    ASSERT_TRUE(r.finished()) << r.report;
    EXPECT_EQ(m_.problems(), "") << m_.seed_note();
  }
  machine::Machine m_{machine_spec({})};
};

std::vector<std::uint8_t> seq(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t k = 0; k < n; k++) v[k] = std::uint8_t(first + k);
  return v;
}

TEST_F(RingBufferTest, GetAcrossTheEndReturnsBytesInOrderAndResetsCounts) {
  run([] {
    PRING_BUFFER ring = create_ring_buffer(16);
    ASSERT_NE(ring, nullptr);
    // Bring the positions to 14: put 14 bytes and take them again (without emptying
    // the ring at the last one, so the counts keep running).
    std::vector<std::uint8_t> filler = seq(100, 15);
    ASSERT_EQ(ring_put(ring, filler.data(), 15), 15u);
    std::vector<std::uint8_t> sink(16);
    ASSERT_EQ(ring_get(ring, sink.data(), 14), 14u);
    EXPECT_EQ(ring->out, 14u);
    // Position 14 holds 114; the put below adds 1, 2, 3 at positions 15, 0 and 1.
    std::vector<std::uint8_t> more = {1, 2, 3};
    ASSERT_EQ(ring_put(ring, more.data(), 3), 3u);
    EXPECT_EQ(ring_fill(ring), 4u);
    std::vector<std::uint8_t> got(4, 0);
    EXPECT_EQ(ring_get(ring, got.data(), 4), 4u);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{114, 1, 2, 3}));
    EXPECT_EQ(ring->in, 0u);
    EXPECT_EQ(ring->out, 0u);
    free_ring_buffer(ring);
  });
}

struct PutCase {
  ULONG already;  // bytes in the ring before
  ULONG put;
  ULONG taken;  // expected
};

TEST_F(RingBufferTest, PutTakesOnlyWhatFits) {
  const PutCase cases[] = {{0, 16, 16}, {10, 10, 6}, {16, 1, 0}, {0, 0, 0}, {3, 40, 13}};
  run([&] {
    for (const PutCase& c : cases) {
      PRING_BUFFER ring = create_ring_buffer(16);
      ASSERT_NE(ring, nullptr);
      std::vector<std::uint8_t> a = seq(0, c.already), b = seq(50, c.put);
      ASSERT_EQ(ring_put(ring, a.data(), c.already), c.already);
      EXPECT_EQ(ring_put(ring, b.data(), c.put), c.taken) << c.already << "+" << c.put;
      std::vector<std::uint8_t> all(32);
      ULONG n = ring_get(ring, all.data(), 32);
      ASSERT_EQ(n, c.already + c.taken);
      // Nothing was overwritten: the old bytes come first, then the head of the new ones.
      for (ULONG k = 0; k < c.already; k++) {
        EXPECT_EQ(all[k], std::uint8_t(k));
      }
      for (ULONG k = 0; k < c.taken; k++) {
        EXPECT_EQ(all[c.already + k], std::uint8_t(50 + k));
      }
      free_ring_buffer(ring);
    }
  });
}

TEST_F(RingBufferTest, DpcFormsShareTheRingWithThePassiveForms) {
  run([] {
    PRING_BUFFER ring = create_ring_buffer(64);
    ASSERT_NE(ring, nullptr);
    std::vector<std::uint8_t> data = seq(7, 40);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(ring_put_at_dpc(ring, data.data(), 40), 40u);
    KeLowerIrql(irql);
    std::vector<std::uint8_t> half(20);
    EXPECT_EQ(ring_get(ring, half.data(), 20), 20u);
    EXPECT_EQ(half, seq(7, 20));
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    std::vector<std::uint8_t> rest(64);
    EXPECT_EQ(ring_get_at_dpc(ring, rest.data(), 64), 20u);
    KeLowerIrql(irql);
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + 20, data.begin() + 20));
    EXPECT_EQ(ring_fill(ring), 0u);
    ring_put(ring, data.data(), 5);
    ring_clear(ring);
    EXPECT_EQ(ring_fill(ring), 0u);
    free_ring_buffer(ring);
  });
}

TEST_F(RingBufferTest, CreationFailsCleanlyWhenPoolIsShort) {
  // The second allocation (the data area) fails: no record may be left behind.
  m_.kernel().faults().fail_nth(sim::kernel::FaultSite::ExAllocatePoolWithTag, 2);
  run([] { EXPECT_EQ(create_ring_buffer(256), nullptr); });
  m_.kernel().faults().clear_all();
  m_.kernel().faults().fail_nth(sim::kernel::FaultSite::ExAllocatePoolWithTag, 1);
  run([] { EXPECT_EQ(create_ring_buffer(256), nullptr); });
}

}  // namespace
}  // namespace k718test

// Interrupt service and deferred processing: which interrupts are claimed, how each cause is
// served, the order of the doorbell and the block copy, and the DMA block cycle.
#include "driver_fixture.h"

namespace k718test {
namespace {

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { start_boards_and_take_extension(dm_, &ext_); }
  void TearDown() override { EXPECT_EQ(dm_.finish(), "") << dm_.m().seed_note(); }

  void in_kernel(std::function<void()> body) {
    machine::Result r = dm_.kernel_call(std::move(body));
    ASSERT_TRUE(r.finished()) << r.report;
  }
  void change_register(ULONG offset, ULONG set, ULONG clear) {
    in_kernel([&] {
      BRIDGE_REGISTER_CHANGE change{ext_, offset, set, clear};
      KeSynchronizeExecution(ext_->interrupt, modify_bridge_register, &change);
    });
  }
  std::vector<machine::Access> writes() {
    std::vector<machine::Access> w;
    for (const machine::Access& a : dm_.m().trace()) {
      if (a.write) w.push_back(a);
    }
    return w;
  }

  DriverMachine dm_{machine_spec({board_spec()})};
  PDEVICE_EXTENSION ext_ = nullptr;
};

TEST_F(InterruptTest, ForeignSpuriousAndGoneInterruptsAreNotClaimed) {
  ASSERT_NE(ext_->interrupt, nullptr);
  for (bool gone : {false, true}) {
    dm_.harness().set_gone(gone);
    dm_.m().clear_trace();
    dm_.m().set_trace(true);
    BOOLEAN claimed = TRUE;
    in_kernel([&] { claimed = interrupt_service(ext_->interrupt, ext_); });
    dm_.m().set_trace(false);
    EXPECT_FALSE(claimed) << (gone ? "gone" : "nothing pending");
    EXPECT_TRUE(writes().empty()) << (gone ? "gone" : "nothing pending");
  }
  dm_.harness().set_gone(false);
}

TEST_F(InterruptTest, EachSourceIsServedAndTheBridgeInterruptComesBack) {
  struct Case {
    const char* name;
    ULONG enable_offset, enable_bits;  // made true before the source is raised
    std::function<void(board::Harness&)> raise;
    std::function<bool(board::Harness&, const std::vector<machine::Access>&)> served;
  };
  const Case cases[] = {
      {"local input", INTCSR, INTCSR_LOCAL_INPUT_ENABLE,
       [](board::Harness& h) { h.set_local_interrupt_input(true); },
       [](board::Harness& h, const std::vector<machine::Access>&) {
         return (h.bridge_register(INTCSR) & INTCSR_LOCAL_INPUT_ENABLE) == 0;
       }},
      {"outbound post queue", OPQIM, 0, [](board::Harness& h) { h.raise_outbound_post_queue(); },
       [](board::Harness& h, const std::vector<machine::Access>&) {
         return (h.bridge_register(OPQIM) & OPQIM_MASKED) != 0;
       }},
      {"DMA channel 1", DMAMODE1, DMAMODE_INT_TO_PCI,
       [](board::Harness& h) { h.raise_dma1_done(); },
       [](board::Harness&, const std::vector<machine::Access>& w) {
         for (auto& a : w) {
           if (a.window == WINDOW_BRIDGE && a.offset == DMACSR && (a.value & DMACSR1_CLEAR_INT))
             return true;
         }
         return false;
       }},
      {"PCI abort", INTCSR, INTCSR_PCI_ABORT_ENABLE, [](board::Harness& h) { h.raise_pci_abort(); },
       [](board::Harness&, const std::vector<machine::Access>& w) {
         for (auto& a : w) {
           if (a.window == machine::Access::Config && a.offset == PCI_COMMAND_STATUS_OFFSET)
             return true;
         }
         return false;
       }},
  };
  for (const Case& c : cases) {
    if (c.enable_offset == OPQIM) {
      in_kernel([&] { bridge_write(ext_, OPQIM, 0); });
    } else {
      change_register(c.enable_offset, c.enable_bits, 0);
    }
    if (c.enable_offset == DMAMODE1) change_register(INTCSR, INTCSR_DMA1_ENABLE, 0);
    dm_.m().clear_trace();
    dm_.m().set_trace(true);
    c.raise(dm_.harness());
    dm_.m().run_for(2 * kMillisecond);
    dm_.m().set_trace(false);
    EXPECT_TRUE(c.served(dm_.harness(), writes())) << c.name;
    EXPECT_NE(dm_.harness().bridge_register(INTCSR) & INTCSR_PCI_INT_ENABLE, 0u) << c.name;
    if (c.enable_offset == INTCSR && c.enable_bits == INTCSR_LOCAL_INPUT_ENABLE) {
      dm_.harness().set_local_interrupt_input(false);
    }
  }
}

TEST_F(InterruptTest, DoorbellIsHandedOverBeforeTheBlockIsCopied) {
  dm_.m().clear_trace();
  dm_.m().set_trace(true);
  ULONG fill_before = 0, fill_after = 0;
  in_kernel([&] {
    ext_->capture_mode = CAPTURE_FOR_THREAD;
    fill_before = ring_fill(ext_->capture_ring);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    deferred_service(&ext_->dpc, ext_, (PVOID)(ULONG_PTR)(CAUSE_DOORBELL | CAUSE_DMA0_DONE),
                     nullptr);
    KeLowerIrql(irql);
    fill_after = ring_fill(ext_->capture_ring);
    ext_->capture_mode = CAPTURE_IDLE;
    ext_->dma_ring_offset = 0;
    ring_clear(ext_->capture_ring);
  });
  dm_.m().set_trace(false);
  EXPECT_EQ(fill_after - fill_before, ULONG(DMA_BLOCK_SIZE));
  int doorbell_at = -1, dma_at = -1, i = 0;
  for (const machine::Access& a : writes()) {
    if (a.window == WINDOW_BRIDGE && a.offset == L2PDBELL && doorbell_at < 0) doorbell_at = i;
    if (a.window == WINDOW_BRIDGE && a.offset == DMACSR && dma_at < 0) dma_at = i;
    i++;
  }
  ASSERT_GE(doorbell_at, 0);
  ASSERT_GE(dma_at, 0);
  EXPECT_LT(doorbell_at, dma_at);
}

TEST_F(InterruptTest, BlockInterruptWhileStoppingSignalsInsteadOfCopying) {
  LONG signalled = 0;
  ULONG fill = 1;
  in_kernel([&] {
    KeClearEvent(&ext_->capture_stopped_event);
    ext_->capture_mode = CAPTURE_STOPPING;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    deferred_service(&ext_->dpc, ext_, (PVOID)(ULONG_PTR)CAUSE_DMA0_DONE, nullptr);
    KeLowerIrql(irql);
    signalled = KeReadStateEvent(&ext_->capture_stopped_event);
    fill = ring_fill(ext_->capture_ring);
    ext_->capture_mode = CAPTURE_IDLE;
    KeClearEvent(&ext_->capture_stopped_event);
  });
  EXPECT_NE(signalled, 0);
  EXPECT_EQ(fill, 0u);
  EXPECT_EQ(ext_->dma_ring_offset, 0u);
}

TEST_F(InterruptTest, BlockOffsetFollowsTheDescriptorCycle) {
  NTSTATUS started = -1;
  in_kernel([&] { started = start_capture(ext_, CAPTURE_RAW); });
  ASSERT_EQ(started, STATUS_SUCCESS);
  // More than one turn of the 1 MiB ring: the offset wraps to 0 after 64 blocks.
  machine::Result r = dm_.m().run_until(
      [&] { return dm_.harness().stream_counters().dma_interrupts >= 70; }, 60 * kSecond);
  ASSERT_TRUE(r.finished()) << r.report;
  // The DPC of the last interrupt may still be on its way.
  std::uint64_t blocks = dm_.harness().stream_counters().dma_interrupts;
  ULONG offset = ext_->dma_ring_offset;
  EXPECT_TRUE(offset == ULONG((blocks % 64) * DMA_BLOCK_SIZE) ||
              offset == ULONG(((blocks - 1) % 64) * DMA_BLOCK_SIZE))
      << offset << " after " << blocks << " blocks";
  EXPECT_EQ(offset % DMA_BLOCK_SIZE, 0u);
  // The capture ring is full after 64 blocks; later blocks are dropped, nothing overwritten.
  in_kernel([&] {
    EXPECT_EQ(ring_fill(ext_->capture_ring), ULONG(CAPTURE_RING_SIZE));
    stop_capture(ext_);
  });
  EXPECT_EQ(ext_->capture_mode, CAPTURE_IDLE);
  EXPECT_FALSE(ext_->dma_running);
}

}  // namespace
}  // namespace k718test

namespace k718test {
namespace {

// A PCI abort is cleared through the bus driver from the DPC. When the bus driver pends that
// configuration request the DPC cannot wait: it must give the request up without leaking it
// or letting the bus driver write into a stack that is gone.
// The DPC clears a PCI abort through the bus interface: configuration requests are refused at
// DISPATCH_LEVEL, and the interface never pends, also where the bus driver pends requests.
TEST(PciAbort, ClearedThroughTheBusInterfaceAtDispatchLevel) {
  machine::BoardSpec spec = board_spec();
  spec.config_answer = machine::Answer::Pended;
  DriverMachine dm(machine_spec({spec}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  ASSERT_TRUE(dm.ext()->bus_interface_held);
  dm.m().clear_trace();
  dm.m().set_trace(true);
  dm.harness().raise_pci_abort();
  dm.m().run_for(10 * kMillisecond);
  dm.m().set_trace(false);
  int status_writes = 0;
  for (const machine::Access& a : dm.m().trace()) {
    if (a.write && a.window == machine::Access::Config && a.offset == PCI_COMMAND_STATUS_OFFSET)
      status_writes++;
  }
  EXPECT_EQ(status_writes, 1) << "the status word written back once, which clears the abort";
  std::uint32_t intcsr = dm.harness().bridge_register(INTCSR);
  EXPECT_NE(intcsr & INTCSR_PCI_ABORT_ENABLE, 0u) << "cleared, so the source stays on";
  EXPECT_NE(intcsr & INTCSR_PCI_INT_ENABLE, 0u);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

// Without the bus interface the abort cannot be cleared at DISPATCH_LEVEL: the source is
// switched off rather than interrupting for ever.
TEST(PciAbort, WithoutTheBusInterfaceTheSourceIsSwitchedOff) {
  DriverMachine dm(machine_spec({board_spec()}));
  ASSERT_TRUE(dm.m().start_boards().ok());
  PDEVICE_EXTENSION ext = dm.ext();
  machine::Result r = dm.kernel_call([&] { release_bus_interface(ext); });
  ASSERT_TRUE(r.finished()) << r.report;
  dm.harness().raise_pci_abort();
  dm.m().run_for(10 * kMillisecond);
  std::uint32_t intcsr = dm.harness().bridge_register(INTCSR);
  EXPECT_EQ(intcsr & INTCSR_PCI_ABORT_ENABLE, 0u);
  EXPECT_NE(intcsr & INTCSR_PCI_INT_ENABLE, 0u);
  EXPECT_EQ(dm.finish(), "") << dm.m().seed_note();
}

}  // namespace
}  // namespace k718test

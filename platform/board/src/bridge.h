// The PCI 9056 bridge: runtime registers, mailboxes, doorbells, interrupt control, DMA.
#pragma once

#include <cstdint>
#include <vector>

#include "board/board.h"
#include "board/harness.h"
#include "engine/engine.h"
#include "lifetime.h"
#include "stream.h"

namespace board::detail {

// Register offsets and bits of the bridge, as its data book names them.
namespace reg {
constexpr std::uint32_t kOpqis = 0x30, kOpqim = 0x34;
constexpr std::uint32_t kMailbox0 = 0x40, kMailbox7 = 0x5C;
constexpr std::uint32_t kP2lDoorbell = 0x60, kL2pDoorbell = 0x64;
constexpr std::uint32_t kIntcsr = 0x68, kCntrl = 0x6C, kPciHidr = 0x70, kPciHrev = 0x74;
constexpr std::uint32_t kMailbox0Alias = 0x78, kMailbox1Alias = 0x7C;
constexpr std::uint32_t kDmaMode0 = 0x80, kDmaPadr0 = 0x84, kDmaLadr0 = 0x88, kDmaSiz0 = 0x8C,
                        kDmaDpr0 = 0x90, kDmaMode1 = 0x94, kDmaCsr = 0xA8, kDmaDac0 = 0xB4;

constexpr std::uint32_t kIntPciEnable = 1u << 8, kIntDoorbellEnable = 1u << 9,
                        kIntAbortEnable = 1u << 10, kIntLocalEnable = 1u << 11,
                        kIntDoorbellActive = 1u << 13, kIntAbortActive = 1u << 14,
                        kIntLocalActive = 1u << 15, kIntDma0Enable = 1u << 18,
                        kIntDma1Enable = 1u << 19, kIntLocalDoorbellActive = 1u << 20,
                        kIntDma0Active = 1u << 21, kIntDma1Active = 1u << 22;
constexpr std::uint32_t kCntrlSoftwareReset = 1u << 30;
constexpr std::uint32_t kModeScatterGather = 1u << 9, kModeDoneInterrupt = 1u << 10,
                        kModeInterruptToPci = 1u << 17;
constexpr std::uint8_t kCsrEnable = 0x01, kCsrStart = 0x02, kCsrAbort = 0x04, kCsrClearInt = 0x08,
                       kCsrDone = 0x10;
constexpr std::uint32_t kDescPciSpace = 0x1, kDescEndOfChain = 0x2, kDescInterrupt = 0x4,
                        kDescToPci = 0x8;
constexpr std::uint32_t kVendorDevice = 0x905610B5;
constexpr std::uint32_t kRevision = 0xBA;
}  // namespace reg

// What the bridge reaches around it.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  virtual sim::Engine& engine() = 0;
  virtual HostBus& bus() = 0;
  virtual CaptureStream& stream() = 0;
  virtual void interrupt_changed() = 0;
  virtual void doorbell_to_board() = 0;
  virtual void software_reset(bool asserted) = 0;
  virtual bool pci_abort_active() = 0;
  virtual void master_abort() = 0;
  virtual bool dma_allowed() = 0;  // D0, bus mastering on, board present
  virtual StreamCounters& counters() = 0;
  virtual void stamp(const FrameStamp& stamp) = 0;
};

// DMA channel 0: scatter-gather through descriptors in host memory, fed by the stream.
//
// Descriptors are executed in batches: the channel reads ahead to the next descriptor that
// interrupts or ends the chain (at most 64), works out from the stream when each would be
// complete, and writes all of them at the last one's time. Nothing outside can tell: host
// memory is only looked at after an interrupt, and anything that changes the stream, reads a
// channel register or stops the channel first completes what is due at that moment.
class DmaChannel0 {
 public:
  static constexpr unsigned kBatch = 64;
  static sim::Nanos transfer_time(std::uint32_t bytes) { return 200 + 2 * sim::Nanos{bytes}; }

  explicit DmaChannel0(BridgeHost& host);
  ~DmaChannel0();
  void reset();  // power-on and software reset: idle, done, registers 0

  std::uint32_t read(std::uint32_t offset);  // 0x80..0x90, 0xB4
  void write(std::uint32_t offset, std::uint32_t value);
  std::uint8_t csr();
  void write_csr(std::uint8_t value);
  bool pending() const { return pending_; }
  std::uint32_t mode() const { return mode_; }
  bool running() const { return running_; }
  // Completes what is due now and plans again (the stream or the permissions changed).
  void refresh();
  void set_stalled(bool stalled);
  // The harness forces the enable and done bits (as if the channel were in that state).
  void force_csr(std::uint8_t value) {
    enabled_ = value & reg::kCsrEnable;
    done_ = value & reg::kCsrDone;
  }
  void catch_up() {
    if (running_) sync(host_.engine().now());
  }

 private:
  struct Descriptor {
    std::uint32_t self, pci, local, size, next;
    sim::Nanos done;
  };
  void start();
  void abort();
  void plan();
  void cancel_event();
  void sync(sim::Nanos t);
  void execute(const Descriptor& d);
  void finish(bool interrupt);
  void fault();

  BridgeHost& host_;
  std::uint32_t mode_ = 0, padr_ = 0, ladr_ = 0, siz_ = 0, dpr_ = 0, dac_ = 0;
  bool enabled_ = false, done_ = true, pending_ = false;
  bool running_ = false, aborting_ = false, stalled_ = false, block_mode_ = false;
  std::uint32_t current_ = 0;  // bus address of the next descriptor
  sim::Nanos last_done_ = 0;
  std::vector<Descriptor> plan_;
  std::size_t next_ = 0;
  sim::EventId event_ = 0;
  bool event_live_ = false;
  std::uint64_t generation_ = 0;
  Lifetime lifetime_;
};

class Bridge {
 public:
  explicit Bridge(BridgeHost& host);

  void power_on(std::uint32_t mailbox0, std::uint32_t mailbox1, std::uint32_t mailbox4);
  void power_off();
  // Bus side, any width at any offset (BAR 0 and BAR 1).
  std::uint32_t read(std::uint32_t offset, unsigned width);
  void write(std::uint32_t offset, unsigned width, std::uint32_t value);
  // One dword with the bytes of 'mask' written.
  std::uint32_t read32(std::uint32_t offset);
  void write32(std::uint32_t offset, std::uint32_t value, std::uint32_t mask);
  // Raw contents without side effects (harness).
  std::uint32_t peek(std::uint32_t offset);
  void poke(std::uint32_t offset, std::uint32_t value);

  // Whether INTA# should be asserted, leaving power and presence aside.
  bool interrupt_condition();

  // Board side.
  std::uint32_t mailbox(int index) const { return regs_[(reg::kMailbox0 >> 2) + index]; }
  void set_mailbox(int index, std::uint32_t value);
  std::uint32_t take_doorbell();  // doorbell to the board: read and clear
  std::uint32_t doorbell_to_board() const { return p2l_; }
  void clear_doorbell_to_board() { p2l_ = 0; }
  void ring_host(std::uint32_t bits);
  void or_intcsr(std::uint32_t bits);
  void or_register(std::uint32_t offset, std::uint32_t bits);
  void set_local_input(bool active);
  void raise_outbound_post_queue();
  void raise_dma1_done();
  void board_reset();  // what the software reset does to the bridge
  DmaChannel0& dma0() { return dma0_; }

 private:
  BridgeHost& host_;
  std::uint32_t regs_[128] = {};
  std::uint32_t p2l_ = 0, l2p_ = 0, intcsr_ = 0;
  bool local_input_ = false, opq_pending_ = false, dma1_pending_ = false;
  std::uint8_t dmacsr1_ = reg::kCsrDone;
  DmaChannel0 dma0_;
};

}  // namespace board::detail

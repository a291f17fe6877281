// DMA channel 0 of the bridge (see bridge.h for the batching rule).
#include <algorithm>
#include <cstring>

#include "bridge.h"

namespace board::detail {

DmaChannel0::DmaChannel0(BridgeHost& host) : host_(host) {}

DmaChannel0::~DmaChannel0() {
  // The planned event captures a bare this, so it must not outlive the channel.
  cancel_event();
}

void DmaChannel0::cancel_event() {
  // event_live_ tells whether event_ is still scheduled; the event clears it on firing, so a spent
  // id is never cancelled.
  if (event_live_) host_.engine().cancel(event_);
  event_live_ = false;
}

void DmaChannel0::reset() {
  cancel_event();
  // Turns a waiting abort timer into a no-op; otherwise it would call finish() on the freshly
  // reset channel.
  ++generation_;
  mode_ = padr_ = ladr_ = siz_ = dpr_ = dac_ = 0;
  enabled_ = false;
  done_ = true;
  pending_ = false;
  running_ = aborting_ = block_mode_ = false;
  plan_.clear();
  next_ = 0;
  host_.stream().stop();
}

std::uint32_t DmaChannel0::read(std::uint32_t offset) {
  // Brings the registers up to the last descriptor due by now, since batches are otherwise carried
  // out late.
  if (running_) sync(host_.engine().now());
  switch (offset) {
    case reg::kDmaMode0:
      return mode_;
    case reg::kDmaPadr0:
      return padr_;
    case reg::kDmaLadr0:
      return ladr_;
    case reg::kDmaSiz0:
      return siz_;
    case reg::kDmaDpr0:
      return dpr_;
    case reg::kDmaDac0:
      return dac_;
    default:
      return 0;
  }
}

void DmaChannel0::write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case reg::kDmaMode0:
      mode_ = value;
      break;
    case reg::kDmaPadr0:
      padr_ = value;
      break;
    case reg::kDmaLadr0:
      ladr_ = value;
      break;
    case reg::kDmaSiz0:
      // Sizes are 23 bits wide, here as in descriptors read by plan().
      siz_ = value & 0x7FFFFF;
      break;
    case reg::kDmaDpr0:
      dpr_ = value;
      break;
    case reg::kDmaDac0:
      dac_ = value;
      break;
    default:
      break;
  }
}

std::uint8_t DmaChannel0::csr() {
  if (running_) sync(host_.engine().now());
  // Start, abort and clear-interrupt are commands: they read as 0.
  std::uint8_t v = enabled_ ? reg::kCsrEnable : 0;
  if (done_) v |= reg::kCsrDone;
  return v;
}

// Abort wins over start when both are set. Start needs enable in the same value: 0x03 starts, 0x02
// does not. While an abort is still settling, start is ignored.
void DmaChannel0::write_csr(std::uint8_t value) {
  bool was_enabled = enabled_;
  enabled_ = value & reg::kCsrEnable;
  if (value & reg::kCsrClearInt) pending_ = false;
  if (value & reg::kCsrAbort) {
    abort();
    return;
  }
  if ((value & reg::kCsrStart) && enabled_ && !running_ && !aborting_) {
    start();
    return;
  }
  if (running_ && was_enabled != enabled_) refresh();  // clearing enable pauses the channel
}

void DmaChannel0::start() {
  // Latched here, so a mode write during the transfer cannot switch between block and chain.
  block_mode_ = !(mode_ & reg::kModeScatterGather);
  running_ = true;
  done_ = false;
  plan_.clear();
  next_ = 0;
  last_done_ = host_.engine().now();
  if (!block_mode_) {
    if (!(dpr_ & reg::kDescPciSpace) || dac_ != 0) {
      // Descriptors in local memory or above 4 GiB are beyond this board.
      fault();
      return;
    }
    // The low four bits are flags: 0x1009 means a descriptor at 0x1000.
    current_ = dpr_ & ~0xFu;
  }
  // The stream must be running before plan() asks it when bytes will be ready.
  host_.stream().start(host_.engine().now());
  plan();
}

void DmaChannel0::abort() {
  if (!running_) return;
  sim::Nanos now = host_.engine().now();
  // What is already due still counts. This may end the chain normally, and then there is nothing
  // left to abort.
  sync(now);
  cancel_event();
  plan_.clear();
  next_ = 0;
  if (!running_) return;  // it finished on its own just now
  running_ = false;
  aborting_ = true;
  host_.stream().stop();
  // Until the timer fires, running_ and done_ are both false and aborting_ blocks a new start. The
  // number lets the timer notice a reset in between.
  std::uint64_t generation = ++generation_;
  host_.engine().after(1'000, lifetime_.guard([this, generation] {
    if (generation != generation_) return;
    aborting_ = false;
    finish(true);
  }));
}

// Common end of a chain, an abort and a fault. The done interrupt also needs its bit in the mode
// register, but the host is told to re-evaluate the line in any case.
void DmaChannel0::finish(bool interrupt) {
  running_ = false;
  done_ = true;
  host_.stream().stop();
  if (interrupt && (mode_ & reg::kModeDoneInterrupt)) {
    pending_ = true;
    ++host_.counters().dma_interrupts;
  }
  host_.interrupt_changed();
}

void DmaChannel0::fault() {
  ++host_.counters().dma_faults;
  cancel_event();
  plan_.clear();
  next_ = 0;
  host_.master_abort();
  // Ends without a done interrupt; the host learns of the failure from master_abort().
  finish(false);
}

// Stalling leaves the channel running without a plan, because plan() returns early; releasing it
// plans again from current_.
void DmaChannel0::set_stalled(bool stalled) {
  if (stalled_ == stalled) return;
  if (stalled && running_) sync(host_.engine().now());
  stalled_ = stalled;
  refresh();
}

void DmaChannel0::refresh() {
  if (!running_) return;
  // Must precede dropping the plan, or descriptors already due would be planned again with later
  // times. current_ moves only past executed descriptors, so the rest are read anew.
  sync(host_.engine().now());
  cancel_event();
  plan_.clear();
  next_ = 0;
  plan();
}

void DmaChannel0::plan() {
  if (!running_ || !enabled_ || stalled_ || !host_.dma_allowed()) return;
  sim::Engine& engine = host_.engine();
  const sim::Nanos now = engine.now();
  CaptureStream& stream = host_.stream();
  plan_.clear();
  next_ = 0;
  std::uint64_t bytes = 0;
  // A transfer starts neither before now nor before the previous one has ended.
  sim::Nanos previous = std::max(now, last_done_);
  std::uint32_t at = current_;
  CaptureStream::Lookahead look = stream.lookahead();
  for (unsigned i = 0; i < kBatch; ++i) {
    Descriptor d{};
    if (block_mode_) {
      // Block mode poses as a single descriptor that ends the chain, so the loop stops after one
      // pass.
      d = {0, padr_, ladr_, siz_, (dpr_ & reg::kDescToPci) | reg::kDescEndOfChain, 0};
    } else {
      std::uint32_t words[4];
      if (!host_.bus().dma_read(at, words, sizeof words)) {
        if (plan_.empty()) {
          fault();
          return;
        }
        break;  // the faulty read is repeated, and reported, when its turn comes
      }
      d = {at, words[0], words[1], words[2] & 0x7FFFFF, words[3], 0};
    }
    sim::Nanos ready = now;
    if (d.next & reg::kDescToPci) {
      // The sum runs over the batch because its descriptors take consecutive stream bytes. If the
      // stream cannot say when they will exist, the batch ends before this descriptor.
      bytes += d.size;
      ready = stream.time_for(look, bytes);
      if (ready == sim::kNever) break;
    }
    // Two 4096-byte descriptors take 200 + 2 * 4096 = 8392 each. If their data is ready at 5000
    // and 6000, they complete at 13392 and 21784: the second waits for the first, not for its
    // data.
    d.done = std::max(ready, previous) + transfer_time(d.size);
    previous = d.done;
    plan_.push_back(d);
    // Stopping here makes the event fall exactly on the interrupt's time.
    if (d.next & (reg::kDescInterrupt | reg::kDescEndOfChain)) break;
    at = d.next & ~0xFu;
  }
  // No event is set; the channel stays running until refresh() plans again.
  if (plan_.empty()) return;  // waiting for the stream
  event_live_ = true;
  event_ = engine.at(plan_.back().done, [this] {
    event_live_ = false;
    sync(host_.engine().now());
    // Still running means that the batch ended before the chain did, so the next one is planned.
    if (running_ && next_ >= plan_.size()) plan();
  });
}

void DmaChannel0::sync(sim::Nanos t) {
  if (next_ >= plan_.size()) return;
  // The stream has to hold the bytes before execute() takes them.
  host_.stream().produce_until(t);
  while (running_ && next_ < plan_.size() && plan_[next_].done <= t) {
    // Copied, and next_ advanced first, because execute() can reach fault(), which clears plan_
    // under a reference.
    Descriptor d = plan_[next_++];
    execute(d);
  }
}

void DmaChannel0::execute(const Descriptor& d) {
  HostBus& bus = host_.bus();
  StreamCounters& counters = host_.counters();
  if (d.next & reg::kDescToPci) {
    std::uint32_t written = 0;
    bool ok = true;
    host_.stream().take(
        d.size, [&](const std::uint8_t* piece, std::size_t n, const Chunk& c, bool finished) {
          std::uint32_t address = d.pci + written;
          if (ok && !bus.dma_write(address, piece, n)) ok = false;
          written += static_cast<std::uint32_t>(n);
          if (!finished || !ok) return;
          FrameStamp s;
          s.sequence = c.sequence;
          s.type = c.type;
          // Start of the frame, counted back from its end, as if it lay contiguous in host memory:
          // a 0x300-byte frame whose last 0x100 bytes land at 0x1000 gets 0xE00.
          s.bus_address = address + static_cast<std::uint32_t>(n) - c.size;
          s.produced = c.produced;
          // The planned time, not the current one, since a batch is written at its end.
          s.written = d.done;
          host_.stamp(s);
          if (c.type < 16) {
            counters.line_bytes[c.type] += 252;
            ++counters.audio_frames;
          } else if (c.type == 0x80 || c.type == 0x81) {
            ++counters.state_frames;
          } else {
            counters.feed_bytes += c.size;
          }
        });
    counters.bytes_to_host += written;
    if (!ok) {
      fault();
      return;
    }
  } else if (d.size > 0) {
    // Host to board: the board has nowhere to put it; the bytes are read and dropped.
    std::vector<std::uint8_t> sink(d.size);
    // The read is still made because its failure must fault the channel.
    if (!bus.dma_read(d.pci, sink.data(), sink.size())) {
      fault();
      return;
    }
  }
  // Reached only on success, so after a fault the registers still describe the last good
  // descriptor. They are updated before the host is notified below.
  last_done_ = d.done;
  padr_ = d.pci;
  ladr_ = d.local;
  siz_ = d.size;
  if (!block_mode_) dpr_ = d.next;
  ++counters.descriptors;
  if (!block_mode_) current_ = d.next & ~0xFu;
  if ((d.next & reg::kDescInterrupt) && !block_mode_) {
    pending_ = true;
    ++counters.dma_interrupts;
    host_.interrupt_changed();
  }
  if (d.next & reg::kDescEndOfChain) finish(true);
}

}  // namespace board::detail

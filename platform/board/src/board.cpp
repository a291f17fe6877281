// The board: wires the PCI function, the bridge, the FPGA window, the EPCS, the DSPs and the
// capture stream together, and gives the harness its view of them.
#include "board/board.h"

#include <memory>
#include <optional>

#include "board/factory.h"
#include "board/harness.h"
#include "bridge.h"
#include "dsp.h"
#include "epcs.h"
#include "fpga.h"
#include "lifetime.h"
#include "nv_files.h"
#include "nv_store.h"
#include "pci_function.h"
#include "stream.h"

namespace board {

namespace {

using namespace detail;

// Further doorbell writes inside these 300 ns do not schedule a second take; the pending one
// collects the bits.
constexpr sim::Nanos kDoorbellTake = 300;  // from the host's doorbell write to the DSP's read
// Slots for frame stamps. Stamp n and stamp n + 65536 share a slot, so the newer replaces the
// older.
constexpr std::size_t kStampRing = 65536;

// Feature bits of mailbox 1 (bits 15..0), active low: the complement lists what the board has.
constexpr std::uint16_t kFeatureCapture = 0x01, kFeatureLineStates = 0x02, kFeatureLevels = 0x04,
                        kFeatureDigits = 0x08, kFeatureEepromUpdate = 0x10,
                        kFeatureSecondUnit = 0x20, kFeatureK806 = 0x40;

// What the carrier DSP enables in INTCSR when it has booted (the host owns bit 8).
constexpr std::uint32_t kBootInterruptEnables = reg::kIntDoorbellEnable | reg::kIntAbortEnable |
                                                reg::kIntLocalEnable | reg::kIntDma0Enable |
                                                reg::kIntDma1Enable;

// Looks for a four-byte record: 'F', 'V', the version and its complement. Version 12 (0x0C) must
// be followed by 0xF3. A missing or damaged record gives 0. The image is indexed directly, so it
// must reach past kFpgaVersionAddress + 3.
std::uint8_t fpga_version_of(const std::vector<std::uint8_t>& image, bool epcs_order) {
  // EPCS contents are kept bit-reversed, so there 'F' (0x46) is stored as 0x62 and has to be
  // turned back before the comparison.
  auto at = [&](std::uint32_t a) { return epcs_order ? reverse_bits(image[a]) : image[a]; };
  std::uint32_t a = kFpgaVersionAddress;
  if (at(a) != 'F' || at(a + 1) != 'V') return 0;
  std::uint8_t version = at(a + 2);
  // The cast is needed because ~ works on int: ~0x0C has all its upper bits set and would not
  // equal the byte 0xF3.
  if (static_cast<std::uint8_t>(~version) != at(a + 3)) return 0;
  return version;
}

// The bridge, DSP and FPGA models reach the rest of the board through the private host interfaces.
// Callers outside get Board and, through harness(), Harness, so they cannot invoke those
// callbacks.
class BoardImpl final : public Board,
                        public Harness,
                        private BridgeHost,
                        private DspHost,
                        private FpgaHost {
 public:
  // Builds the models and binds them to their stored state, but leaves the board unpowered: reads
  // answer all ones until power_on has run.
  BoardImpl(const BoardDescription& description, HostBus& host)
      : description_(description),
        host_(host),
        engine_(host.engine()),
        stream_(lines_),
        bridge_(static_cast<BridgeHost&>(*this)),
        pci_(description_),
        fpga_(static_cast<FpgaHost&>(*this)),
        epcs_(engine_, epcs_memory_, faults_),
        stamps_(kStampRing) {
    FactoryContents factory = factory_contents(description_);
    const auto& dir = description_.nv_folder;
    // An empty folder must give an empty path. Joining the bare name to it would produce a
    // relative path and put the state into the working directory.
    auto file = [&](const char* name) {
      return dir.empty() ? std::filesystem::path() : dir / name;
    };
    epcs_memory_.attach(file(kEpcsFile), std::move(factory.epcs));
    eeprom_[0].attach(file(kEepromFile[0]), std::move(factory.eeprom[0]));
    dsp_[0] = std::make_unique<Dsp>(static_cast<DspHost&>(*this), 0, DspKind::Carrier, eeprom_[0],
                                    faults_.dsp[0]);
    // Without a mezzanine dsp_[1] stays null and eeprom_[1] is not attached, which is why later
    // code tests the pointer or the size before using unit 1.
    if (description_.mezzanine != Mezzanine::None) {
      eeprom_[1].attach(file(kEepromFile[1]), std::move(factory.eeprom[1]));
      bool k806 = description_.mezzanine == Mezzanine::K806;
      dsp_[1] =
          std::make_unique<Dsp>(static_cast<DspHost&>(*this), 1,
                                k806 ? DspKind::K806 : DspKind::K742, eeprom_[1], faults_.dsp[1]);
      if (k806) {
        k806_flash_.attach(file(kK806FlashFile), std::move(factory.k806_flash));
        dsp_[1]->attach_k806(&k806_flash_, file(kK806SerialFile), factory.k806_serial);
      }
    }
    protect_file_ = file(kEpcsProtectFile);
    // Protection bits live outside the EPCS image, in a file of one byte, and power_on puts them
    // back from there. A board without a folder writes no file.
    epcs_.on_protect_written([this](std::uint8_t bits) {
      if (!protect_file_.empty()) write_small_file(protect_file_, {bits});
    });
  }

  // From here on update_interrupt returns at once, so a late callback during destruction does not
  // drive the host's interrupt pin.
  ~BoardImpl() override { alive_ = false; }

  // ---- Board -----------------------------------------------------------------------------------
  std::uint32_t config_read(std::uint32_t offset, unsigned width) override {
    // Answer of a board that is not there: 0xFF for width 1, 0xFFFF for width 2. Width 4 has its
    // own case because shifting a 32-bit value by 32 is undefined.
    std::uint32_t v = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    // Unlike the base address ranges, configuration space keeps answering in D1 to D3; otherwise
    // the host could not bring the function back to D0.
    if (powered_ && !gone_) v = pci_.read(offset, width);
    observe(RegisterAccess::Config, offset, width, v, false);
    return v;
  }

  void config_write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    // Observed before the check below, so a write to a board that is off or gone still shows up.
    observe(RegisterAccess::Config, offset, width, value, true);
    if (!powered_ || gone_) return;
    // Has to be read before the write, which may itself change the power state.
    unsigned old_state = pci_.power_state();
    if (pci_.write(offset, width, value)) {
      unsigned state = pci_.power_state();
      if (state != old_state) power_state_changed(old_state, state);
      // Power state and bus mastering both feed dma_allowed, so the channel has to look again
      // after such a write.
      bridge_.dma0().refresh();
      update_interrupt();
    } else if (offset <= 7 && offset + width > 6) {
      // Reached when the access overlaps the status register at bytes 6 and 7. Four bytes at
      // offset 4 do (4 + 4 > 6); two bytes at offset 4 do not.
      update_interrupt();  // status bits cleared: the abort source may have gone
    }
  }

  // An access that is not decoded, or that runs past the end of its range, reads all ones. In
  // range 1, width 4 at offset 254 would end at 258, beyond 256, and so never reaches the bridge.
  std::uint32_t bar_read(int bar, std::uint32_t offset, unsigned width) override {
    std::uint32_t all = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    std::uint32_t v = all;
    if (decodes(bar)) {
      switch (bar) {
        case 0:
          if (offset + width <= cfg::kBar0Size) v = bridge_.read(offset, width);
          break;
        // Same registers as range 0 at the same offsets; those beyond the smaller I/O range can be
        // reached through memory only.
        case 1:
          if (offset + width <= cfg::kBar1Size) v = bridge_.read(offset, width);
          break;
        case 2:
          if (offset + width <= kLocalWindowSize) v = fpga_.read(offset, width);
          break;
        default:
          break;
      }
    }
    // Relies on Bar0, Bar1 and Bar2 following one another in the enum: bar 2 becomes Bar0 + 2,
    // which is Bar2. The observer gets the value the host receives.
    observe(static_cast<RegisterAccess::Space>(RegisterAccess::Bar0 + bar), offset, width, v,
            false);
    return v;
  }

  void bar_write(int bar, std::uint32_t offset, unsigned width, std::uint32_t value) override {
    // Reported before the write takes effect, and also when the board then ignores it.
    observe(static_cast<RegisterAccess::Space>(RegisterAccess::Bar0 + bar), offset, width, value,
            true);
    if (!decodes(bar)) return;
    switch (bar) {
      case 0:
        if (offset + width <= cfg::kBar0Size) bridge_.write(offset, width, value);
        break;
      case 1:
        if (offset + width <= cfg::kBar1Size) bridge_.write(offset, width, value);
        break;
      case 2:
        if (offset + width <= kLocalWindowSize) fpga_.write(offset, width, value);
        break;
      default:
        break;
    }
  }

  // Order matters: stored images are reloaded first because the mailbox values come from them,
  // then the bridge gets those values, and the DSPs start last because a booting DSP updates the
  // mailboxes.
  void power_on() override {
    if (powered_) power_off();
    // Makes doorbell takes scheduled before this power-on recognise that they are stale.
    ++life_;
    powered_ = true;
    gone_ = false;
    epcs_memory_.reload();
    for (auto& e : eeprom_) e.reload();
    k806_flash_.reload();
    auto bp = read_small_file(protect_file_);
    // A protect file that does not hold exactly one byte counts as no protection.
    epcs_.set_protect_bits(bp.size() == 1 ? bp[0] : 0);
    counters_ = {};
    // Old stamps stay in the ring but cannot be read, since frame_stamps goes by this count.
    stamp_count_ = 0;
    pci_.power_on();
    // The FPGA version goes into bits 23..16: version 12 gives 0x000C0000.
    std::uint32_t mailbox0 = std::uint32_t{fpga_version_of(epcs_memory_.bytes(), true)} << 16;
    // The kind fills the upper half, 0x47180000 with a K742. The lower half stays zero until the
    // carrier DSP has booted and dsp_booted fills in the features.
    std::uint32_t mailbox1 = std::uint32_t{board_kind(description_.mezzanine)} << 16;
    std::uint32_t mailbox4 = 0;
    if (description_.mezzanine == Mezzanine::K806) {
      // Bits 31..24, so version 7 gives 0x07000000. This flash is read in plain bit order, unlike
      // the EPCS.
      mailbox4 = std::uint32_t{fpga_version_of(k806_flash_.bytes(), false)} << 24;
    }
    bridge_.power_on(mailbox0, mailbox1, mailbox4);
    bool held = !description_.boots_at_power_on;
    fpga_.power_on(held);
    epcs_.power_on();
    selected_unit_ = 0;
    interrupt_ = false;
    for (auto& d : dsp_) {
      if (d) d->power_on(held);
    }
    update_stream();
  }

  // Does nothing on a board that is already off. The models are stopped before powered_ falls, and
  // the interrupt pin is released last.
  void power_off() override {
    if (!powered_) return;
    ++life_;
    bridge_.power_off();
    for (auto& d : dsp_) {
      if (d) d->power_off();
    }
    epcs_.power_off();
    stream_.stop();
    powered_ = false;
    // Lowered directly, so the host sees the pin released whatever the bridge still holds.
    set_line(false);
  }

  // Power stays on inside the models. set_gone(false) or the next power_on brings the board back.
  void surprise_remove() override { set_gone(true); }

  const BoardDescription& description() const override { return description_; }
  Harness& harness() override { return *this; }

  // ---- Harness ---------------------------------------------------------------------------------
  std::uint32_t bridge_register(std::uint32_t offset) const override {
    return const_cast<Bridge&>(bridge_).peek(offset);
  }
  void set_bridge_register(std::uint32_t offset, std::uint32_t value) override {
    bridge_.poke(offset, value);
  }
  std::uint32_t local_register() const override { return fpga_.value(); }
  bool interrupt_asserted() const override { return interrupt_; }
  unsigned power_state() const override { return pci_.power_state(); }
  bool powered() const override { return powered_; }
  bool gone() const override { return gone_; }
  void set_gone(bool gone) override {
    gone_ = gone;
    // Being gone changes what dma_allowed answers and masks the interrupt, so both are evaluated
    // again at once.
    bridge_.dma0().refresh();
    update_interrupt();
  }
  void set_access_observer(std::function<void(const RegisterAccess&)> fn) override {
    observer_ = std::move(fn);
  }

  void set_local_interrupt_input(bool active) override { bridge_.set_local_input(active); }
  void raise_pci_abort() override {
    pci_.set_status(cfg::kStatusMasterAbort);
    update_interrupt();
  }
  void raise_outbound_post_queue() override { bridge_.raise_outbound_post_queue(); }
  void raise_dma1_done() override { bridge_.raise_dma1_done(); }

  std::span<const std::uint8_t> epcs() const override { return epcs_memory_.bytes(); }
  void write_epcs(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
    if (address >= kEpcsSize) return;
    // Clipped at the end of the device: ten bytes at 0x7FFFE store two. Nothing wraps to address
    // 0.
    epcs_memory_.write(address, bytes.data(),
                       std::min<std::size_t>(bytes.size(), kEpcsSize - address));
  }
  std::uint8_t epcs_status() const override { return epcs_.status(); }
  std::uint64_t epcs_commands() const override { return epcs_.commands(); }

  DspState dsp_state(int unit) const override {
    // The accessors below rely on this check: a unit number out of range or a missing DSP gives
    // Absent, and they then return zero or empty without touching the pointer.
    if (unit < 0 || unit > 1 || !dsp_[unit]) return DspState::Absent;
    return dsp_[unit]->state();
  }
  std::uint16_t dsp_version(int unit) const override {
    return dsp_state(unit) == DspState::Absent ? 0 : dsp_[unit]->version();
  }
  std::span<const std::uint8_t> eeprom(int unit) const override {
    if (unit < 0 || unit > 1) return {};
    return eeprom_[unit].bytes();
  }
  void write_eeprom(int unit, std::uint32_t address, std::span<const std::uint8_t> bytes) override {
    // An absent unit has an image of size 0, so the write is dropped.
    if (unit < 0 || unit > 1 || eeprom_[unit].size() == 0 || address >= kEepromSize) return;
    eeprom_[unit].write(address, bytes.data(),
                        std::min<std::size_t>(bytes.size(), kEepromSize - address));
  }
  std::uint32_t sample_rate(int unit) const override {
    return dsp_state(unit) == DspState::Absent ? 0 : dsp_[unit]->sample_rate();
  }
  std::uint64_t dsp_transactions(int unit) const override {
    return dsp_state(unit) == DspState::Absent ? 0 : dsp_[unit]->transactions();
  }
  std::uint64_t dsp_protocol_errors(int unit) const override {
    return dsp_state(unit) == DspState::Absent ? 0 : dsp_[unit]->protocol_errors();
  }
  std::uint32_t last_command(int unit) const override {
    return dsp_state(unit) == DspState::Absent ? 0 : dsp_[unit]->last_command();
  }
  std::vector<std::uint8_t> last_command_data(int unit) const override {
    return dsp_state(unit) == DspState::Absent ? std::vector<std::uint8_t>{}
                                               : dsp_[unit]->last_data();
  }

  std::span<const std::uint8_t> k806_flash() const override { return k806_flash_.bytes(); }
  void write_k806_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
    if (k806_flash_.size() == 0 || address >= kK806FlashSize) return;
    k806_flash_.write(address, bytes.data(),
                      std::min<std::size_t>(bytes.size(), kK806FlashSize - address));
  }
  std::uint16_t k806_serial() const override { return k806() ? dsp_[1]->k806_serial() : 0xFFFF; }
  void set_k806_serial(std::uint16_t serial) override {
    if (k806()) dsp_[1]->set_k806_serial(serial);
  }
  std::uint64_t k806_commands_0d() const override { return k806() ? dsp_[1]->commands_0d() : 0; }

  StreamCounters stream_counters() const override {
    // Stream and DMA progress is worked out on demand, so even this const query must first bring
    // the models up to the present or the counts would lag.
    const_cast<BoardImpl*>(this)->catch_up();
    StreamCounters c = counters_;
    // Drops are counted by the stream itself, so the field in counters_ is replaced in the copy.
    c.frames_dropped = stream_.dropped();
    return c;
  }
  std::vector<FrameStamp> frame_stamps() const override {
    const_cast<BoardImpl*>(this)->catch_up();
    std::vector<FrameStamp> out;
    // With 65540 stamps taken, n is 65536 and i runs from 4 to 65539: slots 4 to 65535, then 0 to
    // 3, which is oldest first.
    std::size_t n = std::min<std::uint64_t>(stamp_count_, kStampRing);
    out.reserve(n);
    for (std::uint64_t i = stamp_count_ - n; i < stamp_count_; ++i)
      out.push_back(stamps_[i % kStampRing]);
    return out;
  }
  void set_line_audio(int line, LineAudio audio) override {
    if (line < 0 || line > 15) return;
    catch_up();  // frames complete before now keep the audio they had
    lines_.set_audio(line, audio);
  }
  void script_line(int line, sim::Nanos at, const LineConditions& conditions) override {
    if (line < 0 || line > 15) return;
    lines_.script(line, at, conditions);
  }
  LineConditions line_conditions(int line, sim::Nanos at) const override {
    if (line < 0 || line > 15) return {};
    return lines_.at(line, at);
  }
  void feed_stream(std::span<const std::uint8_t> bytes) override {
    // The first refresh settles what is due from the old source before it is switched; the one
    // after the switch lets the channel see the new source.
    bridge_.dma0().refresh();
    stream_.feed(bytes, engine_.now());
    bridge_.dma0().refresh();
  }
  void end_feed() override {
    bridge_.dma0().refresh();
    stream_.end_feed(engine_.now());
    bridge_.dma0().refresh();
  }
  Faults& faults() override { return faults_; }
  void stall_dma(bool stalled) override { bridge_.dma0().set_stalled(stalled); }

 private:
  // Makes what is due by now visible: produced frames, finished descriptors.
  void catch_up() {
    if (!powered_) return;
    // Frames have to be produced before the channel catches up, because it moves what the stream
    // already holds.
    stream_.produce_until(engine_.now());
    bridge_.dma0().catch_up();
  }

  bool k806() const { return description_.mezzanine == Mezzanine::K806 && dsp_[1]; }

  bool decodes(int bar) const {
    // A function in D3hot or without its decoder enabled does not answer (all ones).
    if (!powered_ || gone_ || pci_.power_state() != 0) return false;
    std::uint16_t command = pci_.command();
    // Range 1 needs the I/O enable bit, ranges 0 and 2 the memory enable bit.
    return bar == 1 ? (command & cfg::kCommandIo) : (command & cfg::kCommandMemory);
  }

  void observe(RegisterAccess::Space space, std::uint32_t offset, unsigned width,
               std::uint32_t value, bool write) {
    if (observer_) observer_({space, offset, width, value, write, engine_.now()});
  }

  void power_state_changed(unsigned from, unsigned to) {
    // Called on a real change only. Going from D1 to D3 pauses a stream that is already paused;
    // any return to D0 resumes it.
    if (to != 0) {
      // Leaving D0: what is due is finished; the stream keeps its position.
      bridge_.dma0().refresh();
      stream_.pause(engine_.now());
    } else if (from != 0) {
      stream_.resume(engine_.now());
    }
  }

  void set_line(bool level) {
    // The host hears of changes only, not of repeated levels. interrupt_ is set before the call,
    // so a nested call already sees the new level.
    if (level == interrupt_) return;
    interrupt_ = level;
    host_.set_interrupt(level);
  }

  // Recomputes the pin from all its inputs instead of tracking single events. Whatever changes
  // power, presence, the PCI command or status, or the bridge's interrupt sources must end up
  // here.
  void update_interrupt() {
    if (!alive_) return;
    bool level = powered_ && !gone_ && pci_.power_state() == 0 &&
                 !(pci_.command() & cfg::kCommandIntDisable) && bridge_.interrupt_condition();
    set_line(level);
  }

  // Tells the stream which units supply lines and at what rate. It runs again whenever a DSP
  // changes state or sample rate; the refreshes around the loop keep data due under the old
  // settings apart from the new.
  void update_stream() {
    const sim::Nanos now = engine_.now();
    bridge_.dma0().refresh();
    for (int u = 0; u < 2; ++u) {
      // A K806 has no lines in the stream, so as unit 1 it stays inactive even while running.
      bool has_lines = dsp_[u] && dsp_[u]->kind() != DspKind::K806;
      bool active = has_lines && powered_ && dsp_[u]->state() == DspState::Running;
      // An inactive unit may have no DSP to ask, so it is given 8000 as its rate.
      stream_.set_unit(u, active, active ? dsp_[u]->sample_rate() : 8000, now);
    }
    bridge_.dma0().refresh();
  }

  // ---- BridgeHost -------------------------------------------------------------------------------
  sim::Engine& engine() override { return engine_; }
  HostBus& bus() override { return host_; }
  CaptureStream& stream() override { return stream_; }
  void interrupt_changed() override { update_interrupt(); }
  void doorbell_to_board() override {
    if (take_pending_) return;
    take_pending_ = true;
    // Remembered so that the event can tell whether the board was switched off or on again in the
    // meantime.
    std::uint64_t life = life_;
    engine_.after(kDoorbellTake, lifetime_.guard([this, life] {
      // Cleared before any early return; otherwise a stale or unanswered take would block every
      // later doorbell.
      take_pending_ = false;
      if (life != life_ || !powered_) return;
      // The unit is looked up when the bits are taken, not when the host rang.
      Dsp* dsp = dsp_[selected_unit_].get();
      // Nobody listens on an absent, held or silent unit: the bits stay where they are.
      if (!dsp || !dsp->answers()) return;
      std::uint32_t code = bridge_.take_doorbell();
      // The code is zero when the bits were cleared while the take was pending, for instance by a
      // unit change.
      if (code != 0) dsp->take_doorbell(code);
    }));
  }
  void software_reset(bool asserted) override {
    if (asserted) {
      bridge_.board_reset();
      // Held directly, not through the FPGA's reset bit. The stream is updated afterwards because
      // no unit is running any more.
      for (auto& d : dsp_) {
        if (d) d->hold(true);
      }
      update_stream();
    } else {
      fpga_.reset();  // the FPGA logic restarts with all its outputs low: DSPs released
    }
  }
  bool pci_abort_active() override { return pci_.abort_active(); }
  void master_abort() override {
    pci_.set_status(cfg::kStatusMasterAbort);
    update_interrupt();
  }
  // The channel's permission to touch host memory. Code that changes one of these conditions
  // refreshes dma0, so that it notices.
  bool dma_allowed() override {
    return powered_ && !gone_ && pci_.power_state() == 0 && (pci_.command() & cfg::kCommandMaster);
  }
  StreamCounters& counters() override { return counters_; }
  void stamp(const FrameStamp& s) override { stamps_[stamp_count_++ % kStampRing] = s; }

  // ---- DspHost ----------------------------------------------------------------------------------
  std::uint32_t mailbox(int index) override { return bridge_.mailbox(index); }
  void set_mailbox(int index, std::uint32_t value) override { bridge_.set_mailbox(index, value); }
  void ring_host(std::uint32_t bits) override { bridge_.ring_host(bits); }
  void dsp_booted(int unit) override {
    // The carrier alone announces the board; a mezzanine DSP coming up leaves mailbox 1 and the
    // interrupt enables as they are.
    if (unit != 0) return;
    std::uint16_t present = kFeatureCapture | kFeatureLineStates | kFeatureLevels | kFeatureDigits |
                            kFeatureEepromUpdate;
    if (description_.mezzanine == Mezzanine::K742) present |= kFeatureSecondUnit;
    if (description_.mezzanine == Mezzanine::K806) present |= kFeatureK806;
    std::uint32_t m1 = bridge_.mailbox(1);
    // Keeps the board kind in the upper half. With a K742 present is 0x3F, its complement 0xFFC0,
    // and the mailbox reads 0x4718FFC0. Without the cast the complement would set the upper half
    // to ones.
    bridge_.set_mailbox(1, (m1 & 0xFFFF0000u) | static_cast<std::uint16_t>(~present));
    // Added with OR, so the bits the host has already set, bit 8 among them, survive the boot.
    bridge_.or_intcsr(kBootInterruptEnables);
    bridge_.or_register(reg::kDmaMode1, reg::kModeInterruptToPci);
  }
  void dsp_state_changed(int) override {
    update_stream();
    // A DSP that comes up takes a doorbell that waited for it.
    if (bridge_.doorbell_to_board() != 0) doorbell_to_board();
  }
  void sample_rate_changed(int) override { update_stream(); }
  // The DSPs' route to the line simulation. It has no range check, unlike the harness version, so
  // line must be 0 to 15.
  LineConditions line_conditions(int line, sim::Nanos at) override { return lines_.at(line, at); }

  // ---- FpgaHost ---------------------------------------------------------------------------------
  void drive_epcs(bool selected, bool clock, bool data) override {
    epcs_.drive(selected, clock, data);
  }
  bool epcs_data() override { return epcs_.data_out(); }
  void unit_selected(int unit, bool changed) override {
    selected_unit_ = unit;
    // Doorbell bits left by a unit that did not answer are not handed to the other one.
    if (changed && bridge_.doorbell_to_board() != 0) {
      // A take that is still pending then finds no bits and does nothing.
      bridge_.clear_doorbell_to_board();
      update_interrupt();
    }
  }
  void hold_dsps(bool held) override {
    // One reset bit serves both units, so they are held and released together.
    for (auto& d : dsp_) {
      if (d) d->hold(held);
    }
  }

  // Members are initialised in this order, whatever the constructor's list says. lines_ must stay
  // before stream_, and faults_ and epcs_memory_ before epcs_, because the later ones are
  // constructed from them.
  BoardDescription description_;
  HostBus& host_;
  sim::Engine& engine_;
  Faults faults_;
  LineSim lines_;
  CaptureStream stream_;
  NvImage epcs_memory_;
  NvImage eeprom_[2];
  NvImage k806_flash_;
  std::filesystem::path protect_file_;
  Bridge bridge_;
  PciFunction pci_;
  Fpga fpga_;
  Epcs epcs_;
  std::unique_ptr<Dsp> dsp_[2];

  StreamCounters counters_;
  std::vector<FrameStamp> stamps_;
  std::uint64_t stamp_count_ = 0;
  std::function<void(const RegisterAccess&)> observer_;

  bool alive_ = true;
  bool powered_ = false;
  bool gone_ = false;
  bool interrupt_ = false;
  bool take_pending_ = false;
  int selected_unit_ = 0;
  // Changes at every power-on and power-off of a running board; doorbell takes compare it with the
  // value they captured.
  std::uint64_t life_ = 0;
  // Declared last and so destroyed first, before the models that guarded callbacks use.
  Lifetime lifetime_;
};

}  // namespace

// The description is copied, but host is kept by reference and must outlive the board. The caller
// still has to call power_on.
std::unique_ptr<Board> Board::create(const BoardDescription& description, HostBus& host) {
  return std::make_unique<BoardImpl>(description, host);
}

}  // namespace board

// PCI function and bridge registers: identity, sizing, power states, doorbells, INTCSR and the
// interrupt line, mailbox aliases, access widths, software reset.
#include "rig.h"

namespace board_test {
namespace {

using board::Mezzanine;

board::BoardDescription kind(Mezzanine m, bool d1 = false, bool d2 = false) {
  board::BoardDescription d;
  d.mezzanine = m;
  d.d1_supported = d1;
  d.d2_supported = d2;
  return d;
}

TEST(PciFunction, IdentityAndBaseAddressSizing) {
  struct Case {
    Mezzanine mezzanine;
    std::uint16_t subsystem;
  };
  for (Case c : {Case{Mezzanine::None, 0x0718}, Case{Mezzanine::K742, 0x4718},
                 Case{Mezzanine::K806, 0x2718}}) {
    Rig rig(kind(c.mezzanine));
    rig.power_on();
    auto& b = *rig.board;
    EXPECT_EQ(b.config_read(0, 4), 0x905610B5u);
    EXPECT_EQ(b.config_read(0x2E, 2), c.subsystem);
    EXPECT_EQ(b.config_read(0x3D, 1), 1u) << "INTA#";
    EXPECT_NE(b.config_read(0x06, 2) & 0x10, 0u) << "capability list";
    // Writing all ones leaves only the address bits above a region's size: 0xFFFFFE00 means 512
    // bytes of memory, 0xFFFFFF01 means 256 bytes with bit 0 marking I/O space, 0xFFFFF000 means 4
    // KiB. Zero is a base address the function does not implement.
    const std::uint32_t sized[6] = {0xFFFFFE00u, 0xFFFFFF01u, 0xFFFFF000u, 0, 0, 0};
    for (int bar = 0; bar < 6; ++bar) {
      b.config_write(0x10 + 4 * bar, 4, 0xFFFFFFFFu);
      EXPECT_EQ(b.config_read(0x10 + 4 * bar, 4), sized[bar]) << "bar " << bar;
    }
    // The 512-byte region ignores the low nine address bits, so 0x1234 reads back as 0x1200.
    b.config_write(0x10, 4, 0xFE001234u);
    EXPECT_EQ(b.config_read(0x10, 4), 0xFE001200u);
    b.config_write(0, 4, 0);
    EXPECT_EQ(b.config_read(0, 4), 0x905610B5u) << "identity is read-only";
  }
}

// Walks the capability list as a bus driver would, bounded.
std::uint8_t find_capability(board::Board& b, std::uint8_t id) {
  // Byte 0x34 points to the first entry. In each entry byte 0 is the id and byte 1 the offset of
  // the next, with 0 ending the list.
  std::uint8_t p = static_cast<std::uint8_t>(b.config_read(0x34, 1));
  // The 192 bytes behind the standard header hold at most 48 dword-aligned entries, so a looping
  // list still ends, and the result is then 0, as for an absent capability.
  for (int i = 0; i < 48 && p != 0; ++i) {
    if (b.config_read(p, 1) == id) return p;
    p = static_cast<std::uint8_t>(b.config_read(p + 1, 1));
  }
  return 0;
}

TEST(PciFunction, PowerManagementFollowsTheDescription) {
  struct Case {
    bool d1, d2;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    Rig rig(kind(Mezzanine::None, c.d1, c.d2));
    rig.power_on();
    auto& b = *rig.board;
    std::uint8_t pm = find_capability(b, 1);
    ASSERT_NE(pm, 0) << "power management capability";
    std::uint32_t header = b.config_read(pm, 4);
    EXPECT_EQ((header >> 25) & 1, c.d1 ? 1u : 0u);
    EXPECT_EQ((header >> 26) & 1, c.d2 ? 1u : 0u);
    const bool supported[4] = {true, c.d1, c.d2, true};
    for (unsigned state : {1u, 2u, 3u}) {
      // Each request starts from D0, so a refused one reads back as 0. Without this, a refused D2
      // after an accepted D1 could read back as 1.
      b.config_write(pm + 4, 4, 0);
      b.config_write(pm + 4, 4, state);
      EXPECT_EQ(b.config_read(pm + 4, 4) & 3, supported[state] ? state : 0u)
          << "D" << state << " d1=" << c.d1 << " d2=" << c.d2;
    }
  }
}

TEST(PciFunction, D3KeepsTheBoardButStopsBusActivity) {
  Rig rig;
  rig.boot();
  rig.w(MBOX0 + 8, 0x1234);
  // The OR keeps the enables that the firmware set during boot. The local interrupt's own enable,
  // bit 11, is among them, so bit 8 is the only one added here.
  rig.w(INTCSR, rig.r(INTCSR) | 0x100);
  rig.h->set_local_interrupt_input(true);
  ASSERT_TRUE(rig.host.line);
  std::uint8_t pm = find_capability(*rig.board, 1);
  rig.board->config_write(pm + 4, 4, 3);
  EXPECT_FALSE(rig.host.line) << "no interrupt in D3";
  EXPECT_EQ(rig.r(MBOX0 + 8), 0xFFFFFFFFu) << "registers do not answer in D3";
  EXPECT_EQ(rig.board->bar_read(2, 0, 4), 0xFFFFFFFFu);
  // The local input was never dropped, so the line must rise again on the return to D0 without a
  // new event.
  rig.board->config_write(pm + 4, 4, 0);
  EXPECT_TRUE(rig.host.line);
  EXPECT_EQ(rig.r(MBOX0 + 8), 0x1234u);
  EXPECT_EQ(rig.h->dsp_state(0), board::DspState::Running);
}

TEST(Bridge, MailboxAliasesAndAccessWidths) {
  Rig rig(kind(Mezzanine::K742));
  rig.power_on();
  EXPECT_EQ(rig.r(0x7E, 2), 0x4718u) << "board kind in bits 31..16 of mailbox 1";
  rig.w(MBOX0, 0x11223344);
  EXPECT_EQ(rig.r(0x78), 0x11223344u);
  // A 16-bit write at the alias replaces only the low half; the board kind in the upper half has
  // to stay.
  rig.w(0x7C, 0xAABB, 2);
  EXPECT_EQ(rig.r(MBOX1), 0x4718AABBu);
  EXPECT_EQ(rig.r(0x7C, 2), 0xAABBu);
  EXPECT_EQ(rig.r(0x41, 1), 0x33u);
  // Bytes 0x42..0x45: the high half of mailbox 0 (0x1122) becomes the low half of the result, and
  // the low half of mailbox 1 (0xAABB) the high half.
  EXPECT_EQ(rig.r(0x42, 4), 0xAABB1122u) << "a dword read across two registers";
  rig.w(0x43, 0x99, 1);
  EXPECT_EQ(rig.r(MBOX0), 0x99223344u);
  rig.w(0x4E, 0x12345678, 4);  // bytes 0x4E..0x51: mailbox 3 high half, mailbox 4 low half
  EXPECT_EQ(rig.r(0x4C), 0x56780000u);
  EXPECT_EQ(rig.r(0x50), 0x00001234u);
  EXPECT_EQ(rig.r(0x70), 0x905610B5u);
  rig.w(0x70, 0);
  EXPECT_EQ(rig.r(0x70), 0x905610B5u) << "identity register is read-only";
  // The I/O range holds the same registers.
  EXPECT_EQ(rig.board->bar_read(1, 0x78, 4), 0x99223344u);
  rig.w(0xC4, 0xCAFEF00D);
  EXPECT_EQ(rig.r(0xC4), 0xCAFEF00Du) << "other registers keep what is written";
  // 0x1FC is the last dword of the 512-byte range. It reads 0 when nothing was written, unlike the
  // all ones one dword further.
  EXPECT_EQ(rig.r(0x200 - 4), 0u);
  EXPECT_EQ(rig.r(0x200, 4), 0xFFFFFFFFu) << "beyond the range";
}

TEST(Bridge, InterruptSourcesEnablesAndTheLine) {
  struct Case {
    const char* source;
    // The outbound post queue has no enable among these bits: it drives the line with 0 here and
    // is gated by its own mask, OPQIM.
    std::uint32_t enables;  // INTCSR enable bits besides bit 8
    bool line;
  };
  const Case cases[] = {
      {"doorbell", 1u << 9, true}, {"doorbell", 0, false},    {"abort", 1u << 10, true},
      {"abort", 0, false},         {"local", 1u << 11, true}, {"local", 0, false},
      {"dma1", 1u << 19, true},    {"dma1", 0, false},        {"opq", 0, true},
      {"opq masked", 0, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.power_on();
    auto* h = rig.h;
    std::string s = c.source;
    rig.w(DMAMODE1, 1u << 17);
    if (s == "doorbell") h->set_bridge_register(L2PDBELL, 8);
    if (s == "abort") h->raise_pci_abort();
    if (s == "local") h->set_local_interrupt_input(true);
    if (s == "dma1") h->raise_dma1_done();
    if (s == "opq masked") rig.w(OPQIM, 8);
    // The prefix matches both queue cases; in the masked one the mask is already in place when the
    // source is raised.
    if (s.starts_with("opq")) h->raise_outbound_post_queue();
    // The source is already pending when the enables are written, so the line has to follow the
    // stored state and not just the moment of the event.
    rig.w(INTCSR, c.enables);
    EXPECT_FALSE(rig.host.line) << s << ": bit 8 off";
    rig.w(INTCSR, c.enables | 0x100);
    EXPECT_EQ(rig.host.line, c.line) << s << " enables " << std::hex << c.enables;
  }
  // Each source clears as the bridge defines it.
  Rig rig;
  rig.power_on();
  rig.w(INTCSR, 0x100 | (1u << 9) | (1u << 10) | (1u << 19));
  rig.w(DMAMODE1, 1u << 17);
  // Two doorbell bits, 0x04 and 0x08, let the partial clear below show that one of them stays
  // pending.
  rig.h->set_bridge_register(L2PDBELL, 0x0C);
  EXPECT_EQ(rig.r(INTCSR) & (1u << 13), 1u << 13);
  rig.w(L2PDBELL, 0x04);
  EXPECT_EQ(rig.r(L2PDBELL), 0x08u) << "writing a bit back clears only that bit";
  rig.w(L2PDBELL, 0x08);
  EXPECT_FALSE(rig.host.line);
  rig.h->raise_pci_abort();
  EXPECT_TRUE(rig.host.line);
  // The dword at 4 has the command register in its low half and status in its high half. Writing
  // back what was read clears the abort bit that reads as 1 and leaves the command bits as they
  // were.
  rig.board->config_write(4, 4,
                          rig.board->config_read(4, 4));  // status bits are write-one-to-clear
  EXPECT_FALSE(rig.host.line);
  rig.h->raise_dma1_done();
  EXPECT_NE(rig.r(INTCSR) & (1u << 22), 0u);
  // Channel 1's status is the second byte of DMACSR, so a one-byte write clears its interrupt
  // without touching channel 0.
  rig.w(DMACSR + 1, 0x08, 1);
  EXPECT_FALSE(rig.host.line);
}

TEST(Bridge, DoorbellToTheBoardWaitsForAListeningDsp) {
  Rig rig;
  rig.power_on();  // DSPs held in reset at power-on
  rig.w(P2LDBELL, 0x100);
  rig.w(P2LDBELL, 0x001);
  rig.run_for(1'000'000);
  EXPECT_EQ(rig.r(P2LDBELL), 0x101u) << "set bits accumulate while nobody takes them";
  rig.board->bar_write(2, 0, 1, 0);  // release the DSPs
  rig.run_for(150'000'000);
  EXPECT_EQ(rig.r(P2LDBELL), 0u) << "the booted DSP takes them";
}

TEST(Bridge, SoftwareResetRestartsTheBoardSide) {
  Rig rig(kind(Mezzanine::K742));
  rig.boot();
  ASSERT_EQ(rig.r(MBOX6), board::kFactoryCarrierVersion) << rig.seed();
  ASSERT_EQ(rig.r(MBOX5), board::kFactoryK742Version);
  // Read before the reset, to be compared with the same field after it.
  std::uint32_t fpga = rig.r(0x78) & 0x00FF0000u;
  EXPECT_EQ(fpga >> 16, board::kFactoryFpgaVersion);
  rig.w(INTCSR, rig.r(INTCSR) | 0x100);
  // As a driver resets a board: clear the ready words, set the feature half, pulse bit 30.
  rig.w(MBOX1, rig.r(MBOX1) | 0xFFFF);
  // With both ready words at zero, a version found there later can only come from a new boot.
  rig.w(MBOX5, 0);
  rig.w(MBOX6, 0);
  rig.w(MBOX0 + 8, 0x77);
  // The saved value ends the pulse with the other control bits unchanged.
  std::uint32_t c = rig.r(CNTRL);
  rig.w(CNTRL, c | (1u << 30));
  EXPECT_EQ(rig.h->dsp_state(0), board::DspState::Held);
  EXPECT_EQ(rig.r(INTCSR) & 0xFFFF00u, 0x100u) << "only the PCI interrupt enable survives";
  rig.run_for(3'555'500);
  rig.w(CNTRL, c);
  rig.run_for(3'555'500);
  rig.board->bar_write(2, 0, 1, 0x20);
  // Longer than the 150 ms allowed for the boot below, so a ready word still at zero means the DSP
  // is held and not merely slow.
  rig.run_for(200'000'000);
  EXPECT_EQ(rig.r(MBOX6), 0u) << "held while bit 5 is set";
  rig.board->bar_write(2, 0, 1, 0x00);
  rig.run_for(150'000'000);
  EXPECT_EQ(rig.r(MBOX6), board::kFactoryCarrierVersion);
  EXPECT_EQ(rig.r(MBOX5), board::kFactoryK742Version);
  EXPECT_EQ(rig.r(MBOX1) >> 16, 0x4718u);
  // The low half was set to 0xFFFF before the reset, so 0xFFC0 shows that the DSP wrote it anew.
  EXPECT_EQ(rig.r(MBOX1) & 0xFFFF, 0xFFC0u) << "feature bits set by the booted DSP";
  EXPECT_EQ(rig.r(MBOX0 + 8), 0x77u) << "mailboxes survive";
  EXPECT_EQ(rig.r(0x78) & 0x00FF0000u, fpga);
  // The mask is bits 8..11, 18 and 19. Bit 8 came through the reset; the others were cleared by it
  // and are back after the boot.
  EXPECT_EQ(rig.r(INTCSR) & 0x0C0F00u, 0x0C0F00u) << "enables the DSP sets at boot";
}

TEST(Bridge, AGoneBoardAnswersAllOnes) {
  Rig rig;
  rig.boot();
  rig.w(INTCSR, rig.r(INTCSR) | 0x100);
  rig.h->set_local_interrupt_input(true);
  // The line has to be up first, or its drop on removal would prove nothing.
  ASSERT_TRUE(rig.host.line);
  rig.board->surprise_remove();
  EXPECT_FALSE(rig.host.line);
  EXPECT_EQ(rig.r(INTCSR), 0xFFFFFFFFu);
  // The all-ones answer is cut to the access width: 0xFFFF for two bytes, 0xFF for one.
  EXPECT_EQ(rig.r(0x7E, 2), 0xFFFFu);
  EXPECT_EQ(rig.board->config_read(0, 4), 0xFFFFFFFFu);
  EXPECT_EQ(rig.board->bar_read(2, 0, 1), 0xFFu);
}

}  // namespace
}  // namespace board_test

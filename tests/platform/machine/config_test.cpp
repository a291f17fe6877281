// Configuration requests through the bus driver, answered at once or later, and bounded to
// the function's 256 bytes.
#include <cstring>

#include "probe_fixture.h"

using namespace probe_test;

namespace {

// Sends configuration reads and writes from application code through the probe device and compares
// the outcome with the board's own configuration space. Each case runs with the bus driver
// answering at once and with it pending the request, and the result must be the same apart from
// the pended flag. A request is either served in full or refused without any transfer. Two further
// tests check the assigned ranges and the trace switch.
constexpr std::int32_t kStatusInvalidParameter = static_cast<std::int32_t>(0xC000000Du);

// A status of 0 means the request must be served; another value is the exact status of the
// refusal.
struct ConfigCase {
  const char* name;
  bool write;
  std::uint32_t offset;
  std::uint32_t length;
  std::int32_t status;
};

class Config : public ::testing::TestWithParam<std::tuple<machine::Answer, ConfigCase>> {};

TEST_P(Config, RequestsAreServedOrRefusedWhole) {
  const auto [answer, c] = GetParam();
  machine::MachineSpec s = spec();
  s.boards[0].config_answer = answer;
  auto m = started(s);
  // Taken before the request, so a refused write can be shown to have left this register alone.
  const std::uint32_t before = m->board(0).config_read(0x3C, 1);
  probe::ConfigRequest request;
  std::memset(&request, 0, sizeof request);
  request.write = c.write;
  request.offset = c.offset;
  request.length = c.length;
  // 0x3A is the pattern a write must leave on the board; for a read it is only what the buffer
  // held beforehand.
  std::memset(request.data, 0x3A, sizeof request.data);
  in_app(*m, [&] {
    HANDLE h = CreateFileA(device_name(0).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The same object is sent and written back to, so after this call request holds the answer.
    EXPECT_TRUE(control(h, probe::kConfig, request, &request));
    CloseHandle(h);
  });
  EXPECT_EQ(request.status, c.status);
  EXPECT_EQ(request.pended != 0, answer == machine::Answer::Pended);
  if (c.status != 0) {
    EXPECT_EQ(request.information, 0u);
    if (!c.write) {
      // The data was sent filled with 0x3A, so the 0x5A expected here was put there on the other
      // side of the control call, not by this test.
      EXPECT_EQ(request.data[0], 0x5A) << "a refused read leaves the buffer alone";
    } else {
      EXPECT_EQ(m->board(0).config_read(0x3C, 1), before);
    }
    // Refused cases end here; what follows compares the bytes of requests that were served.
    return;
  }
  EXPECT_EQ(request.information, c.length);
  for (std::uint32_t i = 0; i < c.length; ++i) {
    if (c.write) {
      EXPECT_EQ(m->board(0).config_read(c.offset + i, 1), 0x3Au) << "byte " << i;
    } else {
      EXPECT_EQ(request.data[i], m->board(0).config_read(c.offset + i, 1)) << "byte " << i;
    }
  }
  EXPECT_EQ(m->problems(), "");
}

// The limit is offset + length <= 256. 255 + 1 just fits, while 252 + 8 = 260 and 254 + 4 = 258
// cross the end and 256 starts beyond it.
const ConfigCase kCases[] = {
    {"bars", false, 0x10, 24, 0},
    {"identity_unaligned", false, 0x01, 3, 0},
    {"last_byte", false, 255, 1, 0},
    {"interrupt_line_write", true, 0x3C, 1, 0},
    {"crossing_the_end", false, 252, 8, kStatusInvalidParameter},
    {"beyond_the_end", false, 256, 4, kStatusInvalidParameter},
    {"write_crossing_the_end", true, 254, 4, kStatusInvalidParameter},
};

// Crosses both answer modes with the seven cases for 14 tests, named for example pended_last_byte.
INSTANTIATE_TEST_SUITE_P(Answers, Config,
                         ::testing::Combine(::testing::Values(machine::Answer::AtOnce,
                                                              machine::Answer::Pended),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == machine::Answer::AtOnce
                                                  ? "at_once_"
                                                  : "pended_") +
                                  std::get<1>(info.param).name;
                         });

TEST(Config, BarsReadThroughTheBusMatchTheAssignedRanges) {
  auto m = started(spec());
  for (int bar = 0; bar < 3; ++bar) {
    const std::uint32_t value = m->board(0).config_read(0x10 + 4 * bar, 4);
    const machine::SlotInfo::Range& r = m->slot(0).ranges[bar];
    // The low bits of a base address register are type flags, two for a port range and four for
    // memory. A port value of 0xE001 stands for base 0xE000.
    EXPECT_EQ(value & (r.is_port ? ~0x3u : ~0xFu), r.base) << "bar " << bar;
  }
  // Decoding is on once the bus driver has started the function.
  EXPECT_EQ(m->board(0).config_read(0x04, 2) & 0x7, 0x7u);
}

TEST(Trace, RecordsConfigurationAccessesOnlyWhileOn) {
  auto m = started(spec());
  probe::ConfigRequest request;
  std::memset(&request, 0, sizeof request);
  request.offset = 0x10;
  request.length = 8;
  // Shared by the three reads of this test, so only the trace setting differs between them.
  auto read = [&] {
    in_app(*m, [&] {
      HANDLE h =
          CreateFileA(device_name(0).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_TRUE(control(h, probe::kConfig, request, &request));
      CloseHandle(h);
    });
  };
  read();
  EXPECT_TRUE(m->trace().empty());
  m->set_trace(true);
  read();
  const auto& t = m->trace();
  // The 8-byte read appears as two doubleword accesses, at 0x10 and 0x14.
  ASSERT_EQ(t.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(t[i].window, machine::Access::Config);
    EXPECT_EQ(t[i].offset, 0x10u + 4 * i);
    EXPECT_EQ(t[i].width, 4);
    EXPECT_FALSE(t[i].write);
    EXPECT_EQ(t[i].value, m->board(0).config_read(0x10 + 4 * i, 4));
  }
  EXPECT_LE(t[0].time, t[1].time);
  m->set_trace(false);
  // Drops the two entries recorded above; otherwise the final check could not show that the last
  // read added none.
  m->clear_trace();
  read();
  EXPECT_TRUE(m->trace().empty());
}

}  // namespace

// System sleep and wake in Windows' order, with the function driver as power policy owner, on
// systems with and without WDM 6.0's relaxed power-request rules.
#include <cstring>
#include <tuple>

#include "probe_fixture.h"

using namespace probe_test;

namespace {

constexpr std::uint8_t kSet = 0x02, kQuery = 0x03;
constexpr int kS0 = 1, kS3 = 4, kD0 = 1, kD3 = 4;

struct Seen {
  std::uint8_t minor;
  bool system;
  int state;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << (s.minor == kSet     ? "set"
               : s.minor == kQuery ? "query"
                                   : "other")
           << "(" << (s.system ? "S" : "D") << s.state - 1 << ")";
}

std::vector<Seen> bus_view(const machine::Machine& m, int board, std::size_t from = 0) {
  std::vector<Seen> out;
  const auto& log = m.power_log(board);
  for (std::size_t i = from; i < log.size(); ++i)
    out.push_back({log[i].minor, log[i].system, log[i].state});
  return out;
}

// With and without WDM 6.0, and with the scheduler switching threads at random points.
class Sleep : public ::testing::TestWithParam<std::tuple<bool, double>> {};

TEST_P(Sleep, S3AndWakeReachTheBusInWindowsOrder) {
  machine::MachineSpec s = spec(2);
  s.wdm6_available = std::get<0>(GetParam());
  s.engine.preemption = std::get<1>(GetParam());
  auto m = started(s);
  const machine::PowerResult down = m->sleep();
  ASSERT_TRUE(down.ok()) << down.report;
  EXPECT_FALSE(down.vetoed);
  EXPECT_TRUE(m->asleep());
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE("board " + std::to_string(b));
    // The system request goes down first; the device request the driver makes on its
    // completion follows it.
    EXPECT_EQ(bus_view(*m, b),
              (std::vector<Seen>{{kQuery, true, kS3}, {kSet, true, kS3}, {kSet, false, kD3}}));
    EXPECT_EQ(m->pci_power_state(b), 3);
    EXPECT_EQ(m->kernel().device_power_state(m->pdo(b)), kD3);
  }
  const std::size_t mark = m->power_log(0).size();
  const machine::PowerResult up = m->wake();
  ASSERT_TRUE(up.ok()) << up.report;
  EXPECT_FALSE(m->asleep());
  EXPECT_EQ(bus_view(*m, 0, mark), (std::vector<Seen>{{kSet, true, kS0}, {kSet, false, kD0}}));
  EXPECT_EQ(m->pci_power_state(0), 0);
  EXPECT_EQ(m->pci_power_state(1), 0);
  EXPECT_EQ(m->problems(), "") << "seed " << m->seed();
}

INSTANTIATE_TEST_SUITE_P(Wdm, Sleep,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Values(0.0, 0.5)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "wdm6" : "before_wdm6") +
                                  (std::get<1>(info.param) > 0 ? "_preempted" : "");
                         });

TEST(Sleep, ARefusedQueryVetoesTheSleep) {
  auto m = started(spec());
  in_app(*m, [&] {
    HANDLE h =
        CreateFileA(device_name(0).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::uint32_t flags = probe::kRefuseQueryPower;
    DWORD got = 0;
    EXPECT_TRUE(
        DeviceIoControl(h, probe::kSetRefusals, &flags, sizeof flags, nullptr, 0, &got, nullptr));
    CloseHandle(h);
  });
  const machine::PowerResult r = m->sleep();
  EXPECT_TRUE(r.finished()) << r.report;
  EXPECT_TRUE(r.vetoed);
  EXPECT_EQ(r.vetoing_board, 0);
  EXPECT_EQ(r.veto_status, static_cast<std::int32_t>(0xC0000001u));
  EXPECT_FALSE(m->asleep());
  // The refused query never reached the bus; the stack is told the system stays in S0, and
  // the device stays in D0.
  EXPECT_EQ(bus_view(*m, 0), (std::vector<Seen>{{kSet, true, kS0}, {kSet, false, kD0}}));
  EXPECT_EQ(m->pci_power_state(0), 0);
}

}  // namespace

// INF binding: the models a board's hardware IDs select, the service they install, and the
// device security that keeps applications that are not elevated out.
#include <cstdio>
#include <fstream>

#include "machine/inf.h"
#include "probe_fixture.h"

using namespace probe_test;

namespace {

// Checks the reading of INF files at two levels. The first tests parse text in memory and look at
// the model, service and security descriptor that a list of hardware IDs selects. The later ones
// write an INF to the test directory, install it on a simulated machine and observe the result,
// such as which processes can open the device. inf_text builds the sample used by both, with the
// hardware ID and the descriptor as its variable parts.
constexpr const char* kAdminOnly = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// The hardware ID appears twice, under the plain [Models] and under [Models.NTamd64], so picking
// the wrong section shows up as Wrong_Install and service "wrong". In the decorated section it
// follows another ID after a line continuation, so both the continuation and the later IDs of a
// model must be read.
std::string inf_text(const std::string& hardware_id, const std::string& sddl) {
  return std::string(R"([Version]
Signature = "$WINDOWS NT$"   ; comments end a line
Class     = System
Provider  = %Maker%

[Manufacturer]
%Maker% = Models, NTamd64

[Models]
; the undecorated section must lose against the 64-bit one
%Desc% = Wrong_Install, )") +
         hardware_id + R"(

[Models.NTamd64]
%Desc% = Probe_Install, \
         PCI\VEN_FFFF&DEV_FFFF, )" +
         hardware_id + R"(

[Probe_Install.NTamd64]
CopyFiles = Nothing

[Probe_Install.NTamd64.HW]
AddReg = Probe_Security

[Probe_Security]
HKR,,Security,,")" +
         sddl + R"("

[Probe_Install.NTamd64.Services]
AddService = helper, 0x00000000, Helper_Service
AddService = probe, 0x00000002, Probe_Service

[Wrong_Install.Services]
AddService = wrong, 0x00000002, Probe_Service

[Strings]
Maker = "Test maker"
Desc  = "Probe board"
)";
}

TEST(InfParse, BindsTheMostSpecificDecoratedModel) {
  std::string error;
  const auto inf = machine::Inf::parse(inf_text("PCI\\VEN_1234&DEV_5678", kAdminOnly), &error);
  ASSERT_TRUE(inf) << error;
  EXPECT_EQ(inf->version_value("Provider"), "Test maker");
  // The IDs run from most to least specific. The first is not in the file, so the match comes from
  // the second, whose lower case shows that IDs compare without regard to case.
  const auto b =
      inf->match({"PCI\\VEN_1234&DEV_5678&SUBSYS_00000000&REV_01", "pci\\ven_1234&dev_5678"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->description, "Probe board");
  EXPECT_EQ(b->install_section, "Probe_Install.NTamd64");
  // Of the two AddService lines, probe has flag 0x2, which marks the function driver's service;
  // helper comes first but has 0.
  EXPECT_EQ(b->service, "probe") << "only the service flagged as the function driver";
  EXPECT_EQ(b->sddl, kAdminOnly);
  EXPECT_TRUE(b->admin_only);
  EXPECT_FALSE(inf->match({"PCI\\VEN_1234&DEV_0000"}));
}

TEST(InfParse, RefusesFilesThatAreNotInstallationInformation) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"[Strings]\nA=1\n", "no [Version] section"},
      {"[Version]\nSignature=\"$Linux$\"\n", "unrecognised signature"},
      {"[Version\nSignature=\"$WINDOWS NT$\"\n", "unterminated section name"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(machine::Inf::parse(c.text, &error)) << c.text;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  // The accepted counterpart: section and key names in lower case, an unquoted value and the other
  // signature, without an error string to fill.
  EXPECT_TRUE(machine::Inf::parse("[version]\nsignature=$Chicago$\n"));
}

// SY and BA are the system and the administrators, to which a standard user does not belong; WD
// (everyone), BU (users) and S-1-5-11 (authenticated users) include one. An empty DACL, "D:P",
// admits nobody, while a missing one admits everybody.
TEST(InfParse, SecurityDescriptorsAgainstAStandardUser) {
  struct Case {
    const char* sddl;
    bool admits;
  } cases[] = {
      {kAdminOnly, false},
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;WD)", true},
      {"D:P(A;;GA;;;SY)(A;;GRGW;;;BU)", true},
      {"D:P(A;;GA;;;S-1-5-11)", true},
      {"D:P(D;;GA;;;WD)(A;;GA;;;BA)", false},  // a deny entry grants nothing
      {"D:P", false},
      {"O:BAG:SY", true},  // no DACL: no restriction at all
  };
  for (const Case& c : cases)
    EXPECT_EQ(machine::sddl_admits_standard_user(c.sddl), c.admits) << c.sddl;
}

// Reads the vendor ID at configuration offset 0 and the device ID at offset 2, so the INF written
// for a test names the board the machine really has.
std::string board_id(machine::Machine& m) {
  char id[64];
  std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X", m.board(0).config_read(0, 2),
                m.board(0).config_read(2, 2));
  return id;
}

std::filesystem::path write_inf(const std::string& name, const std::string& text) {
  const std::filesystem::path p = std::filesystem::path(::testing::TempDir()) / name;
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // path is returned. A file of the same name is overwritten.
  std::ofstream(p) << text;
  return p;
}

struct SecurityCase {
  const char* name;
  const char* sddl;
  bool standard_user_opens;
};

class InfSecurity : public ::testing::TestWithParam<SecurityCase> {};

TEST_P(InfSecurity, AppliesTheDeviceSecurityOfTheInf) {
  const SecurityCase c = GetParam();
  machine::Machine m(spec());
  // The machine has to exist first, because the INF is built from its board's IDs. The case name
  // keeps the two files apart.
  const auto inf = write_inf(std::string(c.name) + ".inf", inf_text(board_id(m), c.sddl));
  const machine::Result installed = m.install(probe_image(), inf);
  ASSERT_TRUE(installed.ok()) << installed.report;
  ASSERT_TRUE(m.start_boards().ok());
  // The elevated open succeeds in both cases, since both descriptors give administrators full
  // access. It shows that a refusal for the standard user comes from the descriptor and not from a
  // device that failed to start.
  for (bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "standard user");
    machine::Result r = m.run_in_process(elevated, [&] {
      HANDLE h = CreateFileA(device_name(0).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      if (elevated || c.standard_user_opens) {
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
      } else {
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
      }
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    });
    // Checks only that the process ran to its end; the expectations about the handle were made
    // inside it.
    ASSERT_TRUE(r.finished()) << r.report;
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, InfSecurity,
                         ::testing::Values(SecurityCase{"admin_only", kAdminOnly, false},
                                           SecurityCase{"everyone_reads",
                                                        "D:P(A;;GA;;;BA)(A;;GR;;;WD)", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InfInstall, TheDriversOwnInfBindsEveryBoardKind) {
  std::string error;
  const auto inf = machine::Inf::load(K718_DRIVER_INF, &error);
  ASSERT_TRUE(inf) << error;
  machine::MachineSpec s;
  // One board of each kind on the same machine, so a single INF has to match three sets of IDs.
  for (board::Mezzanine kind :
       {board::Mezzanine::None, board::Mezzanine::K742, board::Mezzanine::K806}) {
    machine::BoardSpec b;
    b.board.mezzanine = kind;
    s.boards.push_back(b);
  }
  machine::Machine m(s);
  // The IDs the bus reports for each board, most specific first, as the PnP manager matches.
  for (int i = 0; i < 3; ++i) {
    char id[96];
    // SUBSYS is the subsystem ID (offset 0x2E) followed by the subsystem vendor ID (0x2C); the
    // revision is the byte at offset 8.
    std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X",
                  m.board(i).config_read(0, 2), m.board(i).config_read(2, 2),
                  m.board(i).config_read(0x2E, 2), m.board(i).config_read(0x2C, 2),
                  m.board(i).config_read(8, 1));
    std::string without_revision(id);
    // Cuts at the last '&': "...&SUBSYS_00020001&REV_01" becomes "...&SUBSYS_00020001".
    without_revision.resize(without_revision.rfind('&'));
    const auto b = inf->match({id, without_revision});
    ASSERT_TRUE(b) << "no model for " << id;
    // The match must come from the second ID, so the INF has to name boards by subsystem but not
    // by revision. An entry with a revision would match the first ID and fail here.
    EXPECT_EQ(b->hardware_id, without_revision);
    EXPECT_EQ(b->service, "k718");
    EXPECT_TRUE(b->admin_only);
  }
}

TEST(InfInstall, NoMatchingModelInstallsNothing) {
  machine::Machine m(spec());
  // This INF is well formed, so the refusal can only come from its IDs. The board stays present
  // without a driver.
  const auto inf = write_inf("other.inf", inf_text("PCI\\VEN_0001&DEV_0002", kAdminOnly));
  const machine::Result r = m.install(probe_image(), inf);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status, static_cast<std::int32_t>(0xC0000272u));  // STATUS_NO_MATCH
  EXPECT_EQ(m.state(0), machine::BoardState::Present);
  EXPECT_EQ(m.driver(), nullptr);
}

}  // namespace

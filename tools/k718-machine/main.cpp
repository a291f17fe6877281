// k718-machine init DIR [--board KIND...]   make a machine folder with factory contents
// k718-machine show DIR                     print what each board's NV state holds
// k718-machine firmware OUTDIR [--dsp-version X.YY] [--fpga-version N]
//                                           write firmware files for the updater to try
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "board/factory.h"
#include "board/firmware_files.h"
#include "board/machine_folder.h"

namespace {

// The major number is in the high byte and the minor in the low one, both plain binary: 0x0106
// gives "1.06" and 0x0110 gives "1.16". The longest result, "255.255", fits the buffer.
std::string version_text(std::uint16_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%02d", v >> 8, v & 0xFF);
  return buf;
}

// The heading and the row formats below repeat the same column widths, so a change to one has to
// be made in all.
void show(const board::MachineFolder& folder) {
  std::printf("%-8s %-10s %-8s %-24s %-12s %-6s %-28s %s\n", "board", "kind", "serial",
              "configuration file", "date", "FPGA", "DSP 0", "DSP 1");
  for (const auto& b : folder.boards) {
    board::NvSummary s = board::summarize_nv(b.description);
    // Makes one DSP cell: a dash for a unit that is absent, "does not boot" for one that finds
    // nothing to boot, otherwise the version and what it boots.
    auto unit = [](const board::NvSummary::Unit& u) {
      if (!u.present) return std::string("-");
      if (u.boots == "nothing") return std::string("does not boot");
      return version_text(u.version) + " (" + u.boots + ")";
    };
    std::printf("%-8s %-10s %-8u %-24s %-12s %-6u %-28s %s\n", b.name.c_str(),
                board::board_kind_name(b.description.mezzanine).c_str(), s.carrier.serial,
                s.carrier.file_name.c_str(), s.carrier.date.c_str(), s.carrier.fpga_version,
                unit(s.unit[0]).c_str(), unit(s.unit[1]).c_str());
    // The K806 gets a second row with an empty board name. Its own serial is in the serial column
    // and the one from its flash record at the end, so the two can be compared.
    if (s.k806) {
      std::printf("%-8s %-10s %-8u %-24s %-12s %-6u (flash record serial %u)\n", "", "  k806",
                  s.k806_serial, s.k806_info.file_name.c_str(), s.k806_info.date.c_str(),
                  s.k806_info.fpga_version, s.k806_info.serial);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Makes and shows machine folders of simulated K718 boards"};
  // Exactly one subcommand is accepted, which is why the three can share dir, and why the last
  // branch below can only be "show".
  app.require_subcommand(1);
  std::string dir;
  std::vector<std::string> kinds;
  auto* init = app.add_subcommand("init", "create a machine folder with factory contents");
  init->add_option("DIR", dir, "machine folder")->required();
  init->add_option("--board", kinds, "k718, k718+k742 or k718+k806 (repeat for more boards)");
  auto* show_cmd =
      app.add_subcommand("show", "print each board's kind, serials, records and versions");
  show_cmd->add_option("DIR", dir, "machine folder")->required();
  // The default is kept as text so that the help shows it as a user would type it and it passes
  // through the same parsing as a given value.
  std::string dsp_version = version_text(board::kDefaultFileDspVersion);
  unsigned fpga_version = board::kDefaultFileFpgaVersion;
  auto* firmware = app.add_subcommand(
      "firmware", "write DSP update and image files and FPGA .pof files for the default machine");
  firmware->add_option("OUTDIR", dir, "folder for the files (created if missing)")->required();
  firmware->add_option("--dsp-version", dsp_version, "version of the DSP files, X.YY")
      ->capture_default_str();
  firmware->add_option("--fpga-version", fpga_version, "version of the FPGA images, 0 to 255")
      ->check(CLI::Range(0u, 255u))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  try {
    if (*init) {
      std::vector<board::Mezzanine> list;
      // All kinds are parsed before anything is written, so a mistyped one leaves no half-made
      // folder. Without --board the list stays empty.
      for (const auto& k : kinds) {
        auto m = board::parse_board_kind(k);
        if (!m) {
          std::cerr << "k718-machine: unknown board kind '" << k
                    << "' (k718, k718+k742, k718+k806)\n";
          return 2;
        }
        list.push_back(*m);
      }
      // Keeps init from replacing the state of boards already in use. Only machine.json counts; a
      // folder with other files in it is accepted.
      if (std::filesystem::exists(std::filesystem::path(dir) / "machine.json")) {
        std::cerr << "k718-machine: " << dir << " already holds a machine\n";
        return 1;
      }
      show(board::init_machine_folder(dir, list));
    } else if (*firmware) {
      auto version = board::parse_dsp_version(dsp_version);
      if (!version) {
        std::cerr << "k718-machine: --dsp-version wants X.YY (such as 1.06), not '" << dsp_version
                  << "'\n";
        return 2;
      }
      board::FirmwareFileOptions options;
      options.dsp_version = *version;
      // The range check on --fpga-version keeps the value within 0 to 255, so the cast loses
      // nothing.
      options.fpga_version = static_cast<std::uint8_t>(fpga_version);
      for (const auto& path : board::write_firmware_files(dir, options))
        std::printf("%s\n", path.string().c_str());
    } else {
      show(board::load_machine_folder(dir));
    }
  } catch (const std::exception& e) {
    // Errors thrown while making, loading or writing end here with status 1; a board kind or DSP
    // version that cannot be parsed returns 2 above.
    std::cerr << "k718-machine: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

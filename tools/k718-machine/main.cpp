// k718-machine init DIR [--board KIND...]   make a machine folder with factory contents
// k718-machine show DIR                     print what each board's NV state holds
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "board/factory.h"
#include "board/machine_folder.h"

namespace {

std::string version_text(std::uint16_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%02d", v >> 8, v & 0xFF);
  return buf;
}

void show(const board::MachineFolder& folder) {
  std::printf("%-8s %-10s %-8s %-24s %-12s %-6s %-28s %s\n", "board", "kind", "serial",
              "configuration file", "date", "FPGA", "DSP 0", "DSP 1");
  for (const auto& b : folder.boards) {
    board::NvSummary s = board::summarize_nv(b.description);
    auto unit = [](const board::NvSummary::Unit& u) {
      if (!u.present) return std::string("-");
      if (u.boots == "nothing") return std::string("does not boot");
      return version_text(u.version) + " (" + u.boots + ")";
    };
    std::printf("%-8s %-10s %-8u %-24s %-12s %-6u %-28s %s\n", b.name.c_str(),
                board::board_kind_name(b.description.mezzanine).c_str(), s.carrier.serial,
                s.carrier.file_name.c_str(), s.carrier.date.c_str(), s.carrier.fpga_version,
                unit(s.unit[0]).c_str(), unit(s.unit[1]).c_str());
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
  app.require_subcommand(1);
  std::string dir;
  std::vector<std::string> kinds;
  auto* init = app.add_subcommand("init", "create a machine folder with factory contents");
  init->add_option("DIR", dir, "machine folder")->required();
  init->add_option("--board", kinds, "k718, k718+k742 or k718+k806 (repeat for more boards)");
  auto* show_cmd =
      app.add_subcommand("show", "print each board's kind, serials, records and versions");
  show_cmd->add_option("DIR", dir, "machine folder")->required();
  CLI11_PARSE(app, argc, argv);
  try {
    if (*init) {
      std::vector<board::Mezzanine> list;
      for (const auto& k : kinds) {
        auto m = board::parse_board_kind(k);
        if (!m) {
          std::cerr << "k718-machine: unknown board kind '" << k
                    << "' (k718, k718+k742, k718+k806)\n";
          return 2;
        }
        list.push_back(*m);
      }
      if (std::filesystem::exists(std::filesystem::path(dir) / "machine.json")) {
        std::cerr << "k718-machine: " << dir << " already holds a machine\n";
        return 1;
      }
      show(board::init_machine_folder(dir, list));
    } else {
      show(board::load_machine_folder(dir));
    }
  } catch (const std::exception& e) {
    std::cerr << "k718-machine: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

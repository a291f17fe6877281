/*
 * Loads, saves and creates a folder that describes a set of boards in one JSON file, with a
 * subfolder of non-volatile contents per board by default. Loading turns each entry into a board
 * description and fills in defaults for optional keys; saving writes the same keys back. Creating
 * a folder numbers the boards, writes their factory contents and saves the description last.
 */
#include "board/machine_folder.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "board/factory.h"

namespace board {

namespace {
constexpr const char* kDescriptionFile = "machine.json";
}

// Inverse of board_kind_name; the two must change together, or saved folders no longer load.
std::optional<Mezzanine> parse_board_kind(const std::string& kind) {
  if (kind == "k718") return Mezzanine::None;
  if (kind == "k718+k742") return Mezzanine::K742;
  if (kind == "k718+k806") return Mezzanine::K806;
  return std::nullopt;
}

std::string board_kind_name(Mezzanine mezzanine) {
  switch (mezzanine) {
    case Mezzanine::K742:
      return "k718+k742";
    case Mezzanine::K806:
      return "k718+k806";
    default:
      return "k718";
  }
}

MachineFolder load_machine_folder(const std::filesystem::path& directory) {
  std::ifstream in(directory / kDescriptionFile);
  if (!in) throw std::runtime_error("no machine description in " + directory.string());
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    // JSON errors are rethrown as runtime_error with the path, so callers need to handle only one
    // kind of failure.
    throw std::runtime_error("unreadable " + (directory / kDescriptionFile).string() + ": " +
                             e.what());
  }
  MachineFolder folder;
  folder.directory = directory;
  try {
    // A missing format key reads as 0 and is refused. This runtime_error passes the JSON handler
    // below unchanged.
    if (j.value("format", 0) != 1) throw std::runtime_error("unknown machine folder format");
    for (const auto& b : j.at("boards")) {
      MachineBoard board;
      board.name = b.at("name").get<std::string>();
      auto kind = parse_board_kind(b.at("kind").get<std::string>());
      if (!kind) throw std::runtime_error("unknown board kind " + b.at("kind").dump());
      board.description.mezzanine = *kind;
      board.description.d1_supported = b.value("d1", false);
      board.description.d2_supported = b.value("d2", false);
      board.description.boots_at_power_on = b.value("boots_at_power_on", false);
      // Relative to the machine folder and defaulting to the board name; an absolute path in the
      // file replaces the directory altogether.
      board.description.nv_folder = directory / b.value("nv_folder", board.name);
      board.description.factory_serial = b.value("serial", std::uint16_t{1000});
      board.description.factory_k806_serial = b.value("k806_serial", std::uint16_t{8060});
      folder.boards.push_back(std::move(board));
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("bad machine description in " + directory.string() + ": " + e.what());
  }
  return folder;
}

void save_machine_folder(const MachineFolder& folder) {
  nlohmann::json boards = nlohmann::json::array();
  for (const auto& b : folder.boards) {
    std::filesystem::path nv = b.description.nv_folder;
    // Paths are stored relative to the folder so that it can be moved: with directory m, m/board0
    // becomes board0. A bare name counts as relative already and is kept.
    if (nv.is_absolute() || nv.has_parent_path()) nv = nv.lexically_relative(folder.directory);
    // Empty when no relative path exists; the board name is also what loading assumes by default.
    if (nv.empty()) nv = b.name;
    boards.push_back({{"name", b.name},
                      {"kind", board_kind_name(b.description.mezzanine)},
                      {"d1", b.description.d1_supported},
                      {"d2", b.description.d2_supported},
                      {"boots_at_power_on", b.description.boots_at_power_on},
                      {"nv_folder", nv.string()},
                      {"serial", b.description.factory_serial},
                      {"k806_serial", b.description.factory_k806_serial}});
  }
  nlohmann::json j = {{"format", 1}, {"boards", boards}};
  std::filesystem::create_directories(folder.directory);
  std::filesystem::path file = folder.directory / kDescriptionFile;
  std::filesystem::path temporary = file;
  // The text goes to machine.json.tmp first, so the existing description is not overwritten in
  // place.
  temporary += ".tmp";
  {
    // The enclosing block closes and flushes the stream before the rename.
    std::ofstream out(temporary);
    out << j.dump(2) << "\n";
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, file);
}

MachineFolder init_machine_folder(const std::filesystem::path& directory,
                                  const std::vector<Mezzanine>& kinds) {
  std::vector<Mezzanine> list = kinds;
  // No kinds given means two boards, one with each mezzanine.
  if (list.empty()) list = {Mezzanine::K742, Mezzanine::K806};
  MachineFolder folder;
  folder.directory = directory;
  for (std::size_t i = 0; i < list.size(); ++i) {
    MachineBoard b;
    b.name = "board" + std::to_string(i);
    b.description.mezzanine = list[i];
    b.description.nv_folder = directory / b.name;
    // Serials count up from the defaults used in loading: 1000 and 8060 for board0, 1001 and 8061
    // for board1. They also seed the FPGA filler, so the boards' images differ.
    b.description.factory_serial = static_cast<std::uint16_t>(1000 + i);
    b.description.factory_k806_serial = static_cast<std::uint16_t>(8060 + i);
    write_factory_nv(b.description);
    folder.boards.push_back(std::move(b));
  }
  save_machine_folder(folder);
  return folder;
}

}  // namespace board

// The machine folder: a JSON description naming the boards, and one NV folder per board.
//
//   DIR/machine.json   {"format": 1, "boards": [ {"name": "board0", "kind": "k718+k742",
//                        "d1": false, "d2": false, "boots_at_power_on": false,
//                        "nv_folder": "board0", "serial": 1000, "k806_serial": 8060}, ... ]}
//   DIR/board0/...     the board's non-volatile state (docs/board-model.md)
//
// "kind" is one of "k718", "k718+k742", "k718+k806". "nv_folder" is relative to DIR.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"

namespace board {

struct MachineBoard {
  std::string name;
  BoardDescription description;  // nv_folder made absolute on load
};

struct MachineFolder {
  std::filesystem::path directory;
  std::vector<MachineBoard> boards;
};

// "k718", "k718+k742", "k718+k806" and back; nullopt for an unknown name.
std::optional<Mezzanine> parse_board_kind(const std::string& kind);
std::string board_kind_name(Mezzanine mezzanine);

// Throws std::runtime_error with a readable message when the folder or its JSON is unusable.
MachineFolder load_machine_folder(const std::filesystem::path& directory);
void save_machine_folder(const MachineFolder& folder);
// Creates DIR with machine.json and factory NV contents for the given boards (default when
// empty: a K718 with a K742 and a K718 with a K806). Serial numbers count up from 1000.
MachineFolder init_machine_folder(const std::filesystem::path& directory,
                                  const std::vector<Mezzanine>& kinds = {});

}  // namespace board

// File names of a board's non-volatile state inside its NV folder.
#pragma once

namespace board::detail {

inline constexpr const char* kEpcsFile = "epcs.bin";                 // 512 KiB, device order
inline constexpr const char* kEpcsProtectFile = "epcs_protect.bin";  // 1 byte: BP2..BP0
inline constexpr const char* kEepromFile[2] = {"dsp0_eeprom.bin", "dsp1_eeprom.bin"};  // 64 KiB
inline constexpr const char* kK806FlashFile = "k806_flash.bin";    // 512 KiB, image order
inline constexpr const char* kK806SerialFile = "k806_serial.bin";  // 2 bytes, little-endian

}  // namespace board::detail

// Control codes and records of the probe driver, shared by the driver and the tests. Plain,
// naturally aligned fixed-size types only: the tests include it beside <windows.h>, the driver
// beside <wdm.h>.
#pragma once

#include <cstdint>

namespace probe {

constexpr std::uint32_t code(std::uint32_t function) {
  return (0x22u << 16) | (function << 2);  // FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, any access
}

// In: CompleteWith. The request is completed with that status; up to `information` bytes of the
// reply (0xAB each) are returned.
constexpr std::uint32_t kCompleteWith = code(0x900);
// Out: Resources, as the start request carried them and the device properties answered.
constexpr std::uint32_t kResources = code(0x901);
// In/out: ConfigRequest. A configuration read or write sent to the bus driver.
constexpr std::uint32_t kConfig = code(0x902);
// Out: Events, the PnP and power requests the driver has seen, in order.
constexpr std::uint32_t kEvents = code(0x903);
// In: std::uint32_t refusal flags (below).
constexpr std::uint32_t kSetRefusals = code(0x904);
// Out: the file name of the last open, UTF-16LE, without terminator.
constexpr std::uint32_t kLastName = code(0x905);
// Allocates 64 bytes of pool (tag "Leak") and forgets them: a leak for the verifier to find.
constexpr std::uint32_t kLeak = code(0x906);

constexpr std::uint32_t kRefuseQueryRemove = 1;
constexpr std::uint32_t kRefuseQueryStop = 2;
constexpr std::uint32_t kRefuseQueryPower = 4;

struct CompleteWith {
  std::int32_t status;
  std::uint32_t information;
};

struct Descriptor {
  std::uint8_t type;
  std::uint8_t share;
  std::uint16_t flags;
  std::uint32_t length;  // ranges
  std::uint64_t start;   // ranges
  std::uint32_t vector;  // interrupt
  std::uint32_t level;   // interrupt
  std::uint64_t affinity;
};

constexpr unsigned kMaxDescriptors = 16;

struct Resources {
  std::uint32_t starts;  // start requests seen
  std::uint32_t raw_count;
  std::uint32_t translated_count;
  Descriptor raw[kMaxDescriptors];
  Descriptor translated[kMaxDescriptors];
  std::int32_t bus_status;
  std::uint32_t bus_length;
  std::uint32_t bus_number;
  std::int32_t address_status;
  std::uint32_t address_length;
  std::uint32_t address;
  std::int32_t lower_start_status;  // what the bus driver answered the start with
};

struct ConfigRequest {
  std::uint32_t write;  // 0 = IRP_MN_READ_CONFIG, 1 = IRP_MN_WRITE_CONFIG
  std::uint32_t offset;
  std::uint32_t length;
  std::int32_t status;        // out: the bus driver's final status
  std::uint32_t information;  // out
  std::uint32_t pended;       // out: 1 when the bus driver returned STATUS_PENDING
  std::uint8_t data[260];     // in for writes, out for reads (bytes beyond stay 0x5A)
};

struct Event {
  std::uint8_t major;  // 0x1B PnP, 0x16 power, 0xFF a device power request made by the driver
  std::uint8_t minor;
  std::uint8_t system;  // power: 1 system, 0 device
  std::uint8_t state;   // power: SYSTEM_ or DEVICE_POWER_STATE
};

constexpr unsigned kMaxEvents = 64;

struct Events {
  std::uint32_t count;
  Event event[kMaxEvents];
};

}  // namespace probe

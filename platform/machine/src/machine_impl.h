// Inside the machine: what the bus, the bus driver, the PnP and power managers and the harness
// share. Free of <wdm.h>, so that units without the driver's headers can use it too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "engine/engine.h"
#include "machine/machine.h"
#include "sim/desktop.h"
#include "sim/kernel.h"

namespace machine {

struct MachineImpl;
struct BoardSlot;

// Records register, port and configuration accesses while it is on. Off, a caller pays one
// test of a flag that is almost always false.
struct Tracer {
  bool on = false;
  std::vector<Access> log;
  void record(sim::Engine& engine, int board, int window, std::uint32_t offset, unsigned width,
              bool write, std::uint32_t value);
};

// What the board sees of the computer: host memory through the kernel's DMA check, and its
// interrupt pin routed to the slot's line.
class SlotHost final : public board::HostBus {
 public:
  SlotHost(MachineImpl& machine, BoardSlot& slot) : machine_(machine), slot_(slot) {}
  sim::Engine& engine() override;
  bool dma_read(std::uint32_t bus_address, void* destination, std::size_t length) override;
  bool dma_write(std::uint32_t bus_address, const void* source, std::size_t length) override;
  void set_interrupt(bool asserted) override;
  bool asserted() const { return asserted_; }

 private:
  MachineImpl& machine_;
  BoardSlot& slot_;
  bool asserted_ = false;
};

// A base address range as the kernel sees it: accesses reach the board's bar_read/bar_write.
class BarWindow final : public sim::kernel::IoHandler {
 public:
  BarWindow(MachineImpl& machine, BoardSlot& slot, int bar)
      : machine_(machine), slot_(slot), bar_(bar) {}
  std::uint32_t read(std::uint64_t offset, unsigned width) override;
  void write(std::uint64_t offset, unsigned width, std::uint32_t value) override;

 private:
  MachineImpl& machine_;
  BoardSlot& slot_;
  int bar_;
};

// A range the bus reports beyond the function's own base address registers: decoded by
// nothing, it reads as all ones.
class EmptyWindow final : public sim::kernel::IoHandler {
 public:
  EmptyWindow(MachineImpl& machine, int board, int window)
      : machine_(machine), board_(board), window_(window) {}
  std::uint32_t read(std::uint64_t offset, unsigned width) override;
  void write(std::uint64_t offset, unsigned width, std::uint32_t value) override;

 private:
  MachineImpl& machine_;
  int board_;
  int window_;
};

// Configuration mechanism #1: the address register at 0xCF8, the data window at 0xCFC.
class ConfigPorts final : public sim::kernel::IoHandler {
 public:
  explicit ConfigPorts(MachineImpl& machine) : machine_(machine) {}
  std::uint32_t read(std::uint64_t offset, unsigned width) override;
  void write(std::uint64_t offset, unsigned width, std::uint32_t value) override;
  std::uint32_t address() const { return address_; }

 private:
  BoardSlot* target(std::uint32_t* config_offset) const;
  MachineImpl& machine_;
  std::uint32_t address_ = 0;
};

struct BoardSlot {
  int index = 0;
  BoardSpec spec;
  std::unique_ptr<SlotHost> host;
  std::unique_ptr<board::Board> board;
  SlotInfo info;
  std::vector<std::uint32_t> bar_values;  // the six base address registers as assigned
  std::uint64_t affinity = 1;             // processors the interrupt line is delivered to
  std::vector<std::unique_ptr<sim::kernel::IoHandler>> windows;  // one per range of info
  std::vector<std::string> hardware_ids;                         // most specific first
  sim::kernel::DeviceObject* pdo = nullptr;
  BoardState state = BoardState::Present;
  bool bound = false;            // the function driver is bound to this board
  bool gone = false;             // surprise-removed from the bus
  bool remove_pending = false;   // surprise-removed, IRP_MN_REMOVE_DEVICE still to come
  bool admin_only = false;       // device security from the INF
  int outstanding = 0;           // requests the bus driver has pended and not yet completed
  int interface_references = 0;  // references held on the bus interface it handed out
  std::vector<PowerRecord> power_log;

  // Configuration space as the bus driver serves it: bounded to the function's 256 bytes.
  std::uint32_t config_read(std::uint32_t offset, unsigned width);
  void config_write(std::uint32_t offset, unsigned width, std::uint32_t value);
  MachineImpl* machine = nullptr;
};

struct MachineImpl {
  explicit MachineImpl(MachineSpec s);
  ~MachineImpl();

  MachineSpec spec;
  std::unique_ptr<sim::Engine> engine;
  std::unique_ptr<sim::kernel::Kernel> kernel;
  // User mode's owner, beside the kernel: created after it and destroyed before it.
  std::unique_ptr<sim::win32::Desktop> desktop;
  Tracer tracer;
  std::unique_ptr<ConfigPorts> config_ports;
  std::vector<std::unique_ptr<BoardSlot>> slots;
  std::vector<std::unique_ptr<Process>> processes;

  sim::kernel::DriverObject* bus_driver = nullptr;
  sim::kernel::DriverObject* function_driver = nullptr;
  std::u16string service;
  bool asleep = false;
  std::vector<std::string> problems;  // harness-detected faults (stuck requests, refusals...)

  // Runs fn in a simulated system thread at PASSIVE_LEVEL and waits for it: from outside the
  // simulation by running the engine, from inside by blocking the calling thread.
  Result on_system_thread(const std::string& name, const std::function<std::int32_t()>& fn,
                          Nanos limit = kDefaultLimit);
  Result finish(sim::Outcome outcome, std::int32_t status);

  // ---- parts implemented beside the WDM headers ----
  void create_bus_driver();  // simulated thread
  std::int32_t enumerate();  // PDOs and their properties; simulated thread
  std::int32_t add_device(BoardSlot& slot);
  std::int32_t start(BoardSlot& slot);
  std::int32_t pnp(BoardSlot& slot, std::uint8_t minor);
  std::int32_t remove(BoardSlot& slot, bool orderly);
  std::int32_t surprise(BoardSlot& slot);
  std::int32_t stop(BoardSlot& slot);
  void send_final_remove(BoardSlot& slot);
  void settle_unload();  // simulated thread
  std::int32_t power(BoardSlot& slot, std::uint8_t minor, bool system, int state);
  void delete_pdo(BoardSlot& slot);
  std::int32_t install(const DriverImage& image, const std::string& service,
                       const std::function<bool(BoardSlot&)>& binds);

  BoardSlot* slot_of_pdo(const sim::kernel::DeviceObject* pdo);
};

}  // namespace machine

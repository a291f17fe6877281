// The updater's firmware engines on the default machine, measured in one run:
//
//   epcs_request_ns           wall time of one EPCS port request through the whole stack (the
//                             updater's EPCS layer, DeviceIoControl, the I/O manager, the
//                             driver's memory window, the bridge and the EPCS pin model)
//   epcs_backup_wall_s        a full carrier backup (save_eeprom_thread), wall seconds
//   epcs_backup_vs_syscalls   that time divided by the time of as many real system calls as
//                             the backup makes port requests, timed beside it on this machine
//   fpga_update_wall_s        a carrier FPGA update with the .pof of `k718-machine firmware`
//   epcs_backup_virtual_s     the virtual durations: what the operations would take on a real
//   fpga_update_virtual_s     machine by the cost table
//   dsp_update_64k_virtual_s  a 64 KiB DSP image written and read back (dsp_fwu_thread)
#include <benchmark/benchmark.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board/firmware_files.h"
#include "machine/machine.h"
#include "workers.h"

namespace {

using Clock = std::chrono::steady_clock;
using machine::kSecond;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Rig {
  std::unique_ptr<machine::Machine> m;
  machine::Process* updater = nullptr;
  std::filesystem::path dir;

  bool boot() {
    dir = std::filesystem::temp_directory_path() / ("k718_fwu_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::string why;
    m = machine::boot(machine::MachineSpec::from_folder(dir / "machine"),
                      machine::DriverImage::from_module(K718_DRIVER_MODULE), K718_DRIVER_INF, &why);
    if (!m) return false;
    updater = &m->create_process("k718_fwu", true);
    bool found = false;
    m->run_in_process(*updater, [&] { found = open_dev(); });
    selected_board = 0;
    return found;
  }

  ~Rig() {
    if (m) {
      m->run_in_process(*updater, [] {
        for (ULONG i = 0; i < board_table.count; i++) CloseHandle(board_table.entries[i].handle);
      });
      m->shutdown();
    }
    std::filesystem::remove_all(dir);
  }

  // Runs a worker as the progress window does, serving the channel on a 10 ms poll. Returns
  // the virtual time it took; *failed receives update_failed.
  sim::Nanos run_worker(WORKER_ROUTINE worker, void* argument, LONG* failed) {
    sim::Nanos took = 0;
    m->run_in_process(*updater, [&] {
      sim::Nanos start = m->engine().now();
      progress_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      update_failed = 0;
      HANDLE thread = CreateThread(nullptr, 0, worker, argument, 0, nullptr);
      for (;;) {
        Sleep(10);
        LONG code = progress_request;
        if (code == PROGRESS_IDLE) continue;
        progress_request = PROGRESS_IDLE;
        SetEvent(progress_event);
        if (code == PROGRESS_FINISHED) break;
      }
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
      CloseHandle(progress_event);
      progress_event = nullptr;
      *failed = update_failed;
      took = m->engine().now() - start;
    });
    return took;
  }
};

// Port requests of a full backup: per 4 KiB block the select, the command and the address
// (4 bytes of 24 writes), 4096 bytes of 8 reads and 16 writes, the deselect.
constexpr double kBackupRequests = 128.0 * (1 + 4 * 24 + 4096 * 24 + 1);

void BM_FirmwareEngines(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    if (!rig.boot()) {
      state.SkipWithError("the default machine did not start");
      return;
    }

    // One port request, alternating reads and writes of the port as the layer clocks a byte in.
    constexpr int kRequests = 2'000'000;
    Clock::time_point t0 = Clock::now();
    rig.m->run_in_process(*rig.updater, [] {
      for (int i = 0; i < kRequests / 3; i++) {
        epcs_read_port();
        epcs_write_port(EPCS_SELECT | EPCS_DCLK);
        epcs_write_port(EPCS_SELECT);
      }
      epcs_write_port(EPCS_IDLE);
    });
    const double request_ns = seconds_since(t0) * 1e9 / double(kRequests / 3 * 3 + 1);

    // A full carrier backup.
    LONG failed = 0;
    std::filesystem::path backup = rig.dir / "backup.bin";
    FILE* file = std::fopen(backup.string().c_str(), "wb");
    t0 = Clock::now();
    sim::Nanos backup_virtual = rig.run_worker(save_eeprom_thread, file, &failed);
    const double backup_wall = seconds_since(t0);
    if (failed != 0 || std::filesystem::file_size(backup) != FLASH_FULL_SIZE) {
      state.SkipWithError("the backup failed");
      return;
    }

    // As many real system calls, beside it.
    t0 = Clock::now();
    for (long i = 0; i < long(kBackupRequests); i++) benchmark::DoNotOptimize(syscall(SYS_getppid));
    const double syscalls_wall = seconds_since(t0);

    // A carrier FPGA update with the file a user gets.
    board::Bytes pof;
    for (const board::FirmwareFile& f : board::firmware_files())
      if (f.name == "K718fpga.pof") pof = f.bytes;
    std::filesystem::path pof_path = rig.dir / "K718fpga.pof";
    file = std::fopen(pof_path.string().c_str(), "wb");
    std::fwrite(pof.data(), 1, pof.size(), file);
    std::fclose(file);
    std::memset(&carrier_info, 0xFF, sizeof(carrier_info));
    stamp_fw_info(&carrier_info, "K718fpga.pof", 18, 12, 2026);
    t0 = Clock::now();
    sim::Nanos fpga_virtual =
        rig.run_worker(altera_fwu_thread, std::fopen(pof_path.string().c_str(), "rb"), &failed);
    const double fpga_wall = seconds_since(t0);
    if (failed != 0) {
      state.SkipWithError("the FPGA update failed");
      return;
    }

    // A 64 KiB DSP image from EEPROM address 0, written and read back.
    board::Bytes image(0x10000);
    for (std::size_t i = 0; i < image.size(); i++) image[i] = std::uint8_t(i * 7);
    std::filesystem::path dsp_path = rig.dir / "K718image.bin";
    file = std::fopen(dsp_path.string().c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), file);
    std::fclose(file);
    dsp_update_job.file = std::fopen(dsp_path.string().c_str(), "rb");
    dsp_update_job.size = ULONG(image.size());
    dsp_update_job.target = 0;
    dsp_update_job.update_only = 0;
    sim::Nanos dsp_virtual = rig.run_worker(dsp_fwu_thread, &dsp_update_job, &failed);
    if (failed != 0) {
      state.SkipWithError("the DSP update failed");
      return;
    }

    state.counters["epcs_request_ns"] = request_ns;
    state.counters["epcs_backup_wall_s"] = backup_wall;
    state.counters["epcs_backup_vs_syscalls"] = backup_wall / syscalls_wall;
    state.counters["fpga_update_wall_s"] = fpga_wall;
    state.counters["epcs_backup_virtual_s"] = double(backup_virtual) / double(kSecond);
    state.counters["fpga_update_virtual_s"] = double(fpga_virtual) / double(kSecond);
    state.counters["dsp_update_64k_virtual_s"] = double(dsp_virtual) / double(kSecond);
  }
}
BENCHMARK(BM_FirmwareEngines)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

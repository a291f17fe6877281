// Pool, mapped I/O space and ports, DMA adapters and common buffers, fault injection and the
// verifier's reports.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "kernel_impl.h"

namespace sim::kernel {

namespace {

// Fill byte for freed pool. pool_free writes it over the whole block and checks it again when the
// block leaves the quarantine, so both places must use the same value.
constexpr std::uint8_t kFreedPattern = 0xDD;
constexpr std::size_t kQuarantineLimit = 8u << 20;
// This reserves 4 GiB of address space, not memory: init_io_region maps it PROT_NONE with
// MAP_NORESERVE. MmMapIoSpace hands it out front to back and does not take ranges back after an
// unmap.
constexpr std::size_t kIoRegionSize = std::size_t{4} << 30;

// Address ranges that on_segv recognises as mapped I/O space. The list is global because a signal
// handler receives no kernel pointer; init_io_region adds an entry and release_memory removes it
// before the range is unmapped.
std::vector<std::pair<std::uint8_t*, std::size_t>>& io_regions() {
  static std::vector<std::pair<std::uint8_t*, std::size_t>> regions;
  return regions;
}

struct sigaction g_previous_segv;

// Turns a plain pointer access to mapped I/O space into a readable message. The region is
// PROT_NONE, so such an access faults, and the fault address is compared with each registered
// range, end excluded. A fault elsewhere goes to the handler that was installed before this one.
void on_segv(int sig, siginfo_t* info, void* context) {
  auto* a = static_cast<std::uint8_t*>(info->si_addr);
  for (auto& [base, size] : io_regions()) {
    if (a >= base && a < base + size) {
      char msg[200];
      int n = std::snprintf(msg, sizeof msg,
                            "BUGCHECK DIRECT_REGISTER_DEREFERENCE: mapped I/O space at %p was "
                            "dereferenced; use READ_REGISTER_* / WRITE_REGISTER_*\n",
                            static_cast<void*>(a));
      // A failed write changes nothing: the process exits with status 3 either way.
      if (write(2, msg, static_cast<std::size_t>(n)) < 0) {
      }
      // Returning from the handler would run the faulting instruction again, so the process ends
      // here, without atexit handlers or destructors.
      _exit(3);
    }
  }
  // Not ours: hand over to whoever was installed before.
  if (g_previous_segv.sa_flags & SA_SIGINFO) {
    g_previous_segv.sa_sigaction(sig, info, context);
  } else if (g_previous_segv.sa_handler != SIG_DFL && g_previous_segv.sa_handler != SIG_IGN) {
    g_previous_segv.sa_handler(sig);
  } else {
    // A previous SIG_DFL or SIG_IGN both end here. The default action must be restored before the
    // raise, or the signal would come straight back into this handler.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
}

// Installs the handler once per process, however many kernels are created. A second sigaction call
// would store on_segv itself in g_previous_segv, and a foreign fault would then make the handler
// call itself without end.
void install_segv_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa {};
  sa.sa_sigaction = on_segv;
  // SA_SIGINFO supplies the fault address. SA_NODEFER leaves SIGSEGV unblocked inside the handler,
  // so the raise at its end takes effect at once.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_previous_segv);
}

// Indexed by the value of FaultSite, so the order must follow that enum. The assertion below
// catches a missing or extra name, but not two names that have changed places.
const char* kSiteNames[] = {"ExAllocatePoolWithTag",
                            "IoAllocateIrp",
                            "IoCreateDevice",
                            "IoAttachDeviceToDeviceStack",
                            "MmMapIoSpace",
                            "IoConnectInterrupt",
                            "IoGetDmaAdapter",
                            "AllocateCommonBuffer",
                            "IoRegisterDeviceInterface",
                            "PsCreateSystemThread",
                            "ObReferenceObjectByHandle"};
static_assert(sizeof(kSiteNames) / sizeof(kSiteNames[0]) == static_cast<int>(FaultSite::Count));

// Shows a pool tag as its four characters, lowest byte first, the order in which they lie in
// little-endian memory: 0x656e6f4e gives "None". Bytes outside printable ASCII become dots, so the
// text is four characters long for any tag.
std::string tag_text(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '.';
  }
  return s;
}

}  // namespace

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

void Kernel::Impl::init_io_region() {
  void* p =
      mmap(nullptr, kIoRegionSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // A failed reservation is not fatal here: io_region stays null, and MmMapIoSpace then returns
  // null for each request.
  if (p == MAP_FAILED) {
    io_region_size = 0;
    return;
  }
  io_region = static_cast<std::uint8_t*>(p);
  io_region_size = kIoRegionSize;
  io_regions().emplace_back(io_region, io_region_size);
  install_segv_handler();
}

Kernel::Impl::~Impl() {
  release_memory();
}

// Frees what is large. The records themselves outlive the kernel (see ~Kernel): fibers the
// engine abandoned still have frames that refer to them until the engine unwinds them.
void Kernel::Impl::release_memory() {
  if (io_region) {
    auto& r = io_regions();
    // The entry is found by base and size together, so it must be removed while both still hold
    // the values that were registered. Removing it before munmap also keeps on_segv from claiming
    // addresses that may soon belong to something else.
    r.erase(std::remove(r.begin(), r.end(), std::make_pair(io_region, io_region_size)), r.end());
    munmap(io_region, io_region_size);
    // The null pointer and the cleared containers make a second call harmless, which matters
    // because the destructor calls this function too.
    io_region = nullptr;
  }
  for (auto& [p, size] : quarantine) std::free(p);
  quarantine.clear();
  for (auto& [p, b] : pool) std::free(p);
  pool.clear();
  for (auto& b : buffers) std::free(b.host);
  buffers.clear();
  last_buffer = nullptr;
}

// ---- pool --------------------------------------------------------------------------------------

void* Kernel::Impl::pool_alloc(std::size_t size, ULONG tag, DriverRecord* owner, bool zero) {
  // A request for zero bytes still gets a block of its own, one byte long. The table keeps the
  // requested size of 0, which is what leak reports show; pool_free repeats the same rule to find
  // the real length.
  std::size_t n = size ? size : 1;
  void* p = std::malloc(n);
  // Fresh pool is not zero: it reads as the marker, like uninitialised memory would.
  std::memset(p, zero ? 0 : kBufferMarker, n);
  pool[p] = PoolBlock{size, tag, owner};
  return p;
}

// Checks a free against the table of live blocks, then moves the block to the quarantine instead
// of returning it to malloc. Each failed check ends in bug_check, which does not return, so the
// code after it can rely on the condition.
void Kernel::Impl::pool_free(void* p, ULONG tag, bool check_tag, const char* call) {
  if (p == nullptr) bug_check("FREE_OF_NULL_POOL", call, "");
  auto it = pool.find(p);
  if (it == pool.end()) {
    bool freed = false;
    // Blocks in quarantine are no longer in the table, so finding the address here means it was
    // freed earlier. Once a block has left the quarantine, that knowledge is gone and the same
    // mistake is reported as unknown pool.
    for (auto& q : quarantine) freed |= (q.first == p);
    bug_check(freed ? "POOL_DOUBLE_FREE" : "FREE_OF_UNKNOWN_POOL", call,
              "block " + hex(reinterpret_cast<std::uintptr_t>(p)));
  }
  if (check_tag && it->second.tag != tag)
    bug_check("BAD_POOL_TAG", call,
              "block tagged '" + tag_text(it->second.tag) + "' freed with '" + tag_text(tag) + "'");
  // The length is read before the erase, which destroys the entry that the iterator refers to.
  std::size_t n = it->second.size ? it->second.size : 1;
  pool.erase(it);
  // Freed blocks are kept, filled with a pattern, for a while: a write after free shows as a
  // changed pattern when the block leaves the quarantine.
  std::memset(p, kFreedPattern, n);
  quarantine.emplace_back(p, n);
  quarantine_bytes += n;
  // The oldest blocks leave first, until the total is back at 8 MiB or less. A single block of 9
  // MiB exceeds the limit alone, so it pushes out everything before it and is then checked and
  // freed in the same call.
  while (quarantine_bytes > kQuarantineLimit && !quarantine.empty()) {
    // The pair is copied, not referenced, because pop_front destroys the element.
    auto [q, qn] = quarantine.front();
    quarantine.pop_front();
    quarantine_bytes -= qn;
    auto* b = static_cast<std::uint8_t*>(q);
    for (std::size_t i = 0; i < qn; ++i) {
      if (b[i] != kFreedPattern) {
        // The block has already left the quarantine list and bug_check does not return, so it must
        // be freed before the report. The call named in that report is the free that pushed the
        // block out, not the code that wrote to it.
        std::free(q);
        bug_check("POOL_WRITE_AFTER_FREE", call,
                  "a freed block of " + std::to_string(qn) + " bytes was written at offset " +
                      std::to_string(i));
      }
    }
    std::free(q);
  }
}

// Groups the driver's live blocks by tag and size, so three blocks of 64 bytes with one tag become
// one entry with count 3. The ordered map gives a result sorted by tag and then size, independent
// of the hash order of the pool table. A null driver yields an empty list.
std::vector<PoolLeak> VerifierImpl::live_pool(DriverObject* driver) const {
  DriverRecord* d = driver ? Kernel::Impl::record(driver) : nullptr;
  std::map<std::pair<ULONG, std::size_t>, std::size_t> groups;
  for (auto& [p, b] : k_.pool)
    if (b.owner == d && d != nullptr) groups[{b.tag, b.size}]++;
  std::vector<PoolLeak> out;
  for (auto& [key, count] : groups)
    out.push_back({d ? d->service_utf8 : std::string(), key.first, key.second, count});
  return out;
}

void VerifierImpl::raise(const std::string& rule, const std::string& call,
                         const std::string& details) {
  k_.bug_check(rule.c_str(), call.c_str(), details);
}

// Adds up the sizes as requested, so a zero-byte block adds nothing here although live_pool lists
// it.
std::size_t VerifierImpl::pool_bytes(DriverObject* driver) const {
  if (driver == nullptr) return 0;
  DriverRecord* d = Kernel::Impl::record(driver);
  std::size_t n = 0;
  for (auto& [p, b] : k_.pool)
    if (b.owner == d) n += b.size;
  return n;
}

// Returns true when the driver owns no pool. With leaks it does not return at all: bug_check is
// raised with one summary for all groups.
bool VerifierImpl::check_leaks(DriverObject* driver) {
  if (driver == nullptr) return true;
  auto leaks = live_pool(driver);
  if (leaks.empty()) return true;
  std::ostringstream s;
  for (auto& l : leaks)
    s << " " << l.count << " x " << l.size << " bytes tag '" << tag_text(l.tag) << "';";
  k_.bug_check("LEAKED_POOL", "driver unload",
               Kernel::Impl::record(driver)->service_utf8 + " still owns" + s.str());
}

// Lists the recorded bug checks in the order they were added, then the pool still live for each
// driver record. Reading it raises nothing, unlike check_leaks.
std::string VerifierImpl::report() const {
  std::ostringstream s;
  for (auto& b : checks_)
    s << "BUGCHECK " << b.rule << " in " << b.call << " (thread " << b.thread << ", t=" << b.time
      << " ns): " << b.details << "\n";
  for (auto& d : k_.drivers) {
    auto leaks = live_pool(&d->object);
    for (auto& l : leaks)
      s << "pool of " << l.driver << ": " << l.count << " x " << l.size << " bytes tag '"
        << tag_text(l.tag) << "'\n";
  }
  return s.str();
}

// ---- fault plan ---------------------------------------------------------------------------------

const char* FaultPlan::name(FaultSite site) {
  return kSiteNames[static_cast<int>(site)];
}

// The match is exact and case-sensitive. For an unknown name the result is false and *out keeps
// its old value.
bool FaultPlan::from_name(std::string_view name, FaultSite* out) {
  for (int i = 0; i < static_cast<int>(FaultSite::Count); ++i)
    if (name == kSiteNames[i]) {
      *out = static_cast<FaultSite>(i);
      return true;
    }
  return false;
}

void FaultPlanImpl::fail_always(FaultSite site, DriverObject* only) {
  auto& r = rules_[static_cast<int>(site)];
  r.kind = FaultRule::Kind::Always;
  r.only = only;
  r.counted = 0;
}

// Fails one call, the nth that matches after this rule is set; n counts from 1. Restarting counted
// makes the count relative to now, while the totals in calls and injected run on. Each site holds
// one rule, so this replaces an earlier one.
void FaultPlanImpl::fail_nth(FaultSite site, std::uint64_t n, DriverObject* only) {
  auto& r = rules_[static_cast<int>(site)];
  r.kind = FaultRule::Kind::Nth;
  r.n = n;
  r.only = only;
  r.counted = 0;
}

void FaultPlanImpl::fail_with_probability(FaultSite site, double p, DriverObject* only) {
  auto& r = rules_[static_cast<int>(site)];
  r.kind = FaultRule::Kind::Probability;
  r.p = p;
  r.only = only;
  r.counted = 0;
}

void FaultPlanImpl::clear(FaultSite site) {
  rules_[static_cast<int>(site)].kind = FaultRule::Kind::None;
}

void FaultPlanImpl::clear_all() {
  for (auto& r : rules_) r.kind = FaultRule::Kind::None;
}

std::uint64_t FaultPlanImpl::calls(FaultSite site) const {
  return rules_[static_cast<int>(site)].calls;
}

std::uint64_t FaultPlanImpl::injected(FaultSite site) const {
  return rules_[static_cast<int>(site)].injected;
}

// Decides whether the current call at this site must fail, and does the counting. With
// fail_nth(site, 3, driver), calls from other drivers raise calls but not counted, so the third
// call of that driver fails and its fourth succeeds. Callers must ask exactly once per call, or
// the nth count shifts.
bool FaultPlanImpl::hit(FaultSite site, DriverRecord* caller) {
  auto& r = rules_[static_cast<int>(site)];
  r.calls++;
  if (r.kind == FaultRule::Kind::None) return false;
  // A rule tied to one driver skips calls made with no driver recorded, as well as those of other
  // drivers.
  if (r.only != nullptr && (caller == nullptr || &caller->object != r.only)) return false;
  r.counted++;
  bool fail = false;
  switch (r.kind) {
    case FaultRule::Kind::Always:
      fail = true;
      break;
    case FaultRule::Kind::Nth:
      fail = r.counted == r.n;
      break;
    case FaultRule::Kind::Probability:
      // A random number is drawn only for a matching call under a probability rule, so other calls
      // leave the fault stream where it was.
      fail = engine_.rng(Stream::Fault).chance(r.p);
      break;
    case FaultRule::Kind::None:
      break;
  }
  if (fail) {
    r.injected++;
    // Each injected failure enters the engine's trace with a value that differs per site, so runs
    // with different injected faults differ in the trace.
    engine_.trace_mix(0xFA017000u + static_cast<std::uint64_t>(site));
  }
  return fail;
}

// ---- I/O space
// ------------------------------------------------------------------------------------

void Kernel::map_mmio(std::uint64_t base, std::uint64_t length, IoHandler& handler) {
  auto w = std::make_unique<Window>();
  w->base = base;
  w->length = length;
  w->handler = &handler;
  impl_->windows.push_back(std::move(w));
}

// The window is marked dead, not erased, because mappings may still point to it. An access through
// such a mapping then stops with REGISTER_ACCESS_WITHOUT_DEVICE.
void Kernel::unmap_mmio(std::uint64_t base) {
  for (auto& w : impl_->windows)
    if (w->live && w->base == base) w->live = false;
}

void Kernel::map_ports(std::uint32_t base, std::uint32_t length, IoHandler& handler) {
  impl_->ports.push_back(PortRange{base, length, &handler});
}

void Kernel::unmap_ports(std::uint32_t base) {
  auto& p = impl_->ports;
  // Port ranges can be erased outright: port accesses search the list anew each time and no
  // pointer to an entry is kept.
  p.erase(std::remove_if(p.begin(), p.end(), [base](auto& r) { return r.base == base; }), p.end());
}

std::size_t Kernel::live_mappings(DriverObject* driver) const {
  std::size_t n = 0;
  if (driver == nullptr) return 0;
  for (auto& m : impl_->mappings)
    n += (m->live && m->driver && &m->driver->object == driver) ? 1 : 0;
  return n;
}

// Finds the mapping whose pages contain the address, trying the last hit first because register
// accesses tend to repeat. It also returns mappings already unmapped and matches guard pages, so
// the caller must check live and the exact bounds; this is what lets checked_window say which
// mistake was made.
Mapping* Kernel::Impl::find_mapping(std::uintptr_t a) {
  Mapping* m = last_mapping;
  if (m && a >= m->lo && a < m->hi) return m;
  for (auto& mp : mappings) {
    if (a >= mp->lo && a < mp->hi) {
      last_mapping = mp.get();
      return mp.get();
    }
  }
  return nullptr;
}

// Translates a driver's register address into a device window and an offset in it. For a window at
// 0xFE000000 and a mapping of physical 0xFE000100, an access 8 bytes into the mapping gives offset
// 0x108. Each failed check ends in bug_check, so the returned window is live.
static Window* checked_window(Kernel::Impl& k, volatile void* address, unsigned width,
                              const char* call, std::uint64_t* offset) {
  auto a = reinterpret_cast<std::uintptr_t>(address);
  Mapping* m = k.find_mapping(a);
  if (m == nullptr)
    k.bug_check("REGISTER_ACCESS_OUTSIDE_MAPPING", call,
                "address " + hex(a) + " is not inside any MmMapIoSpace mapping");
  if (!m->live)
    k.bug_check("REGISTER_ACCESS_TO_UNMAPPED_SPACE", call,
                "address " + hex(a) + " belongs to a mapping already unmapped");
  // The whole access must fit, not just its first byte: 4 bytes at offset 4 of a 6-byte mapping
  // would end at 8 and fail. The address can also lie before the mapping's start, on the same
  // page; the signed cast below then prints a negative offset.
  if (a < m->address || a + width > m->address + m->length)
    k.bug_check("REGISTER_ACCESS_OUTSIDE_MAPPING", call,
                "access of " + std::to_string(width) + " bytes at offset " +
                    std::to_string(static_cast<long long>(a - m->address)) + " of a mapping of " +
                    std::to_string(m->length) + " bytes");
  Window* w = m->window;
  if (w == nullptr || !w->live)
    k.bug_check("REGISTER_ACCESS_WITHOUT_DEVICE", call,
                "no device window at physical " + hex(m->physical + (a - m->address)));
  *offset = m->physical + (a - m->address) - w->base;
  return w;
}

// The mapping is checked when the access reaches it, after the read's time has passed: a
// window unmapped by another processor during that time is a fault, not a read of a device
// that is no longer there.
std::uint32_t Kernel::Impl::register_read(volatile void* address, unsigned width,
                                          const char* call) {
  engine.charge(costs.register_read);
  std::uint64_t offset;
  Window* w = checked_window(*this, address, width, call, &offset);
  return w->handler->read(offset, width);
}

void Kernel::Impl::register_write(volatile void* address, unsigned width, std::uint32_t value,
                                  const char* call) {
  std::uint64_t offset;
  Window* w = checked_window(*this, address, width, call, &offset);
  // The device receives the value before the time of the write is charged, so the mapping was
  // checked at the moment of the call. register_read does it the other way round.
  w->handler->write(offset, width, value);
  engine.charge(costs.register_write);
}

std::uint32_t Kernel::Impl::port_read(std::uintptr_t port, unsigned width, const char* call) {
  engine.charge(costs.port_access);
  for (auto& r : ports) {
    // The end of the range is computed in 64 bits, so a range that reaches the top of the 32-bit
    // space does not wrap to a small number.
    if (port >= r.base && port + width <= std::uint64_t{r.base} + r.length) {
      return r.handler->read(port - r.base, width);
    }
  }
  bug_check("PORT_ACCESS_OUTSIDE_RANGE", call, "port " + hex(port));
}

void Kernel::Impl::port_write(std::uintptr_t port, unsigned width, std::uint32_t value,
                              const char* call) {
  for (auto& r : ports) {
    if (port >= r.base && port + width <= std::uint64_t{r.base} + r.length) {
      r.handler->write(port - r.base, width, value);
      engine.charge(costs.port_access);
      return;
    }
  }
  bug_check("PORT_ACCESS_OUTSIDE_RANGE", call, "port " + hex(port));
}

// ---- DMA --------------------------------------------------------------------------------------

CommonBuffer* Kernel::Impl::find_buffer(std::uint32_t bus, std::size_t length) {
  const CommonBuffer* c = last_buffer;
  if (c && bus >= c->bus && std::uint64_t{bus} + length <= std::uint64_t{c->bus} + c->length)
    return const_cast<CommonBuffer*>(c);
  auto it = std::upper_bound(buffers.begin(), buffers.end(), bus,
                             [](std::uint32_t b, const CommonBuffer& x) { return b < x.bus; });
  if (it == buffers.begin()) return nullptr;
  --it;
  if (std::uint64_t{bus} + length > std::uint64_t{it->bus} + it->length) return nullptr;
  last_buffer = &*it;
  return &*it;
}

// Records a bad device access in the verifier's list and reports it through fail_soft instead of
// bug_check. The false result goes back through dma_read or dma_write, which have then copied
// nothing.
static bool dma_violation(Kernel::Impl& k, const char* what, std::uint32_t bus,
                          std::size_t length) {
  BugCheck b;
  b.rule = "DMA_OUTSIDE_COMMON_BUFFER";
  b.call = what;
  b.thread = k.thread_name();
  b.details = std::to_string(length) + " bytes at bus address " + hex(bus) +
              " are not inside a live common buffer";
  b.time = k.engine.now();
  k.verifier.checks_.push_back(b);
  k.engine.fail_soft("BUGCHECK " + b.rule + " in " + b.call + ": " + b.details);
  return false;
}

bool Kernel::dma_read(std::uint32_t bus, void* data, std::size_t length) {
  CommonBuffer* c = impl_->find_buffer(bus, length);
  if (c == nullptr) return dma_violation(*impl_, "device DMA read", bus, length);
  std::memcpy(data, c->host + (bus - c->bus), length);
  return true;
}

bool Kernel::dma_write(std::uint32_t bus, const void* data, std::size_t length) {
  CommonBuffer* c = impl_->find_buffer(bus, length);
  if (c == nullptr) return dma_violation(*impl_, "device DMA write", bus, length);
  std::memcpy(c->host + (bus - c->bus), data, length);
  return true;
}

// Gives direct access to the buffer's memory, or null, without recording a violation. The pointer
// is good only until the driver frees the buffer.
void* Kernel::dma_host_address(std::uint32_t bus, std::size_t length) {
  CommonBuffer* c = impl_->find_buffer(bus, length);
  return c ? c->host + (bus - c->bus) : nullptr;
}

}  // namespace sim::kernel

using namespace sim::kernel;
using sim::Thread;
using sim::ThreadKind;

// ---- pool routines ---------------------------------------------------------------------------

static bool paged(POOL_TYPE t) {
  return (t & 1) != 0;
}

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  auto& k = K();
  k.require_irql(paged(PoolType) ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag");
  k.engine.yield();
  // The driver whose code is running becomes the owner. Leak checks and driver-specific fault
  // rules both depend on this.
  DriverRecord* d = k.state()->driver;
  if (k.faults.hit(FaultSite::ExAllocatePoolWithTag, d)) return nullptr;
  if (Tag == 0) k.bug_check("POOL_TAG_ZERO", "ExAllocatePoolWithTag", "");
  return k.pool_alloc(NumberOfBytes, Tag, d, false);
}

extern "C" PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 0x656e6f4e /* "None" */);
}

extern "C" PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
  auto& k = K();
  bool pg = (Flags & POOL_FLAG_PAGED) != 0;
  k.require_irql(pg ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePool2");
  k.engine.yield();
  DriverRecord* d = k.state()->driver;
  // Shares its fault site with ExAllocatePoolWithTag, so calls to either routine advance the same
  // nth count.
  if (k.faults.hit(FaultSite::ExAllocatePoolWithTag, d)) return nullptr;
  if (Tag == 0) k.bug_check("POOL_TAG_ZERO", "ExAllocatePool2", "");
  // Memory is zeroed unless the caller passes POOL_FLAG_UNINITIALIZED; with the flag it is filled
  // with the marker, as in the older routines.
  return k.pool_alloc(NumberOfBytes, Tag, d, (Flags & POOL_FLAG_UNINITIALIZED) == 0);
}

extern "C" VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "ExFreePoolWithTag");
  k.engine.yield();
  k.pool_free(P, Tag, true, "ExFreePoolWithTag");
}

extern "C" VOID ExFreePool(PVOID P) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "ExFreePool");
  k.engine.yield();
  k.pool_free(P, 0, false, "ExFreePool");
}

// ---- I/O space routines -----------------------------------------------------------------------

extern "C" PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                              MEMORY_CACHING_TYPE CacheType) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "MmMapIoSpace");
  k.engine.charge(k.costs.kernel_call);
  DriverRecord* d = k.state()->driver;
  if (k.faults.hit(FaultSite::MmMapIoSpace, d)) return nullptr;
  if (NumberOfBytes == 0 || k.io_region == nullptr) return nullptr;
  auto phys = static_cast<std::uint64_t>(PhysicalAddress.QuadPart);
  std::uint64_t in_page = phys & 0xFFF;
  // Rounds up to whole pages and adds one guard page. For physical 0xFEB00FF0 and 0x20 bytes,
  // in_page is 0xFF0, the data touches two pages (0x2000) and span is 0x3000. The returned address
  // keeps the offset 0xFF0 within its page.
  std::size_t span = ((in_page + NumberOfBytes + 0xFFF) & ~std::uint64_t{0xFFF}) + 0x1000;
  if (k.io_region_used + span > k.io_region_size) return nullptr;
  auto m = std::make_unique<Mapping>();
  m->lo = reinterpret_cast<std::uintptr_t>(k.io_region + k.io_region_used);
  m->hi = m->lo + span;
  m->address = m->lo + in_page;
  m->length = NumberOfBytes;
  m->physical = phys;
  m->driver = d;
  // A window is used only if it contains the whole requested range. Otherwise the mapping still
  // succeeds with a null window, and the first register access raises the bug check. The choice is
  // made once, so a window added later does not attach to this mapping.
  for (auto& w : k.windows)
    if (w->live && phys >= w->base && phys + NumberOfBytes <= w->base + w->length)
      m->window = w.get();
  k.io_region_used += span;
  PVOID va = reinterpret_cast<PVOID>(m->address);
  k.mappings.push_back(std::move(m));
  return va;
}

extern "C" VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
  auto& k = K();
  k.require_irql(DISPATCH_LEVEL, "MmUnmapIoSpace");
  // Another processor may be about to use the window: the switch comes before it goes.
  k.engine.yield();
  auto a = reinterpret_cast<std::uintptr_t>(BaseAddress);
  for (auto& m : k.mappings) {
    // Only the exact address returned by MmMapIoSpace matches, and only while the mapping is live,
    // so a second unmap falls through to the bug check at the end.
    if (m->address == a && m->live) {
      if (m->length != NumberOfBytes)
        k.bug_check("UNMAP_LENGTH_MISMATCH", "MmUnmapIoSpace",
                    "mapped " + std::to_string(m->length) + " bytes, unmapped " +
                        std::to_string(NumberOfBytes));
      // The record stays in the list with its address range, which is how a later access is
      // recognised as use after unmap.
      m->live = false;
      return;
    }
  }
  k.bug_check("UNMAP_OF_UNMAPPED_IO_SPACE", "MmUnmapIoSpace", "address " + hex(a));
}

extern "C" UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) {
  return static_cast<UCHAR>(K().register_read(Register, 1, "READ_REGISTER_UCHAR"));
}
extern "C" USHORT READ_REGISTER_USHORT(volatile USHORT* Register) {
  return static_cast<USHORT>(K().register_read(Register, 2, "READ_REGISTER_USHORT"));
}
extern "C" ULONG READ_REGISTER_ULONG(volatile ULONG* Register) {
  return K().register_read(Register, 4, "READ_REGISTER_ULONG");
}
extern "C" VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) {
  K().register_write(Register, 1, Value, "WRITE_REGISTER_UCHAR");
}
extern "C" VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) {
  K().register_write(Register, 2, Value, "WRITE_REGISTER_USHORT");
}
extern "C" VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
  K().register_write(Register, 4, Value, "WRITE_REGISTER_ULONG");
}
extern "C" VOID READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
  auto& k = K();
  for (ULONG i = 0; i < Count; ++i)
    Buffer[i] = k.register_read(Register, 4, "READ_REGISTER_BUFFER_ULONG");
}
extern "C" VOID WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
  auto& k = K();
  for (ULONG i = 0; i < Count; ++i)
    k.register_write(Register, 4, Buffer[i], "WRITE_REGISTER_BUFFER_ULONG");
}
// In the port routines the pointer's value is the port number itself; it is never dereferenced.
extern "C" UCHAR READ_PORT_UCHAR(PUCHAR Port) {
  return static_cast<UCHAR>(
      K().port_read(reinterpret_cast<std::uintptr_t>(Port), 1, "READ_PORT_UCHAR"));
}
extern "C" USHORT READ_PORT_USHORT(PUSHORT Port) {
  return static_cast<USHORT>(
      K().port_read(reinterpret_cast<std::uintptr_t>(Port), 2, "READ_PORT_USHORT"));
}
extern "C" ULONG READ_PORT_ULONG(PULONG Port) {
  return K().port_read(reinterpret_cast<std::uintptr_t>(Port), 4, "READ_PORT_ULONG");
}
extern "C" VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) {
  K().port_write(reinterpret_cast<std::uintptr_t>(Port), 1, Value, "WRITE_PORT_UCHAR");
}
extern "C" VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) {
  K().port_write(reinterpret_cast<std::uintptr_t>(Port), 2, Value, "WRITE_PORT_USHORT");
}
extern "C" VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value) {
  K().port_write(reinterpret_cast<std::uintptr_t>(Port), 4, Value, "WRITE_PORT_ULONG");
}

// ---- DMA routines ------------------------------------------------------------------------------

static AdapterRecord* adapter_record(Kernel::Impl& k, PDMA_ADAPTER a, const char* call) {
  for (auto& r : k.adapters)
    if (&r->adapter == a) {
      if (!r->live) k.bug_check("DMA_ADAPTER_USED_AFTER_PUT", call, "");
      return r.get();
    }
  k.bug_check("INVALID_DMA_ADAPTER", call, hex(reinterpret_cast<std::uintptr_t>(a)));
}

static VOID put_dma_adapter(PDMA_ADAPTER DmaAdapter) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "PutDmaAdapter");
  k.engine.yield();
  AdapterRecord* r = adapter_record(k, DmaAdapter, "PutDmaAdapter");
  if (r->buffers > 0)
    k.bug_check("COMMON_BUFFERS_NOT_FREED", "PutDmaAdapter",
                std::to_string(r->buffers) + " common buffer(s) still allocated");
  r->live = false;
}

static PVOID allocate_common_buffer(PDMA_ADAPTER DmaAdapter, ULONG Length,
                                    PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "AllocateCommonBuffer");
  k.engine.charge(k.costs.kernel_call);
  AdapterRecord* r = adapter_record(k, DmaAdapter, "AllocateCommonBuffer");
  // Cleared before the first return that can fail, so a caller that gets null also sees a logical
  // address of 0.
  LogicalAddress->QuadPart = 0;
  if (k.faults.hit(FaultSite::AllocateCommonBuffer, k.state()->driver)) return nullptr;
  if (Length == 0) return nullptr;
  // Whole pages are needed for the page-aligned allocation, whose size should be a multiple of its
  // alignment. A Length of 0x1001 becomes 0x2000.
  std::uint64_t rounded = (std::uint64_t{Length} + 0xFFF) & ~std::uint64_t{0xFFF};
  if (std::uint64_t{k.next_bus} + rounded + 0x1000 > 0xFFFFFFFFull) return nullptr;
  auto* host = static_cast<std::uint8_t*>(std::aligned_alloc(4096, rounded));
  std::memset(host, kBufferMarker, rounded);
  CommonBuffer b;
  b.bus = k.next_bus;
  // The requested length is stored, not the rounded one, so a device that runs past it inside the
  // last page is still reported.
  b.length = Length;
  b.host = host;
  b.adapter = r;
  // A page of bus address space between buffers, so that an overrun never lands in a neighbour.
  k.next_bus += static_cast<std::uint32_t>(rounded + 0x1000);
  // Bus addresses only grow and are not reused, so appending keeps the list sorted for
  // find_buffer.
  k.buffers.push_back(b);
  // push_back may move the vector's elements, which would leave the cached pointer dangling.
  k.last_buffer = nullptr;
  r->buffers++;
  LogicalAddress->QuadPart = b.bus;
  return host;
}

static VOID free_common_buffer(PDMA_ADAPTER DmaAdapter, ULONG Length,
                               PHYSICAL_ADDRESS LogicalAddress, PVOID VirtualAddress,
                               BOOLEAN CacheEnabled) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "FreeCommonBuffer");
  k.engine.yield();
  AdapterRecord* r = adapter_record(k, DmaAdapter, "FreeCommonBuffer");
  for (auto it = k.buffers.begin(); it != k.buffers.end(); ++it) {
    if (it->bus == static_cast<std::uint32_t>(LogicalAddress.QuadPart)) {
      // The driver must repeat exactly what the allocation gave it: host address, requested length
      // and the same adapter.
      if (it->host != VirtualAddress || it->length != Length || it->adapter != r)
        k.bug_check("FREE_COMMON_BUFFER_MISMATCH", "FreeCommonBuffer",
                    "address, length or adapter differ from the allocation");
      std::free(it->host);
      k.buffers.erase(it);
      // The erase shifts later buffers down, so the cached pointer could refer to another buffer
      // or past the end.
      k.last_buffer = nullptr;
      r->buffers--;
      return;
    }
  }
  k.bug_check("FREE_OF_UNKNOWN_COMMON_BUFFER", "FreeCommonBuffer",
              "logical address " + hex(static_cast<std::uint64_t>(LogicalAddress.QuadPart)));
}

static ULONG get_dma_alignment(PDMA_ADAPTER) {
  return 1;
}

// The initialiser is positional and must follow the member order of DMA_OPERATIONS. Put, allocate,
// free and alignment have functions here; the other entries are null.
static DMA_OPERATIONS g_dma_operations = {sizeof(DMA_OPERATIONS),
                                          put_dma_adapter,
                                          allocate_common_buffer,
                                          free_common_buffer,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          get_dma_alignment,
                                          nullptr,
                                          nullptr,
                                          nullptr};

extern "C" PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                                        PDEVICE_DESCRIPTION DeviceDescription,
                                        PULONG NumberOfMapRegisters) {
  auto& k = K();
  k.require_irql(PASSIVE_LEVEL, "IoGetDmaAdapter");
  k.engine.charge(k.costs.kernel_call);
  if (k.faults.hit(FaultSite::IoGetDmaAdapter, k.state()->driver)) return nullptr;
  if (PhysicalDeviceObject == nullptr || DeviceDescription == nullptr ||
      DeviceDescription->Version > DEVICE_DESCRIPTION_VERSION2)
    return nullptr;
  auto r = std::make_unique<AdapterRecord>();
  r->adapter.Version = 1;
  r->adapter.Size = sizeof(DMA_ADAPTER);
  r->adapter.DmaOperations = &g_dma_operations;
  r->driver = k.state()->driver;
  r->pdo = PhysicalDeviceObject;
  // One register per page plus one for a transfer that does not start on a page boundary, at most
  // 256. With 4 KiB pages, 64 KiB gives 17, while 1 MiB gives 257 and is cut to 256.
  if (NumberOfMapRegisters)
    *NumberOfMapRegisters = std::min<ULONG>(DeviceDescription->MaximumLength / PAGE_SIZE + 1, 256);
  // The adapter lives inside its heap-allocated record, so this pointer stays valid when the
  // vector grows and after the record is moved into it.
  PDMA_ADAPTER a = &r->adapter;
  k.adapters.push_back(std::move(r));
  return a;
}

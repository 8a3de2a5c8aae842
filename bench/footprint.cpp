// Footprint of the shipped library: heap allocations and stack depth of
// every exported operation, each run against a real segment (filled and
// answered by a ProcessRelay) inside a private namespace.
//
// Allocations are counted by replacing malloc and its relatives in this
// executable: the dynamic linker binds libsplink.so's (and libc's own)
// calls to these definitions. Each operation runs on a thread whose stack
// was painted with a pattern; the lowest overwritten byte gives its depth.
//
// Exits 0 when every operation returned what it should and allocated
// nothing, 1 otherwise, 2 when it could not run.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "process_relay.h"
#include "splink.h"
#include "splink.hpp"

// ---------------------------------------------------------------------------
// Counting allocator.
// ---------------------------------------------------------------------------

namespace {
bool g_counting = false;  // only the thread under test runs while it is set
long g_allocations = 0;
long g_frees = 0;

void note_allocation() {
  if (__atomic_load_n(&g_counting, __ATOMIC_RELAXED))
    __atomic_add_fetch(&g_allocations, 1, __ATOMIC_RELAXED);
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) noexcept {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  note_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) noexcept {
  note_allocation();
  return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
  note_allocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  note_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  note_allocation();
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}
void* valloc(size_t size) noexcept {
  note_allocation();
  return __libc_memalign(static_cast<size_t>(getpagesize()), size);
}
void free(void* pointer) noexcept {
  if (pointer && __atomic_load_n(&g_counting, __ATOMIC_RELAXED))
    __atomic_add_fetch(&g_frees, 1, __ATOMIC_RELAXED);
  __libc_free(pointer);
}
}

// ---------------------------------------------------------------------------
// Running one operation on a painted stack.
// ---------------------------------------------------------------------------

namespace {

constexpr size_t kStackBytes = 512 * 1024;
constexpr unsigned char kPaint = 0xA5;

struct Context {
  bench::ProcessRelay* relay;
  int handle0 = -1;  // node 0
  int handle1 = -1;  // node 1
  int value = 0;     // an operation's extra result, for the checks
};

using Step = bool (*)(Context&);

struct Run {
  Step step;
  Context* context;
  bool ok = false;
  long allocations = 0;
  long frees = 0;
};

void* run_counted(void* argument) {
  Run& run = *static_cast<Run*>(argument);
  __atomic_store_n(&g_allocations, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_frees, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_counting, true, __ATOMIC_SEQ_CST);
  run.ok = run.step(*run.context);
  __atomic_store_n(&g_counting, false, __ATOMIC_SEQ_CST);
  run.allocations = __atomic_load_n(&g_allocations, __ATOMIC_RELAXED);
  run.frees = __atomic_load_n(&g_frees, __ATOMIC_RELAXED);
  return nullptr;
}

// Runs `run` on a fresh painted stack; returns the stack bytes it touched.
size_t run_on_painted_stack(Run& run) {
  void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    std::perror("mmap stack");
    _exit(2);
  }
  std::memset(stack, kPaint, kStackBytes);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstack(&attributes, stack, kStackBytes);
  pthread_t thread;
  if (pthread_create(&thread, &attributes, run_counted, &run) != 0) {
    std::fprintf(stderr, "pthread_create failed\n");
    _exit(2);
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  const unsigned char* bytes = static_cast<const unsigned char*>(stack);
  size_t lowest = 0;
  while (lowest < kStackBytes && bytes[lowest] == kPaint) ++lowest;
  munmap(stack, kStackBytes);
  return kStackBytes - lowest;
}

// ---------------------------------------------------------------------------
// The operations, in an order that leads the region from a fresh relay
// start through every exported operation and back to no handle open.
// ---------------------------------------------------------------------------

constexpr unsigned char kRequest[] = {1, 2, 1, 0, 0, 0, 0x10, 0x20, 0x7F};
unsigned char g_buffer[SPLINK_MAX_BUFFER_KB * 1024];
// A Node of the C++ layer, on node 2: its open, span send and close must
// allocate nothing either.
std::optional<splink::Node> g_node;

SharedRegion* region(Context& c) { return c.relay->region(); }
bench::ResponderControl& control(Context& c) { return c.relay->control(); }

bool delivered(const unsigned char* command, int length) {
  return g_buffer[1] == length && std::memcmp(g_buffer + 6, command, length) == 0;
}

struct Operation {
  const char* name;
  Step prepare;  // the relay's part, not counted (may be null)
  Step run;
};

const Operation kOperations[] = {
    {"nothing (stack baseline)", nullptr, [](Context&) { return true; }},
    {"OpenUsbSPDriverNode, node-count query", nullptr,
     [](Context& c) {
       return OpenUsbSPDriverNode(nullptr, 1, 0, &c.value, 0) == RC_SUCCESS && c.value == 4;
     }},
    {"OpenSPDriver", nullptr,
     [](Context& c) { return OpenSPDriver(&c.handle0, 4, 0) == RC_SUCCESS; }},
    {"OpenUsbSPDriverNode, node already open", nullptr,
     [](Context& c) { return OpenUsbSPDriverNode(&c.value, 4, 0, nullptr, 0) == RC_ALREADY_OPEN; }},
    {"OpenUsbSPDriverNode, node 16", nullptr,
     [](Context& c) { return OpenUsbSPDriverNode(&c.value, 4, 16, nullptr, 0) == RC_OPEN_FAILED; }},
    {"OpenSPDriverNode", nullptr,
     [](Context& c) {
       return OpenSPDriverNode(&c.handle1, 32, 1, &c.value, 0) == RC_SUCCESS && c.value == 4;
     }},
    {"SystemDataIO", nullptr,
     [](Context& c) {
       std::memcpy(g_buffer, kRequest, sizeof kRequest);
       return SystemDataIO(c.handle0, g_buffer, 0) == RC_SUCCESS &&
              std::memcmp(g_buffer, kRequest, sizeof kRequest) == 0;
     }},
    {"splink::Node::open (C++ layer)", nullptr,
     [](Context&) {
       auto opened = splink::Node::open(2, 1);
       if (!opened) return false;
       g_node.emplace(std::move(*opened));
       return true;
     }},
    {"splink::Node::send into a span (C++ layer)", nullptr,
     [](Context&) {
       auto length = g_node->send(kRequest, g_buffer);
       return length && *length == sizeof kRequest &&
              std::memcmp(g_buffer, kRequest, sizeof kRequest) == 0;
     }},
    {"splink::Node::close (C++ layer)", nullptr, [](Context&) { return bool(g_node->close()); }},
    {"SystemDataIO, handle 0", nullptr,
     [](Context&) { return SystemDataIO(0, g_buffer, 0) == RC_INVALID_HANDLE; }},
    {"RegisterForEvents, pending reset event",
     [](Context& c) {
       sptools::post_reset_event(*region(c), 0, 0x1234);
       return true;
     },
     [](Context& c) {
       return RegisterForEvents(c.handle0, g_buffer, 0, nullptr) == RC_SUCCESS &&
              g_buffer[9] == 0x34;
     }},
    {"RegisterForEvents x2, 3 unread, 1 filtered",
     [](Context& c) {
       const unsigned char a[] = {0x11, 0x22}, b[] = {0x33}, d[] = {0x44};
       bench::post_ring_event(region(c), 0, a, 2, 3);
       bench::post_ring_event(region(c), 0, b, 1, 0);
       bench::post_ring_event(region(c), 0, d, 1, 8);
       return true;
     },
     [](Context& c) {
       static const char* const filters[] = {"\x33"};
       const unsigned char a[] = {0x11, 0x22}, d[] = {0x44};
       bool first =
           RegisterForEvents(c.handle0, g_buffer, 1, filters) == RC_SUCCESS && delivered(a, 2);
       return first && RegisterForEvents(c.handle0, g_buffer, 1, filters) == RC_SUCCESS &&
              delivered(d, 1);
     }},
    {"RegisterForEvents, blocked until an event",
     [](Context& c) {
       sptools::store(control(c).inject_after_ms, 200);
       sptools::store(control(c).inject_event_node, 0);
       return true;
     },
     [](Context& c) {
       const unsigned char injected[] = {0x11, 0x22};
       return RegisterForEvents(c.handle0, g_buffer, 0, nullptr) == RC_SUCCESS &&
              delivered(injected, 2);
     }},
    {"DeregisterForEvents", nullptr,
     [](Context& c) { return DeregisterForEvents(c.handle0) == RC_SUCCESS; }},
    {"RegisterForEvents, withdrawn", nullptr,
     [](Context& c) {
       return RegisterForEvents(c.handle0, g_buffer, 0, nullptr) == RC_DEREGISTERED;
     }},
    {"DeregisterForEvents x2, then not registered", nullptr,
     [](Context& c) {
       return DeregisterForEvents(c.handle0) == RC_SUCCESS &&
              DeregisterForEvents(c.handle0) == RC_NOT_REGISTERED;
     }},
    {"RegisterForReverseHB, beat fails (Status 1)",
     [](Context& c) {
       sptools::store(control(c).heartbeat_status, 1);
       return true;
     },
     [](Context& c) { return RegisterForReverseHB(c.handle1) == RC_HB_FAILED; }},
    {"DeRegisterForReverseHB", nullptr,
     [](Context& c) { return DeRegisterForReverseHB(c.handle1) == RC_SUCCESS; }},
    {"DeRegisterForReverseHB, none running", nullptr,
     [](Context& c) { return DeRegisterForReverseHB(c.handle1) == RC_HB_NOT_REGISTERED; }},
    {"RegisterForReverseHB, stopped during a beat",
     [](Context& c) {
       sptools::store(control(c).heartbeat_status, 0);
       sptools::store(control(c).stop_heartbeat, 1);
       return true;
     },
     [](Context& c) { return RegisterForReverseHB(c.handle1) == RC_SUCCESS; }},
    {"LockSharedMemory, UnLockSharedMemory", nullptr,
     [](Context&) {
       int fd = LockSharedMemory();
       return fd >= 0 && UnLockSharedMemory(fd) == 0;
     }},
    {"GetHandle, AddCaller, GetNodeFromHandle, ValidateCaller, RemoveCaller, FreeHandle", nullptr,
     [](Context& c) {
       SharedRegion* r = region(c);
       int fd = LockSharedMemory();
       int h = GetHandle(r);
       int pid = getpid();
       bool ok = h > 0 && AddCaller(r, pid, 1, 2, h) == 0 && GetNodeFromHandle(r, h) == 2 &&
                 ValidateCaller(r, h, pid) == 0 && RemoveCaller(r, h, pid) == 0 &&
                 FreeHandle(r, h) == 0;
       return UnLockSharedMemory(fd) == 0 && ok;
     }},
    {"usb_cksum, InitResetEventBuff", nullptr,
     [](Context& c) {
       sptools::post_reset_event(*region(c), 3, 0x1FF);
       unsigned sum = 0;
       for (unsigned char byte : kRequest) sum += byte;
       bool ok =
           usb_cksum(kRequest, sizeof kRequest) == static_cast<int>((256 - sum % 256) % 256) &&
           InitResetEventBuff(region(c), g_buffer) == 0xFF;
       sptools::post_reset_event(*region(c), -1, 0);
       return ok;
     }},
    {"CloseSPDriver x2", nullptr,
     [](Context& c) {
       return CloseSPDriver(c.handle0) == RC_SUCCESS && CloseSPDriver(c.handle1) == RC_SUCCESS;
     }},
    {"CloseSPDriver, not open", nullptr,
     [](Context& c) { return CloseSPDriver(c.handle0) == RC_INVALID_HANDLE; }},
    {"SystemDataIO, closed handle (writes to syslog)", nullptr,
     [](Context& c) { return SystemDataIO(c.handle0, g_buffer, 0) == RC_INVALID_HANDLE; }},
};

// The counter must see an allocation made inside a shared library, or every
// zero below would mean nothing.
bool interposer_sees_library_allocations() {
  char* (*volatile duplicate)(const char*) = strdup;
  __atomic_store_n(&g_allocations, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_counting, true, __ATOMIC_SEQ_CST);
  char* copy = duplicate("x");
  __atomic_store_n(&g_counting, false, __ATOMIC_SEQ_CST);
  free(copy);
  return __atomic_load_n(&g_allocations, __ATOMIC_RELAXED) >= 1;
}

void print_library_file() {
  Dl_info info{};
  struct stat file {};
  if (dladdr(reinterpret_cast<void*>(&SystemDataIO), &info) && info.dli_fname &&
      stat(info.dli_fname, &file) == 0)
    std::printf("library: %s, %lld bytes\n", info.dli_fname, static_cast<long long>(file.st_size));
}

}  // namespace

int main(int, char** argv) {
  bench::require_private_namespace(argv[0]);
  // The dynamic linker's lazy resolver takes over a kilobyte of stack at each
  // symbol's first call; binding everything at load keeps that out of the
  // operations' figures.
  if (!getenv("LD_BIND_NOW")) {
    setenv("LD_BIND_NOW", "1", 1);
    execv("/proc/self/exe", argv);
  }
  debug = 0;
  // syslog's first message in a process loads the time zone (strdup, fopen
  // and buffers of /etc/localtime, once per process): libc's one-time cost,
  // which a program's own first tzset, localtime or syslog pays as well.
  tzset();
  if (!interposer_sees_library_allocations()) {
    std::fprintf(stderr, "the allocation counter does not see libc's strdup: cannot check\n");
    return 2;
  }
  bench::ProcessRelay relay(4, true);
  Context context{&relay};
  print_library_file();
  std::printf("%-80s %6s %6s %8s\n", "operation", "result", "allocs", "stack");
  size_t baseline = 0;
  bool all_good = true;
  for (const Operation& operation : kOperations) {
    if (operation.prepare) operation.prepare(context);
    Run run{operation.run, &context};
    size_t stack = run_on_painted_stack(run);
    if (&operation == &kOperations[0]) baseline = stack;
    bool good = run.ok && run.allocations == 0;
    all_good = all_good && good;
    std::printf("%-80s %6s %6ld %8zu\n", operation.name, run.ok ? "ok" : "WRONG", run.allocations,
                stack - baseline);
  }
  std::printf("%s\n", all_good ? "no operation allocated" : "FAILED");
  return all_good ? 0 : 1;
}

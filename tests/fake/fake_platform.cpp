/*
 * Implements the platform calls on one global World, so tests steer the library by changing that
 * state and read back what it did. Most calls append to the trace, and those that can be made to
 * fail consult a per-call counter first. Pauses never sleep: they move the virtual clock and then
 * run due actions and hooks, which is where other parties get to change the region. Signals and
 * probes run their hooks synchronously, before the call returns. Tests need reset() between cases,
 * since everything here outlives a single test.
 */
#include "fake_platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace splink::fake {

namespace {
World the_world;
std::vector<std::function<void()>> every_pause;

// Counts the call even when no failure is armed, because fail() places its target relative to this
// count.
bool should_fail(Call call) {
  Failure& f = the_world.failures[static_cast<int>(call)];
  ++f.calls;
  if (f.at == 0) return false;
  return f.from_on ? f.calls >= f.at : f.calls == f.at;
}

// The clock jumps to the end of the pause before anything runs. With a pause of 1000 from time 0,
// an action due at 300 sees now_us 1000, and an after(50) inside it falls due at 1050, not 350.
void advance(int64_t length_us) {
  World& w = the_world;
  w.pauses_us.push_back(length_us);
  w.trace.push_back("pause " + std::to_string(length_us));
  w.now_us += length_us;
  if (w.now_us > w.limit_us) {
    std::fprintf(stderr, "fake platform: virtual time ran past its limit\n");
    std::abort();
  }
  // Each action is moved out and erased before it runs, and the loop looks at the front again, so
  // an action may schedule others; those already due run in this same pause.
  while (!w.scheduled.empty() && w.scheduled.begin()->first <= w.now_us) {
    auto action = std::move(w.scheduled.begin()->second);
    w.scheduled.erase(w.scheduled.begin());
    action();
  }
  for (size_t i = 0; i < every_pause.size(); ++i) every_pause[i]();
}

std::string format(const char* fmt, va_list args) {
  char text[4096];
  std::vsnprintf(text, sizeof text, fmt, args);
  return text;
}
}  // namespace

World& world() { return the_world; }

// The pause hooks live outside World, so rebuilding it would leave them registered; they are
// cleared separately.
void reset() {
  the_world.~World();
  new (&the_world) World();
  std::memset(the_world.bytes, 0, sizeof the_world.bytes);
  every_pause.clear();
}

SharedRegion* region() { return reinterpret_cast<SharedRegion*>(the_world.bytes); }

// A time already past does not run the action at once; it waits for the next pause.
void at(int64_t time_us, std::function<void()> action) {
  the_world.scheduled.emplace(time_us, std::move(action));
}
void after(int64_t delay_us, std::function<void()> action) {
  at(the_world.now_us + delay_us, std::move(action));
}
void on_every_pause(std::function<void()> action) { every_pause.push_back(std::move(action)); }

void fail(Call call, int k, bool from_on) {
  Failure& f = the_world.failures[static_cast<int>(call)];
  // After two calls, k = 1 gives at = 3, so the very next call fails.
  f.at = f.calls + k;
  f.from_on = from_on;
}

void as_process(int pid, const std::function<void()>& body) {
  int own = the_world.pid;
  the_world.pid = pid;
  body();
  the_world.pid = own;
}

// Failure counters, pending actions, the clock and the segment and lock state stay, so an armed
// failure still fires at its planned call.
void forget_history() {
  World& w = the_world;
  w.trace.clear();
  w.signals.clear();
  w.probes.clear();
  w.pauses_us.clear();
  w.syslog.clear();
  w.stdout_lines.clear();
  w.attaches = w.detaches = 0;
  w.lock_takes = w.lock_releases = w.lock_create_calls = 0;
}

int pauses_of(int64_t length_us) {
  int n = 0;
  for (int64_t p : the_world.pauses_us) n += p == length_us;
  return n;
}

}  // namespace splink::fake

namespace splink::platform {

using fake::Call;
using fake::the_world;

namespace {

// What /proc tells of `pid` in the world.
ProcessView look_into_proc(int pid, int key, int shm_id) {
  // A thread id is first mapped to its process. An unreadable /proc gives the same answer as a
  // process that is gone.
  const fake::World& w = the_world;
  if (!w.proc_readable) return {false, false};
  int group = pid;
  if (auto thread = w.thread_groups.find(pid); thread != w.thread_groups.end())
    group = thread->second;
  if (group == w.pid) return {true, false};
  bool matches = key == SPLINK_SHM_KEY && shm_id == 7 && w.segment_exists;
  return {false, matches && w.segment_holders.count(group) > 0};
}

}  // namespace

int shm_get(int key, int size) {
  the_world.trace.push_back("shmget");
  // The failure check stands first so that a call with a wrong key is counted too.
  if (fake::should_fail(Call::shmget) || key != SPLINK_SHM_KEY) return -1;
  if (!the_world.segment_exists) {
    the_world.segment_exists = true;
    the_world.segment_size = size;
    std::memset(the_world.bytes, 0, sizeof the_world.bytes);
  }
  // An existing segment keeps its size, so asking for more than it has fails. The id 7 is the only
  // one shm_attach accepts.
  return the_world.segment_size < size ? -1 : 7;
}

SharedRegion* shm_attach(int id) {
  the_world.trace.push_back("shmat");
  if (fake::should_fail(Call::shmat) || id != 7) return nullptr;
  ++the_world.attached;
  ++the_world.attaches;
  return fake::region();
}

void shm_detach(SharedRegion* region) {
  the_world.trace.push_back("shmdt");
  if (region != fake::region()) std::abort();
  --the_world.attached;
  ++the_world.detaches;
}

int lock_create(const char* path) {
  ++the_world.lock_create_calls;
  // An injected failure, a wrong path or a missing directory is traced as "lock-busy" too, just
  // like a held lock.
  if (fake::should_fail(Call::lock_create) || std::strcmp(path, SPLINK_LOCK_PATH) != 0 ||
      !the_world.lock_dir_exists || the_world.lock_held) {
    the_world.trace.push_back("lock-busy");
    return -1;
  }
  the_world.trace.push_back("lock");
  the_world.lock_held = true;
  ++the_world.lock_takes;
  return the_world.next_fd++;
}

// Closing leaves lock_held set; the lock is given up by file_unlink.
void file_close(int) { the_world.trace.push_back("close"); }

int file_unlink(const char* path) {
  the_world.trace.push_back("unlink");
  if (fake::should_fail(Call::unlink) || std::strcmp(path, SPLINK_LOCK_PATH) != 0 ||
      !the_world.lock_held)
    return -1;
  the_world.lock_held = false;
  ++the_world.lock_releases;
  return 0;
}

ProcessView probe_process(int pid, int key, int shm_id) {
  fake::World& w = the_world;
  w.probes.push_back({pid, w.lock_held});
  // The view is taken before on_probe runs, so what the hook changes shows only in later looks.
  ProcessView view = look_into_proc(pid, key, shm_id);
  if (w.on_probe) w.on_probe(pid);
  return view;
}

// Returns 0 for a process that is gone or when /proc is unreadable. A thread gets its process's
// value: if 12 belongs to 10 and 10 started at 5, asking for 12 gives 5.
std::uint64_t process_start_time(int pid) {
  fake::World& w = the_world;
  ++w.start_time_looks;
  if (!w.proc_readable) return 0;
  int group = pid;
  if (auto thread = w.thread_groups.find(pid); thread != w.thread_groups.end())
    group = thread->second;
  bool live = group == w.pid || w.segment_holders.count(group) > 0 || w.live_pids.count(group) > 0;
  if (!live) return 0;
  auto known = w.start_times.find(group);
  return known == w.start_times.end() ? 1 : known->second;
}

int signal_service(int pid) {
  the_world.trace.push_back("kill " + std::to_string(pid));
  the_world.signals.push_back(pid);
  // A failed signal is still recorded, but the service's reaction does not run.
  if (fake::should_fail(Call::kill)) return -1;
  if (the_world.on_signal) the_world.on_signal(pid);
  return 0;
}

int current_pid() { return the_world.pid; }

// Widening before the multiplication matters: 5000 seconds is 5000000000 microseconds, beyond 32
// bits.
void pause_seconds(unsigned seconds) { fake::advance(int64_t(seconds) * 1000000); }
void pause_microseconds(unsigned microseconds) { fake::advance(microseconds); }

void log_critical(const char* format, ...) {
  va_list args;
  va_start(args, format);
  the_world.syslog.push_back({2, fake::format(format, args)});
  va_end(args);
}

void print_stdout(const char* format, ...) {
  va_list args;
  va_start(args, format);
  the_world.stdout_lines.push_back(fake::format(format, args));
  va_end(args);
}

int random_int() { return the_world.random_value; }

}  // namespace splink::platform

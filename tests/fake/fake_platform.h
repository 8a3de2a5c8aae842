// A fake of the platform layer for unit tests: an in-memory region, an
// in-memory lock file, a virtual clock whose pauses run the actions a test
// scheduled (its stand-in for the relay service, another thread or another
// process), recorded output and injectable failures. Single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "splink.h"

namespace splink::fake {

enum class Call { shmget, shmat, lock_create, unlink, kill, count_ };

struct LogLine {
  int priority;
  std::string text;
};

struct Failure {
  int at = 0;            // fail the at-th call (1-based); 0 = never
  bool from_on = false;  // and every call after it
  int calls = 0;         // calls made so far
};

struct World {
  // The segment.
  alignas(16) unsigned char bytes[SPLINK_SHM_SIZE];
  bool segment_exists = false;
  int segment_size = SPLINK_SHM_SIZE;  // set lower to model a too-small segment
  int attached = 0;                    // attachments not yet detached
  int attaches = 0, detaches = 0;

  // The lock file.
  bool lock_dir_exists = true;
  bool lock_held = false;
  int lock_takes = 0, lock_releases = 0, lock_create_calls = 0;
  int next_fd = 3;

  // Processes and signals.
  int pid = 4242;
  std::vector<int> signals;                // pids passed to kill
  std::function<void(int pid)> on_signal;  // the relay service's reaction
  // What /proc tells of other processes: those that have the segment
  // attached, live ones without it, threads and the process each belongs to
  // (a thread's id names its process), and whether /proc can be read at all.
  // A pid in none of them is gone.
  std::set<int> segment_holders;
  std::set<int> live_pids;
  std::map<int, int> thread_groups;
  bool proc_readable = true;
  // When each process started (/proc/PID/stat), for a pid that names a live
  // process above; 1 when not set. A pid given to a new process gets a new value.
  std::map<int, std::uint64_t> start_times;
  int start_time_looks = 0;
  // Every look into /proc: the pid looked at and whether the lock file was
  // present meanwhile; `on_probe` runs after each look (another process
  // changing the segment between the check and the lock, say).
  struct Probe {
    int pid;
    bool lock_held;
  };
  std::vector<Probe> probes;
  std::function<void(int pid)> on_probe;

  // Time.
  int64_t now_us = 0;
  int64_t limit_us = int64_t(200000) * 1000000;  // aborts a runaway wait
  std::vector<int64_t> pauses_us;
  std::multimap<int64_t, std::function<void()>> scheduled;

  // Output and other inputs.
  std::vector<LogLine> syslog;
  std::vector<std::string> stdout_lines;
  int random_value = 0;

  // Every platform call in order: "shmget", "shmat", "shmdt", "lock",
  // "lock-busy", "close", "unlink", "kill <pid>", "pause <us>".
  std::vector<std::string> trace;

  Failure failures[static_cast<int>(Call::count_)];
};

World& world();
void reset();  // a fresh world: no segment, no lock, time 0
SharedRegion* region();

// Runs `action` once virtual time reaches `time_us` (during a pause).
void at(int64_t time_us, std::function<void()> action);
void after(int64_t delay_us, std::function<void()> action);
// Runs `action` at every pause from now on, after the scheduled ones.
void on_every_pause(std::function<void()> action);

// Fails the k-th call of `call` (counting from now), once or from then on.
void fail(Call call, int k, bool from_on = false);

// Runs `body` as process `pid`, then restores the test's own pid.
void as_process(int pid, const std::function<void()>& body);

// Forgets what was recorded so far (trace, pauses, signals, probes, output
// and the attach and lock counters), so a test sees only the calls that follow.
void forget_history();

// Counts of pauses of one length.
int pauses_of(int64_t length_us);

}  // namespace splink::fake

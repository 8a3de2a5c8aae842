// Preloaded into splinkctl by the hostile-writer test (LD_PRELOAD): counts
// every SIGUSR1 the process receives, and from whom, instead of letting it
// end the process. With SPLINK_USR1_LOG set it appends to that file a line
// "loaded PID" at start and "usr1 SENDER PID" for each SIGUSR1, so that the
// test can tell a caller that signalled itself (a fault of the library) from
// a client signalled by another client that has the segment attached (what
// a writer of ServicePid can still bring about).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

int g_log = -1;

// Decimal digits of `value` at `out`; the count. Only async-signal-safe
// work here, for the handler.
int put_number(char* out, long value) {
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  unsigned long rest = negative ? 0ul - static_cast<unsigned long>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest);
  int length = 0;
  if (negative) out[length++] = '-';
  while (n) out[length++] = digits[--n];
  return length;
}

void append_line(const char* word, long first, long second, bool two) {
  char line[80];
  int length = 0;
  for (const char* c = word; *c; ++c) line[length++] = *c;
  line[length++] = ' ';
  length += put_number(line + length, first);
  if (two) {
    line[length++] = ' ';
    length += put_number(line + length, second);
  }
  line[length++] = '\n';
  ssize_t ignored = write(g_log, line, static_cast<size_t>(length));
  (void)ignored;
}

void on_usr1(int, siginfo_t* info, void*) { append_line("usr1", info->si_pid, getpid(), true); }

__attribute__((constructor)) void install_recorder() {
  const char* path = getenv("SPLINK_USR1_LOG");
  if (!path) return;
  g_log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_log < 0) return;
  struct sigaction action {};
  action.sa_sigaction = on_usr1;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, nullptr) == 0) append_line("loaded", getpid(), 0, false);
}

}  // namespace

// What both tools do with an exception that nothing below main caught: a
// thread that could not start (std::system_error), memory that ran out, a
// failure no code path expects. Left to std::terminate, it would abort the
// tool (exit 134, perhaps a core dump) without unwinding, so an open handle
// would stay taken; caught in main, the stack unwinds, one line says why,
// and the exit status is kExitNoResources.
#ifndef SPLINK_TOOLS_UNEXPECTED_FAILURE_H
#define SPLINK_TOOLS_UNEXPECTED_FAILURE_H

#include <exception>
#include <new>
#include <string>
#include <system_error>

namespace sptools {

struct UnexpectedFailure {
  const char* error;   // for --json: no_thread, no_memory, system_call_failed, unexpected
  std::string reason;  // one line
};

// What `failure`, an exception caught in main, was.
inline UnexpectedFailure unexpected_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    // std::thread reports a thread that cannot start with EAGAIN.
    if (error.code() == std::errc::resource_unavailable_try_again) {
      return {"no_thread", std::string("a thread could not start (") + error.what() +
                               "): the processes and threads this user may run (ulimit -u) "
                               "are used up"};
    }
    return {"system_call_failed", std::string("a system call failed: ") + error.what()};
  } catch (const std::bad_alloc&) {
    return {"no_memory", "out of memory"};
  } catch (const std::exception& error) {
    return {"unexpected", std::string("an unexpected failure: ") + error.what()};
  } catch (...) {
    return {"unexpected", "an unexpected failure"};
  }
}

}  // namespace sptools

#endif

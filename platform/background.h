// A service that goes into the background once it is ready: the command that
// starts it returns only when the service has said that it serves, or has ended
// before that, so that its status tells whether the service runs; the service
// goes on with no terminal and tells of trouble in the system's log.
#ifndef TARNVOLE_PLATFORM_BACKGROUND_H_
#define TARNVOLE_PLATFORM_BACKGROUND_H_

#include <string>

namespace platform {

// The service's way back to the command that started it, until it is ready.
struct BackgroundService {
  int ready = -1;
};

// What became of the service, as the command that started it saw it.
enum class ServiceOutcome { READY, EXITED, KILLED };

struct BackgroundStart {
  bool in_service = false;                         // true in the service, false in the starter
  BackgroundService service;                       // the service's, for announce_ready
  ServiceOutcome outcome = ServiceOutcome::READY;  // the starter's
  int exit_status = 0;  // the service's, where it EXITED before it was ready
};

// Splits the program in two, both going on from this call: the service, in a
// session of its own away from the terminal, and the starter, which returns only
// once the service has called announce_ready or has ended. What the C library's
// output buffers hold is written first, so that neither writes it again. False,
// with errno set and nothing split, where the system cannot; a system that cannot
// split a running program at all fails with ENOSYS.
bool start_in_background(BackgroundStart* start);

// In the service once it serves: its standard input, output and error are let go
// to the null device and its working directory to the root, so that it holds no
// terminal and keeps no directory from being unmounted; then the starter is told.
// A starter already gone is no failure: the service serves on all the same.
void announce_ready(BackgroundService* service);

// Names the lines that log_error writes to the system's log, with the process's
// id beside the name.
void open_system_log(const char* name);

// Writes one line to the system's log as an error.
void log_error(const std::string& line);

}  // namespace platform

#endif  // TARNVOLE_PLATFORM_BACKGROUND_H_

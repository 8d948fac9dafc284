/* The update applet: the driver that runs one update from the command line. */
#ifndef UPDATE_H
#define UPDATE_H

#include <cstdint>

/* How long the driver waits, after the supervision, for the worker's last
 * steps before it releases the request and closes the log file; a worker
 * still running then keeps both until the process ends. */
constexpr long UPDATE_WORKER_END_WAIT_MS = 30000;
constexpr long UPDATE_WORKER_END_POLL_MS = 50;

/* Returns 0 when the update succeeded or a query was answered, -1 for the
 * driver's own failures, otherwise the failing step's result. */
int UPDATE_Main(int argc, char *argv[]);

/* The "-fix" action: changes nothing and returns 0. */
int UPDATE_Fix(std::uint8_t ucValue);

#endif

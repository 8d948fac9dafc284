/* The update applet: the driver that runs one update from the command line. */
#ifndef UPDATE_H
#define UPDATE_H

/* Returns 0 when the update succeeded or a query was answered, -1 for the
 * driver's own failures, otherwise the failing step's result. */
int UPDATE_Main(int argc, char *argv[]);

#endif

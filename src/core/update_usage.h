/* The usage text of the update applet. */
#ifndef UPDATE_USAGE_H
#define UPDATE_USAGE_H

/* Prints the usage text on standard output; the caller flushes. */
void UPDATE_Usage();

#endif

/* The slave chip's kernel, program and boot loader, written into their
 * partitions of the main flash at the end of every installation pass that
 * this updater carries out itself. */
#ifndef UPDATE_SLAVE_H
#define UPDATE_SLAVE_H

#include "install/update_ctx.h"

/* Writes the slave sub-images that the pass's bits ask for and the board's
 * layout has (a slave record with a non-zero size); progress 90 after the
 * kernel step and 95 after the program step, whether or not they wrote.
 * 0, or the result of the first failing write (later ones do not run). */
int UPDATE_UpdateSlave(const UPDATE_INSTALL_CTX_S *pstCtx);

/* UPDATE_CheckEntry for every slave sub-image that UPDATE_UpdateSlave would
 * write in the pass of pstCtx. 0, or -1 for the first refused one. */
int UPDATE_CheckSlaveImages(const UPDATE_INSTALL_CTX_S *pstCtx);

#endif

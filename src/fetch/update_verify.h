/* The payload check of a package before its own updater is run: the CRC that
 * its head text announces against the CRC of its payload. */
#ifndef UPDATE_VERIFY_H
#define UPDATE_VERIFY_H

/* 0 when the payload of pszBinFile matches the CRC of its head text; -1 when
 * it differs or the package cannot be read. */
int UPDATE_VerifyPackageCrc(const char *pszBinFile);

#endif

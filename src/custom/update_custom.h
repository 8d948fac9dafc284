/* The customization archive of a package: a ZIP archive whose members lie
 * under "oem". It is unpacked into the staging folder and its four optional
 * members are applied: manufacturing and configuration info through
 * loadtools, the boot logo and the resource archive through flash_tool. */
#ifndef UPDATE_CUSTOM_H
#define UPDATE_CUSTOM_H

#include "common/update_defs.h"

#include <cstdint>

constexpr const char *UPDATE_CUSTOM_MANUINFO = "manuinfo.txt";
constexpr const char *UPDATE_CUSTOM_CFGINFO = "cfginfo.txt";
constexpr const char *UPDATE_CUSTOM_LOGO = "bootlogo_non.gz";
constexpr const char *UPDATE_CUSTOM_RES = "res.zip";
constexpr const char *UPDATE_CUSTOM_RES_PACK = "res_compress.tar.gz";

/* Unpacks pszCustomZip and applies its members in the fixed order. The
 * archive is refused when what it announces to unpack does not fit into the
 * staging folder's free space. It is unpacked into a new private folder
 * there, without a question from unzip; its "oem" folder then takes the oem
 * folder's name, and afterwards everything it unpacked is removed. The
 * unpacking command's result when it fails, -1 when the archive is refused
 * or its folders cannot be set up, else 0: a failing member is logged and
 * the next one runs. */
int UPDATE_LoadCustom(const char *pszCustomZip);

/* The unpacking step of UPDATE_LoadCustom: the checks, then pszCustomZip
 * unpacked into a new private folder szStage inside the staging folder,
 * whose "oem" folder (an empty one when the archive has none) then takes
 * the oem folder's name. 0; the unpacking command's result or -1 (logged,
 * nothing left behind, szStage empty). */
int UPDATE_UnpackCustom(const char *pszCustomZip, char (&szStage)[UPDATE_PATH_LEN]);

/* Removes everything UPDATE_UnpackCustom left: the oem folder and the
 * private folder pszStage with every member (nothing for an empty one). */
void UPDATE_RemoveCustom(const char *pszStage);

/* Moves the logo pszResName out of the oem folder and writes it with
 * flash_tool. 0 when it does not exist, else flash_tool's result. */
int UPDATE_LoadLogoFile(const char *pszResName);

/* Packs pszResName of the oem folder into the resource archive and writes
 * that with flash_tool. 0 when it does not exist, else flash_tool's result. */
int UPDATE_LoadResFile(const char *pszResName);

/* Lists the members of the ZIP archive pszZip as unzip reads them (the local
 * records from the start, and the central directory) and refuses the archive
 * when a member would land outside the folder it is unpacked into: an
 * absolute name, a ".." step, or a symbolic link (through which a later
 * member or a later archive writes elsewhere). A file that is no readable ZIP
 * is left to unzip. 0, or -1 (logged) when refused. When the archive passes
 * and pullUnpacked is set, *pullUnpacked is the number of bytes its members
 * announce unpacked: the larger of the central directory's and the local
 * records' sums of uncompressed sizes. */
int UPDATE_CheckZipMembers(const char *pszZip, std::uint64_t *pullUnpacked = nullptr);

#endif

/* The customization archive of a package: a ZIP archive whose members lie
 * under "oem". It is unpacked into the staging folder and its four optional
 * members are applied: manufacturing and configuration info through
 * loadtools, the boot logo and the resource archive through flash_tool. */
#ifndef UPDATE_CUSTOM_H
#define UPDATE_CUSTOM_H

constexpr const char *UPDATE_CUSTOM_MANUINFO = "manuinfo.txt";
constexpr const char *UPDATE_CUSTOM_CFGINFO = "cfginfo.txt";
constexpr const char *UPDATE_CUSTOM_LOGO = "bootlogo_non.gz";
constexpr const char *UPDATE_CUSTOM_RES = "res.zip";
constexpr const char *UPDATE_CUSTOM_RES_PACK = "res_compress.tar.gz";

/* Unpacks pszCustomZip and applies its members in the fixed order. The
 * unpacking command's result when it fails, -1 when the archive is refused,
 * else 0: a failing member is logged and the next one runs. */
int UPDATE_LoadCustom(const char *pszCustomZip);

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
 * is left to unzip. 0, or -1 (logged) when refused. */
int UPDATE_CheckZipMembers(const char *pszZip);

#endif

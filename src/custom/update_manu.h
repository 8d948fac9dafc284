/* Manufacturing and configuration info for the device's configuration tool
 * loadtools. Before manufacturing info is loaded, its identity lines (device
 * serial number, MAC address, board serial number) are replaced by the lines
 * the device's non-volatile store holds, so a package cannot change them. */
#ifndef UPDATE_MANU_H
#define UPDATE_MANU_H

#include <cstddef>

/* The fixed device files and folders of the customization steps. The device
 * uses g_stCustomDevicePaths; unit tests point g_pstCustomPaths at files of
 * their own. */
struct UPDATE_CUSTOM_PATHS_S
{
    const char *pszNvram;       /* text view of the non-volatile store */
    const char *pszDevCap;      /* device capability file */
    const char *pszTmpDir;      /* where the archive is unpacked and files are staged */
    const char *pszOemDir;      /* the archive's top folder, unpacked */
    const char *pszManuInfoTmp; /* adapted manufacturing info */
    const char *pszLangCfg;     /* configuration info of the language step */
};
extern const UPDATE_CUSTOM_PATHS_S g_stCustomDevicePaths;
extern const UPDATE_CUSTOM_PATHS_S *g_pstCustomPaths;

/* Lines of manufacturing info are handled in pieces of at most 511 characters. */
constexpr std::size_t UPDATE_MANU_LINE_LEN = 512;

/* A key whose value is always the device's own. A line key counts when it
 * begins with pszName (ulLen characters). */
struct UPDATE_NVRAM_KEY_S
{
    const char *pszName;
    std::size_t ulLen;
};
inline constexpr UPDATE_NVRAM_KEY_S UPDATE_NVRAM_KEEP_KEYS[] = {
    {"DEVICE_SERIAL_NUMBER", 20},
    {"MAC_ADDRESS", 11},
    {"BOARD_SERIAL_NUMBER", 19},
};

/* Adapts pszManuInfoFile into the adapted copy and loads that with
 * "loadtools FILE ManuInfo". 0 when the file does not exist or was loaded,
 * -1 when the adaptation failed, else loadtools' result. */
int UPDATE_LoadManuInfo(const char *pszManuInfoFile);

/* Copies pszManuInfoFile to pszManuInfoTmp line by line, each line whose key
 * is kept replaced by the store's line for that key. 0 or -1. */
int UPDATE_AdaptManuInfo(const char *pszManuInfoFile, const char *pszManuInfoTmp);

/* "loadtools FILE CfgInfo": 0 when the file does not exist, else its result.
 * Both loadtools command lines run without a shell, loadtools looked up
 * along PATH. */
int UPDATE_LoadCfgInfo(const char *pszCfgInfoFile);

/* 1 when pszPath names an existing file (of any type), else 0. */
int UPDATE_FileExists(const char *pszPath);

#endif

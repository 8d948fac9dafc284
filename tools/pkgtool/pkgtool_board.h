/* What pkgtool knows of the boards: every board key's MTD map and flash
 * layout (the board module's tables, all keys at once), the roles that the
 * installer gives to package slots, and the checks that the updater makes
 * before it writes a sub-image, run on the host with the layout's sizes. */
#ifndef PKGTOOL_BOARD_H
#define PKGTOOL_BOARD_H

#include "board/update_mtd.h"
#include "fetch/update_path.h"
#include "install/update_install.h"
#include "package/update_package.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/* How a role's sub-image reaches the device. */
enum PKGTOOL_ROLE_KIND_E
{
    PKGTOOL_ROLE_FLASH, /* written into its partition */
    PKGTOOL_ROLE_ERASE, /* its partition is only erased */
    PKGTOOL_ROLE_FILE,  /* copied to a file, slot counted from the web slot */
};

struct PKGTOOL_ROLE_DEF_S
{
    const char *pszOption; /* create's option, without "--" */
    const char *pszRole;   /* as the reports name it */
    std::size_t ulEntry;   /* UPDATE_MTD_* position of its map entry */
    PKGTOOL_ROLE_KIND_E eKind;
    int iFromWeb;        /* PKGTOOL_ROLE_FILE: slot after the web slot */
    const char *pszFile; /* PKGTOOL_ROLE_FILE: where it goes */
    bool bSlave;         /* a slave chip's: only where the layout has it */
};

constexpr std::size_t PKGTOOL_ROLE_NUM = 10;
// clang-format off
/* The roles, in the order of create's options. */
inline constexpr std::array<PKGTOOL_ROLE_DEF_S, PKGTOOL_ROLE_NUM> g_astPkgRoles = {{
    {"kernel",        "kernel",                UPDATE_MTD_KERNEL,         PKGTOOL_ROLE_FLASH, 0, nullptr, false},
    {"program",       "program",               UPDATE_MTD_PROGRAM,        PKGTOOL_ROLE_FLASH, 0, nullptr, false},
    {"web",           "web resources",         UPDATE_MTD_ACTIVEX,        PKGTOOL_ROLE_FLASH, 0, nullptr, false},
    {"uboot",         "boot loader",           UPDATE_MTD_UBOOT,          PKGTOOL_ROLE_FLASH, 0, nullptr, false},
    {"config",        "configuration",         UPDATE_MTD_CONFIG,         PKGTOOL_ROLE_ERASE, 0, nullptr, false},
    {"updater",       "package updater",       UPDATE_MTD_ACTIVEX,        PKGTOOL_ROLE_FILE,
     UPDATE_UPDATER_SLOT_FROM_WEB, "/tmp/busybox", false},
    {"custom",        "customization archive", UPDATE_MTD_ACTIVEX,        PKGTOOL_ROLE_FILE,
     UPDATE_CUSTOM_SLOT_STEP, "/tmp/custom.zip", false},
    {"kernel-slave",  "slave kernel",          UPDATE_MTD_KERNEL_SLAVE,   PKGTOOL_ROLE_FLASH, 0, nullptr, true},
    {"program-slave", "slave program",         UPDATE_MTD_PROGRAM_SLAVE,  PKGTOOL_ROLE_FLASH, 0, nullptr, true},
    {"uboot-slave",   "slave boot loader",     UPDATE_MTD_UBOOT_SLAVE,    PKGTOOL_ROLE_FLASH, 0, nullptr, true},
}};
// clang-format on

/* One role on one board. */
struct PKGTOOL_BOARD_ROLE_S
{
    const PKGTOOL_ROLE_DEF_S *pstDef;
    bool bPresent;          /* the board has it (a slot and somewhere to put it) */
    long lSlot;             /* -1 when the board has no slot for it */
    const char *pszDest;    /* partition device or file ("no partition") */
    const char *pszPart;    /* layout record's name, "" for a file */
    std::uint64_t ullStart; /* PKGTOOL_ROLE_FLASH/ERASE: region as UPDATE_GetWriteRegion gives it */
    std::uint64_t ullEnd;
};

/* True for a key that both board tables hold. */
bool PKGTOOL_IsBoardKey(long lKey);

/* pszCommand's --key value pszArg as a board key into *plKey; false, with
 * the error printed, when it names none. */
bool PKGTOOL_ParseKeyOption(const char *pszCommand, const char *pszArg, long *plKey);

/* The flash type's name: "NOR" or "NAND". */
const char *PKGTOOL_FlashName(std::uint32_t ulFlashType);

/* Role stDef on board iKey (a PKGTOOL_IsBoardKey key). */
PKGTOOL_BOARD_ROLE_S PKGTOOL_BoardRole(std::int32_t iKey, const PKGTOOL_ROLE_DEF_S &stDef);

/* The role table of board iKey as text, one line a role, for --help. */
std::string PKGTOOL_RoleTable(std::int32_t iKey);

/* The flash offset that a sub-image of role stRole gets: the start of its
 * partition in the chip on NOR, 0 on NAND and for files. */
std::uint32_t PKGTOOL_RoleOffset(std::int32_t iKey, const PKGTOOL_BOARD_ROLE_S &stRole);

/* Why the installer of a board refuses a sub-image before it writes. */
enum PKGTOOL_FIT_E
{
    PKGTOOL_FIT_NO_PARTITION, /* the board has no partition for its role */
    PKGTOOL_FIT_TOO_LONG,     /* longer than its partition */
    PKGTOOL_FIT_MISPLACED,    /* NOR: short enough, but not inside its partition */
};

struct PKGTOOL_FIT_FAULT_S
{
    PKGTOOL_FIT_E eKind;
    std::string stText;   /* the slot, its role, the partition and the board key */
    std::string stExcess; /* by how much, in bytes: "" for PKGTOOL_FIT_NO_PARTITION */
};

/* Checks every used slot of the table the way the installer does before it
 * writes (UPDATE_CheckEntry on board iKey, its console lines shown only when
 * bEcho): each refusal becomes one fault in *pastFaults, its excess measured
 * on the same descriptor and region. pszPackage is the package file. */
void PKGTOOL_CheckFitFaults(std::int32_t iKey, const char *pszPackage,
                            UPDATE_FILE_STRUCT_S *pstTable, unsigned long ulCount, bool bEcho,
                            std::vector<PKGTOOL_FIT_FAULT_S> *pastFaults);

/* PKGTOOL_CheckFitFaults with each fault's text alone in *pastProblems. */
void PKGTOOL_CheckFit(std::int32_t iKey, const char *pszPackage, UPDATE_FILE_STRUCT_S *pstTable,
                      unsigned long ulCount, bool bEcho, std::vector<std::string> *pastProblems);

/* "" when the updater can read the version pszVersion, else why not. */
std::string PKGTOOL_VersionProblem(const char *pszVersion);

/* Why the version gate refuses the package version pszImg on a device of
 * version pszDevice: "" when it does not; each version's own problem; the
 * type digits that differ; or that it is not newer. */
std::string PKGTOOL_GateProblem(const char *pszImg, const char *pszDevice);

/* "" when the board list is entries separated by '$' only, else why not. */
std::string PKGTOOL_BoardListProblem(const char *pszList);

#endif

/* The one gate that a held package passes before any of it is installed or
 * run, on every route (the ordinary update, "-check", the hand-over for words
 * this updater does not know): board, version, signature, cover record, CRC, and the
 * structure that the route needs, in that order, all on the held bytes. */
#ifndef UPDATE_GATE_H
#define UPDATE_GATE_H

#include "core/update_identity.h"
#include "package/update_begun.h"
#include "package/update_check.h"
#include "package/update_floor.h"
#include "package/update_held.h"
#include "package/update_package.h"
#include "package/update_sign.h"

/* The route's check of the package's structure, last: the ordinary update
 * that its sub-images lie inside the package and fit their partitions, the
 * hand-over that the package carries an updater. 0, or the result that ends
 * the update, after its own message. */
typedef int (*UPDATE_STRUCTURE_PFN)(const UPDATE_PACKAGE_S *pstPkg,
                                    const UPDATE_FILE_STRUCT_S *pstTable, unsigned long ulCount,
                                    void *pArg);

struct UPDATE_GATE_S
{
    const UPDATE_IDENTITY_SRC_S *pstIdentity; /* the device's board type and version */
    const UPDATE_TRUST_SET_S *pstTrust;       /* null: no memory for the keys, refused */
    const UPDATE_FLOOR_S *pstFloor;           /* the device's version floor; null: refused */
    const UPDATE_BEGUN_S *pstBegun;           /* the mark of an update begun; null: none */
    unsigned short usForceFlag;               /* the version gate is skipped */
    bool bCheckCrc; /* a wrong CRC refuses; "-force" skips it, "-check" never */
    UPDATE_STRUCTURE_PFN pfnStructure;
    void *pStructureArg;
};

/* Runs the gate on pstPkg, whose descriptor table pstTable holds ulCount
 * records: the board list, the version floor ("-force" or not)
 * and the version (UPDATE_RESULT_OTHER_BOARD, UPDATE_RESULT_BELOW_FLOOR, UPDATE_RESULT_NOT_NEWER,
 * after "check update valid failed."), the signature (UPDATE_RESULT_UNSIGNED), the CRC that the
 * head announces against the one that the read measured (UPDATE_RESULT_BAD_CRC, after "update check
 * crc failed."), then the route's structure check. The split head goes to *pstHead (its inner
 * version, its announced CRC, and its public version once the device's version was read). 0 when
 * the package passes; UPDATE_RESULT_FAILED when its head cannot be read. A mark pstBegun that names
 * the held bytes (UPDATE_BegunNamesPackage) lets an equal version pass
 * (UPDATE_CheckUpdateValidFloor). */
int UPDATE_GatePackage(const UPDATE_GATE_S *pstGate, const UPDATE_PACKAGE_S *pstPkg,
                       const UPDATE_FILE_STRUCT_S *pstTable, unsigned long ulCount,
                       UPDATE_HEAD_INFO_S *pstHead);

#endif

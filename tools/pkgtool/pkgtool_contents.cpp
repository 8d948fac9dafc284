/* pkgtool inspect: what a package holds, as the updater reads it, in text
 * for people or in JSON for scripts. Texts from the file are escaped. */
#include "pkgtool_board.h"
#include "pkgtool_core.h"
#include "pkgtool_sign.h"

#include "update_config.h"

#include <nlohmann/json.hpp>

// Loads one package through the updater's reader, runs the installer's fit check for a board key,
// and reduces the findings to a single verdict that also decides the exit status. PKGTOOL_Inspect
// parses the options and hands the package, the key and the fault list to the text printer or the
// JSON builder. Both take slots and roles from the same helpers, so the two forms describe a file
// alike. The fault list must be filled before the verdict is formed; without a descriptor table it
// stays empty, and the verdict then rests on the missing table.
const char *const PKGTOOL_INSPECT_USAGE =
    "usage: pkgtool inspect [--json] [--key N] FILE\n"
    "  Ends with a verdict; exits 1 for a file whose table cannot be read, whose payload\n"
    "  CRC does not match its head, whose used slots run past its end, or whose\n"
    "  sub-images the installer of board key N would refuse (the fit check of create\n"
    "  and verify). The roles and the fit are those of key N (default: the key pkgtool\n"
    "  was built with); the report names the key.\n";

namespace
{

using PKGTOOL_JSON = nlohmann::ordered_json;

/* Why the table read holds fewer records than announced, or "". */
const char *PKGTOOL_TableNote(const PKGTOOL_PACKAGE_S &stPkg)
{
    if (!stPkg.bCountComplete)
    {
        return stPkg.stTable.IsSet() ? "the file ends inside the count"
                                     : "the file ends before the count: the table cannot be read";
    }
    if (!stPkg.stTable.IsSet())
    {
        return "the table cannot be read";
    }
    // True when the announced table would end beyond the file. The sum is done in 64 bits, so a
    // count as large as 0xFFFFFFFF cannot wrap round and look small.
    if (UPDATE_FILE_TABLE_OFFSET + std::uint64_t{stPkg.uAnnounced} * sizeof(UPDATE_FILE_STRUCT_S) >
        static_cast<std::uint64_t>(stPkg.llSize))
    {
        return "the table runs to the end of the file";
    }
    // No note does not mean that announced and read are equal: the reader stops at the slots it
    // can use, so a long enough file that announces 20 records yields 15 and no note.
    return "";
}

// The length limit keeps the read inside FileName even when a damaged record fills it without a
// NUL.
std::string PKGTOOL_SlotName(const UPDATE_FILE_STRUCT_S &stRec)
{
    return PKGTOOL_Escape(stRec.FileName, UPDATE_FILE_NAME_LEN);
}

/* The role's sub-image name, or "" when the slot is empty or absent. */
std::string PKGTOOL_RoleImage(const PKGTOOL_PACKAGE_S &stPkg, const PKGTOOL_ROLE_S &stRole)
{
    // The sign is tested first: a role without a slot has -1, which the cast would turn into a
    // huge index. PKGTOOL_ToJson calls this without a table too, so UPDATE_IsSlotEmpty has to
    // answer true for a slot at or above ulRead before the table is indexed below.
    if (stRole.lSlot < 0 || UPDATE_IsSlotEmpty(stPkg.stTable.Get(), stPkg.ulRead,
                                               static_cast<unsigned long>(stRole.lSlot)))
    {
        return "";
    }
    return PKGTOOL_SlotName(stPkg.stTable.Get()[stRole.lSlot]);
}

/* The board key that inspect reads the package for, and where it came from. */
struct PKGTOOL_INSPECT_KEY_S
{
    std::int32_t iKey;
    bool bGiven; /* --key; otherwise the key pkgtool was built with */
};

const char *PKGTOOL_FitKindName(PKGTOOL_FIT_E eKind)
{
    // There is no default label, so a compiler that checks enum switches can point out a kind
    // without a name. The words go into the JSON that scripts read, so changing one changes that
    // interface.
    switch (eKind)
    {
    case PKGTOOL_FIT_NO_PARTITION:
        return "no_partition";
    case PKGTOOL_FIT_TOO_LONG:
        return "too_long";
    case PKGTOOL_FIT_MISPLACED:
        return "misplaced";
    }
    return "";
}

// Prints from the head down and stops early where the rest would have nothing to show: after the
// descriptor line when there is no table, and after the board key line when the key has no roles.
// PKGTOOL_Inspect adds the verdict line in either case, so a return here does not end the report.
void PKGTOOL_PrintText(const PKGTOOL_PACKAGE_S &stPkg, const PKGTOOL_INSPECT_KEY_S &stKey,
                       const std::vector<PKGTOOL_FIT_FAULT_S> &astFaults)
{
    const std::int32_t iKey = stKey.iKey;
    FILE *pfOut = g_pfPkgOut;
    const UPDATE_HEAD_INFO_S &stHead = stPkg.stHead;
    fprintf(pfOut, "file: %s (%lld bytes)\n", stPkg.stPath.c_str(),
            static_cast<long long>(stPkg.llSize));
    fprintf(pfOut, "inner version: %s\n",
            PKGTOOL_Escape(stHead.szInnerVersion, UPDATE_VERSION_LEN).c_str());
    fprintf(pfOut, "field 1: %s\n", PKGTOOL_Escape(stHead.szField1, UPDATE_HEAD_SKIP_LEN).c_str());
    fprintf(pfOut, "public version: %s\n",
            PKGTOOL_Escape(stHead.szPubVersion, UPDATE_VERSION_LEN).c_str());
    fprintf(pfOut, "crcSum: %s\n", PKGTOOL_Escape(stHead.szCrcSum, UPDATE_CRCSUM_LEN).c_str());
    fputs("boards:", pfOut);
    for (const std::string &stBoard : PKGTOOL_BoardEntries(stPkg))
    {
        fprintf(pfOut, " '%s'", stBoard.c_str());
    }
    fputc('\n', pfOut);
    fprintf(pfOut, "crc: announced 0x%08X, computed 0x%08X, %s\n", stHead.uCrcNum,
            stPkg.uComputedCrc, stHead.uCrcNum == stPkg.uComputedCrc ? "match" : "MISMATCH");
    // The signature is reported but does not count towards the verdict, so an unsigned package can
    // still be sound. The return value is dropped; the line goes by the two flags, bSigned first.
    PKGTOOL_SIGNER_S stSigner;
    (void)PKGTOOL_ReadSigner(stPkg.stPath.c_str(), &stSigner);
    fprintf(pfOut, "signed by: %s\n",
            stSigner.bSigned      ? ("ed25519 " + stSigner.stKeyId).c_str()
            : stSigner.bMalformed ? "MALFORMED signature record"
                                  : "not signed");

    const char *pszNote = PKGTOOL_TableNote(stPkg);
    if (stPkg.stTable.IsSet())
    {
        fprintf(pfOut, "descriptors: announced %u, read %lu%s%s%s\n", stPkg.uAnnounced,
                stPkg.ulRead, pszNote[0] != '\0' ? " (" : "", pszNote,
                pszNote[0] != '\0' ? ")" : "");
    }
    else
    {
        fprintf(pfOut, "descriptors: announced %u, none read (%s)\n", stPkg.uAnnounced, pszNote);
        return;
    }
    for (unsigned long ulSlot = 0; ulSlot < stPkg.ulRead; ulSlot++)
    {
        const UPDATE_FILE_STRUCT_S &stRec = stPkg.stTable.Get()[ulSlot];
        // An empty slot is not tested for running past the end, here, in the JSON and in
        // PKGTOOL_Verdict alike. The three must agree, or the report would show a fault that the
        // verdict denies.
        bool bEmpty = UPDATE_IsSlotEmpty(stPkg.stTable.Get(), stPkg.ulRead, ulSlot);
        fprintf(pfOut, "  slot %lu: name '%s' length %u offset %u flash offset 0x%X %s%s\n", ulSlot,
                PKGTOOL_SlotName(stRec).c_str(), stRec.FileLength, stRec.FileOffset,
                stRec.FlashOffset, bEmpty ? "empty" : "used",
                !bEmpty && PKGTOOL_RunsPastEnd(stRec, stPkg.llSize)
                    ? " (RUNS PAST THE END OF THE FILE)"
                    : "");
    }
    std::vector<PKGTOOL_ROLE_S> astRoles = PKGTOOL_Roles(iKey);
    if (astRoles.empty())
    {
        fprintf(pfOut, "board key %d: no MTD map\n", iKey);
        return;
    }
    // The map is dereferenced without a test of its own: the return above for an empty role list
    // stands for a key without a map, so PKGTOOL_Roles must stay empty for such a key.
    fprintf(pfOut, "board key %d (%s, %s):\n", iKey,
            PKGTOOL_FlashName(UPDATE_FindMtdMap(iKey)->ulFlashType),
            stKey.bGiven ? "given by --key"
                         : "the key pkgtool was built with; --key N for another");
    for (const PKGTOOL_ROLE_S &stRole : astRoles)
    {
        std::string stImage = PKGTOOL_RoleImage(stPkg, stRole);
        fprintf(pfOut, "  %-22s slot %ld (%s): %s\n", stRole.pszRole, stRole.lSlot, stRole.pszDest,
                stImage.empty() ? "empty" : stImage.c_str());
    }
    if (astFaults.empty())
    {
        fprintf(pfOut, "fit on board key %d: every sub-image fits its partition\n", iKey);
    }
    for (const PKGTOOL_FIT_FAULT_S &stFault : astFaults)
    {
        fprintf(pfOut, "fit: %s\n", stFault.stText.c_str());
        if (!stFault.stExcess.empty())
        {
            fprintf(pfOut, "fit: %s\n", stFault.stExcess.c_str());
        }
    }
}

// Unlike the text form, this has no early return: without a table, slots is an empty array and the
// roles are still listed, so a script finds the same top-level keys either way. ordered_json keeps
// the keys in the order of assignment. The verdict is added by PKGTOOL_Inspect.
PKGTOOL_JSON PKGTOOL_ToJson(const PKGTOOL_PACKAGE_S &stPkg, const PKGTOOL_INSPECT_KEY_S &stKey,
                            const std::vector<PKGTOOL_FIT_FAULT_S> &astFaults)
{
    const std::int32_t iKey = stKey.iKey;
    const UPDATE_HEAD_INFO_S &stHead = stPkg.stHead;
    PKGTOOL_JSON stJson;
    stJson["file"] = stPkg.stPath;
    stJson["size"] = static_cast<long long>(stPkg.llSize);
    stJson["head"] = {
        {"inner_version", PKGTOOL_Escape(stHead.szInnerVersion, UPDATE_VERSION_LEN)},
        {"field1", PKGTOOL_Escape(stHead.szField1, UPDATE_HEAD_SKIP_LEN)},
        {"public_version", PKGTOOL_Escape(stHead.szPubVersion, UPDATE_VERSION_LEN)},
        {"crc_sum", PKGTOOL_Escape(stHead.szCrcSum, UPDATE_CRCSUM_LEN)},
    };
    stJson["boards"] = PKGTOOL_BoardEntries(stPkg);
    stJson["crc"] = {{"announced", stHead.uCrcNum},
                     {"computed", stPkg.uComputedCrc},
                     {"match", stHead.uCrcNum == stPkg.uComputedCrc}};
    PKGTOOL_SIGNER_S stSigner;
    (void)PKGTOOL_ReadSigner(stPkg.stPath.c_str(), &stSigner);
    stJson["signature"] = {
        {"signed", stSigner.bSigned},
        {"malformed", stSigner.bMalformed},
        {"key", stSigner.bSigned ? PKGTOOL_JSON(stSigner.stKeyId) : PKGTOOL_JSON()}};
    const char *pszNote = PKGTOOL_TableNote(stPkg);
    stJson["descriptors"] = {{"announced", stPkg.uAnnounced},
                             {"read", stPkg.ulRead},
                             {"readable", stPkg.stTable.IsSet()},
                             {"note", pszNote}};
    // array() makes a table without records come out as [] rather than null, which a
    // default-constructed value would give.
    PKGTOOL_JSON astSlots = PKGTOOL_JSON::array();
    for (unsigned long ulSlot = 0; ulSlot < stPkg.ulRead; ulSlot++)
    {
        const UPDATE_FILE_STRUCT_S &stRec = stPkg.stTable.Get()[ulSlot];
        bool bEmpty = UPDATE_IsSlotEmpty(stPkg.stTable.Get(), stPkg.ulRead, ulSlot);
        astSlots.push_back({{"slot", ulSlot},
                            {"name", PKGTOOL_SlotName(stRec)},
                            {"length", stRec.FileLength},
                            {"offset", stRec.FileOffset},
                            {"flash_offset", stRec.FlashOffset},
                            {"used", !bEmpty},
                            {"past_end", !bEmpty && PKGTOOL_RunsPastEnd(stRec, stPkg.llSize)}});
    }
    stJson["slots"] = astSlots;
    stJson["board_key"] = iKey;
    stJson["board_key_from"] = stKey.bGiven ? "--key" : "build";
    PKGTOOL_JSON astRoles = PKGTOOL_JSON::array();
    for (const PKGTOOL_ROLE_S &stRole : PKGTOOL_Roles(iKey))
    {
        std::string stImage = PKGTOOL_RoleImage(stPkg, stRole);
        // An empty slot and a board without the slot both give a null image; the slot number tells
        // them apart, being -1 for the latter.
        astRoles.push_back({{"role", stRole.pszRole},
                            {"slot", stRole.lSlot},
                            {"destination", stRole.pszDest},
                            {"image", stImage.empty() ? PKGTOOL_JSON() : PKGTOOL_JSON(stImage)}});
    }
    stJson["roles"] = astRoles;
    PKGTOOL_JSON astFit = PKGTOOL_JSON::array();
    for (const PKGTOOL_FIT_FAULT_S &stFault : astFaults)
    {
        astFit.push_back({{"kind", PKGTOOL_FitKindName(stFault.eKind)},
                          {"text", stFault.stText},
                          {"excess", stFault.stExcess}});
    }
    // fits says that no fault was recorded. That also holds when there was no table to check, so a
    // script has to read it together with descriptors.readable or the verdict.
    stJson["fit"] = {{"board_key", iKey}, {"fits", astFaults.empty()}, {"faults", astFit}};
    return stJson;
}

constexpr struct option PKGTOOL_INSPECT_OPTIONS[] = {
    {"json", no_argument, nullptr, 'j'},
    {"key", required_argument, nullptr, 'k'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

/* "" for a sound package, else what is wrong, for the verdict. */
std::string PKGTOOL_Verdict(const PKGTOOL_PACKAGE_S &stPkg, std::int32_t iKey,
                            const std::vector<PKGTOOL_FIT_FAULT_S> &astFaults)
{
    // The tests run from the most basic fault to the most specific and the first one found is the
    // answer, so a file with a wrong CRC and an oversized sub-image is reported for its CRC.
    if (!stPkg.stTable.IsSet())
    {
        return "no package: the descriptor table cannot be read";
    }
    if (stPkg.stHead.uCrcNum != stPkg.uComputedCrc)
    {
        return "damaged or no package: the payload CRC does not match the head";
    }
    for (unsigned long ulSlot = 0; ulSlot < stPkg.ulRead; ulSlot++)
    {
        if (!UPDATE_IsSlotEmpty(stPkg.stTable.Get(), stPkg.ulRead, ulSlot) &&
            PKGTOOL_RunsPastEnd(stPkg.stTable.Get()[ulSlot], stPkg.llSize))
        {
            return "damaged: slot " + std::to_string(ulSlot) + " runs past the end of the file";
        }
    }
    if (!astFaults.empty())
    {
        return "refused on board key " + std::to_string(iKey) + ": " +
               std::to_string(astFaults.size()) +
               (astFaults.size() == 1 ? " sub-image does" : " sub-images do") +
               " not fit where its installer writes";
    }
    return "";
}

} // namespace

// Exits with 2 when the command line is wrong or the file cannot be loaded, with 1 when the
// verdict names a problem, and with 0 otherwise. Help takes effect as soon as it is met, so
// options after it are not parsed.
int PKGTOOL_Inspect(int argc, char *argv[])
{
    const char *pszFile = nullptr;
    bool bJson = false;
    PKGTOOL_INSPECT_KEY_S stKey = {UPDATE_BOARD_KEY, false};
    for (int iOpt = 0;
         (iOpt = PKGTOOL_NextOption(argc, argv, PKGTOOL_INSPECT_OPTIONS, "inspect")) != -1;)
    {
        switch (iOpt)
        {
        case 'h':
            fputs(PKGTOOL_INSPECT_USAGE, g_pfPkgOut);
            return PKGTOOL_EXIT_OK;
        case 'j':
            bJson = true;
            break;
        case 'k':
        {
            long lKey = 0;
            if (!PKGTOOL_ParseKeyOption("inspect", optarg, &lKey))
            {
                return PKGTOOL_EXIT_USAGE;
            }
            stKey = {static_cast<std::int32_t>(lKey), true};
            break;
        }
        case 1:
            if (pszFile != nullptr)
            {
                PKGTOOL_Error("inspect: more than one FILE (pkgtool inspect --help)");
                return PKGTOOL_EXIT_USAGE;
            }
            pszFile = optarg;
            break;
        default:
            return PKGTOOL_EXIT_USAGE;
        }
    }
    if (pszFile == nullptr)
    {
        PKGTOOL_Error("inspect: missing FILE (pkgtool inspect --help)");
        return PKGTOOL_EXIT_USAGE;
    }
    PKGTOOL_PACKAGE_S stPkg;
    if (PKGTOOL_LoadPackage(pszFile, &stPkg) != 0)
    {
        return PKGTOOL_EXIT_USAGE;
    }
    /* The installer's fit check of the key, as create and verify make it. */
    std::vector<PKGTOOL_FIT_FAULT_S> astFaults;
    // Without a table the fault list stays empty. PKGTOOL_Verdict tests for the missing table
    // before it looks at the faults, so this cannot pass for a fit.
    if (stPkg.stTable.IsSet())
    {
        PKGTOOL_CheckFitFaults(stKey.iKey, pszFile, stPkg.stTable.Get(), stPkg.ulRead, false,
                               &astFaults);
    }
    const std::string stVerdict = PKGTOOL_Verdict(stPkg, stKey.iKey, astFaults);
    if (bJson)
    {
        /* The texts are escaped to ASCII; the path is the caller's own. */
        PKGTOOL_JSON stJson = PKGTOOL_ToJson(stPkg, stKey, astFaults);
        stJson["verdict"] = {{"sound", stVerdict.empty()},
                             {"text", stVerdict.empty() ? "package" : stVerdict}};
        // The strict default would throw on a path that is not valid UTF-8; replace puts U+FFFD in
        // place of its bad bytes. The false leaves valid non-ASCII characters of the path
        // unescaped.
        std::string stText = stJson.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        fprintf(g_pfPkgOut, "%s\n", stText.c_str());
    }
    else
    {
        PKGTOOL_PrintText(stPkg, stKey, astFaults);
        fprintf(g_pfPkgOut, "verdict: %s\n", stVerdict.empty() ? "package" : stVerdict.c_str());
    }
    if (!stPkg.stTable.IsSet())
    {
        PKGTOOL_Error("inspect: %s has no readable descriptor table", pszFile);
    }
    return stVerdict.empty() ? PKGTOOL_EXIT_OK : PKGTOOL_EXIT_FAILED;
}

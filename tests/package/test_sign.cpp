#include "common/update_raii.h"
#include "common/update_result.h"
#include "package/update_held.h"
#include "package/update_package.h"
#include "package/update_sign.h"
#include "package_fixture.h"
#include "update_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

/* A record of the right shape for a file of ullFileSize bytes. */
std::string GoodRecord(std::uint64_t ullFileSize)
{
    UPDATE_SIGN_RECORD_S stRec = {};
    // The record covers what lies before it, so the file size less the record. The subtraction is
    // unsigned: a size below UPDATE_SIGN_RECORD_SIZE would wrap to a huge number.
    stRec.ullCovered = ullFileSize - UPDATE_SIGN_RECORD_SIZE;
    stRec.uRecordSize = UPDATE_SIGN_RECORD_SIZE;
    memcpy(stRec.acMagic, UPDATE_SIGN_MAGIC.data(), UPDATE_SIGN_MAGIC.size());
    // A mark in the otherwise zero key, by which ReaderTable sees that the record was really
    // copied out.
    stRec.aucKey[0] = 0x5A;
    // Built from pointer and length, as the record holds zero bytes that would end a C string
    // early.
    return {reinterpret_cast<const char *>(&stRec), sizeof(stRec)};
}

// One row of ReaderTable: how to spoil a good record, how much of it the reader sees, and the
// answer due.
struct RECORD_CASE_S
{
    const char *pszName;
    std::uint64_t ullFileSize;
    std::function<void(UPDATE_SIGN_RECORD_S &)> fnBreak; /* null: the record as made */
    // Bytes handed to the reader, counted back from the record's end. It must not exceed
    // UPDATE_SIGN_RECORD_SIZE, or the tail pointer would fall before the buffer.
    std::size_t ulTailLen;
    int iExpected;
};

/* The reader takes only a record that ends with the magic and covers the
 * whole rest of a package that has its header; it writes the output only
 * for such a record. */
TEST(SignRecord, ReaderTable)
{
    // Just a number passed to the reader; no file of this size is made.
    constexpr std::uint64_t ullSize = UPDATE_PACKAGE_HEAD_SIZE + 1000;
    // A missing magic or a short tail means "not signed" (NONE), while a record with the magic but
    // a wrong field is MALFORMED. The cover of ~0ULL catches a check that adds the record size to
    // it, as that sum would wrap to a small number. In the last row the cover does match the file
    // size, but is UPDATE_PACKAGE_HEAD_SIZE - 1, one byte short of a header.
    const RECORD_CASE_S astCases[] = {
        {"good", ullSize, nullptr, UPDATE_SIGN_RECORD_SIZE, UPDATE_SIGN_PRESENT},
        {"no magic", ullSize, [](UPDATE_SIGN_RECORD_S &stRec) { stRec.acMagic[7] = '2'; },
         UPDATE_SIGN_RECORD_SIZE, UPDATE_SIGN_NONE},
        {"tail shorter than a record", ullSize, nullptr, UPDATE_SIGN_RECORD_SIZE - 1,
         UPDATE_SIGN_NONE},
        {"record size", ullSize, [](UPDATE_SIGN_RECORD_S &stRec) { stRec.uRecordSize = 64; },
         UPDATE_SIGN_RECORD_SIZE, UPDATE_SIGN_MALFORMED},
        {"flags", ullSize, [](UPDATE_SIGN_RECORD_S &stRec) { stRec.uFlags = 1; },
         UPDATE_SIGN_RECORD_SIZE, UPDATE_SIGN_MALFORMED},
        {"reserved byte", ullSize, [](UPDATE_SIGN_RECORD_S &stRec) { stRec.aucReserved[7] = 1; },
         UPDATE_SIGN_RECORD_SIZE, UPDATE_SIGN_MALFORMED},
        {"covers less than the rest", ullSize,
         [](UPDATE_SIGN_RECORD_S &stRec) { stRec.ullCovered--; }, UPDATE_SIGN_RECORD_SIZE,
         UPDATE_SIGN_MALFORMED},
        {"covers more than the file", ullSize,
         [](UPDATE_SIGN_RECORD_S &stRec) { stRec.ullCovered = ~0ULL; }, UPDATE_SIGN_RECORD_SIZE,
         UPDATE_SIGN_MALFORMED},
        {"no whole header before it", UPDATE_PACKAGE_HEAD_SIZE + UPDATE_SIGN_RECORD_SIZE - 1,
         nullptr, UPDATE_SIGN_RECORD_SIZE, UPDATE_SIGN_MALFORMED},
    };
    for (const RECORD_CASE_S &stCase : astCases)
    {
        // Made anew for every row, so that one row's damage does not reach the next.
        std::string stBytes = GoodRecord(stCase.ullFileSize);
        auto *pstRec = reinterpret_cast<UPDATE_SIGN_RECORD_S *>(stBytes.data());
        // Calling an empty std::function throws, so rows with a null fnBreak must skip the call.
        if (stCase.fnBreak)
        {
            stCase.fnBreak(*pstRec);
        }
        /* The tail is the record's last bytes: a short one lacks its start. */
        const auto *pucTail = reinterpret_cast<const unsigned char *>(stBytes.data()) +
                              (UPDATE_SIGN_RECORD_SIZE - stCase.ulTailLen);
        UPDATE_SIGN_RECORD_S stOut = {};
        // A value the good record does not hold (its flags are 0): if it is still there
        // afterwards, the reader left the output alone.
        stOut.uFlags = 0xDEAD;
        int iRet = UPDATE_ParseSignRecord(pucTail, stCase.ulTailLen, stCase.ullFileSize, &stOut);
        EXPECT_EQ(iRet, stCase.iExpected) << stCase.pszName;
        if (iRet == UPDATE_SIGN_PRESENT)
        {
            EXPECT_EQ(stOut.aucKey[0], 0x5A) << stCase.pszName;
            EXPECT_EQ(stOut.ullCovered, stCase.ullFileSize - UPDATE_SIGN_RECORD_SIZE);
        }
        else
        {
            EXPECT_EQ(stOut.uFlags, 0xDEADU) << stCase.pszName;
        }
    }
}

/* The crcSum field is left out, whatever its length; every other byte of
 * the head text counts. */
TEST(SignRecord, CanonHeadLeavesOutOnlyTheCrcSum)
{
    // Pads the text with zeros to the full head length and returns the whole canonical buffer,
    // zeros included, so that a difference anywhere in it shows. The text must fit in
    // UPDATE_HEAD_TEXT_LEN bytes.
    auto Canon = [](const std::string &stText)
    {
        unsigned char aucHead[UPDATE_HEAD_TEXT_LEN] = {};
        unsigned char aucCanon[UPDATE_HEAD_TEXT_LEN] = {};
        std::copy(stText.begin(), stText.end(), aucHead);
        UPDATE_SignCanonHead(aucHead, aucCanon);
        return std::string(reinterpret_cast<const char *>(aucCanon), sizeof(aucCanon));
    };
    // The crcSum is what follows the third '$', here "0". A longer or empty one must give the same
    // full buffer, so its length may leave no trace either. Text after the field still counts:
    // "tail" and "tall" must differ.
    std::string stBase = Canon("B3210$x$B3102$0");
    EXPECT_EQ(Canon("B3210$x$B3102$-1234567890"), stBase);
    EXPECT_EQ(Canon("B3210$x$B3102$"), stBase);
    EXPECT_EQ(Canon("B3210$x$B3102$77$tail"), Canon("B3210$x$B3102$$tail"));
    EXPECT_NE(Canon("B3210$x$B3102$77$tail"), Canon("B3210$x$B3102$77$tall"));
    EXPECT_NE(Canon("B3211$x$B3102$0"), stBase);
    EXPECT_NE(Canon("B3210$y$B3102$0"), stBase);
    EXPECT_NE(Canon("B3210$x$B3103$0"), stBase);
    /* Without a crcSum field the text is taken whole. */
    EXPECT_EQ(Canon("B3210$x$B3102").substr(0, 13), "B3210$x$B3102");
}

class SignTest : public PackageDirTest
{
  public:
    using PackageDirTest::PathOf;
    int Run(const std::string &stArgs) const
    {
        std::string stCmd = std::string(UPDATE_PKGTOOL) + " " + stArgs + " >" + PathOf("stdout") +
                            " 2>" + PathOf("stderr");
        int iStatus = std::system(stCmd.c_str());
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    }
    /* A package of two sub-images; its path. */
    std::string Create(const char *pszName) const
    {
        std::string stPkg = PathOf(pszName);
        WriteFile("kernel.img", std::string(5000, 'K'));
        WriteFile("program.img", std::string(3000, 'P'));
        EXPECT_EQ(Run("create " + stPkg + " --inner B3210 --field1 x --pub B3102 --boards " +
                      "'NVR-LAB' --slot 3=" + PathOf("kernel.img") +
                      " --slot 4=" + PathOf("program.img")),
                  0);
        return stPkg;
    }
    /* A key pair "NAME.key" / NAME.pem in the scratch folder. */
    void Keygen(const char *pszName) const
    {
        std::string stName = pszName;
        ASSERT_EQ(Run("keygen " + PathOf((stName + ".key").c_str()) + " " +
                      PathOf((stName + ".pem").c_str())),
                  0);
    }
    /* A folder of trust keys that the checks accept (mode 0755). */
    std::string TrustDir(const char *pszName) const
    {
        std::string stDir = PathOf(pszName);
        EXPECT_EQ(mkdir(stDir.c_str(), 0755), 0);
        EXPECT_EQ(chmod(stDir.c_str(), 0755), 0);
        return stDir;
    }
    void Trust(const std::string &stDir, const char *pszKey, const char *pszAs) const
    {
        std::string stPath = stDir + "/" + pszAs;
        UPDATE_WriteTestFile(stPath, ReadFile(PathOf(pszKey)));
        ASSERT_EQ(chmod(stPath.c_str(), 0644), 0);
    }
    /* A folder NAME of mode ulMode (set after its creation) that holds the
     * trust folder "trusted" with maker.pem; the trust folder's path. */
    std::string KeysBelow(const char *pszName, mode_t ulMode) const
    {
        std::string stAbove = TrustDir(pszName);
        std::string stDir = stAbove + "/trusted";
        EXPECT_EQ(mkdir(stDir.c_str(), 0755), 0);
        EXPECT_EQ(chmod(stDir.c_str(), 0755), 0);
        Trust(stDir, "maker.pem", "maker.pem");
        EXPECT_EQ(chmod(stAbove.c_str(), ulMode), 0);
        return stDir;
    }
    int Check(const std::string &stPkg, const UPDATE_TRUST_SET_S &stSet, std::size_t *pulKey) const
    {
        UPDATE_FdHolder stFd(open(stPkg.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(stFd.IsOpen());
        return UPDATE_SignCheckFd(stFd.Get(), &stSet, pulKey);
    }
};

// A folder is described by a function, so it is built when its row's turn comes, on the running
// test's scratch folder.
struct FOLDER_CASE_S
{
    const char *pszName;
    std::function<std::string(const SignTest &)> fnMake; /* the folder's path */
    std::size_t ulKeys;
    // Expected separately from the key count: zero keys with enforcement means that every package
    // is refused, zero without it that none is.
    bool bEnforce;
};

/* The trust keys: only a root-owned (here: the tester's) regular PEM
 * Ed25519 key that no one else can write counts; a folder with files but
 * none valid still enforces, so that it refuses every package, and so does
 * a folder that someone else can change, the trust folder or one above it
 * (another owner here: the tester's uid plus one). */
TEST_F(SignTest, KeyFolderTable)
{
    Keygen("maker");
    const uid_t uiOwner = geteuid();
    const FOLDER_CASE_S astCases[] = {
        {"no folder", [](const SignTest &stT) { return stT.PathOf("absent"); }, 0, false},
        {"empty folder", [](const SignTest &stT) { return stT.TrustDir("empty"); }, 0, false},
        {"one key",
         [](const SignTest &stT)
         {
             std::string stDir = stT.TrustDir("one");
             stT.Trust(stDir, "maker.pem", "maker.pem");
             return stDir;
         },
         1, true},
        {"a link to a key",
         [](const SignTest &stT)
         {
             std::string stDir = stT.TrustDir("link");
             EXPECT_EQ(symlink(stT.PathOf("maker.pem").c_str(), (stDir + "/maker.pem").c_str()), 0);
             return stDir;
         },
         0, true},
        {"a key of another owner",
         [uiOwner](const SignTest &stT)
         {
             std::string stDir = stT.TrustDir("owner");
             stT.Trust(stDir, "maker.pem", "maker.pem");
             EXPECT_EQ(chown((stDir + "/maker.pem").c_str(), uiOwner + 1, static_cast<gid_t>(-1)),
                       0);
             return stDir;
         },
         0, true},
        {"a key that others can write",
         [](const SignTest &stT)
         {
             std::string stDir = stT.TrustDir("writable");
             stT.Trust(stDir, "maker.pem", "maker.pem");
             EXPECT_EQ(chmod((stDir + "/maker.pem").c_str(), 0666), 0);
             return stDir;
         },
         0, true},
        {"a malformed key beside a good one",
         [](const SignTest &stT)
         {
             std::string stDir = stT.TrustDir("malformed");
             stT.Trust(stDir, "maker.pem", "maker.pem");
             UPDATE_WriteTestFile(stDir + "/bad.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n");
             return stDir;
         },
         1, true},
        {"a private key",
         [](const SignTest &stT)
         {
             std::string stDir = stT.TrustDir("private");
             stT.Trust(stDir, "maker.key", "maker.key");
             return stDir;
         },
         0, true},
        {"the folder a link",
         [](const SignTest &stT)
         {
             std::string stDir = stT.TrustDir("target");
             stT.Trust(stDir, "maker.pem", "maker.pem");
             EXPECT_EQ(symlink(stDir.c_str(), stT.PathOf("dirlink").c_str()), 0);
             return stT.PathOf("dirlink");
         },
         0, true},
        {"the folder writable by others",
         [](const SignTest &stT)
         {
             std::string stDir = stT.TrustDir("open");
             stT.Trust(stDir, "maker.pem", "maker.pem");
             EXPECT_EQ(chmod(stDir.c_str(), 0777), 0);
             return stDir;
         },
         0, true},
        /* Its owner could empty it, or rename it away. */
        {"a trust folder of another owner",
         [uiOwner](const SignTest &stT)
         {
             std::string stDir = stT.TrustDir("foreign");
             stT.Trust(stDir, "maker.pem", "maker.pem");
             EXPECT_EQ(chown(stDir.c_str(), uiOwner + 1, static_cast<gid_t>(-1)), 0);
             return stDir;
         },
         0, true},
        {"an ancestor folder of another owner",
         [uiOwner](const SignTest &stT)
         {
             std::string stDir = stT.KeysBelow("above-foreign", 0755);
             EXPECT_EQ(
                 chown(stT.PathOf("above-foreign").c_str(), uiOwner + 1, static_cast<gid_t>(-1)),
                 0);
             return stDir;
         },
         0, true},
        /* The folder that its owner renamed away: gone, but not "no keys". */
        {"an ancestor folder of another owner, the trust folder gone",
         [uiOwner](const SignTest &stT)
         {
             std::string stAbove = stT.TrustDir("above-emptied");
             EXPECT_EQ(chown(stAbove.c_str(), uiOwner + 1, static_cast<gid_t>(-1)), 0);
             return stAbove + "/trusted";
         },
         0, true},
        {"an ancestor folder writable by others",
         [](const SignTest &stT) { return stT.KeysBelow("above-open", 0777); }, 0, true},
        {"an ancestor folder writable by its group",
         [](const SignTest &stT) { return stT.KeysBelow("above-group", 0775); }, 0, true},
        {"a sticky ancestor folder of another owner",
         [uiOwner](const SignTest &stT)
         {
             std::string stDir = stT.KeysBelow("above-sticky-foreign", 01777);
             EXPECT_EQ(chown(stT.PathOf("above-sticky-foreign").c_str(), uiOwner + 1,
                             static_cast<gid_t>(-1)),
                       0);
             return stDir;
         },
         0, true},
        /* As /tmp: no one else can rename or remove what is root's in it. */
        {"a sticky ancestor folder of root's",
         [](const SignTest &stT) { return stT.KeysBelow("above-sticky", 01777); }, 1, true},
        {"an ancestor folder a link",
         [](const SignTest &stT)
         {
             std::string stDir = stT.KeysBelow("above-target", 0755);
             EXPECT_EQ(
                 symlink(stT.PathOf("above-target").c_str(), stT.PathOf("above-link").c_str()), 0);
             return stT.PathOf("above-link") + "/trusted";
         },
         0, true},
        {"an ancestor folder missing",
         [](const SignTest &stT) { return stT.PathOf("above-absent") + "/trusted"; }, 0, false},
        {"a path through .. of safe folders",
         [](const SignTest &stT)
         {
             std::string stDir = stT.KeysBelow("above-dots", 0755);
             return stT.PathOf("above-dots") + "/./../above-dots/trusted";
         },
         1, true},
    };
    for (const FOLDER_CASE_S &stCase : astCases)
    {
        std::string stDir = stCase.fnMake(*this);
        UPDATE_TRUST_SET_S stSet = {};
        stSet.ulCount = 99;
        UPDATE_LoadTrustKeys(stDir.c_str(), uiOwner, &stSet);
        EXPECT_EQ(stSet.ulCount, stCase.ulKeys) << stCase.pszName;
        EXPECT_EQ(stSet.bEnforce, stCase.bEnforce) << stCase.pszName;
        if (stSet.ulCount == 1)
        {
            EXPECT_STREQ(stSet.astKey[0].szName, "maker.pem") << stCase.pszName;
        }
    }
}

/* A signed package keeps a right CRC and passes with its key; any changed
 * byte outside the crcSum (head, board list, table, a sub-image) fails, as
 * do an unsigned package and one signed by another key. */
TEST_F(SignTest, SignedPackageAndEveryChange)
{
    Keygen("maker");
    Keygen("other");
    std::string stDir = TrustDir("trusted");
    Trust(stDir, "maker.pem", "maker.pem");
    UPDATE_TRUST_SET_S stSet = {};
    UPDATE_LoadTrustKeys(stDir.c_str(), geteuid(), &stSet);
    ASSERT_EQ(stSet.ulCount, 1U);

    std::string stUnsigned = Create("unsigned.bin");
    std::string stPkg = Create("Program.bin");
    // Signs the file in place: the same path is the signed package from here on.
    ASSERT_EQ(Run("sign " + stPkg + " --key " + PathOf("maker.key")), 0);
    std::string stOther = Create("other.bin");
    ASSERT_EQ(Run("sign " + stOther + " --key " + PathOf("other.key")), 0);

    std::uint32_t uHeadCrc = 0;
    // Signing changes the file, so the CRC in its head must have been brought up to date with it.
    ASSERT_EQ(UPDATE_ReadHeadCrc(stPkg.c_str(), &uHeadCrc), 0);
    EXPECT_EQ(UPDATE_CheckCrc(uHeadCrc, stPkg.c_str()), 0);
    // Out of range for a set of one key, so the 0 expected below must come from the check.
    std::size_t ulKey = 99;
    EXPECT_EQ(Check(stPkg, stSet, &ulKey), UPDATE_SIGN_OK);
    EXPECT_EQ(ulKey, 0U);
    EXPECT_EQ(Check(stUnsigned, stSet, &ulKey), UPDATE_SIGN_UNSIGNED);
    EXPECT_EQ(Check(stOther, stSet, &ulKey), UPDATE_SIGN_UNTRUSTED);

    const std::string stSigned = ReadFile(stPkg);
    // Offsets are found from the signed bytes where they can move. For a head text like
    // "B3210$x$B3102$77", "B3102" is at 8 and the next '$' at 13, so the crcSum starts at 14. It
    // is the one change that still passes, as the signature leaves it out. The signature row goes
    // back one record from the file's end, then forward past the key.
    const struct
    {
        const char *pszWhere;
        std::size_t ulOffset;
        int iExpected;
    } astChanges[] = {
        {"inner version", 0, UPDATE_SIGN_INVALID},
        {"crcSum", stSigned.find('$', stSigned.find("B3102")) + 1, UPDATE_SIGN_OK},
        {"board list", UPDATE_HEAD_TEXT_LEN + 2, UPDATE_SIGN_INVALID},
        {"descriptor count", UPDATE_SUB_IMAGE_COUNT_OFFSET, UPDATE_SIGN_INVALID},
        {"slot 3 offset", UPDATE_FILE_TABLE_OFFSET + 3 * sizeof(UPDATE_FILE_STRUCT_S) + 132,
         UPDATE_SIGN_INVALID},
        {"sub-image byte", stSigned.find(std::string(3000, 'P')) + 1234, UPDATE_SIGN_INVALID},
        {"signature", stSigned.size() - UPDATE_SIGN_RECORD_SIZE + UPDATE_SIGN_KEY_LEN + 5,
         UPDATE_SIGN_INVALID},
    };
    for (const auto &stChange : astChanges)
    {
        std::string stBytes = stSigned;
        // Flipping the lowest bit is sure to change the byte, whatever it holds ('P' becomes 'Q'),
        // and keeps the file's size.
        stBytes[stChange.ulOffset] = static_cast<char>(stBytes[stChange.ulOffset] ^ 0x01);
        std::string stPath = WriteFile("changed.bin", stBytes);
        EXPECT_EQ(Check(stPath, stSet, &ulKey), stChange.iExpected) << stChange.pszWhere;
    }
}

/* What pkgtool says of a signed package: verify --trusted names the key or
 * the fault, inspect (and --json) the signer; a changed byte fails. */
TEST_F(SignTest, PkgtoolVerifyAndInspectTellTheSigner)
{
    Keygen("maker");
    Keygen("other");
    std::string stMaker = TrustDir("maker-keys");
    Trust(stMaker, "maker.pem", "maker.pem");
    std::string stOther = TrustDir("other-keys");
    Trust(stOther, "other.pem", "other.pem");
    std::string stPkg = Create("Program.bin");
    std::string stUnsigned = Create("unsigned.bin");
    ASSERT_EQ(Run("sign " + stPkg + " --key " + PathOf("maker.key")), 0);

    EXPECT_EQ(Run("verify " + stPkg + " --trusted " + stMaker), 0);
    EXPECT_NE(ReadFile(PathOf("stdout")).find("signed by trust key maker.pem\n"),
              std::string::npos);
    EXPECT_EQ(Run("verify " + stPkg + " --trusted " + stMaker + " --json"), 0);
    EXPECT_NE(ReadFile(PathOf("stdout")).find("\"signed_by\":\"maker.pem\""), std::string::npos);
    // First a sound signature by a key the folder lacks, then no signature at all. Both must exit
    // with 1 and name the signature as the cause.
    for (const std::string &stArgs :
         {stPkg + " --trusted " + stOther, stUnsigned + " --trusted " + stMaker})
    {
        EXPECT_EQ(Run("verify " + stArgs), 1) << stArgs;
        EXPECT_NE(ReadFile(PathOf("stderr")).find("verify: signature: "), std::string::npos)
            << stArgs;
    }

    // Inspect is given no trust folder: it reports the signer without judging it, and an unsigned
    // package is no error.
    EXPECT_EQ(Run("inspect " + stPkg), 0);
    EXPECT_NE(ReadFile(PathOf("stdout")).find("signed by: ed25519 "), std::string::npos);
    EXPECT_EQ(Run("inspect " + stUnsigned), 0);
    EXPECT_NE(ReadFile(PathOf("stdout")).find("signed by: not signed\n"), std::string::npos);

    std::string stBytes = ReadFile(stPkg);
    // One byte within the program image; the same folder accepted the unchanged package above.
    stBytes[stBytes.find(std::string(3000, 'P')) + 7] = 'Q';
    std::string stChanged = WriteFile("changed.bin", stBytes);
    EXPECT_EQ(Run("verify " + stChanged + " --trusted " + stMaker), 1);
    EXPECT_NE(ReadFile(PathOf("stderr")).find("verify: signature: "), std::string::npos);
}

/* The gate's check of a held package, measured as the updater measures
 * it: the digest only when the device's trust set enforces keys. */
int CheckHeld(const std::string &stPath)
{
    UPDATE_HeapHolder<UPDATE_TRUST_SET_S> stSet = UPDATE_LoadDeviceTrust();
    UPDATE_PACKAGE_S stPkg = {};
    if (!stSet.IsSet() ||
        UPDATE_HoldPackage(open(stPath.c_str(), O_RDONLY | O_CLOEXEC), stPath.c_str(), &stPkg) !=
            0 ||
        UPDATE_MeasurePackage(stPkg.stFd.Get(), -1, stPkg.ullSize, stSet.Get()->bEnforce, &stPkg) !=
            0)
    {
        return -100;
    }
    return UPDATE_CheckSignature(stSet.Get(), stPkg.stFd.Get(),
                                 stPkg.bDigested ? &stPkg.stSign : nullptr);
}

/* The gate's check: without trust keys every package passes as before;
 * with them, only what they signed. */
TEST_F(SignTest, GateRefusesOnlyWhenTheDeviceHoldsKeys)
{
    if (UPDATE_SIGNATURES == 0)
    {
        GTEST_SKIP() << "built without the signature check";
    }
    Keygen("maker");
    std::string stUnsigned = Create("unsigned.bin");
    std::string stPkg = Create("Program.bin");
    ASSERT_EQ(Run("sign " + stPkg + " --key " + PathOf("maker.key")), 0);
    UPDATE_SIGN_ENV_S stSaved = g_stSignEnv;
    std::string stDir = TrustDir("trusted");
    g_stSignEnv = {.pszTrustedDir = stDir.c_str(), .pszFloorFile = nullptr, .uiOwner = geteuid()};
    EXPECT_EQ(CheckHeld(stUnsigned), 0);
    EXPECT_EQ(CheckHeld(stPkg), 0);
    Trust(stDir, "maker.pem", "maker.pem");
    EXPECT_EQ(CheckHeld(stUnsigned), UPDATE_RESULT_UNSIGNED);
    EXPECT_EQ(CheckHeld(stPkg), 0);
    /* No memory for the keys: refused, as a device with keys would. */
    EXPECT_EQ(UPDATE_CheckSignature(nullptr, -1, nullptr), UPDATE_RESULT_UNSIGNED);
    g_stSignEnv = stSaved;
}

/* The signature is checked against the digest that the one read measured,
 * not against a second read of the file: a digest of other bytes is
 * refused although the file itself is signed, and without a measured digest
 * (or one of another length) the file's own is taken. */
TEST_F(SignTest, MeasuredDigestIsTheOneChecked)
{
    if (UPDATE_SIGNATURES == 0)
    {
        GTEST_SKIP() << "built without the signature check";
    }
    Keygen("maker");
    std::string stPkg = Create("Program.bin");
    ASSERT_EQ(Run("sign " + stPkg + " --key " + PathOf("maker.key")), 0);
    std::string stBytes = ReadFile(stPkg);
    stBytes[stBytes.find(std::string(3000, 'P')) + 7] = 'Q';
    std::string stOther = WriteFile("other.bin", stBytes);
    std::string stDir = TrustDir("trusted");
    Trust(stDir, "maker.pem", "maker.pem");
    UPDATE_TRUST_SET_S stSet = {};
    UPDATE_LoadTrustKeys(stDir.c_str(), geteuid(), &stSet);
    ASSERT_EQ(stSet.ulCount, 1U);

    UPDATE_FdHolder stFd(open(stPkg.c_str(), O_RDONLY | O_CLOEXEC));
    UPDATE_FdHolder stOtherFd(open(stOther.c_str(), O_RDONLY | O_CLOEXEC));
    UPDATE_PACKAGE_S stMeasured = {};
    UPDATE_PACKAGE_S stOtherMeasured = {};
    ASSERT_EQ(UPDATE_MeasurePackage(stFd.Get(), -1, stBytes.size(), true, &stMeasured), 0);
    ASSERT_EQ(UPDATE_MeasurePackage(stOtherFd.Get(), -1, stBytes.size(), true, &stOtherMeasured),
              0);
    ASSERT_TRUE(stMeasured.bDigested);
    EXPECT_EQ(stMeasured.stSign.ullCovered, stBytes.size() - UPDATE_SIGN_RECORD_SIZE);
    std::size_t ulKey = 9;
    EXPECT_EQ(UPDATE_SignCheckMeasured(stFd.Get(), &stMeasured.stSign, &stSet, &ulKey),
              UPDATE_SIGN_OK);
    EXPECT_EQ(ulKey, 0U);
    EXPECT_EQ(UPDATE_SignCheckMeasured(stFd.Get(), &stOtherMeasured.stSign, &stSet, &ulKey),
              UPDATE_SIGN_INVALID);
    EXPECT_EQ(UPDATE_SignCheckMeasured(stOtherFd.Get(), &stMeasured.stSign, &stSet, &ulKey),
              UPDATE_SIGN_OK);
    UPDATE_SIGN_MEASURED_S stShort = stOtherMeasured.stSign;
    stShort.ullCovered -= 1;
    EXPECT_EQ(UPDATE_SignCheckMeasured(stFd.Get(), &stShort, &stSet, &ulKey), UPDATE_SIGN_OK);
}

} // namespace

namespace
{

/* A shell line in the scratch folder; its exit status. */
int Shell(const SignTest &stTest, const std::string &stLine)
{
    const std::string stCmd = "cd " + stTest.PathOf("") + " && " + stLine + " >/dev/null 2>&1";
    const int iStatus = std::system(stCmd.c_str());
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

struct ATTACH_CASE_S
{
    const char *pszName;
    const char *pszMessageOf; /* the package whose signed message is signed */
    const char *pszSigner;    /* the key that signs it with openssl */
    const char *pszPublic;    /* the public key given to attach */
    std::size_t ulSigLen;     /* the bytes of the signature given */
    int iExit;
};

/* The two halves of signing elsewhere: sign-message writes what the
 * signature signs, and attach takes a signature made with openssl pkeyutl
 * only when it verifies with the public key given over this package's
 * message; otherwise it writes nothing. An attached signature is the one
 * that pkgtool sign makes with the same key (Ed25519 is deterministic). */
TEST_F(SignTest, OfflineSignatureAttachesOnlyWhenItVerifies)
{
    Keygen("maker");
    Keygen("other");
    const std::string stDir = TrustDir("trusted");
    Trust(stDir, "maker.pem", "maker.pem");
    /* Another package: another inner version. */
    ASSERT_EQ(Run("create " + PathOf("other.bin") +
                  " --inner B3211 --field1 x --pub B3102 --boards NVR-LAB --slot 3=" +
                  PathOf("maker.pem")),
              0);
    const ATTACH_CASE_S astCases[] = {
        {"made with openssl", "Program.bin", "maker", "maker", UPDATE_SIGN_SIG_LEN, 0},
        {"by another key", "Program.bin", "other", "maker", UPDATE_SIGN_SIG_LEN, 1},
        {"with another's public key", "Program.bin", "maker", "other", UPDATE_SIGN_SIG_LEN, 1},
        {"of another package", "other.bin", "maker", "maker", UPDATE_SIGN_SIG_LEN, 1},
        {"cut", "Program.bin", "maker", "maker", UPDATE_SIGN_SIG_LEN - 1, 2},
    };
    for (const ATTACH_CASE_S &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszName);
        const std::string stPkg = Create("Program.bin");
        ASSERT_EQ(
            Run(std::string("sign-message ") + PathOf(stCase.pszMessageOf) + " " + PathOf("msg")),
            0)
            << ReadFile(PathOf("stderr"));
        ASSERT_EQ(Shell(*this, std::string("openssl pkeyutl -sign -rawin -inkey ") +
                                   stCase.pszSigner + ".key -in msg -out sig"),
                  0);
        WriteFile("sig", ReadFile(PathOf("sig")).substr(0, stCase.ulSigLen));
        const std::string stBefore = ReadFile(stPkg);
        EXPECT_EQ(Run("attach " + stPkg + " --signature " + PathOf("sig") + " --public " +
                      PathOf((std::string(stCase.pszPublic) + ".pem").c_str())),
                  stCase.iExit)
            << ReadFile(PathOf("stderr"));
        if (stCase.iExit != 0)
        {
            EXPECT_TRUE(ReadFile(stPkg) == stBefore) << "written although refused";
            continue;
        }
        EXPECT_EQ(Run("verify " + stPkg + " --trusted " + stDir), 0) << ReadFile(PathOf("stderr"));
        const std::string stSignedHere = WriteFile("copy.bin", stBefore);
        ASSERT_EQ(Run("sign " + stSignedHere + " --key " + PathOf("maker.key")), 0);
        EXPECT_TRUE(ReadFile(stPkg) == ReadFile(stSignedHere));
    }
}

/* The message on standard output: the context, the covered length (the
 * whole unsigned package, its cover record included) and the digest that
 * the device's check takes; the package is not changed. */
TEST_F(SignTest, SignMessageIsWhatTheCheckVerifies)
{
    const std::string stPkg = Create("Program.bin");
    const std::string stBefore = ReadFile(stPkg);
    ASSERT_EQ(Run("sign-message " + stPkg + " -"), 0);
    const std::string stMsg = ReadFile(PathOf("stdout"));
    unsigned char aucDigest[UPDATE_SIGN_DIGEST_LEN] = {};
    UPDATE_FdHolder stFd(open(stPkg.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(UPDATE_SignDigest(stFd.Get(), stBefore.size(), aucDigest), 0);
    unsigned char aucMsg[UPDATE_SIGN_MESSAGE_LEN] = {};
    UPDATE_SignMessage(stBefore.size(), aucDigest, aucMsg);
    EXPECT_TRUE(stMsg == std::string(reinterpret_cast<const char *>(aucMsg), sizeof(aucMsg)));
    EXPECT_TRUE(ReadFile(stPkg) == stBefore);
}

struct PASS_CASE_S
{
    const char *pszName;
    const char *pszKey;     /* the private key file */
    std::string stOptions;  /* the passphrase options of sign */
    const char *pszEnvPass; /* the value of SIGN_PASS for the run, or null */
    int iExit;
};

/* An encrypted private key (pkgtool keygen's, and one made by openssl
 * genpkey) signs with the right passphrase from a file or from the
 * environment; a wrong one, none, or an unset variable fails without
 * writing the package or asking on the terminal. */
TEST_F(SignTest, EncryptedKeyTable)
{
    WriteFile("pass", "right horse\n");
    WriteFile("wrong", "wrong horse\n");
    ASSERT_EQ(Run("keygen " + PathOf("enc.key") + " " + PathOf("enc.pem") + " --passphrase-file " +
                  PathOf("pass")),
              0)
        << ReadFile(PathOf("stderr"));
    EXPECT_EQ(ReadFile(PathOf("enc.key")).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0U);
    ASSERT_EQ(Shell(*this, "openssl genpkey -algorithm ed25519 -aes256 -pass file:pass -out "
                           "ossl.key && openssl pkey -in ossl.key -passin file:pass -pubout "
                           "-out ossl.pem"),
              0);
    const std::string stDir = TrustDir("trusted");
    Trust(stDir, "enc.pem", "enc.pem");
    Trust(stDir, "ossl.pem", "ossl.pem");
    const std::string stFile = " --passphrase-file " + PathOf("pass");
    const PASS_CASE_S astCases[] = {
        {"from a file", "enc.key", stFile, nullptr, 0},
        {"from the environment", "enc.key", " --passphrase-env SIGN_PASS", "right horse", 0},
        {"openssl's key, from a file", "ossl.key", stFile, nullptr, 0},
        {"wrong, from a file", "enc.key", " --passphrase-file " + PathOf("wrong"), nullptr, 2},
        {"wrong, from the environment", "enc.key", " --passphrase-env SIGN_PASS", "right hors", 2},
        {"none", "enc.key", "", nullptr, 2},
        {"variable unset", "enc.key", " --passphrase-env SIGN_PASS", nullptr, 2},
        {"file and environment", "enc.key", stFile + " --passphrase-env SIGN_PASS", "right horse",
         2},
        {"no such file", "enc.key", " --passphrase-file " + PathOf("absent"), nullptr, 2},
    };
    for (const PASS_CASE_S &stCase : astCases)
    {
        SCOPED_TRACE(stCase.pszName);
        const std::string stPkg = Create("Program.bin");
        const std::string stBefore = ReadFile(stPkg);
        if (stCase.pszEnvPass != nullptr)
        {
            ASSERT_EQ(setenv("SIGN_PASS", stCase.pszEnvPass, 1), 0);
        }
        else
        {
            ASSERT_EQ(unsetenv("SIGN_PASS"), 0);
        }
        EXPECT_EQ(Run("sign " + stPkg + " --key " + PathOf(stCase.pszKey) + stCase.stOptions +
                      " </dev/null"),
                  stCase.iExit)
            << ReadFile(PathOf("stderr"));
        (void)unsetenv("SIGN_PASS");
        if (stCase.iExit == 0)
        {
            EXPECT_EQ(Run("verify " + stPkg + " --trusted " + stDir), 0)
                << ReadFile(PathOf("stderr"));
        }
        else
        {
            EXPECT_TRUE(ReadFile(stPkg) == stBefore) << "written although refused";
        }
    }
}

} // namespace

namespace
{

/* A package signed by a key that the device does not trust: verify's report
 * and the gate's refusal name the key that did sign it, by its id; with a
 * trusted key, signer_key is that key's id beside signed_by. */
TEST_F(SignTest, UntrustedSignerIsNamed)
{
    ASSERT_EQ(Run("keygen " + PathOf("maker.key") + " " + PathOf("maker.pem")), 0);
    const std::string stKeygen = ReadFile(PathOf("stdout"));
    const std::string stMakerId = stKeygen.substr(std::string("key pair ed25519 ").size(), 16);
    Keygen("other");
    const std::string stOther = TrustDir("other-keys");
    Trust(stOther, "other.pem", "other.pem");
    const std::string stMaker = TrustDir("maker-keys");
    Trust(stMaker, "maker.pem", "maker.pem");
    const std::string stPkg = Create("Program.bin");
    ASSERT_EQ(Run("sign " + stPkg + " --key " + PathOf("maker.key")), 0);

    EXPECT_EQ(Run("verify " + stPkg + " --trusted " + stOther + " --json"), 1);
    const nlohmann::json stJson = nlohmann::json::parse(ReadFile(PathOf("stdout")));
    EXPECT_EQ(stJson["signed_by"], "");
    EXPECT_EQ(stJson["signer_key"], stMakerId);
    EXPECT_EQ(Run("verify " + stPkg + " --trusted " + stOther), 1);
    EXPECT_NE(ReadFile(PathOf("stderr")).find("(ed25519 " + stMakerId + ")"), std::string::npos)
        << ReadFile(PathOf("stderr"));
    EXPECT_EQ(Run("verify " + stPkg + " --trusted " + stMaker + " --json"), 0);
    EXPECT_EQ(nlohmann::json::parse(ReadFile(PathOf("stdout")))["signer_key"], stMakerId);

    UPDATE_TRUST_SET_S stSet = {};
    UPDATE_LoadTrustKeys(stOther.c_str(), geteuid(), &stSet);
    ASSERT_EQ(stSet.ulCount, 1U);
    UPDATE_TestLog stLog(PathOf("update.log"));
    UPDATE_FdHolder stFd(open(stPkg.c_str(), O_RDONLY | O_CLOEXEC));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckSignature(&stSet, stFd.Get(), nullptr), UPDATE_RESULT_UNSIGNED);
    const std::string stConsole = ::testing::internal::GetCapturedStdout();
    const std::string stLine = "update refused, nothing written: it is signed by a key that this "
                               "device does not trust (ed25519 " +
                               stMakerId + ").\n";
    EXPECT_NE(stConsole.find(stLine), std::string::npos) << stConsole;
    EXPECT_NE(stLog.Text().find(stLine), std::string::npos) << stLog.Text();
}

} // namespace

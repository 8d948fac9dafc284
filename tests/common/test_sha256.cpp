/* Our SHA-256 against the test vectors of FIPS 180 and against OpenSSL's
 * command on random files, fed whole and in pieces. */
#include "common/update_sha256.h"
#include "support/update_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace
{

std::string Hex(const std::uint8_t (&aucDigest)[UPDATE_SHA256_LEN])
{
    std::string stHex;
    char szByte[3] = {};
    for (std::uint8_t ucByte : aucDigest)
    {
        (void)snprintf(szByte, sizeof(szByte), "%02x", ucByte);
        stHex += szByte;
    }
    return stHex;
}

/* The digest of stData, fed in pieces of ulPiece bytes (0: at once). */
std::string Sha256(const std::string &stData, std::size_t ulPiece = 0)
{
    UPDATE_SHA256_S stSha = {};
    UPDATE_Sha256Init(&stSha);
    if (ulPiece == 0)
    {
        UPDATE_Sha256Update(&stSha, stData.data(), stData.size());
    }
    for (std::size_t ulPos = 0; ulPiece > 0 && ulPos < stData.size(); ulPos += ulPiece)
    {
        UPDATE_Sha256Update(&stSha, stData.data() + ulPos,
                            std::min(ulPiece, stData.size() - ulPos));
    }
    std::uint8_t aucDigest[UPDATE_SHA256_LEN] = {};
    UPDATE_Sha256Final(&stSha, aucDigest);
    return Hex(aucDigest);
}

struct VECTOR_S
{
    const char *pszName;
    std::string stMessage;
    const char *pszDigest;
};

/* The messages of the FIPS 180 examples (one block, two blocks, the 448-bit
 * one whose padding needs a block of its own, a million "a"), the empty
 * message, and pieces that cross every block border differently. */
TEST(Sha256, StandardVectors)
{
    const VECTOR_S astVectors[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const VECTOR_S &stVector : astVectors)
    {
        SCOPED_TRACE(stVector.pszName);
        EXPECT_EQ(Sha256(stVector.stMessage), stVector.pszDigest);
        for (std::size_t ulPiece : {1, 3, 55, 63, 64, 65, 1000})
        {
            EXPECT_EQ(Sha256(stVector.stMessage, ulPiece), stVector.pszDigest) << ulPiece;
        }
    }
}

/* A copy of a digest under way goes on on its own: the cover record's
 * reader takes one at the place where a record before a signature starts. */
TEST(Sha256, CopyGoesOnAlone)
{
    UPDATE_SHA256_S stSha = {};
    UPDATE_Sha256Init(&stSha);
    UPDATE_Sha256Update(&stSha, "ab", 2);
    UPDATE_SHA256_S stCopy = stSha;
    UPDATE_Sha256Update(&stSha, "c", 1);
    std::uint8_t aucAbc[UPDATE_SHA256_LEN] = {};
    std::uint8_t aucAb[UPDATE_SHA256_LEN] = {};
    UPDATE_Sha256Final(&stSha, aucAbc);
    UPDATE_Sha256Final(&stCopy, aucAb);
    EXPECT_EQ(Hex(aucAbc), Sha256("abc"));
    EXPECT_EQ(Hex(aucAb), Sha256("ab"));
}

/* Random files of sizes around the block and padding borders and larger,
 * against "openssl dgst -sha256". */
TEST(Sha256, MatchesOpensslOnRandomFiles)
{
    UPDATE_TestDir stDir("update-sha256");
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, the same data every run
    std::mt19937 stRandom(20270102);
    const std::size_t aulSizes[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 4096, 262145, 1000003};
    for (std::size_t ulSize : aulSizes)
    {
        SCOPED_TRACE(ulSize);
        std::string stData(ulSize, '\0');
        for (char &cByte : stData)
        {
            cByte = static_cast<char>(stRandom() & 0xff);
        }
        const std::string stPath = stDir.File("data.bin");
        UPDATE_WriteTestFile(stPath, stData);
        const std::string stCmd = "openssl dgst -sha256 -r " + stPath;
        FILE *pfPipe = popen(stCmd.c_str(), "r");
        ASSERT_NE(pfPipe, nullptr);
        char szLine[256] = {};
        const bool bRead = fgets(szLine, sizeof(szLine), pfPipe) != nullptr;
        ASSERT_EQ(pclose(pfPipe), 0) << stCmd;
        ASSERT_TRUE(bRead);
        EXPECT_EQ(std::string(szLine).substr(0, 2 * UPDATE_SHA256_LEN), Sha256(stData, 4093));
    }
}

} // namespace

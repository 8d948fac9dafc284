// Reads an Ed25519 public key from PEM text, takes a SHA-512 over the leading bytes of a package
// as they stream past, and checks an Ed25519 signature over a fixed-size message. The digest runs
// in the order begin, feed, end: the first step fixes how many bytes count, the second takes
// chunks of any size in package order, and the last gives a result only when exactly that many
// arrived. The head text goes in as UPDATE_SignCanonHead makes it, so a different crcSum value
// leaves the digest unchanged.
#define UPDATE_LOG_SOURCE "update.cpp"
/* Every libcrypto call of the signature code: a key's PEM text, the SHA-512
 * digest and the Ed25519 check. A build without the signature check keeps
 * this file out of the device's update (see CMakeLists.txt). */
#include "package/update_crypto.h"

#include "package/update_cover.h"
#include "package/update_sign.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

int UPDATE_SignKeyFromPem(const char *pcText, std::size_t ulLen,
                          std::uint8_t (&aucKey)[UPDATE_SIGN_KEY_LEN])
{
    UPDATE_BioHolder stBio(BIO_new_mem_buf(pcText, static_cast<int>(ulLen)));
    if (!stBio)
    {
        return -1;
    }
    UPDATE_PkeyHolder stKey(PEM_read_bio_PUBKEY(stBio.get(), nullptr, nullptr, nullptr));
    // PEM text can hold a public key of another type, such as RSA, which parses without error, so
    // the type is tested as well.
    if (!stKey || EVP_PKEY_id(stKey.get()) != EVP_PKEY_ED25519)
    {
        return -1;
    }
    std::size_t ulKeyLen = sizeof(aucKey);
    // ulKeyLen goes in as the room in aucKey and comes back as the bytes written.
    if (EVP_PKEY_get_raw_public_key(stKey.get(), aucKey, &ulKeyLen) != 1 ||
        ulKeyLen != sizeof(aucKey))
    {
        return -1;
    }
    return 0;
}

/* A plain record from calloc, so that the device build pulls in no part of
 * the C++ run time's allocation failure handling. */
struct UPDATE_SIGN_DIGEST_S
{
    EVP_MD_CTX *pstCtx;
    std::uint64_t ullCovered;
    std::uint64_t ullFed;
    /* The head text is gathered whole before it goes in canonical. */
    unsigned char aucHead[UPDATE_HEAD_TEXT_LEN];
};

void UPDATE_SignDigestFree::operator()(UPDATE_SIGN_DIGEST_S *pstDigest) const
{
    // Also runs on a digest that UPDATE_SignDigestBegin gives up halfway: calloc left pstCtx null,
    // which EVP_MD_CTX_free accepts.
    EVP_MD_CTX_free(pstDigest->pstCtx);
    free(pstDigest);
}

UPDATE_SignDigestHolder UPDATE_SignDigestBegin(std::uint64_t ullCovered)
{
    // The head is hashed only once it is complete, so a smaller count could never be digested.
    if (ullCovered < UPDATE_HEAD_TEXT_LEN)
    {
        return nullptr;
    }
    UPDATE_SignDigestHolder stDigest(
        static_cast<UPDATE_SIGN_DIGEST_S *>(calloc(1, sizeof(UPDATE_SIGN_DIGEST_S))));
    if (!stDigest)
    {
        return nullptr;
    }
    stDigest->pstCtx = EVP_MD_CTX_new();
    if (stDigest->pstCtx == nullptr ||
        EVP_DigestInit_ex(stDigest->pstCtx, EVP_sha512(), nullptr) != 1)
    {
        return nullptr;
    }
    stDigest->ullCovered = ullCovered;
    return stDigest;
}

int UPDATE_SignDigestFeed(UPDATE_SIGN_DIGEST_S *pstDigest, const unsigned char *pucData,
                          std::size_t ulLen)
{
    // With a 256-byte head and ullCovered 280, a first chunk of 300 bytes goes 256 to the head,
    // then 24 straight to the hash; the last 20 are ignored and the result is still 0.
    while (ulLen > 0 && pstDigest->ullFed < pstDigest->ullCovered)
    {
        std::size_t ulTake = ulLen;
        if (pstDigest->ullFed < UPDATE_HEAD_TEXT_LEN)
        {
            ulTake = std::min<std::size_t>(ulLen, UPDATE_HEAD_TEXT_LEN - pstDigest->ullFed);
            memcpy(pstDigest->aucHead + pstDigest->ullFed, pucData, ulTake);
            if (pstDigest->ullFed + ulTake == UPDATE_HEAD_TEXT_LEN)
            {
                unsigned char aucCanon[UPDATE_HEAD_TEXT_LEN] = {};
                UPDATE_SignCanonHead(pstDigest->aucHead, aucCanon);
                if (EVP_DigestUpdate(pstDigest->pstCtx, aucCanon, sizeof(aucCanon)) != 1)
                {
                    return -1;
                }
            }
        }
        else
        {
            ulTake = static_cast<std::size_t>(
                std::min<std::uint64_t>(ulLen, pstDigest->ullCovered - pstDigest->ullFed));
            if (EVP_DigestUpdate(pstDigest->pstCtx, pucData, ulTake) != 1)
            {
                return -1;
            }
        }
        pstDigest->ullFed += ulTake;
        pucData += ulTake;
        ulLen -= ulTake;
    }
    return 0;
}

int UPDATE_SignDigestEnd(UPDATE_SIGN_DIGEST_S *pstDigest,
                         unsigned char (&aucDigest)[UPDATE_SIGN_DIGEST_LEN])
{
    unsigned int uLen = 0;
    // The count is compared first, so a short package never yields a digest. Finalizing ends the
    // context: call this once.
    if (pstDigest->ullFed != pstDigest->ullCovered ||
        EVP_DigestFinal_ex(pstDigest->pstCtx, aucDigest, &uLen) != 1 || uLen != sizeof(aucDigest))
    {
        return -1;
    }
    return 0;
}

int UPDATE_SignVerifyMessage(const std::uint8_t (&aucKey)[UPDATE_SIGN_KEY_LEN],
                             const std::uint8_t (&aucSignature)[UPDATE_SIGN_SIG_LEN],
                             const unsigned char (&aucMsg)[UPDATE_SIGN_MESSAGE_LEN])
{
    UPDATE_PkeyHolder stKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, aucKey, sizeof(aucKey)));
    UPDATE_MdCtxHolder stCtx(EVP_MD_CTX_new());
    // The digest type stays null because Ed25519 does its own hashing and OpenSSL takes no other
    // setting for it.
    if (!stKey || !stCtx ||
        EVP_DigestVerifyInit(stCtx.get(), nullptr, nullptr, nullptr, stKey.get()) != 1)
    {
        return -1;
    }
    // EVP_DigestVerify gives 1 only for a match; a mismatch and an internal error both become -1.
    return EVP_DigestVerify(stCtx.get(), aucSignature, sizeof(aucSignature), aucMsg,
                            sizeof(aucMsg)) == 1
               ? 0
               : -1;
}

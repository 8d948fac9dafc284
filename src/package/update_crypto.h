/* Holders of libcrypto's handles, for the signature check and pkgtool. */
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

/* Lets std::unique_ptr own libcrypto objects: each deleter hands the pointer to the matching
   OpenSSL free function, so a holder that leaves scope on an early return releases its key, digest
   context or BIO. */
struct UPDATE_PkeyFree
{
    void operator()(EVP_PKEY *pstKey) const
    {
        EVP_PKEY_free(pstKey);
    }
};
struct UPDATE_MdCtxFree
{
    void operator()(EVP_MD_CTX *pstCtx) const
    {
        EVP_MD_CTX_free(pstCtx);
    }
};
struct UPDATE_BioFree
{
    void operator()(BIO *pstBio) const
    {
        BIO_free(pstBio);
    }
};
using UPDATE_PkeyHolder = std::unique_ptr<EVP_PKEY, UPDATE_PkeyFree>;
using UPDATE_MdCtxHolder = std::unique_ptr<EVP_MD_CTX, UPDATE_MdCtxFree>;
using UPDATE_BioHolder = std::unique_ptr<BIO, UPDATE_BioFree>;

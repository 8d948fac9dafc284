/* pkgtool keygen and sign, and the signature lines of verify and inspect:
 * a maker's Ed25519 key pair, and the signature record that the updater of
 * a device with trust keys requires. */
#ifndef PKGTOOL_SIGN_H
#define PKGTOOL_SIGN_H

#include <string>

extern const char *const PKGTOOL_KEYGEN_USAGE;
extern const char *const PKGTOOL_SIGN_USAGE;
int PKGTOOL_Keygen(int argc, char *argv[]);
int PKGTOOL_Sign(int argc, char *argv[]);

/* Whether the package at pszFile is signed, and by which key. */
struct PKGTOOL_SIGNER_S
{
    bool bSigned = false;    /* a record of the right shape */
    bool bMalformed = false; /* the magic, but fields that do not fit */
    std::string stKeyId;     /* the record's key, short id */
};
int PKGTOOL_ReadSigner(const char *pszFile, PKGTOOL_SIGNER_S *pstSigner);

/* verify --trusted DIR: the signature against the keys in pszDir (files and
 * folder of the user who runs pkgtool). "" when a trusted key signed it,
 * else why not; *pstKeyName names the key that signed. */
std::string PKGTOOL_CheckTrusted(const char *pszFile, const char *pszDir, std::string *pstKeyName);

#endif

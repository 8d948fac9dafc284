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

/* Offline and token signing: sign-message writes what a signature signs,
 * attach adds a signature made elsewhere once it verifies. */
extern const char *const PKGTOOL_MESSAGE_USAGE;
extern const char *const PKGTOOL_ATTACH_USAGE;
int PKGTOOL_SignMessageCmd(int argc, char *argv[]);
int PKGTOOL_Attach(int argc, char *argv[]);

/* uncover: the cover record taken off again, for tests of older packages. */
extern const char *const PKGTOOL_UNCOVER_USAGE;
int PKGTOOL_Uncover(int argc, char *argv[]);

/* The end of create: the head text without its crcSum at the start of the
 * package on iFd, then the cover record of every byte behind it. 0, or -1
 * after a message. */
int PKGTOOL_FinishCover(int iFd, const char *pszFile, const char *pszInner, const char *pszField1,
                        const char *pszPub);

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

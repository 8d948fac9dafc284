/* Bounded text helpers for the fixed-size buffers of the updater: every copy
 * and append keeps a final NUL inside the destination. */
#ifndef UPDATE_TEXT_H
#define UPDATE_TEXT_H

#include <cstddef>
#include <cstdio>
#include <cstring>

/* Copies pszSrc into pszDst of ulSize bytes, cut to ulSize - 1 characters.
 * Returns 0 when the whole text fit, -1 when it was cut. */
inline int UPDATE_CopyText(char *pszDst, std::size_t ulSize, const char *pszSrc)
{
    if (ulSize == 0)
    {
        return -1;
    }
    std::size_t ulLen = strnlen(pszSrc, ulSize);
    int iRet = 0;
    if (ulLen >= ulSize)
    {
        ulLen = ulSize - 1;
        iRet = -1;
    }
    std::memcpy(pszDst, pszSrc, ulLen);
    pszDst[ulLen] = '\0';
    return iRet;
}

template <std::size_t N> inline int UPDATE_CopyText(char (&szDst)[N], const char *pszSrc)
{
    return UPDATE_CopyText(szDst, N, pszSrc);
}

/* Appends pszSrc to the NUL-terminated text in pszDst of ulSize bytes, cut so
 * that the result keeps its final NUL. Returns 0 when all of it fit, else -1. */
inline int UPDATE_AppendText(char *pszDst, std::size_t ulSize, const char *pszSrc)
{
    std::size_t ulUsed = strnlen(pszDst, ulSize);
    if (ulUsed >= ulSize)
    {
        return -1;
    }
    return UPDATE_CopyText(pszDst + ulUsed, ulSize - ulUsed, pszSrc);
}

template <std::size_t N> inline int UPDATE_AppendText(char (&szDst)[N], const char *pszSrc)
{
    return UPDATE_AppendText(szDst, N, pszSrc);
}

/* Room for the text of an error number: the C library's longest is below 64. */
constexpr std::size_t UPDATE_ERROR_TEXT_LEN = 128;

/* GNU strerror_r hands back the text, which may be a constant of the C
 * library's instead of pszBuf. */
inline const char *UPDATE_ErrorTextOf(const char *pszText, char *, std::size_t, int)
{
    return pszText;
}

/* XSI strerror_r writes the text into pszBuf and returns 0, else an error
 * number; an unknown error gets strerror's "Unknown error N". */
inline const char *UPDATE_ErrorTextOf(int iRet, char *pszBuf, std::size_t ulSize, int iErr)
{
    if (iRet != 0 && pszBuf[0] == '\0')
    {
        (void)snprintf(pszBuf, ulSize, "Unknown error %d", iErr);
    }
    return pszBuf;
}

/* The text that strerror(iErr) gives, without strerror's buffer shared by all
 * threads: the text lies in pszBuf of ulSize bytes or is constant. */
inline const char *UPDATE_ErrorText(int iErr, char *pszBuf, std::size_t ulSize)
{
    pszBuf[0] = '\0';
    return UPDATE_ErrorTextOf(strerror_r(iErr, pszBuf, ulSize), pszBuf, ulSize, iErr);
}

template <std::size_t N> inline const char *UPDATE_ErrorText(int iErr, char (&szBuf)[N])
{
    static_assert(N >= UPDATE_ERROR_TEXT_LEN, "room for any error text");
    return UPDATE_ErrorText(iErr, szBuf, N);
}

#endif

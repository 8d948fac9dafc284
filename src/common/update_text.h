/* Bounded text helpers for the fixed-size buffers of the updater: every copy
 * and append keeps a final NUL inside the destination. */
#ifndef UPDATE_TEXT_H
#define UPDATE_TEXT_H

#include <cstddef>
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

#endif

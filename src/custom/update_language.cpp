#define UPDATE_LOG_SOURCE "update.cpp"
#include "custom/update_language.h"

#include "common/update_defs.h"
#include "common/update_log.h"
#include "common/update_raii.h"
#include "common/update_tmpfile.h"
#include "custom/update_manu.h"

#include <mxml.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <fcntl.h>
#include <memory>

// The default language number is used directly as the index here, so entries must stay in number
// order. The last three have no code and only fill the table up to 32, one entry for each bit of
// the mask.
const UPDATE_LANGUAGE_S g_astLanguage[UPDATE_LANGUAGE_NUM] = {
    {0, "ZH"},  {1, "EN"},  {2, "ZH_TW"}, {3, "JA"},  {4, "KO"},  {5, "FR"},   {6, "ES"},
    {7, "RU"},  {8, "DE"},  {9, "FA"},    {10, "PL"}, {11, "ID"}, {12, "TH"},  {13, "PT"},
    {14, "AR"}, {15, "IW"}, {16, "IT"},   {17, "EL"}, {18, "CS"}, {19, "TR"},  {20, "DA"},
    {21, "NO"}, {22, "RO"}, {23, "DU"},   {24, "SK"}, {25, "HU"}, {26, "BUL"}, {27, "CRO"},
    {28, "LV"}, {29, ""},   {30, ""},     {31, ""},
};

namespace
{

constexpr mode_t UPDATE_LANG_CFG_MODE = 0644;

/* The loaded document, deleted with its holder. */
struct UPDATE_XmlDelete
{
    // Deleting the root frees its child nodes too, so attribute and text pointers taken from the
    // tree must not outlive the holder.
    void operator()(mxml_node_t *pstNode) const
    {
        mxmlDelete(pstNode);
    }
};
using UPDATE_XmlHolder = std::unique_ptr<mxml_node_t, UPDATE_XmlDelete>;

/* Decimal text as strtol reads it, saturated to a signed 32-bit value and
 * taken as its bit pattern. */
std::uint32_t UPDATE_ParseMask(const char *pszText)
{
    errno = 0;
    long lValue = strtol(pszText, nullptr, 10);
    // Where long has 64 bits, "4294967295" is cut to 0x7fffffff, while "-1" passes unchanged and
    // becomes 0xffffffff, all 32 languages.
    if (lValue > INT32_MAX)
    {
        lValue = INT32_MAX;
    }
    else if (lValue < INT32_MIN)
    {
        lValue = INT32_MIN;
    }
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(lValue));
}

} // namespace

int UPDATE_GetXmlLanguage(std::uint32_t *puiSupport, std::uint8_t *pucDefault)
{
    const char *pszDevCap = g_pstCustomPaths->pszDevCap;
    if (!UPDATE_FileExists(pszDevCap))
    {
        UPDATE_LOG_ECHO("%s inexistence", pszDevCap);
        return -1;
    }
    UPDATE_FileHolder stFile(fopen(pszDevCap, "re"));
    if (!stFile.IsOpen())
    {
        UPDATE_LOG_ECHO("Failed to open file(%s)", pszDevCap);
        return -1;
    }
    // Without a load callback mxml keeps values as text nodes, the kind mxmlGetText reads below.
    UPDATE_XmlHolder stTree(mxmlLoadFile(nullptr, stFile.Get(), MXML_NO_CALLBACK));
    stFile.Close();
    if (stTree == nullptr)
    {
        UPDATE_LOG_ECHO("XmlNode is NULL.");
        return -1;
    }

    std::uint32_t uiSupport = 0;
    mxml_node_t *pstCustom =
        mxmlFindElement(stTree.get(), stTree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    // A missing node is logged but is no failure yet: the mask stays 0, and a default language
    // alone can still be enough.
    if (pstCustom == nullptr)
    {
        UPDATE_LOG_ECHO("A custom node is NULL.");
    }
    else
    {
        const char *pszSupport = mxmlElementGetAttr(pstCustom, "SupportLanguage");
        if (pszSupport != nullptr)
        {
            uiSupport = UPDATE_ParseMask(pszSupport);
        }
    }

    std::uint8_t ucDefault = UPDATE_LANGUAGE_NONE;
    mxml_node_t *pstCur =
        mxmlFindElement(stTree.get(), stTree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (pstCur == nullptr)
    {
        UPDATE_LOG_ECHO("Current language node is NULL.");
    }
    else
    {
        const char *pszCur = mxmlGetText(pstCur, nullptr);
        if (pszCur != nullptr)
        {
            char *pszEnd = nullptr;
            unsigned long ulCur = strtoul(pszCur, &pszEnd, 10);
            // No digits were read, so the default stays UPDATE_LANGUAGE_NONE instead of turning
            // into 0, which is "ZH".
            if (pszEnd == pszCur)
            {
                UPDATE_LOG_ECHO("Failed to change current language(%s).", pszCur);
            }
            else
            {
                ucDefault = static_cast<std::uint8_t>(ulCur & 0xff);
            }
        }
    }

    if (uiSupport == 0 && ucDefault == UPDATE_LANGUAGE_NONE)
    {
        UPDATE_LOG_ECHO("Default and support language are inexistence.");
        return -1;
    }
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined. With
    // mask 3 (ZH and EN), default 1 tests bit value 2 and is supported; default 4 tests 16 and is
    // not.
    bool bDefaultSupported = ucDefault < 32 && (uiSupport & (1U << ucDefault)) != 0;
    // The two values are checked against each other only when both are given; one alone is
    // accepted as it is.
    if (uiSupport == 0 || ucDefault == UPDATE_LANGUAGE_NONE || bDefaultSupported)
    {
        *puiSupport = uiSupport;
        *pucDefault = ucDefault;
        return 0;
    }
    UPDATE_LOG_ECHO("Default language(%u) is not in support language(%u).",
                    static_cast<unsigned>(ucDefault), uiSupport);
    return -1;
}

void UPDATE_LoadLanguage()
{
    std::uint32_t uiSupport = 0;
    std::uint8_t ucDefault = UPDATE_LANGUAGE_NONE;
    if (UPDATE_GetXmlLanguage(&uiSupport, &ucDefault) != 0)
    {
        return;
    }
    UPDATE_LOG_ECHO("Get xml language default:%u, support:%d.", static_cast<unsigned>(ucDefault),
                    static_cast<int>(uiSupport));

    const char *pszCfg = g_pstCustomPaths->pszLangCfg;
    /* The name lies in /tmp: written only as a file of our own. */
    UPDATE_FdHolder stFd(
        UPDATE_OpenTmpName(pszCfg, O_WRONLY | O_TRUNC, UPDATE_LANG_CFG_MODE, UPDATE_TMP_REUSE));
    UPDATE_FileHolder stFile(stFd.IsOpen() ? fdopen(stFd.Get(), "w") : nullptr);
    if (stFile.IsOpen())
    {
        (void)stFd.Release();
    }
    else
    {
        UPDATE_LOG_ECHO("Failed to open %s.", pszCfg);
        return;
    }
    fprintf(stFile.Get(), "@@\r\nE_CONFIG_VER:1.00\r\n");
    if (ucDefault != UPDATE_LANGUAGE_NONE && ucDefault < UPDATE_LANGUAGE_NUM)
    {
        fprintf(stFile.Get(), "DEFAULT_LANGUAGE:%s\r\n", g_astLanguage[ucDefault].szCode);
    }
    if (uiSupport != 0)
    {
        fprintf(stFile.Get(), "SUPPORT_LANGUAGE:%x\r\n", uiSupport);
    }
    fprintf(stFile.Get(), "$$\r\n");
    stFile.Close();

    int iRet = UPDATE_LoadCfgInfo(pszCfg);
    if (iRet != 0)
    {
        UPDATE_LOG_ECHO("Failed to load %s, %ld.", pszCfg, static_cast<long>(iRet));
    }

    /* As "rm -f" would: the name goes, whatever file or link it is. */
    (void)unlink(pszCfg);
}

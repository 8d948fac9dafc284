/* Language selection: the default and supported languages of the device
 * capability file, carried into the configuration as a configuration info
 * file loaded through loadtools. */
#ifndef UPDATE_LANGUAGE_H
#define UPDATE_LANGUAGE_H

#include <cstddef>
#include <cstdint>

constexpr std::size_t UPDATE_LANGUAGE_NUM = 32;
constexpr std::size_t UPDATE_LANGUAGE_CODE_LEN = 20;
constexpr std::uint8_t UPDATE_LANGUAGE_NONE = 255;

struct UPDATE_LANGUAGE_S
{
    std::uint32_t ulLanguage; /* language number, equal to the index */
    char szCode[UPDATE_LANGUAGE_CODE_LEN];
};
static_assert(sizeof(UPDATE_LANGUAGE_S) == 24);

extern const UPDATE_LANGUAGE_S g_astLanguage[UPDATE_LANGUAGE_NUM];

/* Reads the supported-language mask and the default language from the
 * capability file. 0 with both stored when they are usable, else -1 (logged)
 * with neither written. */
int UPDATE_GetXmlLanguage(std::uint32_t *puiSupport, std::uint8_t *pucDefault);

/* Writes the languages as configuration info, loads it with loadtools and
 * removes it. Every failure is logged and only skips the step. */
void UPDATE_LoadLanguage();

#endif

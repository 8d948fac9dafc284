/* The update package: its 4096-byte header (head text, compatible board list,
 * sub-image descriptor table) and the payload behind it; reading the head
 * texts and the descriptor table, extracting one sub-image, and the payload
 * CRC check. */
#ifndef UPDATE_PACKAGE_H
#define UPDATE_PACKAGE_H

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the package's integers are little-endian and read in place");

constexpr std::size_t UPDATE_HEAD_TEXT_LEN = 256;    /* region of the head text */
constexpr std::size_t UPDATE_COMPAT_LIST_LEN = 1792; /* region of the compatible board list */
constexpr std::size_t UPDATE_FILE_NAME_LEN = 128;    /* descriptor's FileName */
constexpr std::size_t UPDATE_PACKAGE_HEAD_SIZE = 4096;
constexpr std::size_t UPDATE_IO_CHUNK = 0x40000; /* read size of the CRC pass and extraction */
/* Slots that a reader of the table can ever use: every board's map names
 * slots 0 to 14, and the updater (web slot + 3) and the customization
 * archive (web slot + 5) lie among them. The table read never holds more. */
constexpr unsigned long UPDATE_SUB_IMAGE_SLOTS = 15;

/* One sub-image descriptor; its index in the table is its slot. */
struct __attribute__((packed)) UPDATE_FILE_STRUCT_S
{
    char FileName[UPDATE_FILE_NAME_LEN]; /* NUL-terminated; log lines only */
    std::uint32_t FileLength;            /* bytes; 0 marks an empty slot */
    std::uint32_t FileOffset;            /* first byte, from the start of the package */
    std::uint32_t FlashOffset;           /* NOR boards: offset in the whole flash chip */
    std::uint32_t Reserved;
};
static_assert(sizeof(UPDATE_FILE_STRUCT_S) == 144, "descriptor record of 144 bytes");

/* The header from its start to the descriptor table, which holds
 * ulSubImageCount records. */
struct __attribute__((packed)) UPDATE_IMAGE_HEAD_S
{
    char szHead[UPDATE_HEAD_TEXT_LEN];
    char szCompatList[UPDATE_COMPAT_LIST_LEN];
    std::uint32_t ulSubImageCount;
    UPDATE_FILE_STRUCT_S astFileStruct[];
};
constexpr std::size_t UPDATE_SUB_IMAGE_COUNT_OFFSET =
    offsetof(UPDATE_IMAGE_HEAD_S, ulSubImageCount);
constexpr std::size_t UPDATE_FILE_TABLE_OFFSET = offsetof(UPDATE_IMAGE_HEAD_S, astFileStruct);
static_assert(UPDATE_SUB_IMAGE_COUNT_OFFSET == 2048 && UPDATE_FILE_TABLE_OFFSET == 2052);

/* Reads the head texts of the package open on iFd, from the descriptor's
 * position on (the start of a freshly opened package): the 256 bytes of head
 * text into szHead, then, unless pszCompatList is null, the 1792 bytes of the
 * compatible board list into *pszCompatList. A package that ends first gives
 * what it holds; the caller zero-fills both buffers, whose last byte stays
 * NUL. 0, or -1 when a read fails (errno tells why). Logs nothing. */
int UPDATE_ReadHead(int iFd, char (&szHead)[UPDATE_HEAD_TEXT_LEN + 1],
                    char (*pszCompatList)[UPDATE_COMPAT_LIST_LEN + 1]);

/* The payload CRC that the head text of pszBinFile announces, into
 * *puCrcNum, split as UPDATE_SplitHead splits it (which logs it). 0, or -1
 * when the package cannot be opened or its head text read. */
int UPDATE_ReadHeadCrc(const char *pszBinFile, std::uint32_t *puCrcNum);

/* Reads the descriptor table of pszBinFile. Returns a calloc'ed array that the
 * caller frees, its record count in *pulSubImageCount, or null on failure.
 * The array holds the announced count of records, but at most
 * UPDATE_SUB_IMAGE_SLOTS; records the file does not reach into are zero, and
 * every slot past the count reads as empty, as a zero record would. */
UPDATE_FILE_STRUCT_S *UPDATE_GetFileStruct(const char *pszBinFile, unsigned long *pulSubImageCount);

/* The same from the package open on iFd (read with pread, so that its
 * position does not matter); pszBinFile names it in the messages. */
UPDATE_FILE_STRUCT_S *UPDATE_ReadFileStruct(int iFd, const char *pszBinFile,
                                            unsigned long *pulSubImageCount);

/* True when slot ulSlot of the table is empty: at or beyond the count, or
 * with a FileLength of 0. */
bool UPDATE_IsSlotEmpty(const UPDATE_FILE_STRUCT_S *pstFileStruct, unsigned long ulSubImageCount,
                        unsigned long ulSlot);

/* Mode of an extracted sub-image: the package's updater is run from it,
 * and no one but its owner may change it. */
constexpr unsigned UPDATE_UNPACK_MODE = 0755;

/* Copies ulFileLength bytes from ulFileOffset of pszBinFile into
 * pszUnpackFileName, fewer when the package ends first. In a folder that
 * others can write (/tmp) the output is a new file of mode
 * UPDATE_UNPACK_MODE, whatever stood under the name removed as
 * UPDATE_OpenTmpName does; elsewhere it is created or truncated. 0 on
 * success, -1 on failure (a partial output stays behind). */
int UPDATE_UnpackFile(const char *pszBinFile, unsigned long ulFileOffset,
                      unsigned long ulFileLength, const char *pszUnpackFileName);

/* The same from the package open on iBinFd (read with pread). */
int UPDATE_UnpackFrom(int iBinFd, unsigned long ulFileOffset, unsigned long ulFileLength,
                      const char *pszUnpackFileName);

/* 0 when the CRC of the payload of pszBinFile equals uHeadCrc, -1 when it
 * differs or cannot be computed. */
int UPDATE_CheckCrc(std::uint32_t uHeadCrc, const char *pszBinFile);

/* The payload CRC (offset 4096 to the end) of the open package iFd, stored in
 * *puCrcNum; 0, or -1 when it cannot be read. */
int UPDATE_CountFileCrc(int iFd, std::uint32_t *puCrcNum);

#endif

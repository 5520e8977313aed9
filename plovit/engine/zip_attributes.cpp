/*
 * Packs Unix modes into external attributes and takes them out again with plain bit operations,
 * keeping no state.
 */
#include "zip_attributes.h"

uint32_t zattr_from_unix_mode(uint32_t mode) {
    const bool directory = (mode & ZATTR_TYPE_MASK) == ZATTR_DIRECTORY;
    // Mode 0040755 is 0x41ED, so a directory gives 0x41ED0010; a regular file's 0100644 gives
    // 0x81A40000.
    return ((mode & 0xFFFF) << 16) | (directory ? ZATTR_DOS_DIRECTORY : 0);
}

uint32_t zattr_with_default_mode(const char *name, uint32_t name_length, uint32_t attributes) {
    if ((attributes >> 16) != 0)
        return attributes;
    const bool directory = name != nullptr && name_length > 0 && name[name_length - 1] == '/';
    return attributes |
           zattr_from_unix_mode(directory ? ZATTR_DEFAULT_DIRECTORY_MODE : ZATTR_DEFAULT_FILE_MODE);
}

int zattr_has_unix_mode(uint32_t version_made_by, uint32_t external_attributes) {
    // The low byte of version_made_by is ignored: 0x0314 and 0x032D both name host 3.
    return ((version_made_by >> 8) & 0xFF) == ZATTR_HOST_UNIX ||
           (external_attributes & ZATTR_UNIX_EXTENSION) != 0;
}

uint32_t zattr_unix_mode(uint32_t version_made_by, uint32_t external_attributes) {
    return zattr_has_unix_mode(version_made_by, external_attributes) ? external_attributes >> 16
                                                                     : 0;
}

#ifndef PLOVIT_ENGINE_ZIP_STATUS_H
#define PLOVIT_ENGINE_ZIP_STATUS_H

// Status codes returned by every engine operation and kept by the classes for
// getZipError(). zlib's own codes (-2 to -6) pass through unchanged.
enum {
    ZA_OK = 0,
    ZA_ERRNO = -1,
    ZA_END_OF_LIST = -100,
    ZA_PARAM_ERROR = -102,
    ZA_BAD_ARCHIVE = -103,
    ZA_INTERNAL_ERROR = -104,
    ZA_CRC_ERROR = -105,
    // The password does not open the entry (its password verifier differs).
    ZA_BAD_PASSWORD = -106,
    ZA_OPEN_ERROR = -1000,
    // No entry has the name asked for.
    ZA_NO_SUCH_ENTRY = -107,
    // The entry is encrypted and was opened for its data without a password.
    ZA_PASSWORD_NEEDED = -108,
    // Decoding the entry would take more memory than the limit allows
    // (Plovit::setMemoryLimit(), Plovit::setZstdWindowLogMax()).
    ZA_MEMORY_LIMIT = -109
};

#endif

/*
 * Compiles the version macro into the library, so callers can compare it with their header's.
 */
#include <plovit/version.h>

const char *plovitVersion() { return PLOVIT_VERSION_STR; }

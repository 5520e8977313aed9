/*
 * Marks public symbols for export while building the library, for import otherwise.
 */
#ifndef PLOVIT_GLOBAL_H
#define PLOVIT_GLOBAL_H

#include <QtGlobal>

#include <plovit/engine/zip_status.h>

#if defined(PLOVIT_BUILDING)
#define PLOVIT_EXPORT Q_DECL_EXPORT
#else
#define PLOVIT_EXPORT Q_DECL_IMPORT
#endif

#endif

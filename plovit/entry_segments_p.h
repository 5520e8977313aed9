#ifndef PLOVIT_ENTRY_SEGMENTS_P_H
#define PLOVIT_ENTRY_SEGMENTS_P_H

// Reading an entry whose central header indexes its independent segments on
// several threads; shared by PlovitFile and the facade's extraction. Not
// installed, and nothing here is exported from the library.

#include <QtGlobal>

#include <memory>
#include <vector>

#include <plovit/engine/block_index.h>
#include <plovit/engine/segment_reader.h>
#include <plovit/engine/zip_reader.h>

// The current entry of a reader, as far as inflating it in segments goes.
struct PlovitSegmentedEntry {
    std::vector<unsigned char> extra; // the central extra bytes the segments point into
    zbi_segments segments{};
    quint32 crc = 0;
    quint64 compressed = 0;
};

// Entries smaller than this inflate as one stream: they are read in about the
// time the helpers would take to start.
const qint64 plovitSegmentedMinimum = 8 * 1024 * 1024;

// True when the reader's current entry is deflated, not encrypted, of at
// least plovitSegmentedMinimum bytes and indexed (the index fits its sizes).
bool plovitFindSegments(zr_handle *handle, PlovitSegmentedEntry *entry);

// Reads the next length bytes of the reader's open raw entry (a zsr_read).
int plovitReadRawEntry(void *handle, unsigned char *bytes, size_t length);

// PlovitFile's read of such an entry, helped by the process's shared pool.
class PlovitSegmentedRead {
public:
    // Opens the reader's current entry raw for a read on threads (the
    // caller's among them) when it qualifies; null when it does not, and the
    // entry is opened as usual.
    static std::unique_ptr<PlovitSegmentedRead> open(zr_handle *handle, int threads,
                                                     quint64 memoryLimit);
    ~PlovitSegmentedRead();
    PlovitSegmentedRead(const PlovitSegmentedRead &) = delete;
    PlovitSegmentedRead &operator=(const PlovitSegmentedRead &) = delete;

    // Bytes read into data, 0 at the end, or a negative status. From a
    // segment that does not stand alone on, the entry reads as one stream,
    // whose decoder then tells what is wrong.
    qint64 read(char *data, qint64 maxSize);
    bool atEnd() const;
    // Closes the entry: ZA_CRC_ERROR when it was read to its end and the
    // bytes do not have its CRC, as the stream's close would say.
    int close();

private:
    PlovitSegmentedRead() = default;
    int resumeAsStream();

    zr_handle *m_handle = nullptr;
    PlovitSegmentedEntry m_entry;
    zsr_run *m_run = nullptr;
    const unsigned char *m_bytes = nullptr;
    size_t m_left = 0;
    bool m_streaming = false;
    quint64 m_delivered = 0;
};

#endif

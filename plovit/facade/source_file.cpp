// What both file accesses share of a source file: a positioned read over each
// one's own seek and read.

#include "fs.h"

namespace PlovitFacade {

SourceFile::Outcome SourceFile::readAt(qint64 offset, char *buffer, qint64 length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!isOpen() && !openDescriptor())
        return Failed;
    if (offset != m_position) {
        if (!seek(offset))
            return Failed;
        m_position = offset;
    }
    qint64 done = 0;
    while (done < length) {
        const qint64 count = read(buffer + done, length - done);
        if (count < 0)
            return Failed;
        if (count == 0)
            return Ended;
        done += count;
    }
    return Whole;
}

} // namespace PlovitFacade

#ifndef PLOVIT_FUZZ_COMMON_H
#define PLOVIT_FUZZ_COMMON_H

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

// What every fuzz target shares: findings end the process with a message, so
// libFuzzer keeps the input that caused them.
namespace FuzzSupport {

[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    fprintf(stderr, "fuzz finding: %s (%s:%d)\n", what, file, line);
    fflush(stderr);
    abort();
}

// What the facade prints of an archive it reads past, in Plovit::warnings()'
// fixed sentence: a property of the input, not a finding.
inline bool isArchiveWarning(const QString &text) {
    static const QRegularExpression sentence(QStringLiteral(
        "^ZeCompress::\\w+\\(\\): the central directory holds \\d+ entries where the end "
        "record counts \\d+$"));
    return sentence.match(text).hasMatch();
}

// Otherwise the library warns only when it is misused, and the targets never
// misuse it, so any warning (the library's or Qt's on its behalf) is a finding.
inline void warningsAreFindings(QtMsgType type, const QMessageLogContext &, const QString &text) {
    if (type == QtDebugMsg || type == QtInfoMsg || isArchiveWarning(text))
        return;
    fprintf(stderr, "fuzz finding: unexpected message: %s\n", text.toLocal8Bit().constData());
    fflush(stderr);
    abort();
}

inline void install() {
    qInstallMessageHandler(warningsAreFindings);
}

// No target reads more than this of one entry: a small input may legally
// inflate to about a thousand times its size, and that is all it may do.
const qint64 kMaxInflateRatio = 1100;
inline qint64 outputBound(size_t inputSize) {
    return qint64(inputSize) * kMaxInflateRatio + 4096;
}

} // namespace FuzzSupport

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            FuzzSupport::fail(#condition, __FILE__, __LINE__);                                     \
    } while (0)

#endif

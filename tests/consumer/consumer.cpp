// Writes an archive through the installed library, reads it back and checks
// that the header and the loaded library agree on the version.
#include <QBuffer>
#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include <plovit/archive.h>
#include <plovit/entry_stream.h>
#include <plovit/version.h>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (std::strcmp(plovitVersion(), PLOVIT_VERSION_STR) != 0) {
        std::fprintf(stderr, "header %s, library %s\n", PLOVIT_VERSION_STR, plovitVersion());
        return 1;
    }
    QBuffer buffer;
    {
        Plovit zip(&buffer);
        if (!zip.open(Plovit::mdCreate))
            return 2;
        PlovitFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("hello.txt"))))
            return 3;
        entry.write("hello from the consumer");
        entry.close();
        zip.close();
        if (zip.getZipError() != ZA_OK)
            return 4;
    }
    Plovit zip(&buffer);
    if (!zip.open(Plovit::mdUnzip) || !zip.setCurrentFile(QStringLiteral("hello.txt")))
        return 5;
    PlovitFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly))
        return 6;
    const QByteArray data = entry.readAll();
    entry.close();
    zip.close();
    if (data != "hello from the consumer")
        return 7;
    std::printf("consumer: plovit %s ok\n", plovitVersion());
    return 0;
}

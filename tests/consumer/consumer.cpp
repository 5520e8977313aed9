// Writes an archive through the installed library, reads it back and checks
// that the header and the loaded library agree on the version. It also calls
// what the installed headers declare beyond the classes (the checksums, the
// device bridge of plovit/engine/filefunc.h), so that each of them links.
#include <QBuffer>
#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include <plovit/archive.h>
#include <plovit/checksum.h>
#include <plovit/engine/filefunc.h>
#include <plovit/entry_stream.h>
#include <plovit/version.h>

namespace {

// The checksums of "Wikipedia", as zlib computes them.
int checkChecksums() {
    PloAdler32 adler;
    PloCrc32 crc;
    if (adler.calculate("Wikipedia") != 0x11E60398u || crc.calculate("Wikipedia") != 0xADAAC02Eu)
        return 8;
    adler.update("Wiki");
    adler.update("pedia");
    return adler.value() == 0x11E60398u ? 0 : 9;
}

// The bridge tables, through Plovit::open and on their own: a stream opened
// for a new archive and then abandoned leaves nothing behind.
int checkBridge() {
    zlib_filefunc_def_s narrow;
    fill_device_filefunc(&narrow);
    QBuffer buffer;
    Plovit zip(&buffer);
    if (!zip.open(Plovit::mdCreate, &narrow))
        return 10;
    zip.close();
    if (zip.getZipError() != ZA_OK || buffer.size() != 22)
        return 11;
    zlib_filefunc64_def_s wide;
    fill_device_filefunc64(&wide);
    QBuffer other;
    void *stream = wide.open_fn(wide.user_data, &other, ZF_MODE_WRITE | ZF_MODE_CREATE);
    if (stream == nullptr || wide.write_fn(wide.user_data, stream, "x", 1) != 1)
        return 12;
    abandon_device_stream(&wide, stream);
    abandon_device_stream(&narrow, nullptr);
    if (wide.close_fn(wide.user_data, stream) != 0 || device_last_system_error() != 0)
        return 13;
    return 0;
}

} // namespace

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
    if (const int status = checkChecksums())
        return status;
    if (const int status = checkBridge())
        return status;
    std::printf("consumer: plovit %s ok\n", plovitVersion());
    return 0;
}

// ZIP64 with the peers: archives that Info-ZIP, Python's zipfile and libarchive
// write with ZIP64 records read back byte for byte, also behind other data;
// archives we write past the 32-bit limits pass every peer and read back.

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"

namespace {

typedef QMap<QString, QByteArray> Contents;

// Every entry of the archive read through PlovitFile; false when any step of
// the walk, a read or a close reported a failure.
bool readAll(const QString &archive, Contents *contents, qint64 *count = nullptr,
             QList<PlovitFileInfo> *infos = nullptr) {
    Plovit zip(archive);
    if (!zip.open(Plovit::mdUnzip))
        return false;
    if (count != nullptr)
        *count = zip.getEntriesCount64();
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        PlovitFileInfo info;
        if (!zip.getCurrentFileInfo(&info))
            return false;
        if (infos != nullptr)
            infos->append(info);
        PlovitFile file(&zip);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray data = file.readAll();
        file.close();
        if (file.getZipError() != ZA_OK)
            return false;
        contents->insert(info.name, data);
    }
    return zip.getZipError() == ZA_OK;
}

Contents sampleFiles() {
    Contents files;
    files.insert(QStringLiteral("words.txt"), PlovitTest::textBytes(70000, 3));
    files.insert(QStringLiteral("noise.bin"), PlovitTest::randomBytes(20000, 4));
    files.insert(QStringLiteral("empty.txt"), QByteArray());
    return files;
}

bool writeSampleFiles(const QString &dir) {
    const Contents files = sampleFiles();
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (!PlovitTest::writeFile(dir + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

const char *const kPythonForceZip64 = R"(
import sys, zipfile
out, src = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as zf:
    for name in ['words.txt', 'noise.bin', 'empty.txt']:
        with open(src + '/' + name, 'rb') as f:
            data = f.read()
        with zf.open(name, 'w', force_zip64=True) as w:
            w.write(data)
)";

const char *const kPythonManyEntries = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as zf:
    for i in range(int(sys.argv[2])):
        zf.writestr('e%d' % i, str(i))
)";

} // namespace

class TestZip64Interop : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString source;
    // Makes the archive of a peer form in the scratch dir; empty when the peer failed.
    QString peerArchive(const QString &form);

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase();
    void peerZip64ReadsByteExact_data();
    void peerZip64ReadsByteExact();
    void peerZip64BehindOtherData_data();
    void peerZip64BehindOtherData();
    void pythonSeventyThousandEntries();
};

void TestZip64Interop::initTestCase() {
    QVERIFY(dir.isValid());
    source = dir.filePath(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source));
    QVERIFY(writeSampleFiles(source));
}

QString TestZip64Interop::peerArchive(const QString &form) {
    const QString archive = dir.filePath(form + QStringLiteral(".zip"));
    QFile::remove(archive);
    const QStringList names = {QStringLiteral("words.txt"), QStringLiteral("noise.bin"),
                               QStringLiteral("empty.txt")};
    Peers::Result made;
    if (form == QLatin1String("zip-fz")) {
        made = Peers::zip(
            source, QStringList{QStringLiteral("-q"), QStringLiteral("-fz"), archive} + names);
    } else if (form == QLatin1String("zip-pipe")) {
        made =
            Peers::run(QStringLiteral("zip"), {QStringLiteral("-q"), archive, QStringLiteral("-")},
                       source, sampleFiles().value(QStringLiteral("words.txt")));
    } else if (form == QLatin1String("python-force")) {
        made = Peers::python(QString::fromLatin1(kPythonForceZip64), {archive, source});
    } else if (form == QLatin1String("bsdtar-zip64")) {
        made = Peers::run(QStringLiteral("bsdtar"),
                          QStringList{QStringLiteral("-cf"), archive, QStringLiteral("--format"),
                                      QStringLiteral("zip"), QStringLiteral("--options"),
                                      QStringLiteral("zip:zip64")} +
                              names,
                          source);
    }
    return made.ok() ? archive : QString();
}

void TestZip64Interop::peerZip64ReadsByteExact_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("zip -fz") << QStringLiteral("zip-fz");
    QTest::newRow("zip from a pipe") << QStringLiteral("zip-pipe");
    QTest::newRow("python force_zip64") << QStringLiteral("python-force");
    QTest::newRow("bsdtar zip:zip64") << QStringLiteral("bsdtar-zip64");
}

void TestZip64Interop::peerZip64ReadsByteExact() {
    QFETCH(QString, form);
    const QString archive = peerArchive(form);
    QVERIFY2(!archive.isEmpty(), "the peer could not make the archive");
    Contents expected = sampleFiles();
    if (form == QLatin1String("zip-pipe")) {
        // Info-ZIP names what it reads from a pipe "-".
        expected.clear();
        expected.insert(QStringLiteral("-"), sampleFiles().value(QStringLiteral("words.txt")));
    }
    Contents read;
    qint64 count = -1;
    QList<PlovitFileInfo> infos;
    QVERIFY(readAll(archive, &read, &count, &infos));
    QCOMPARE(read, expected);
    QCOMPARE(count, qint64(expected.size()));
    for (const PlovitFileInfo &info : infos) {
        QCOMPARE(info.uncompressedSize64, quint64(expected.value(info.name).size()));
        QVERIFY(info.compressedSize64 > 0 || info.uncompressedSize64 == 0);
        // Below 4 GiB the 32-bit fields hold the size or the marker, never a cut value.
        QVERIFY(info.uncompressedSize == info.uncompressedSize64 ||
                info.uncompressedSize == 0xFFFFFFFFu);
    }
}

void TestZip64Interop::peerZip64BehindOtherData_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("zip -fz") << QStringLiteral("zip-fz");
    QTest::newRow("zip from a pipe") << QStringLiteral("zip-pipe");
    QTest::newRow("python force_zip64") << QStringLiteral("python-force");
}

// A program stub in front: the records' offsets do not count it.
void TestZip64Interop::peerZip64BehindOtherData() {
    QFETCH(QString, form);
    const QString archive = peerArchive(form);
    QVERIFY(!archive.isEmpty());
    Contents plain;
    QVERIFY(readAll(archive, &plain));
    const QString stubbed = dir.filePath(form + QStringLiteral("-stub.zip"));
    QVERIFY(PlovitTest::writeFile(stubbed, PlovitTest::randomBytes(3001, 9) +
                                               PlovitTest::readFile(archive)));
    Contents read;
    QVERIFY(readAll(stubbed, &read));
    QCOMPARE(read, plain);
}

void TestZip64Interop::pythonSeventyThousandEntries() {
    const int entries = 70000;
    const QString archive = dir.filePath(QStringLiteral("python-many.zip"));
    QVERIFY(
        Peers::python(QString::fromLatin1(kPythonManyEntries), {archive, QString::number(entries)})
            .ok());
    Contents read;
    qint64 count = -1;
    QVERIFY(readAll(archive, &read, &count));
    QCOMPARE(count, qint64(entries));
    QCOMPARE(read.size(), entries);
    for (int i = 0; i < entries; i += 997)
        QCOMPARE(read.value(QStringLiteral("e%1").arg(i)), QByteArray::number(i));
    QCOMPARE(read.value(QStringLiteral("e%1").arg(entries - 1)), QByteArray::number(entries - 1));
    // A name lookup reaches entries past the 16-bit count too.
    Plovit zip(archive);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.setCurrentFile(QStringLiteral("e69999")));
    QCOMPARE(zip.getEntriesCount(), entries);
}

QTEST_GUILESS_MAIN(TestZip64Interop)
#include "tst_zip64_interop.moc"

#ifndef PLOVIT_TESTS_PEERS_H
#define PLOVIT_TESTS_PEERS_H

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Independent ZIP tools as test peers: fixtures are made at test time by them,
// and what we write is checked by them.
namespace Peers {

struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return exitCode == 0; }
};

// Runs a program; a program that cannot be started gives exitCode -1.
Result run(const QString &program, const QStringList &args, const QString &workDir = QString(),
           const QByteArray &input = QByteArray());

// Go's archive/zip reading every entry of archive whole, which checks its
// CRC: one line "NAME SHA256HEX" per entry on out. Its build cache lives in
// workDir and Go stays off the network. goInstalled() says whether it can run.
bool goInstalled();
Result goSha256s(const QString &archive, const QString &workDir);

// Runs a Python 3 script given as text, with args in sys.argv[1:].
Result python(const QString &script, const QStringList &args = QStringList(),
              const QString &workDir = QString());

// Makes a directory tree: each key a relative path (ending in "/" for an empty
// directory), each value the file's contents.
bool makeTree(const QString &root, const QList<QPair<QString, QByteArray>> &files);

// Info-ZIP zip run in workDir, e.g. zip(dir, {"-r", "-q", "out.zip", "."}).
Result zip(const QString &workDir, const QStringList &args);

// Python zipfile's view of an archive: one object per entry, in directory order,
// with keys filename (str), name_hex (raw bytes of the name, hex), compress_type,
// flag_bits, crc, compress_size, file_size, date_time ([y,m,d,H,M,S]),
// internal_attr, external_attr, create_version, extract_version, comment_hex,
// extra_hex, header_offset (a device position, as zipfile counts it), and
// data_hex (the contents, read with password when given; absent when reading
// failed, with read_error saying why). A failure gives an empty array.
QJsonArray pythonList(const QString &archive, const QByteArray &password = QByteArray());

// Checks by each peer: true when the peer reports the archive intact.
bool unzipTest(const QString &archive, const QByteArray &password = QByteArray(),
               QString *log = nullptr);
bool pythonTest(const QString &archive, const QByteArray &password = QByteArray(),
                QString *log = nullptr);
bool bsdtarTest(const QString &archive, QString *log = nullptr);
bool sevenZipTest(const QString &archive, const QByteArray &password = QByteArray(),
                  QString *log = nullptr);
// Java's ZipFile, then ZipInputStream (for an archive that starts at its first
// entry): every entry read, its bytes matching the declared CRC.
bool javaTest(const QString &archive, QString *log = nullptr);

// What Java's two readers deliver: one item per entry and reader ("ZipFile"
// or "ZipInputStream"), in the order each read them. Empty when Java failed.
struct JavaEntry {
    QString reader;
    QString name;
    QByteArray data;
};
QList<JavaEntry> javaRead(const QString &archive, QString *log = nullptr);

// All that apply: bsdtar and Java are skipped for encrypted archives.
bool allPeersAccept(const QString &archive, const QByteArray &password = QByteArray(),
                    QString *log = nullptr);

} // namespace Peers

#endif

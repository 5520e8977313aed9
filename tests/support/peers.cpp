#include "peers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

namespace Peers {

namespace {

// Generous: a peer that hangs is killed rather than stalling the suite.
const int peerTimeoutMs = 300000;

Result runProcess(const QString &program, const QStringList &args, const QString &workDir,
                  const QByteArray &input, bool discardOutput) {
    Result result;
    QProcess process;
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    if (discardOutput)
        process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, args);
    if (!process.waitForStarted()) {
        result.err = "cannot start " + program.toUtf8();
        return result;
    }
    if (!input.isEmpty())
        process.write(input);
    // A closed input makes a tool that wants to prompt (for a password) fail
    // instead of waiting.
    process.closeWriteChannel();
    if (!process.waitForFinished(peerTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.err = program.toUtf8() + " timed out\n" + process.readAllStandardError();
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

void appendLog(QString *log, const QString &what, const Result &result) {
    if (!log)
        return;
    *log += QStringLiteral("%1: exit %2\n").arg(what).arg(result.exitCode);
    *log += QString::fromLocal8Bit(result.out);
    *log += QString::fromLocal8Bit(result.err);
}

// Reads an archive with Python's zipfile and prints one JSON object per entry.
// The raw name is the decoded name encoded back the way zipfile decoded it.
const char listScript[] = R"PY(
import json, sys, zipfile
path = sys.argv[1]
pwd = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
entries = []
with zipfile.ZipFile(path) as archive:
    for info in archive.infolist():
        raw = info.orig_filename.encode('utf-8' if info.flag_bits & 0x800 else 'cp437')
        entry = {
            'filename': info.filename,
            'name_hex': raw.hex(),
            'compress_type': info.compress_type,
            'flag_bits': info.flag_bits,
            'crc': info.CRC,
            'compress_size': info.compress_size,
            'file_size': info.file_size,
            'date_time': list(info.date_time),
            'internal_attr': info.internal_attr,
            'external_attr': info.external_attr,
            'create_version': info.create_version,
            'extract_version': info.extract_version,
            'comment_hex': info.comment.hex(),
            'extra_hex': info.extra.hex(),
            'header_offset': info.header_offset,
        }
        try:
            entry['data_hex'] = archive.read(info, pwd=pwd).hex()
        except Exception as error:
            entry['read_error'] = str(error)
        entries.append(entry)
json.dump(entries, sys.stdout)
)PY";

// Exit 0 only when zipfile opens the archive and reads every entry back with
// a matching CRC.
const char testScript[] = R"PY(
import sys, zipfile
path = sys.argv[1]
pwd = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
with zipfile.ZipFile(path) as archive:
    if pwd is not None:
        archive.setpassword(pwd)
    bad = archive.testzip()
    if bad is not None:
        print('bad entry:', bad)
        sys.exit(1)
    for info in archive.infolist():
        archive.read(info)
    print(len(archive.infolist()), 'entries read')
)PY";

} // namespace

Result run(const QString &program, const QStringList &args, const QString &workDir,
           const QByteArray &input) {
    return runProcess(program, args, workDir, input, false);
}

Result python(const QString &script, const QStringList &args, const QString &workDir) {
    return run(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script} + args,
               workDir);
}

bool makeTree(const QString &root, const QList<QPair<QString, QByteArray>> &files) {
    QDir dir(root);
    if (!dir.mkpath(QStringLiteral(".")))
        return false;
    for (const auto &file : files) {
        const QString path = dir.absoluteFilePath(file.first);
        if (file.first.endsWith(QLatin1Char('/'))) {
            if (!QDir().mkpath(path))
                return false;
            continue;
        }
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        if (out.write(file.second) != file.second.size())
            return false;
    }
    return true;
}

Result zip(const QString &workDir, const QStringList &args) {
    return run(QStringLiteral("zip"), args, workDir);
}

QJsonArray pythonList(const QString &archive, const QByteArray &password) {
    const Result result = python(QString::fromLatin1(listScript),
                                 QStringList{archive, QString::fromLatin1(password.toHex())});
    if (!result.ok())
        return QJsonArray();
    return QJsonDocument::fromJson(result.out).array();
}

bool unzipTest(const QString &archive, const QByteArray &password, QString *log) {
    QStringList args{QStringLiteral("-t")};
    if (!password.isEmpty())
        args << QStringLiteral("-P") << QString::fromLocal8Bit(password);
    args << archive;
    const Result result = run(QStringLiteral("unzip"), args);
    appendLog(log, QStringLiteral("unzip -t"), result);
    return result.ok();
}

bool pythonTest(const QString &archive, const QByteArray &password, QString *log) {
    const Result result = python(QString::fromLatin1(testScript),
                                 QStringList{archive, QString::fromLatin1(password.toHex())});
    appendLog(log, QStringLiteral("python zipfile"), result);
    return result.ok();
}

bool bsdtarTest(const QString &archive, QString *log) {
    const Result listed = run(QStringLiteral("bsdtar"), {QStringLiteral("-tf"), archive});
    appendLog(log, QStringLiteral("bsdtar -tf"), listed);
    if (!listed.ok())
        return false;
    // Extracting to standard output makes bsdtar decode every entry and check
    // its CRC; the contents themselves are of no interest here.
    const Result extracted = runProcess(QStringLiteral("bsdtar"), {QStringLiteral("-xOf"), archive},
                                        QString(), QByteArray(), true);
    appendLog(log, QStringLiteral("bsdtar -xOf"), extracted);
    return extracted.ok();
}

bool sevenZipTest(const QString &archive, const QByteArray &password, QString *log) {
    QStringList args{QStringLiteral("t")};
    if (!password.isEmpty())
        args << QStringLiteral("-p") + QString::fromLocal8Bit(password);
    args << archive;
    const Result result = run(QStringLiteral("7zz"), args);
    appendLog(log, QStringLiteral("7zz t"), result);
    return result.ok() && result.out.contains("Everything is Ok");
}

bool allPeersAccept(const QString &archive, const QByteArray &password, QString *log) {
    // Every peer runs, so the log shows each one's verdict.
    bool ok = unzipTest(archive, password, log);
    ok = pythonTest(archive, password, log) && ok;
    if (password.isEmpty())
        ok = bsdtarTest(archive, log) && ok;
    ok = sevenZipTest(archive, password, log) && ok;
    return ok;
}

} // namespace Peers

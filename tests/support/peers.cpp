// Runs the peer tools (Info-ZIP, Python's zipfile, bsdtar, 7-Zip, Java) and reads
// their answers.

#include "peers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstring>
#include <memory>

namespace Peers {

namespace {

// Generous: a peer that hangs is killed rather than stalling the suite.
const int peerTimeoutMs = 300000;

// Every program this file runs is started here, and the call blocks until the child ends or the
// time limit passes. Only a normal exit puts the child's own code in exitCode; a failed start, a
// timeout and a crash all end as -1, so ok() is false for each of them. With discardOutput the
// child's standard output goes to the null device and out stays empty, while err is still
// collected.
Result runProcess(const QString &program, const QStringList &args, const QString &workDir,
                  const QByteArray &input, bool discardOutput) {
    Result result;
    QProcess process;
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    if (discardOutput)
        process.setStandardOutputFile(QProcess::nullDevice());
    // The working directory and the output redirection must be set before this call, because the
    // child takes them over when it starts.
    process.start(program, args);
    if (!process.waitForStarted()) {
        result.err = "cannot start " + program.toUtf8();
        return result;
    }
    // write may only queue the bytes. Closing the channel afterwards takes effect once the queue
    // has drained, so the tool still gets all its input before it sees the end of file.
    if (!input.isEmpty())
        process.write(input);
    // A closed input makes a tool that wants to prompt (for a password) fail
    // instead of waiting.
    process.closeWriteChannel();
    if (!process.waitForFinished(peerTimeoutMs)) {
        // kill returns before the child is gone, so the second wait lets it end before its last
        // error output is read and the QProcess is destroyed. exitCode keeps its initial -1, and
        // any partial standard output is dropped.
        process.kill();
        process.waitForFinished();
        result.err = program.toUtf8() + " timed out\n" + process.readAllStandardError();
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // exitCode() is meaningful only after a normal exit, so a child ended by a signal, such as a
    // segmentation fault, is mapped to -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// A null log means that the caller wants no transcript. The label is filled in before the exit
// code, so it must contain no %1-style marker of its own, or the number could land there.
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

// Reads an archive with Java's ZipFile and then with ZipInputStream, which
// walks the local headers from the first byte as a stream reader does. Every
// entry's bytes must match the CRC the directory declares; ZipInputStream
// checks its own too. With "dump", prints reader, name and contents in hex,
// one line per entry and reader. An archive behind other data cannot be
// streamed and is only read by ZipFile.
const char javaSource[] = R"JAVA(
import java.io.*;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;
import java.util.zip.*;

public class ZipPeer {
    static boolean dump;
    static int failures;

    static String hex(byte[] bytes) {
        StringBuilder out = new StringBuilder();
        for (byte b : bytes)
            out.append(String.format("%02x", b & 0xff));
        return out.toString();
    }

    static void check(String reader, ZipEntry entry, byte[] data, long declared) {
        CRC32 crc = new CRC32();
        crc.update(data);
        if (crc.getValue() != declared) {
            System.out.println(reader + ": CRC mismatch in " + entry.getName());
            failures++;
        }
        if (dump)
            System.out.println(reader + "\t" + hex(entry.getName().getBytes(StandardCharsets.UTF_8))
                               + "\t" + hex(data));
    }

    static boolean startsWithEntry(String path) throws IOException {
        byte[] head = new byte[4];
        try (InputStream in = new FileInputStream(path)) {
            if (in.readNBytes(head, 0, 4) < 4)
                return false;
        }
        return head[0] == 'P' && head[1] == 'K' && ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
    }

    public static void main(String[] args) throws Exception {
        String path = args[0];
        dump = args.length > 1 && args[1].equals("dump");
        // Names may repeat; each name's CRCs are kept in directory order.
        Map<String, ArrayDeque<Long>> declared = new HashMap<>();
        int listed = 0;
        try (ZipFile zip = new ZipFile(new File(path), StandardCharsets.ISO_8859_1)) {
            for (Enumeration<? extends ZipEntry> e = zip.entries(); e.hasMoreElements();) {
                ZipEntry entry = e.nextElement();
                byte[] data;
                try (InputStream in = zip.getInputStream(entry)) {
                    data = in.readAllBytes();
                }
                check("ZipFile", entry, data, entry.getCrc());
                declared.computeIfAbsent(entry.getName(), k -> new ArrayDeque<>()).add(entry.getCrc());
                listed++;
            }
        }
        System.out.println("ZipFile: " + listed + " entries read");
        if (!startsWithEntry(path)) {
            System.out.println("ZipInputStream: archive behind other data, not streamed");
        } else {
            int streamed = 0;
            try (ZipInputStream in = new ZipInputStream(
                     new BufferedInputStream(new FileInputStream(path)), StandardCharsets.ISO_8859_1)) {
                for (ZipEntry entry; (entry = in.getNextEntry()) != null; ++streamed) {
                    ArrayDeque<Long> crcs = declared.get(entry.getName());
                    Long crc = crcs == null ? null : crcs.poll();
                    check("ZipInputStream", entry, in.readAllBytes(), crc == null ? -1 : crc);
                }
            }
            System.out.println("ZipInputStream: " + streamed + " entries read");
            if (streamed != listed)
                failures++;
        }
        System.exit(failures == 0 ? 0 : 1);
    }
}
)JAVA";

// Compiles the Java peer once per test run; empty when that failed.
QString javaClassDir(QString *log) {
    // The directory has to outlive this call, because later java runs load the class from it;
    // being static, it is removed when the program ends. A null dir after the first call records a
    // failed build.
    static std::unique_ptr<QTemporaryDir> dir;
    static QString compileLog;
    static bool tried = false;
    // tried is set before any work is done, so a missing javac costs one attempt: later calls skip
    // the build and return the empty string again.
    if (!tried) {
        tried = true;
        dir.reset(new QTemporaryDir);
        QFile source(dir->filePath(QStringLiteral("ZipPeer.java")));
        // sizeof counts the literal's terminating NUL, which write does not send, hence the - 1. A
        // short write is treated like a file that could not be opened.
        if (dir->isValid() && source.open(QIODevice::WriteOnly) &&
            source.write(javaSource) == qint64(sizeof javaSource - 1)) {
            // Closing flushes QFile's buffer, without which javac could read an incomplete source.
            source.close();
            const Result built = runProcess(QStringLiteral("javac"),
                                            {QStringLiteral("-d"), dir->path(), source.fileName()},
                                            QString(), QByteArray(), false);
            appendLog(&compileLog, QStringLiteral("javac"), built);
            if (!built.ok())
                dir.reset();
        } else {
            compileLog = QStringLiteral("cannot write the Java peer's source\n");
            dir.reset();
        }
    }
    // The stored reason goes to the log of each caller that passes one, not just the first; a
    // successful build adds nothing.
    if (!dir && log)
        *log += compileLog;
    return dir ? dir->path() : QString();
}

} // namespace

Result run(const QString &program, const QStringList &args, const QString &workDir,
           const QByteArray &input) {
    return runProcess(program, args, workDir, input, false);
}

namespace {

// Copying an entry into the hash drains it to its end, which is where archive/zip compares the
// checksum. The program stops at the first error, so lines of earlier entries may precede it, and
// the error text is printed to standard output, hence in Result.out. A name may contain spaces, so
// split a line at its last one.
const char kGoReader[] = R"(package main

import (
	"archive/zip"
	"crypto/sha256"
	"fmt"
	"io"
	"os"
)

func main() {
	r, err := zip.OpenReader(os.Args[1])
	if err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
	for _, f := range r.File {
		rc, err := f.Open()
		if err != nil {
			fmt.Println(err)
			os.Exit(1)
		}
		h := sha256.New()
		if _, err := io.Copy(h, rc); err != nil {
			fmt.Println(f.Name, err)
			os.Exit(1)
		}
		fmt.Printf("%s %x\n", f.Name, h.Sum(nil))
	}
}
)";

} // namespace

bool goInstalled() {
    // This only searches the PATH and runs nothing, so it does not show that the go found there
    // works.
    return !QStandardPaths::findExecutable(QStringLiteral("go")).isEmpty();
}

// Call goInstalled() first: without go, findExecutable gives an empty path and env has no program
// to start. workDir should be an absolute path to an existing directory, since env runs inside it
// and also receives the source and cache paths built from it. A relative archive is looked up in
// workDir too.
Result goSha256s(const QString &archive, const QString &workDir) {
    const QString source = QDir(workDir).filePath(QStringLiteral("read.go"));
    QFile file(source);
    // When the source cannot be written, the default Result carries exitCode -1 and no text in
    // err.
    if (!file.open(QIODevice::WriteOnly) || file.write(kGoReader) != qint64(strlen(kGoReader)))
        return Result();
    file.close();
    // Go keeps its build cache under HOME, which a test run need not have.
    return run(QStringLiteral("env"),
               {QStringLiteral("GOCACHE=") + QDir(workDir).filePath(QStringLiteral("go-cache")),
                QStringLiteral("GOPROXY=off"), QStandardPaths::findExecutable(QStringLiteral("go")),
                QStringLiteral("run"), source, archive},
               workDir);
}

// The script travels as one argument without a shell, so its quotes and line breaks arrive
// unchanged and no script file is needed.
Result python(const QString &script, const QStringList &args, const QString &workDir) {
    return run(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script} + args,
               workDir);
}

// Entries are made in list order, and the first failure returns false with everything made so far
// left in place. An empty list just creates root. If a path is listed twice, the later contents
// win, since each file is opened with Truncate.
bool makeTree(const QString &root, const QList<QPair<QString, QByteArray>> &files) {
    QDir dir(root);
    if (!dir.mkpath(QStringLiteral(".")))
        return false;
    for (const auto &file : files) {
        // Keys must be relative: absoluteFilePath returns an absolute key unchanged, which would
        // place the file outside root.
        const QString path = dir.absoluteFilePath(file.first);
        // mkpath also succeeds for a directory that already exists, so "d/" may be listed before
        // or after "d/a.txt".
        if (file.first.endsWith(QLatin1Char('/'))) {
            if (!QDir().mkpath(path))
                return false;
            continue;
        }
        // Parents are made on demand, so "a/b/c.txt" needs no earlier "a/" or "a/b/".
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

// The password is passed in hex so that any byte survives the command line: "ab" is sent as
// "6162". An empty one becomes an empty argument, which the script turns into None. An entry that
// cannot be read does not fail the whole call, as the script catches that per entry.
QJsonArray pythonList(const QString &archive, const QByteArray &password) {
    const Result result = python(QString::fromLatin1(listScript),
                                 QStringList{archive, QString::fromLatin1(password.toHex())});
    if (!result.ok())
        return QJsonArray();
    // Malformed output parses to a null document, whose array is empty. An archive without entries
    // gives an empty array too, so the result alone does not tell the cases apart.
    return QJsonDocument::fromJson(result.out).array();
}

// The password goes through the local 8-bit encoding, so unlike the hex form used for Python it
// must be valid text there. Only exit code 0 passes, so an archive that unzip accepts with a
// warning and a nonzero code counts as failed.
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
    // The listing runs first, and its failure ends the check, so the log then holds no extraction
    // result.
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

// Success needs both exit code 0 and the closing message in the output. The password is joined to
// -p as a single argument, as 7-Zip expects; without one no switch is passed, and an encrypted
// archive meets the closed input.
bool sevenZipTest(const QString &archive, const QByteArray &password, QString *log) {
    QStringList args{QStringLiteral("t")};
    if (!password.isEmpty())
        args << QStringLiteral("-p") + QString::fromLocal8Bit(password);
    args << archive;
    const Result result = run(QStringLiteral("7zz"), args);
    appendLog(log, QStringLiteral("7zz t"), result);
    return result.ok() && result.out.contains("Everything is Ok");
}

// Only a compile failure is written to log here; the result of the run itself is left for the
// caller to log. A relative archive is resolved against the current directory, as no working
// directory is passed.
Result java(const QString &archive, bool dump, QString *log) {
    const QString classes = javaClassDir(log);
    if (classes.isEmpty()) {
        Result failed;
        failed.err = "the Java peer could not be compiled";
        return failed;
    }
    QStringList args{QStringLiteral("-cp"), classes, QStringLiteral("ZipPeer"), archive};
    if (dump)
        args << QStringLiteral("dump");
    return run(QStringLiteral("java"), args);
}

bool javaTest(const QString &archive, QString *log) {
    const Result result = java(archive, false, log);
    appendLog(log, QStringLiteral("java ZipFile, ZipInputStream"), result);
    return result.ok();
}

// A failed run gives an empty list even if some entries were dumped before the failure; their
// lines are then found only in the log.
QList<JavaEntry> javaRead(const QString &archive, QString *log) {
    const Result result = java(archive, true, log);
    appendLog(log, QStringLiteral("java dump"), result);
    QList<JavaEntry> entries;
    if (!result.ok())
        return entries;
    for (const QByteArray &line : result.out.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        // Dump lines have exactly three tab-separated fields, while the summary lines contain no
        // tab and are skipped here. Names and contents are in hex, so tabs or line breaks inside
        // them cannot split a line. An empty file still has three fields: "ZipFile", "612e747874"
        // and "" give a.txt without data.
        if (fields.size() != 3)
            continue;
        JavaEntry entry;
        entry.reader = QString::fromLatin1(fields[0]);
        // Java decodes names not flagged as UTF-8 as ISO 8859-1 and dumps them as UTF-8. A raw
        // name byte E9 therefore arrives as "c3a9" and becomes the single character U+00E9.
        entry.name = QString::fromUtf8(QByteArray::fromHex(fields[1]));
        entry.data = QByteArray::fromHex(fields[2]);
        entries.append(entry);
    }
    return entries;
}

bool allPeersAccept(const QString &archive, const QByteArray &password, QString *log) {
    // Every peer runs, so the log shows each one's verdict. Java reads no
    // encrypted entries at all.
    bool ok = unzipTest(archive, password, log);
    // The call stands left of && on purpose: with ok first, an earlier failure would short-circuit
    // and the peer would not run.
    ok = pythonTest(archive, password, log) && ok;
    if (password.isEmpty())
        ok = bsdtarTest(archive, log) && ok;
    ok = sevenZipTest(archive, password, log) && ok;
    if (password.isEmpty())
        ok = javaTest(archive, log) && ok;
    return ok;
}

} // namespace Peers

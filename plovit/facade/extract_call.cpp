#include "extract_call.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <vector>

#include <plovit/engine/zip_status.h>

#include "worker_pool.h"

namespace PlovitFacade {

namespace {

bool isDirectoryName(const QString &name) {
    return name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
}

// Directories are reported with a trailing "/", as the archive names them.
QString directoryResult(const QString &path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return clean.endsWith(QLatin1Char('/')) ? clean : clean + QLatin1Char('/');
}

QString cleanRoot(const QString &destDir) {
    return QDir::cleanPath(QDir(destDir).absolutePath());
}

} // namespace

ExtractCall::ExtractCall(const char *call, const QString &archivePath,
                         const ZeCompress::ExtractOptions &options, QString *error)
    : m_call(call), m_archivePath(QFileInfo(archivePath).absoluteFilePath()), m_options(options),
      m_stage(options), m_error(error), m_threads(options.threads) {
    if (m_error)
        m_error->clear();
    m_budget = std::make_shared<MemoryBudget>(uint64_t(qMax<qint64>(0, options.memoryLimit)));
    m_stage.setLimits(m_budget, options.zstdWindowLogMax);
}

bool ExtractCall::open() {
    archive = openForReading(m_archivePath);
    if (!archive)
        return fail(QStringLiteral("cannot open %1 as a ZIP archive").arg(m_archivePath));
    applyLimits(archive.get(), m_budget, m_options.zstdWindowLogMax);
    passOnWarnings(*archive, m_options.onWarning, m_call);
    m_stage.setArchive(m_archivePath);
    return true;
}

bool ExtractCall::checkMethods(const std::vector<int> *wanted) {
    std::vector<bool> chosen;
    if (wanted) {
        for (int index : *wanted) {
            if (index >= 0) {
                if (size_t(index) >= chosen.size())
                    chosen.resize(size_t(index) + 1, false);
                chosen[size_t(index)] = true;
            }
        }
    }
    QString sentence;
    if (!firstUndecodable(archive.get(), wanted ? &chosen : nullptr, &sentence))
        sentence = damaged();
    if (sentence.isEmpty())
        return true;
    failed(sentence);
    return false;
}

void ExtractCall::setRoot(const QString &root) {
    m_root = root;
    m_stage.setRoot(root);
}

void ExtractCall::setWork(qint64 entries) {
    m_stage.setThreads(int(std::min<qint64>(facadeThreadCount(m_threads), entries)));
}

bool ExtractCall::stageAs(const EntryRecord &record, const QString &name, QString *path,
                          bool *skipped) {
    QStringList parts;
    bool directory = false;
    const NameCheck check = splitEntryName(name, &parts, &directory);
    *skipped = check == NameCheck::Skip;
    if (check == NameCheck::Refused)
        return fail(QStringLiteral("refusing entry \"%1\": it would be written outside %2")
                        .arg(name, m_root));
    return *skipped || m_stage.stage(archive.get(), record, parts, directory, path);
}

bool ExtractCall::finish() {
    archive->close();
    if (archive->getZipError() != ZA_OK)
        return fail(QStringLiteral("%1: damaged archive").arg(m_archivePath));
    archive.reset();
    return m_stage.commit() || fail(m_stage.error);
}

bool ExtractCall::fail(const QString &message) {
    if (m_error && m_error->isEmpty())
        *m_error = m_stage.error.isEmpty() ? message : m_stage.error;
    return false;
}

QStringList ExtractCall::failed(const QString &why) {
    fail(why);
    m_stage.rollBack();
    archive.reset();
    return QStringList();
}

QStringList ExtractCall::concluded(bool staged, const QStringList &results) {
    if (!staged)
        return failed(damaged());
    if (!finish())
        return failed(QString());
    return results;
}

QString ExtractCall::damaged() const {
    return QStringLiteral("%1: damaged central directory").arg(m_archivePath);
}

QString extractOneEntry(const QString &archivePath, const QString &entryName,
                        const QString &destPath, const ZeCompress::ExtractOptions &options) {
    ExtractCall call("extractFile", archivePath, options, nullptr);
    if (!call.open())
        return QString();
    QStringList parts;
    bool directory = false;
    if (destPath.isEmpty()) {
        // The name comes from the caller but must not climb out of the
        // current directory either.
        call.setRoot(cleanRoot(QDir::currentPath()));
        if (splitEntryName(entryName, &parts, &directory) != NameCheck::Ok)
            return QString();
    } else {
        const QFileInfo dest(QDir::cleanPath(QFileInfo(destPath).absoluteFilePath()));
        call.setRoot(dest.absolutePath());
        parts.append(dest.fileName());
        directory = isDirectoryName(entryName);
    }
    std::vector<int> chosen;
    if (!selectEntries(call.archive.get(), QStringList(entryName), &chosen) || chosen[0] < 0)
        return call.failed(QString()).value(0);
    if (!call.checkMethods(&chosen))
        return QString();
    QString path;
    const bool staged = walkEntries(
        call.archive.get(), options.restoreTimes, [&](int index, const EntryRecord &record) {
            return index != chosen[0] || call.stageParts(record, parts, directory, &path);
        });
    if (!staged || !call.finish())
        return call.failed(QString()).value(0);
    return path;
}

QStringList extractNamedEntries(const QString &archivePath, const QStringList &entryNames,
                                const QString &destDir, const ZeCompress::ExtractOptions &options,
                                QString *error) {
    ExtractCall call("extractFiles", archivePath, options, error);
    if (!call.open())
        return QStringList();
    call.setRoot(cleanRoot(destDir));
    if (entryNames.isEmpty()) {
        call.archive->close();
        return QStringList();
    }
    std::vector<int> chosen;
    std::vector<qint64> sizes;
    if (!selectEntries(call.archive.get(), entryNames, &chosen, &sizes))
        return call.failed(call.damaged());
    // The names each entry is extracted to, in the order they were asked for.
    QHash<int, QList<int>> byEntry;
    qint64 bytes = 0;
    for (int i = 0; i < entryNames.size(); ++i) {
        if (chosen[size_t(i)] < 0)
            return call.failed(QStringLiteral("no entry named \"%1\"").arg(entryNames.at(i)));
        byEntry[chosen[size_t(i)]].append(i);
        bytes += sizes[size_t(chosen[size_t(i)])];
    }
    if (!call.checkMethods(&chosen))
        return QStringList();
    call.setWork(entryNames.size());
    call.setTotals(entryNames.size(), bytes);
    QStringList results;
    for (int i = 0; i < entryNames.size(); ++i)
        results.append(QString());
    const bool staged = walkEntries(
        call.archive.get(), options.restoreTimes, [&](int index, const EntryRecord &record) {
            for (int asked : byEntry.value(index)) {
                bool skipped = false;
                if (!call.stageAs(record, entryNames.at(asked), &results[asked], &skipped))
                    return false;
                if (skipped) {
                    results[asked] = directoryResult(cleanRoot(destDir));
                    call.skipped(record);
                }
            }
            return true;
        });
    return call.concluded(staged, results);
}

QStringList extractAllEntries(const QString &archivePath, const QString &destDir,
                              const ZeCompress::ExtractOptions &options, QString *error) {
    ExtractCall call("extractDir", archivePath, options, error);
    if (!call.open())
        return QStringList();
    call.setRoot(cleanRoot(destDir));
    if (!call.checkMethods(nullptr))
        return QStringList();
    const int count = options.progress ? call.archive->getEntriesCount() : 0;
    if (options.onProgress) {
        qint64 entries = 0;
        qint64 bytes = 0;
        if (!directoryTotals(call.archive.get(), &entries, &bytes))
            return call.failed(call.damaged());
        call.setTotals(entries, bytes);
    }
    call.setWork(call.archive->getEntriesCount64());
    QStringList results;
    const bool staged = walkEntries(call.archive.get(), options.restoreTimes,
                                    [&](int index, const EntryRecord &record) {
                                        if (options.progress)
                                            options.progress(index, count, record.name);
                                        QString path;
                                        bool skipped = false;
                                        if (!call.stageAs(record, record.name, &path, &skipped))
                                            return false;
                                        if (skipped)
                                            call.skipped(record);
                                        else
                                            results.append(path);
                                        return true;
                                    });
    return call.concluded(staged, results);
}

QString containerPrefix(const QString &destDir) {
    const QString base = QDir::cleanPath(QDir(destDir).absolutePath());
    return base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
}

QString containedBelow(const QString &prefix, const QString &entryName) {
    QString relative = entryName;
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')))
        return QString();
    const QString target = QDir::cleanPath(prefix + relative);
    if (!target.startsWith(prefix) || target.size() == prefix.size())
        return QString();
    return target;
}

} // namespace PlovitFacade

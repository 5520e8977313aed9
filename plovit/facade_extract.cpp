#include "facade_extract.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <utility>
#include <vector>

#include <plovit/archive.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_stream.h>

namespace {

// Longer link text than a path may be is no link a system would follow.
const int longestLinkText = 4096;

const quint32 unixHost = 3;
// 7-Zip marks Unix mode bits in the upper half of the attributes this way,
// whatever host it names.
const quint32 unixExtensionFlag = 0x8000;
const quint32 typeMask = 0170000;
const quint32 linkType = 0120000;
const quint32 permissionMask = 0777;
// Without a mode from the archive, no one but the owner may write.
const int defaultFileMode = 0644;

bool hasUnixMode(const EntryRecord &record) {
    return (record.madeBy >> 8) == unixHost || (record.externalAttr & unixExtensionFlag) != 0;
}

quint32 unixMode(const EntryRecord &record) {
    return hasUnixMode(record) ? record.externalAttr >> 16 : 0;
}

bool isLinkEntry(const EntryRecord &record) {
    return (unixMode(record) & typeMask) == linkType;
}

// The archive's permission bits for a regular file; never setuid, setgid or sticky.
int fileMode(const EntryRecord &record) {
    const quint32 bits = unixMode(record) & permissionMask;
    return bits != 0 ? int(bits) : defaultFileMode;
}

bool isDriveLetter(const QString &name) {
    return name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter();
}

QString joined(const QStringList &parts) {
    return parts.join(QLatin1Char('/'));
}

} // namespace

// A local wall-clock time keeps its offset from UTC through an hour, so one
// conversion per hour of DOS stamps serves every entry in it: each costs a
// time-zone lookup, as much as extracting a small entry.
bool ExtractionStage::entryModified(const EntryRecord &record, qint64 *seconds) {
    if (record.hasTime) {
        *seconds = record.modified;
        return true;
    }
    if (!record.dosDate.isValid() || !record.dosTime.isValid())
        return false;
    const qint64 hourKey = record.dosDate.toJulianDay() * 24 + record.dosTime.hour();
    const qint64 wall = (record.dosDate.toJulianDay() - QDate(1970, 1, 1).toJulianDay()) * 86400 +
                        QTime(0, 0).secsTo(record.dosTime);
    if (!m_hasHourOffset || hourKey != m_hourKey) {
        std::lock_guard<std::mutex> lock(localTimeLock());
        const QDateTime local(record.dosDate, record.dosTime);
        if (!local.isValid())
            return false;
        m_hourKey = hourKey;
        m_hourOffset = wall - local.toSecsSinceEpoch();
        m_hasHourOffset = true;
    }
    *seconds = wall - m_hourOffset;
    return true;
}

NameCheck splitEntryName(const QString &name, QStringList *parts, bool *directory) {
    parts->clear();
    if (name.isEmpty() || name.contains(QChar(0)))
        return NameCheck::Refused;
    QString clean = name;
    clean.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (clean.startsWith(QLatin1Char('/')) || isDriveLetter(clean))
        return NameCheck::Refused;
    *directory = clean.endsWith(QLatin1Char('/'));
    bool climbed = false;
    for (const QString &part : clean.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (parts->isEmpty())
                return NameCheck::Refused;
            parts->removeLast();
            climbed = true;
            continue;
        }
        parts->append(part);
    }
    if (parts->isEmpty())
        return climbed ? NameCheck::Refused : NameCheck::Skip;
    return NameCheck::Ok;
}

ExtractionStage::ExtractionStage(const ZeCompress::ExtractOptions &options) : m_options(options) {}

ExtractionStage::~ExtractionStage() {
    if (!m_finished)
        rollBack();
    dropCurrent();
    if (m_rootOpen)
        FacadeFs::closeDir(&m_root);
}

void ExtractionStage::setRoot(const QString &root) {
    m_rootPath = root;
}

void ExtractionStage::setArchive(const QString &archivePath) {
    m_archivePath = archivePath;
    m_archiveId = FacadeFs::fileId(archivePath);
}

void ExtractionStage::setTotals(qint64 entries, qint64 bytes) {
    m_counting = bool(m_options.onProgress);
    m_progress.entriesTotal = entries;
    m_progress.bytesTotal = bytes;
}

bool ExtractionStage::cancelled() const {
    return m_options.cancel && m_options.cancel->load(std::memory_order_relaxed);
}

void ExtractionStage::entryDone(const QString &name, qint64 size) {
    if (!m_counting)
        return;
    ++m_progress.entriesDone;
    m_progress.bytesDone += size;
    m_progress.entry = name;
    if (m_progress.entriesDone >= m_progress.entriesTotal)
        m_holdingLast = true;
    else
        m_options.onProgress(m_progress);
}

void ExtractionStage::tellProgress() {
    if (m_pipeline && m_counting)
        m_pipeline->takeFinished(
            [this](const QString &name, qint64 size) { entryDone(name, size); });
}

// Checked before each entry: a cancelled call or a failed worker ends the walk.
bool ExtractionStage::keepGoing() {
    if (cancelled())
        return fail(QStringLiteral("the call was cancelled"));
    if (m_pipeline) {
        if (m_pipeline->failed())
            return fail(m_pipeline->error());
        tellProgress();
    }
    return true;
}

bool ExtractionStage::fail(const QString &message) {
    if (error.isEmpty())
        error = message;
    return false;
}

// The root is the caller's directory: links on the way to it are followed,
// and the directories missing on the way are made and remembered.
bool ExtractionStage::ensureRoot() {
    if (m_rootOpen)
        return true;
    QStringList missing;
    QString path = m_rootPath;
    while (!QFileInfo::exists(path)) {
        missing.prepend(path);
        const QString parent = QFileInfo(path).absolutePath();
        if (parent == path)
            break;
        path = parent;
    }
    for (const QString &dir : std::as_const(missing)) {
        if (!QDir().mkdir(dir))
            return fail(QStringLiteral("cannot make directory %1").arg(dir));
        m_madeRoots.append(dir);
    }
    if (!FacadeFs::openDir(m_rootPath, &m_root))
        return fail(QStringLiteral("cannot open directory %1").arg(m_rootPath));
    m_rootOpen = true;
    return true;
}

void ExtractionStage::dropCurrent() {
    m_currentShared.reset();
    if (m_currentValid && m_current.fd != m_root.fd)
        FacadeFs::closeDir(&m_current);
    m_currentValid = false;
}

// Opens the directory at parts below the root, one component at a time and
// never through a link; with create, missing ones are made and remembered.
bool ExtractionStage::walkTo(const QStringList &parts, bool create, const QString &entryName,
                             FacadeFs::Dir *out) {
    if (!ensureRoot())
        return false;
    FacadeFs::Dir dir = m_root;
    QString prefix;
    for (const QString &part : parts) {
        prefix = prefix.isEmpty() ? part : prefix + QLatin1Char('/') + part;
        if (create && m_stagedAt.contains(prefix))
            return fail(QStringLiteral("refusing entry \"%1\": a file and a directory would "
                                       "share the path %2")
                            .arg(entryName, prefix));
        FacadeFs::Dir next;
        FacadeFs::Step step = FacadeFs::openChild(dir, part, &next);
        if (step == FacadeFs::Step::Missing && create) {
            if (FacadeFs::makeChild(dir, part)) {
                m_made.append(prefix);
                m_madeKeys.insert(prefix);
            }
            step = FacadeFs::openChild(dir, part, &next);
        }
        if (dir.fd != m_root.fd)
            FacadeFs::closeDir(&dir);
        m_outOfDescriptors = step == FacadeFs::Step::NoDescriptor;
        if (step == FacadeFs::Step::Link)
            return fail(QStringLiteral("refusing entry \"%1\": its path meets the symbolic link %2")
                            .arg(entryName, prefix));
        if (step != FacadeFs::Step::Opened)
            return fail(QStringLiteral("cannot make directory %1")
                            .arg(m_rootPath + QLatin1Char('/') + prefix));
        if (create)
            m_dirsUsed.insert(prefix);
        dir = next;
    }
    *out = dir;
    return true;
}

// walkTo into m_current. The last directory reached stays open, as the next
// entry mostly lies in the same one.
bool ExtractionStage::reachDir(const QStringList &parts, bool create, const QString &entryName) {
    const QString key = joined(parts);
    if (m_currentValid && key == m_currentKey)
        return true;
    dropCurrent();
    if (!walkTo(parts, create, entryName, &m_current))
        return false;
    m_currentKey = key;
    m_currentValid = true;
    // Nothing can stand in a directory this call made but what it put there.
    m_currentIsNew = key.isEmpty() ? !m_madeRoots.isEmpty() : m_madeKeys.contains(key);
    return true;
}

// A temporary must not take the name an entry of this call lands at, or the
// entry's rename would replace it; nor may a later entry land on one.
bool ExtractionStage::claimTemp(const Staged &staged) {
    const QString relTemp = relativeTo(staged, staged.temp);
    if (m_stagedAt.contains(relTemp))
        return false;
    m_temps.insert(relTemp);
    return true;
}

bool ExtractionStage::checkInCall(const EntryRecord &record, const QString &relPath) {
    if (m_temps.contains(relPath))
        return fail(QStringLiteral("refusing entry \"%1\": its name is taken by a temporary file")
                        .arg(record.name));
    if (m_dirsUsed.contains(relPath))
        return fail(QStringLiteral("refusing entry \"%1\": a file and a directory would share "
                                   "the path %2")
                        .arg(record.name, relPath));
    return true;
}

bool ExtractionStage::checkOnDisk(const EntryRecord &record, const QString &relPath,
                                  const QString &leaf) {
    const FacadeFs::Node node = FacadeFs::nodeOf(m_current, leaf);
    const QString target = m_rootPath + QLatin1Char('/') + relPath;
    if (node.kind == FacadeFs::Node::Failed)
        return fail(QStringLiteral("cannot write %1").arg(target));
    if (node.kind == FacadeFs::Node::Directory)
        return fail(QStringLiteral("cannot write %1: a directory stands there").arg(target));
    if (!m_archiveId.isEmpty() && node.id == m_archiveId)
        return fail(QStringLiteral("refusing entry \"%1\": it would replace the archive itself")
                        .arg(record.name));
    if (!m_options.overwrite && node.kind != FacadeFs::Node::Missing &&
        !m_stagedAt.contains(relPath))
        return fail(QStringLiteral("refusing to overwrite %1").arg(target));
    return true;
}

bool ExtractionStage::stage(Plovit *archive, const EntryRecord &record, const QStringList &parts,
                            bool directory, QString *path) {
    if (!keepGoing())
        return false;
    const QString relPath = joined(parts);
    *path = m_rootPath + QLatin1Char('/') + relPath;
    if (directory) {
        if (m_stagedAt.contains(relPath))
            return fail(QStringLiteral("refusing entry \"%1\": a file and a directory would "
                                       "share the path %2")
                            .arg(record.name, relPath));
        if (!reachDir(parts, true, record.name))
            return false;
        qint64 seconds = 0;
        if (m_options.restoreTimes && entryModified(record, &seconds))
            m_dirTimes.insert(relPath, qMakePair(parts, seconds));
        *path += QLatin1Char('/');
        entryDone(record.name, record.size);
        return true;
    }
    Staged staged;
    staged.dirParts = parts.mid(0, parts.size() - 1);
    staged.leaf = parts.last();
    if (!reachDir(staged.dirParts, true, record.name) || !checkInCall(record, relPath))
        return false;
    staged.link = isLinkEntry(record);
    const auto earlier = m_stagedAt.constFind(relPath);
    const bool repeated = earlier != m_stagedAt.constEnd();
    // A file in a directory this call made replaces nothing, so it is written
    // under its own name and removed with the directory on failure; the rest
    // go to temporaries that are renamed at the end.
    staged.direct = m_currentIsNew && !staged.link && !repeated;
    if (!staged.direct && !m_currentIsNew && !checkOnDisk(record, relPath, staged.leaf))
        return false;
    const bool toWorker = !staged.link && m_threads > 1 && !m_archivePath.isEmpty();
    if (!(staged.link ? stageLink(archive, record, &staged)
          : toWorker  ? handOver(archive, record, &staged, staged.direct)
                      : stageData(archive, record, &staged, staged.direct)))
        return false;
    if (!toWorker)
        entryDone(record.name, record.size);
    // A file written in place needs no record beyond its path.
    if (staged.direct) {
        if (!staged.byWorker)
            m_direct.append(relPath);
        m_stagedAt.insert(relPath, -1);
        return true;
    }
    staged.dirOrdinal = m_dirOrdinals.value(m_currentKey, m_dirOrdinals.size());
    if (staged.dirOrdinal == m_dirOrdinals.size())
        m_dirOrdinals.insert(m_currentKey, staged.dirOrdinal);
    // Of two entries on one path the later one wins; an earlier temporary
    // goes now, an earlier file is replaced by the rename.
    if (repeated && *earlier >= 0) {
        Staged &old = m_staged[size_t(*earlier)];
        if (m_pipeline)
            m_superseded.append(relativeTo(old, old.temp));
        else
            FacadeFs::removeChild(m_current, old.temp);
        old = staged;
        m_links.remove(relPath);
    } else {
        m_stagedAt.insert(relPath, int(m_staged.size()));
        m_staged.push_back(std::move(staged));
    }
    if (m_staged[size_t(m_stagedAt.value(relPath))].link)
        m_links.insert(relPath);
    return true;
}

bool ExtractionStage::createTemp(FacadeFs::NewFile *file, const EntryRecord &record,
                                 Staged *staged) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!file->create(m_current, fileMode(record), &staged->temp))
            break;
        if (claimTemp(*staged))
            return true;
        file->close();
        FacadeFs::removeChild(m_current, staged->temp);
    }
    return fail(QStringLiteral("cannot write in %1").arg(m_current.path));
}

// Makes the file an entry's data goes to: under its own name in a directory
// this call made, else a temporary. With workers holding files open, a
// failure may be the want of a descriptor: it is tried again once they are done.
bool ExtractionStage::createFile(FacadeFs::NewFile *file, const EntryRecord &record, Staged *staged,
                                 bool direct) {
    for (int attempt = 0;; ++attempt) {
        const QString kept = error;
        if (direct) {
            staged->temp = staged->leaf;
            if (file->createNamed(m_current, staged->leaf, fileMode(record)))
                return true;
            fail(QStringLiteral("cannot write %1")
                     .arg(m_current.path + QLatin1Char('/') + staged->leaf));
        } else if (createTemp(file, record, staged)) {
            return true;
        }
        if (attempt > 0 || !file->lackedDescriptor() || !m_pipeline || !m_pipeline->busy())
            return false;
        error = kept;
        if (!m_pipeline->finish())
            return fail(cancelled() ? QStringLiteral("the call was cancelled")
                                    : m_pipeline->error());
        tellProgress();
    }
}

EntryCopy ExtractionStage::copyOf(const EntryRecord &record, const Staged &staged) {
    EntryCopy copy;
    copy.entryName = record.name;
    copy.dirPath = m_current.path;
    copy.leaf = staged.leaf;
    copy.password = m_options.usePassword ? m_options.password.constData() : nullptr;
    copy.setTime = m_options.restoreTimes && entryModified(record, &copy.seconds);
    return copy;
}

bool ExtractionStage::stageData(Plovit *archive, const EntryRecord &record, Staged *staged,
                                bool direct) {
    PlovitFile entry(archive);
    const char *password = m_options.usePassword ? m_options.password.constData() : nullptr;
    if (!entry.open(QIODevice::ReadOnly, password) || entry.getZipError() != ZA_OK)
        return fail(entryFailure(archive, record.name, entry.getZipError(), password));
    FacadeFs::NewFile file;
    if (!createFile(&file, record, staged, direct))
        return false;
    QString message;
    const CopyResult result = copyEntry(archive, &entry, &file, copyOf(record, *staged), &m_buffer,
                                        m_options.cancel, nullptr, &message);
    if (result == CopyResult::Done)
        return true;
    FacadeFs::removeChild(m_current, staged->temp);
    return fail(result == CopyResult::Stopped ? QStringLiteral("the call was cancelled") : message);
}

// Makes the entry's file here and leaves its data to a worker, which reads
// the entry at the same place in the directory through a reader of its own.
bool ExtractionStage::handOver(Plovit *archive, const EntryRecord &record, Staged *staged,
                               bool direct) {
    InflatePipeline::Job job;
    auto *reader = static_cast<zr_handle *>(archive->getUnzFile());
    if (!reader || zr_get_entry_pos(reader, &job.pos) != ZA_OK)
        return fail(entryFailure(archive, record.name, ZA_PARAM_ERROR, m_options.usePassword));
    if (!m_pipeline) {
        InflatePipeline::Settings settings;
        settings.archivePath = m_archivePath;
        settings.archiveId = m_archiveId;
        settings.cancel = m_options.cancel;
        settings.threads = m_threads;
        settings.reportFinished = m_counting;
        m_pipeline.reset(new InflatePipeline(settings));
    }
    // A file under its own name in a directory this call made is created by
    // the worker too: here, only the decision is made.
    if (direct && !m_currentShared) {
        std::shared_ptr<SharedDir> shared(new SharedDir);
        if (FacadeFs::duplicateDir(m_current, &shared->dir)) {
            // Its own text, as with the job's below.
            shared->dir.path = QString(m_current.path.constData(), m_current.path.size());
            m_currentShared = std::move(shared);
        }
    }
    if (direct && m_currentShared) {
        staged->temp = staged->leaf;
        staged->byWorker = true;
        job.dir = m_currentShared;
        job.mode = fileMode(record);
        m_workerDirect.append(relativeTo(*staged, staged->leaf));
        m_workerMade.emplace_back(char(0));
        job.made = &m_workerMade.back();
    } else if (!createFile(&job.file, record, staged, direct)) {
        return false;
    }
    job.copy = copyOf(record, *staged);
    // A worker takes the job's text as its own: no string data stays shared
    // between the threads, whose counts of users would then race.
    job.copy.entryName = QString(job.copy.entryName.constData(), job.copy.entryName.size());
    job.copy.dirPath = QString(job.copy.dirPath.constData(), job.copy.dirPath.size());
    job.copy.leaf = QString(job.copy.leaf.constData(), job.copy.leaf.size());
    job.size = record.size;
    if (m_pipeline->add(std::move(job))) {
        tellProgress();
        return true;
    }
    if (!staged->byWorker)
        FacadeFs::removeChild(m_current, staged->temp);
    return fail(cancelled() ? QStringLiteral("the call was cancelled") : m_pipeline->error());
}

// Waits for the workers: every entry's data is written and checked, or the
// call fails with the first failure a worker met.
bool ExtractionStage::finishData() {
    if (!m_pipeline)
        return true;
    const bool whole = m_pipeline->finish();
    tellProgress();
    const QString why = m_pipeline->error();
    m_pipeline.reset();
    for (const QString &temp : std::as_const(m_superseded))
        FacadeFs::removeChild(m_root, temp);
    m_superseded.clear();
    if (!whole)
        return fail(cancelled() ? QStringLiteral("the call was cancelled") : why);
    return true;
}

// Workers drop what is left and close their files before anything is removed.
void ExtractionStage::stopData() {
    if (!m_pipeline)
        return;
    m_pipeline->stop();
    m_pipeline->finish();
    m_pipeline.reset();
}

bool ExtractionStage::stageLink(Plovit *archive, const EntryRecord &record, Staged *staged) {
    PlovitFile entry(archive);
    const char *password = m_options.usePassword ? m_options.password.constData() : nullptr;
    if (!entry.open(QIODevice::ReadOnly, password) || entry.getZipError() != ZA_OK)
        return fail(entryFailure(archive, record.name, entry.getZipError(), password));
    const QByteArray text = entry.read(longestLinkText + 1);
    const bool read = entry.getZipError() == ZA_OK && entry.atEnd();
    entry.close();
    if (!read || entry.getZipError() != ZA_OK)
        return fail(entryFailure(archive, record.name, entry.getZipError(), password));
    if (text.isEmpty() || text.size() > longestLinkText || text.contains('\0') ||
        text.startsWith('/'))
        return fail(QStringLiteral("refusing link \"%1\": its target is outside %2")
                        .arg(record.name, m_rootPath));
    staged->text = text;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!FacadeFs::makeLink(m_current, text, &staged->temp))
            break;
        if (claimTemp(*staged))
            return true;
        FacadeFs::removeChild(m_current, staged->temp);
    }
    return fail(QStringLiteral("cannot make the link %1")
                    .arg(m_current.path + QLatin1Char('/') + staged->leaf));
}

// Whether parts below the root meet a link already on disk.
bool ExtractionStage::passesDiskLink(const QStringList &parts) const {
    FacadeFs::Dir dir = m_root;
    bool meets = false;
    for (const QString &part : parts) {
        FacadeFs::Dir next;
        const FacadeFs::Step step = FacadeFs::openChild(dir, part, &next);
        if (dir.fd != m_root.fd)
            FacadeFs::closeDir(&dir);
        if (step != FacadeFs::Step::Opened) {
            meets = step == FacadeFs::Step::Link;
            return meets;
        }
        dir = next;
    }
    if (dir.fd != m_root.fd)
        FacadeFs::closeDir(&dir);
    return meets;
}

// Resolves the link text from the link's own directory, as the system will:
// it must never climb above the root, and no directory it passes through may
// be a link (of this archive or already on disk), which could lead anywhere.
bool ExtractionStage::linkStaysInside(const Staged &staged) const {
    QStringList at = staged.dirParts;
    const QStringList parts = QString::fromLocal8Bit(staged.text).split(QLatin1Char('/'));
    for (int i = 0; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (at.isEmpty())
                return false;
            at.removeLast();
            continue;
        }
        at.append(part);
        const bool through = i + 1 < parts.size();
        if (through && m_links.contains(joined(at)))
            return false;
        // A link of the user's at the end leads on as well, unless this call replaces it.
        if ((through || !m_stagedAt.contains(joined(at))) && passesDiskLink(at))
            return false;
    }
    return true;
}

bool ExtractionStage::checkLinks() {
    for (const Staged &staged : m_staged) {
        if (staged.link && !linkStaysInside(staged)) {
            const QString name = joined(staged.dirParts + QStringList(staged.leaf));
            return fail(QStringLiteral("refusing link \"%1\": its target \"%2\" is outside %3")
                            .arg(name, QString::fromLocal8Bit(staged.text), m_rootPath));
        }
    }
    return true;
}

QString ExtractionStage::relativeTo(const Staged &staged, const QString &name) {
    return staged.dirParts.isEmpty() ? name : joined(staged.dirParts) + QLatin1Char('/') + name;
}

// Every directory is opened before the first rename, so that nothing fails
// half way for want of one. Beyond maxOpenDirs directories the renames go by
// path from the root instead, which holds no descriptor per directory.
bool ExtractionStage::commit() {
    dropCurrent();
    if (!finishData() || !keepGoing() || !checkLinks()) {
        rollBack();
        return false;
    }
    std::vector<size_t> order(m_staged.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
        return m_staged[a].dirOrdinal < m_staged[b].dirOrdinal;
    });
    std::vector<FacadeFs::Dir> dirs(order.size());
    const size_t maxOpenDirs = 256;
    size_t opened = 0;
    bool ready = true;
    for (size_t i = 0; ready && i < order.size(); ++i) {
        const Staged &staged = m_staged[order[i]];
        if (i > 0 && m_staged[order[i - 1]].dirOrdinal == staged.dirOrdinal) {
            dirs[i] = dirs[i - 1];
        } else if (opened < maxOpenDirs) {
            // With no descriptor left, the rest go by path; any other
            // failure fails the call before anything moved.
            const QString kept = error;
            if (walkTo(staged.dirParts, false, staged.leaf, &dirs[i])) {
                ++opened;
            } else if (m_outOfDescriptors) {
                dirs[i] = FacadeFs::Dir();
                opened = maxOpenDirs;
                error = kept;
            } else {
                ready = false;
            }
        }
    }
    bool moved = ready;
    for (size_t i = 0; moved && i < order.size(); ++i) {
        Staged &staged = m_staged[order[i]];
        moved = dirs[i].fd >= 0 || !dirs[i].path.isEmpty()
                    ? FacadeFs::renameChild(dirs[i], staged.temp, staged.leaf)
                    : FacadeFs::renameChild(m_root, relativeTo(staged, staged.temp),
                                            relativeTo(staged, staged.leaf));
        staged.done = moved;
        if (!moved)
            fail(QStringLiteral("cannot move %1 into place")
                     .arg(m_rootPath + QLatin1Char('/') + relativeTo(staged, staged.leaf)));
    }
    for (size_t i = 0; i < order.size(); ++i) {
        if (dirs[i].fd != m_root.fd && (i + 1 == order.size() || dirs[i + 1].fd != dirs[i].fd))
            FacadeFs::closeDir(&dirs[i]);
    }
    if (!moved) {
        fail(QStringLiteral("cannot open a directory below %1").arg(m_rootPath));
        rollBack();
        return false;
    }
    m_finished = true;
    restoreDirTimes();
    if (m_holdingLast)
        m_options.onProgress(m_progress);
    return true;
}

// Everything is in place by now, so a directory whose time cannot be set
// (or that was replaced meanwhile) costs its time alone, never the call.
void ExtractionStage::restoreDirTimes() {
    const QString kept = error;
    for (auto it = m_dirTimes.constBegin(); it != m_dirTimes.constEnd(); ++it) {
        FacadeFs::Dir dir;
        if (!walkTo(it.value().first, false, it.key(), &dir))
            continue;
        FacadeFs::setDirModified(dir, it.value().second);
        if (dir.fd != m_root.fd)
            FacadeFs::closeDir(&dir);
    }
    error = kept;
}

// Goes by path from the root, which opens nothing that could fail.
void ExtractionStage::rollBack() {
    m_finished = true;
    stopData();
    dropCurrent();
    if (!m_rootOpen)
        return;
    for (const QString &temp : std::as_const(m_superseded))
        FacadeFs::removeChild(m_root, temp);
    for (const Staged &staged : m_staged) {
        if (!staged.done)
            FacadeFs::removeChild(m_root, relativeTo(staged, staged.temp));
    }
    for (const QString &path : std::as_const(m_direct))
        FacadeFs::removeChild(m_root, path);
    for (int i = 0; i < m_workerDirect.size(); ++i) {
        if (m_workerMade[size_t(i)].load(std::memory_order_relaxed))
            FacadeFs::removeChild(m_root, m_workerDirect.at(i));
    }
    // Deepest first: a directory made later lies below or beside the earlier ones.
    for (int i = m_made.size() - 1; i >= 0; --i)
        FacadeFs::removeChildDir(m_root, m_made.at(i));
    FacadeFs::closeDir(&m_root);
    m_rootOpen = false;
    for (int i = m_madeRoots.size() - 1; i >= 0; --i)
        QDir().rmdir(m_madeRoots.at(i));
}

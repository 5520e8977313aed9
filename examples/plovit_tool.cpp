// plovit: a small ZIP tool built only on the library's public classes, with
// Info-ZIP's option letters where they mean the same thing.
//
//   plovit zip [-r] [-0..-9] [-Z METHOD] [--level N] [-q] [-j] [-P PW | -e] [--aes]
//              [--threads N] ARCHIVE|- PATH...
//   plovit unzip [-o|-n] [-d DIR] [-j N|--threads N] [-q] [-P PW] [--keep-going]
//                [--max-bytes N] [--max-entries N] [-l|-t] ARCHIVE [NAMES...]
//   plovit unzip -p [-P PW] ARCHIVE|- [NAMES...]   (the entries' bytes to standard output)
//   plovit list ARCHIVE        (also: plovit -l ARCHIVE)
//   plovit test ARCHIVE        (also: plovit -t ARCHIVE)
//   plovit --version           (with the methods this build reads and writes)

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>
#include <plovit/messages.h>
#include <plovit/version.h>

namespace {

const qint64 blockSize = 64 * 1024;

enum ExitCode { exitOk = 0, exitFailure = 1, exitUsage = 2 };

void print(FILE *stream, const QString &text) {
    fputs(text.toLocal8Bit().constData(), stream);
}

QString number(qint64 value) {
    return QString::number(value);
}

int fail(const QString &message) {
    print(stderr, QStringLiteral("plovit: %1\n").arg(message));
    return exitFailure;
}

bool onTerminal() {
    return isatty(STDIN_FILENO) != 0 && isatty(STDERR_FILENO) != 0;
}

// --- methods ----------------------------------------------------------------

// The methods zip writes, by the names Info-ZIP's zip -Z takes where it has
// them, each with the top of its level scale (1 fastest; 0 stores).
struct WriteMethod {
    const char *name;
    int number;
    int maxLevel;
};

const WriteMethod writeMethods[] = {
    {"store", 0, 9}, {"deflate", 8, 9}, {"bzip2", 12, 9},
    {"lzma", 14, 9}, {"xz", 95, 9},     {"zstd", 93, 22},
};

const WriteMethod *writeMethodNamed(const QString &name) {
    for (const WriteMethod &method : writeMethods) {
        if (name.compare(QLatin1String(method.name), Qt::CaseInsensitive) == 0)
            return &method;
    }
    return nullptr;
}

const WriteMethod *writeMethodNumbered(int number) {
    for (const WriteMethod &method : writeMethods) {
        if (method.number == number)
            return &method;
    }
    return nullptr;
}

// "store, deflate, bzip2, lzma, xz or zstd": all -Z knows, or all this build writes.
QString writeMethodNames(bool builtOnly, const QString &last) {
    QStringList names;
    for (const WriteMethod &method : writeMethods) {
        if (!builtOnly || PlovitMessages::isMethodWritable(method.number))
            names.append(QLatin1String(method.name));
    }
    const QString tail = names.size() > 1 ? last + names.takeLast() : QString();
    return names.join(QStringLiteral(", ")) + tail;
}

// --- options ----------------------------------------------------------------

enum Command { cmdNone, cmdZip, cmdUnzip, cmdList, cmdTest };
enum CommandMask : unsigned { forZip = 1, forUnzip = 2, forList = 4, forTest = 8 };

unsigned maskOf(Command command) {
    switch (command) {
    case cmdZip:
        return forZip;
    case cmdUnzip:
        return forUnzip;
    case cmdList:
        return forList;
    case cmdTest:
        return forTest;
    case cmdNone:
        break;
    }
    return 0;
}

struct Settings {
    Command command = cmdNone;
    QStringList positional;
    QByteArray password;
    bool hasPassword = false;
    bool askPassword = false;
    bool aes = false;
    int level = -1; // -1: the method's default
    int method = 8;
    // --level's value, settled against the method once every option is read.
    QString levelValue;
    bool hasLevelValue = false;
    bool junkPaths = false;
    bool quiet = false;
    enum Overwrite { Ask, Always, Never } overwrite = Ask;
    QString destDir;
    bool hasDestDir = false;
    bool keepGoing = false;
    int threads = 0;
    // Extraction limits; 0 sets none.
    qint64 maxBytes = 0;
    qint64 maxEntries = 0;
    // Why an option's value was refused, for the parser to report.
    QString badValue;
    bool listMode = false;
    bool testMode = false;
    bool toStdout = false; // unzip -p
    bool help = false;
    bool version = false;
    // Each option given, as spelt, with the commands it applies to.
    QList<QPair<QString, unsigned>> used;
};

// A count given in digits alone, from 1 to largest; 0 with a sentence otherwise.
qint64 positiveNumber(const QString &value, qint64 largest, QString *problem) {
    bool ok = !value.isEmpty();
    for (const QChar c : value)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const qint64 number = ok ? value.toLongLong(&ok) : 0;
    if (ok && number > 0 && number <= largest)
        return number;
    *problem = QStringLiteral("needs a positive integer, not \"%1\"").arg(value);
    return 0;
}

// One row per option: a new option is one row here and, when it needs one,
// a field in Settings.
struct Option {
    char letter;           // 0 when it has no one-letter form
    const char *longName;  // nullptr when it has no long form
    const char *valueName; // nullptr for a flag
    unsigned commands;
    const char *help;
    void (*apply)(Settings &settings, const QString &value);
};

const Option options[] = {
    {'r', "recurse", nullptr, forZip, "recurse into directories (always done; Info-ZIP needs it)",
     [](Settings &, const QString &) {}},
    {'j', "junk-paths", nullptr, forZip, "store file names only, without their directories",
     [](Settings &s, const QString &) { s.junkPaths = true; }},
    {'P', "password", "PW", forZip | forUnzip | forTest,
     "the password; other users can see it in the process list, so prefer PLOVIT_PASSWORD, -e "
     "(zip) or the prompt (unzip, test)",
     [](Settings &s, const QString &v) {
         s.password = v.toLocal8Bit();
         s.hasPassword = true;
     }},
    {'e', "encrypt", nullptr, forZip, "ask for the password on the terminal, without echo",
     [](Settings &s, const QString &) { s.askPassword = true; }},
    {'Z', "compression-method", "METHOD", forZip,
     "compress with METHOD: store, deflate (the default), bzip2, lzma, xz or zstd, as far as "
     "this build writes them (see --version)",
     [](Settings &s, const QString &v) {
         const WriteMethod *method = writeMethodNamed(v);
         if (!method)
             s.badValue = QStringLiteral("takes %1, not \"%2\"")
                              .arg(writeMethodNames(false, QStringLiteral(" or ")), v);
         else if (!PlovitMessages::isMethodWritable(method->number))
             s.badValue = QStringLiteral("%1: this build does not write %1; it writes %2")
                              .arg(QLatin1String(method->name),
                                   writeMethodNames(true, QStringLiteral(", ")));
         else
             s.method = method->number;
     }},
    {0, "level", "N", forZip,
     "the method's level, as -0 .. -9 but on its own scale: 1 (fastest) to 9, for zstd to 22, "
     "for deflate to 12 where this build has libdeflate (10-12 smallest); 0 stores",
     [](Settings &s, const QString &v) {
         s.levelValue = v;
         s.hasLevelValue = true;
         s.level = -1;
     }},
    {0, "aes", nullptr, forZip, "encrypt with WinZip AES-256 instead of the traditional cipher",
     [](Settings &s, const QString &) { s.aes = true; }},
    {'q', "quiet", nullptr, forZip | forUnzip | forList | forTest, "print nothing but errors",
     [](Settings &s, const QString &) { s.quiet = true; }},
    {'o', "overwrite", nullptr, forUnzip, "replace existing files without asking",
     [](Settings &s, const QString &) { s.overwrite = Settings::Always; }},
    {'n', "never-overwrite", nullptr, forUnzip, "never replace existing files; skip them",
     [](Settings &s, const QString &) { s.overwrite = Settings::Never; }},
    {'d', "directory", "DIR", forUnzip, "extract below DIR (default: the current directory)",
     [](Settings &s, const QString &v) {
         s.destDir = v;
         s.hasDestDir = true;
     }},
    // For zip -j junks paths, as Info-ZIP's does; its thread count is --threads alone.
    {'j', "threads", "N", forZip | forUnzip,
     "compress or extract with N threads, N a positive integer (default: one per core); zip "
     "takes only --threads",
     [](Settings &s, const QString &v) {
         s.threads = int(positiveNumber(v, std::numeric_limits<int>::max(), &s.badValue));
     }},
    {0, "max-bytes", "N", forUnzip,
     "extract nothing when the entries would write more than N bytes in all, as their headers "
     "give them (with --keep-going, not the entries that would pass it); N a positive integer",
     [](Settings &s, const QString &v) {
         s.maxBytes = positiveNumber(v, std::numeric_limits<qint64>::max(), &s.badValue);
     }},
    {0, "max-entries", "N", forUnzip,
     "extract nothing when there are more than N entries to extract (with --keep-going, only "
     "the first N); N a positive integer",
     [](Settings &s, const QString &v) {
         s.maxEntries = positiveNumber(v, std::numeric_limits<qint64>::max(), &s.badValue);
     }},
    {0, "keep-going", nullptr, forUnzip,
     "extract every good entry and report the others (exit 1); by default a failure extracts "
     "nothing",
     [](Settings &s, const QString &) { s.keepGoing = true; }},
    {'p', "pipe", nullptr, forUnzip,
     "write the entries' bytes to standard output, in archive order; ARCHIVE may be - for "
     "standard input, a pipe read front to back",
     [](Settings &s, const QString &) { s.toStdout = true; }},
    {'l', "list", nullptr, forList | forUnzip, "list the archive (as the list command)",
     [](Settings &s, const QString &) { s.listMode = true; }},
    {'t', "test", nullptr, forTest | forUnzip, "test the archive (as the test command)",
     [](Settings &s, const QString &) { s.testMode = true; }},
    {'h', "help", nullptr, forZip | forUnzip | forList | forTest, "show this help",
     [](Settings &s, const QString &) { s.help = true; }},
    {0, "version", nullptr, forZip | forUnzip | forList | forTest,
     "show the version and the compression methods this build reads and writes",
     [](Settings &s, const QString &) { s.version = true; }},
};

const char usageHead[] =
    "usage: plovit COMMAND [OPTIONS] ARCHIVE [ARGS]\n"
    "\n"
    "  zip ARCHIVE PATH...       add files and directories (with hidden files and\n"
    "                            empty directories) to ARCHIVE, made if missing;\n"
    "                            entries of the same name are replaced; ARCHIVE -\n"
    "                            writes a new archive to standard output\n"
    "  unzip ARCHIVE [NAMES...]  extract the entries (all, or those matching NAMES,\n"
    "                            which may hold * ? [..]); unzip ARCHIVE DIR, where\n"
    "                            DIR matches no entry, extracts below DIR\n"
    "  list ARCHIVE, -l          sizes, method, CRC, date, name and encryption\n"
    "  test ARCHIVE, -t          read every entry and check its CRC\n"
    "\n"
    "options:\n";

const char usageTail[] =
    "  -0 .. -9                  zip: compression level, of -Z's method (-0 stores)\n"
    "\n"
    "The password may also come from the environment variable PLOVIT_PASSWORD;\n"
    "without either, unzip and test ask on a terminal when an entry is encrypted.\n"
    "Without -o or -n, unzip asks before replacing a file on a terminal\n"
    "([y]es, [n]o, [A]ll, [N]one) and elsewhere refuses and changes nothing.\n"
    "zip writes a new archive beside ARCHIVE and renames it into place, so a\n"
    "failure leaves ARCHIVE as it was. Exit status: 0 success, 1 failure,\n"
    "2 usage error.\n";

// "zip, unzip: " before the help of an option that not every command takes.
QString commandsOf(unsigned mask) {
    if (mask == (forZip | forUnzip | forList | forTest))
        return QString();
    QStringList names;
    const char *words[] = {"zip", "unzip", "list", "test"};
    for (int i = 0; i < 4; ++i) {
        if (mask & (1u << i))
            names.append(QLatin1String(words[i]));
    }
    return names.join(QStringLiteral(", ")) + QStringLiteral(": ");
}

// Prints head and then text, wrapped at 78 columns below head's end.
void printWrapped(FILE *stream, const QString &head, const QString &text) {
    const int width = 78 - head.size();
    QString line = head;
    int used = 0;
    for (const QString &word : text.split(QLatin1Char(' '))) {
        if (used > 0 && used + 1 + word.size() > width) {
            print(stream, line + QLatin1Char('\n'));
            line = QString(head.size(), QLatin1Char(' '));
            used = 0;
        }
        line += (used > 0 ? QStringLiteral(" ") : QString()) + word;
        used += (used > 0 ? 1 : 0) + word.size();
    }
    print(stream, line + QLatin1Char('\n'));
}

int usage(const QString &problem = QString()) {
    FILE *stream = problem.isEmpty() ? stdout : stderr;
    if (!problem.isEmpty())
        print(stderr, QStringLiteral("plovit: %1\n").arg(problem));
    fputs(usageHead, stream);
    for (const Option &option : options) {
        QString spelling;
        if (option.letter)
            spelling = QStringLiteral("-%1").arg(QLatin1Char(option.letter));
        if (option.longName)
            spelling += (spelling.isEmpty() ? QString() : QStringLiteral(", ")) +
                        QStringLiteral("--%1").arg(QLatin1String(option.longName));
        if (option.valueName)
            spelling += QLatin1Char(' ') + QLatin1String(option.valueName);
        // A spelling too long for its column gets a line of its own.
        QString head = QStringLiteral("  %1 ").arg(spelling, -25);
        if (head.size() > 28) {
            print(stream, QStringLiteral("  %1\n").arg(spelling));
            head = QString(28, QLatin1Char(' '));
        }
        printWrapped(stream, head, commandsOf(option.commands) + QLatin1String(option.help));
    }
    fputs(usageTail, stream);
    return problem.isEmpty() ? exitOk : exitUsage;
}

// A letter may mean one thing to zip and another to unzip: the command's own
// meaning wins once the command is known.
const Option *findLetter(QChar letter, Command command) {
    const Option *found = nullptr;
    for (const Option &option : options) {
        if (!option.letter || QLatin1Char(option.letter) != letter)
            continue;
        if (command != cmdNone && (option.commands & maskOf(command)))
            return &option;
        if (!found)
            found = &option;
    }
    return found;
}

const Option *findLong(const QString &name) {
    for (const Option &option : options) {
        if (option.longName && name == QLatin1String(option.longName))
            return &option;
    }
    return nullptr;
}

Command commandOf(const QString &word) {
    if (word == QLatin1String("zip"))
        return cmdZip;
    if (word == QLatin1String("unzip"))
        return cmdUnzip;
    if (word == QLatin1String("list"))
        return cmdList;
    if (word == QLatin1String("test"))
        return cmdTest;
    return cmdNone;
}

// "--name", "--name=value" or "--name value".
bool parseLong(const QStringList &args, int *i, Settings *settings, QString *problem) {
    const QString arg = args.at(*i).mid(2);
    const int equals = arg.indexOf(QLatin1Char('='));
    const QString name = equals < 0 ? arg : arg.left(equals);
    const Option *option = findLong(name);
    if (!option) {
        *problem = QStringLiteral("unknown option --%1").arg(name);
        return false;
    }
    QString value;
    if (option->valueName && equals >= 0) {
        value = arg.mid(equals + 1);
    } else if (option->valueName) {
        if (*i + 1 >= args.size()) {
            *problem = QStringLiteral("--%1 needs a value").arg(name);
            return false;
        }
        value = args.at(++*i);
    } else if (equals >= 0) {
        *problem = QStringLiteral("--%1 takes no value").arg(name);
        return false;
    }
    option->apply(*settings, value);
    if (!settings->badValue.isEmpty()) {
        *problem = QStringLiteral("--%1 %2").arg(name, settings->badValue);
        return false;
    }
    settings->used.append(qMakePair(QStringLiteral("--") + name, option->commands));
    return true;
}

// A bundle of letters such as "-qr" or "-9"; a letter that takes a value
// takes the rest of the bundle or the next argument, as in "-Ppw" or "-P pw".
bool parseShort(const QStringList &args, int *i, Settings *settings, QString *problem) {
    const QString arg = args.at(*i);
    for (int at = 1; at < arg.size(); ++at) {
        const QChar letter = arg.at(at);
        const QString spelling = QStringLiteral("-%1").arg(letter);
        if (letter.isDigit()) {
            settings->level = letter.digitValue();
            settings->hasLevelValue = false; // the last level given stands
            settings->used.append(qMakePair(spelling, unsigned(forZip)));
            continue;
        }
        const Option *option = findLetter(letter, settings->command);
        if (!option) {
            *problem = QStringLiteral("unknown option %1").arg(spelling);
            return false;
        }
        QString value;
        if (option->valueName) {
            if (at + 1 < arg.size()) {
                value = arg.mid(at + 1);
            } else if (*i + 1 < args.size()) {
                value = args.at(++*i);
            } else {
                *problem = QStringLiteral("%1 needs a value").arg(spelling);
                return false;
            }
            at = arg.size();
        }
        option->apply(*settings, value);
        if (!settings->badValue.isEmpty()) {
            *problem = QStringLiteral("%1 %2").arg(spelling, settings->badValue);
            return false;
        }
        settings->used.append(qMakePair(spelling, option->commands));
    }
    return true;
}

bool parseArguments(const QStringList &args, Settings *settings, QString *problem) {
    bool optionsDone = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (optionsDone || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            if (settings->command == cmdNone && settings->positional.isEmpty() &&
                commandOf(arg) != cmdNone && !optionsDone)
                settings->command = commandOf(arg);
            else
                settings->positional.append(arg);
        } else if (arg == QLatin1String("--")) {
            optionsDone = true;
        } else if (arg.startsWith(QLatin1String("--"))) {
            if (!parseLong(args, &i, settings, problem))
                return false;
        } else if (!parseShort(args, &i, settings, problem)) {
            return false;
        }
    }
    return true;
}

// --level N: N on the method's own scale, 0 storing.
bool settleLevel(Settings *settings, QString *problem) {
    if (!settings->hasLevelValue)
        return true;
    const WriteMethod *method = writeMethodNumbered(settings->method);
    // The build may reach past the table's top: deflate to 12 with libdeflate.
    const int top = method ? qMax(method->maxLevel, PlovitMessages::maxLevel(method->number)) : 9;
    bool ok = !settings->levelValue.isEmpty();
    for (const QChar c : std::as_const(settings->levelValue))
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const int level = ok ? settings->levelValue.toInt(&ok) : -1;
    if (ok && level <= top) {
        settings->level = level;
        return true;
    }
    *problem = QStringLiteral("--level takes 0 to %1 for %2, not \"%3\"")
                   .arg(QString::number(top),
                        method ? QLatin1String(method->name) : QLatin1String("this method"),
                        settings->levelValue);
    return false;
}

// -l and -t turn unzip (or no command) into list and test; then every option
// must apply to the command.
bool settleCommand(Settings *settings, QString *problem) {
    if (settings->listMode && settings->testMode) {
        *problem = QStringLiteral("-l and -t exclude each other");
        return false;
    }
    if (settings->command == cmdNone || settings->command == cmdUnzip) {
        if (settings->listMode)
            settings->command = cmdList;
        else if (settings->testMode)
            settings->command = cmdTest;
    }
    if (settings->command == cmdNone) {
        *problem = settings->positional.isEmpty()
                       ? QStringLiteral("no command given")
                       : QStringLiteral("unknown command %1").arg(settings->positional.first());
        return false;
    }
    const unsigned mask = maskOf(settings->command);
    for (const auto &use : std::as_const(settings->used)) {
        if (!(use.second & mask)) {
            *problem = QStringLiteral("%1 does not apply to this command").arg(use.first);
            return false;
        }
    }
    if (!settleLevel(settings, problem))
        return false;
    if (!settings->hasPassword && settings->command != cmdList &&
        qEnvironmentVariableIsSet("PLOVIT_PASSWORD")) {
        settings->password = qgetenv("PLOVIT_PASSWORD");
        settings->hasPassword = true;
    }
    return true;
}

// Reads a line from the terminal; without echo for a password.
bool askTerminal(const QString &prompt, bool secret, QByteArray *answer) {
    FILE *tty = fopen("/dev/tty", "r+");
    if (!tty)
        return false;
    print(tty, prompt);
    fflush(tty);
    termios saved;
    const bool quiet = secret && tcgetattr(fileno(tty), &saved) == 0;
    if (quiet) {
        termios silent = saved;
        silent.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(fileno(tty), TCSAFLUSH, &silent);
    }
    char line[1024];
    const bool got = fgets(line, sizeof line, tty) != nullptr;
    if (quiet) {
        tcsetattr(fileno(tty), TCSAFLUSH, &saved);
        fputs("\n", tty);
    }
    fclose(tty);
    if (!got)
        return false;
    *answer = QByteArray(line);
    while (answer->endsWith('\n') || answer->endsWith('\r'))
        answer->chop(1);
    return true;
}

// The password for reading encrypted entries: given, or asked on a terminal.
bool readingPassword(Settings *settings) {
    if (settings->hasPassword)
        return true;
    if (!onTerminal())
        return false;
    QByteArray answer;
    if (!askTerminal(QStringLiteral("password: "), true, &answer))
        return false;
    settings->password = answer;
    settings->hasPassword = true;
    return true;
}

const char needPassword[] =
    "encrypted; give the password with -P/--password or PLOVIT_PASSWORD, or on a terminal";

// One line on standard error that is rewritten for every item, shown only
// when someone is watching a terminal.
class Progress {
public:
    Progress(const QString &verb, int total, bool quiet)
        : verb_(verb), total_(total), enabled_(!quiet && isatty(fileno(stderr)) != 0) {}
    ~Progress() { clear(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void step(int index, const QString &name) {
        if (!enabled_)
            return;
        QString line =
            QStringLiteral("%1 [%2/%3] %4").arg(verb_).arg(index + 1).arg(total_).arg(name);
        if (line.size() > 76)
            line = line.left(73) + QStringLiteral("...");
        print(stderr, QStringLiteral("\r%1\033[K").arg(line));
        fflush(stderr);
    }
    void clear() {
        if (!enabled_)
            return;
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }

private:
    QString verb_;
    int total_;
    bool enabled_;
};

// --- reading an archive -------------------------------------------------------

// What the library noticed in an archive but read past. The facade reopens
// the archive the tool has read, so each sentence is printed once a run.
void warn(const QString &sentence) {
    static QSet<QString> printed;
    if (printed.contains(sentence))
        return;
    printed.insert(sentence);
    print(stderr, QStringLiteral("plovit: warning: %1\n").arg(sentence));
}

bool openArchive(Plovit &archive, const QString &path) {
    if (!QFileInfo(path).isFile()) {
        fail(QStringLiteral("%1: no such archive").arg(path));
        return false;
    }
    if (!archive.open(Plovit::mdUnzip)) {
        fail(QStringLiteral("%1: %2").arg(path, archive.errorString()));
        return false;
    }
    for (const QString &sentence : archive.warnings())
        warn(sentence);
    return true;
}

// Prints why the walk of an archive's directory stopped short.
bool walkedWhole(const Plovit &archive, const QString &path) {
    if (archive.getZipError() == ZA_OK)
        return true;
    PlovitErrorContext context;
    if (PlovitMessages::usesZip64(path))
        context.zip64 = true;
    fail(QStringLiteral("%1: %2").arg(path,
                                      PlovitMessages::sentence(archive.getZipError(), context)));
    return false;
}

// Every entry's record in directory order, or false (with the reason
// printed) when the directory cannot be read to its end.
bool readDirectory(Plovit &archive, const QString &path, QList<PlovitFileInfo> *entries) {
    PlovitFileInfo info;
    for (bool more = archive.goToFirstFile(); more; more = archive.goToNextFile()) {
        if (!archive.getCurrentFileInfo(&info))
            break;
        entries->append(info);
    }
    return walkedWhole(archive, path);
}

// Why an entry could not be read, naming it.
QString entryProblem(const PlovitFileInfo &info, int status) {
    PlovitErrorContext context;
    context.setEntry(info);
    return PlovitMessages::sentence(status, context);
}

// --- zip ------------------------------------------------------------------

struct Item {
    QString path;
    QString name; // entry name, ending in "/" for a directory
    bool directory = false;
};

// Collects the paths as zip -r does: a directory is walked by the library
// under zipDefaults() (hidden files and empty directories included, links
// followed unless they lead back to an ancestor), and what the walk passes
// over is printed.
struct Collector {
    QString archivePath; // absolute
    QString archiveCanonical;
    QList<Item> items;
    bool junkPaths = false;

    void addFile(const QFileInfo &file, const QString &name) {
        if (file.canonicalFilePath() != archiveCanonical)
            items.append(Item{file.filePath(), junkPaths ? file.fileName() : name, false});
    }

    // name is the directory's entry name, ending in "/", or empty for none.
    bool addDirectory(const QString &path, const QString &name) {
        if (!name.isEmpty() && !junkPaths)
            items.append(Item{path, name, true});
        ZeCompress::CompressOptions options = ZeCompress::CompressOptions::zipDefaults();
        options.onWarning = [](const QString &warning) {
            print(stderr, QStringLiteral("plovit: ") + warning + QLatin1Char('\n'));
        };
        QString error;
        const QList<ZeCompress::FileSource> sources =
            ZeCompress::listFiles(path, options, archivePath, &error);
        if (!error.isEmpty()) {
            fail(error);
            return false;
        }
        for (const ZeCompress::FileSource &source : sources) {
            const bool directory = source.entryName.endsWith(QLatin1Char('/'));
            if (!junkPaths)
                items.append(Item{source.path, name + source.entryName, directory});
            else if (!directory)
                items.append(
                    Item{source.path, source.entryName.section(QLatin1Char('/'), -1), false});
        }
        return true;
    }

    // Entries are named by the path as given, as Info-ZIP names them: cleaned,
    // without a leading "/" or "../" ("." and ".." give bare names below them).
    static QString nameFor(const QString &arg) {
        QString name = QDir::cleanPath(QDir::fromNativeSeparators(arg));
        while (name.startsWith(QLatin1Char('/')))
            name.remove(0, 1);
        while (name.startsWith(QLatin1String("../")))
            name.remove(0, 3);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            name.clear();
        return name;
    }

    bool addPath(const QString &arg) {
        const QFileInfo info(arg);
        if (!info.exists()) {
            fail(QStringLiteral("%1: no such file or directory").arg(arg));
            return false;
        }
        const QString name = nameFor(arg);
        if (info.isDir())
            return addDirectory(info.filePath(),
                                name.isEmpty() ? QString() : name + QLatin1Char('/'));
        if (info.isFile()) {
            addFile(info, name);
        } else {
            fail(QStringLiteral("%1: not a regular file or directory").arg(arg));
            return false;
        }
        return true;
    }

    // The same path given twice is one entry; two paths under one name are
    // refused, as an archive with two entries of one name confuses readers.
    bool dropDuplicates() {
        QHash<QString, Item> firstOf;
        QList<Item> unique;
        for (const Item &item : std::as_const(items)) {
            const auto known = firstOf.constFind(item.name);
            if (known == firstOf.constEnd()) {
                firstOf.insert(item.name, item);
                unique.append(item);
            } else if (QFileInfo(known->path).absoluteFilePath() !=
                           QFileInfo(item.path).absoluteFilePath() &&
                       !item.directory) {
                fail(QStringLiteral("duplicate entry name \"%1\": from %2 and %3; nothing written")
                         .arg(item.name, known->path, item.path));
                return false;
            }
        }
        items = unique;
        return true;
    }
};

struct ZipJob {
    const Settings &settings;
    qint64 bytesIn = 0;
    int added = 0;
    int replaced = 0;
    int kept = 0;
};

// The stream's sentence without the status number in front of it.
QString sentenceOf(const PlovitFile &entry) {
    const QString text = entry.errorString();
    const int colon = text.indexOf(QStringLiteral(": "));
    return colon < 0 ? text : text.mid(colon + 2);
}

// The extra field less its ZIP64 record: the writer lays out its own for the
// copy, and the old one's offset belongs to the old archive.
QByteArray withoutZip64Field(const QByteArray &extra) {
    QByteArray kept;
    int at = 0;
    while (at + 4 <= extra.size()) {
        const auto byteAt = [&](int i) { return quint16(quint8(extra.at(i))); };
        const quint16 id = quint16(byteAt(at) | byteAt(at + 1) << 8);
        const int size = byteAt(at + 2) | byteAt(at + 3) << 8;
        if (at + 4 + size > extra.size())
            break;
        if (id != 0x0001)
            kept += extra.mid(at, 4 + size);
        at += 4 + size;
    }
    return kept + extra.mid(at);
}

// A kept entry of the old archive goes over as it is stored: compressed (and
// for AES, encrypted) bytes, CRC and sizes unchanged.
int copyEntryRaw(Plovit &from, const PlovitFileInfo &info, Plovit &to) {
    if (PlovitMessages::encryptionOf(info) != PlovitErrorContext::NotEncrypted && !info.isAes())
        return fail(QStringLiteral("cannot keep entry \"%1\": its %2 encryption is tied to its "
                                   "header; extract and add it again")
                        .arg(info.name, PlovitMessages::encryptionName(info)));
    PlovitFile source(&from);
    int method = 0;
    int level = 0;
    if (!source.open(QIODevice::ReadOnly, &method, &level, true, nullptr))
        return fail(entryProblem(info, source.getZipError()));
    PlovitNewInfo newInfo(info.name);
    newInfo.dateTime = info.dateTime;
    newInfo.internalAttr = info.internalAttr;
    newInfo.externalAttr = info.externalAttr;
    newInfo.comment = info.comment;
    newInfo.extraLocal = withoutZip64Field(info.extra);
    newInfo.extraGlobal = newInfo.extraLocal;
    newInfo.uncompressedSize = quint32(qMin<quint64>(info.uncompressedSize64, 0xFFFFFFFFu));
    newInfo.uncompressedSize64 = info.uncompressedSize64;
    // Sizes that need ZIP64 must be announced before the local header is written.
    newInfo.largeFile =
        info.uncompressedSize64 >= 0xFFFFFFFFu || info.compressedSize64 >= 0xFFFFFFFFu;
    PlovitFile target(&to);
    if (!target.open(QIODevice::WriteOnly, newInfo, nullptr, info.crc, method, level, true, -15, 8,
                     0))
        return fail(
            QStringLiteral("cannot keep entry \"%1\": %2").arg(info.name, sentenceOf(target)));
    QByteArray buffer(int(blockSize), Qt::Uninitialized);
    for (;;) {
        const qint64 count = source.read(buffer.data(), blockSize);
        if (count < 0)
            return fail(entryProblem(info, source.getZipError()));
        if (count == 0)
            break;
        if (target.write(buffer.constData(), count) != count)
            return fail(
                QStringLiteral("error writing entry %1: %2").arg(info.name, sentenceOf(target)));
    }
    source.close();
    target.close();
    if (target.getZipError() != ZA_OK)
        return fail(
            QStringLiteral("error finishing entry %1: %2").arg(info.name, sentenceOf(target)));
    return exitOk;
}

// Writes a run of new items through the library's parallel compressor, which
// keeps their order; the progress line follows the entries it finishes.
int writeItems(Plovit &archive, const QList<Item> &items, ZipJob &job, Progress &progress,
               int before) {
    if (items.isEmpty())
        return exitOk;
    QList<ZeCompress::FileSource> files;
    files.reserve(items.size());
    for (const Item &item : items)
        files.append(ZeCompress::FileSource{item.path, item.name});
    ZeCompress::CompressOptions options;
    options.threads = job.settings.threads;
    // -0 stores whatever -Z says.
    options.method = job.settings.level == 0 ? 0 : job.settings.method;
    options.level = job.settings.level;
    if (job.settings.hasPassword) {
        options.password = job.settings.password;
        options.usePassword = true;
        options.encryption = job.settings.aes ? PlovitNewInfo::Aes256 : PlovitNewInfo::Traditional;
    }
    qint64 bytes = 0;
    options.onProgress = [&](const ZeCompress::Progress &p) {
        bytes = p.bytesDone;
        progress.step(before + int(p.entriesDone) - 1, p.entry);
    };
    QString error;
    const bool written = ZeCompress::addFiles(&archive, files, options, &error);
    job.bytesIn += bytes;
    if (!written) {
        progress.clear();
        return fail(error);
    }
    return exitOk;
}

// Writes the old entries in their order, each replaced by a new item of the
// same name or else copied, then the new items that replaced nothing. Items
// between two copied entries are compressed together.
int writeArchive(Plovit &out, const QString &oldPath, const QList<Item> &items, ZipJob &job) {
    QHash<QString, int> itemAt;
    for (int i = 0; i < items.size(); ++i)
        itemAt.insert(items.at(i).name, i);
    QSet<int> written;
    Progress progress(QStringLiteral("adding"), items.size(), job.settings.quiet);
    QList<Item> run;
    int replacedInRun = 0;
    const auto flush = [&]() {
        const int status = writeItems(out, run, job, progress, written.size() - run.size());
        job.replaced += replacedInRun;
        run.clear();
        replacedInRun = 0;
        return status;
    };
    if (!oldPath.isEmpty()) {
        Plovit old(oldPath);
        QList<PlovitFileInfo> entries;
        if (!openArchive(old, oldPath) || !readDirectory(old, oldPath, &entries))
            return exitFailure;
        int index = 0;
        for (bool more = old.goToFirstFile(); more && index < entries.size();
             more = old.goToNextFile(), ++index) {
            const PlovitFileInfo &info = entries.at(index);
            const int at = itemAt.value(info.name, -1);
            if (at >= 0 && written.contains(at))
                continue; // a second old entry of the name: the new one stands for both
            if (at >= 0) {
                run.append(items.at(at));
                written.insert(at);
                ++replacedInRun;
                continue;
            }
            if (flush() != exitOk)
                return exitFailure;
            if (copyEntryRaw(old, info, out) != exitOk)
                return exitFailure;
            ++job.kept;
        }
    }
    for (int i = 0; i < items.size(); ++i) {
        if (written.contains(i))
            continue;
        run.append(items.at(i));
        written.insert(i);
        ++job.added;
    }
    return flush();
}

// The permissions a new archive gets, or the old archive's.
void setArchiveMode(const QString &path, const QString &oldPath) {
    struct stat status;
    if (!oldPath.isEmpty() && stat(QFile::encodeName(oldPath).constData(), &status) == 0) {
        chmod(QFile::encodeName(path).constData(), status.st_mode & 07777);
        return;
    }
    const mode_t mask = umask(0);
    umask(mask);
    chmod(QFile::encodeName(path).constData(), 0666 & ~mask);
}

bool zipPassword(Settings &settings) {
    if (!settings.askPassword || settings.hasPassword)
        return true;
    QByteArray first;
    QByteArray second;
    if (!askTerminal(QStringLiteral("password: "), true, &first) ||
        !askTerminal(QStringLiteral("password again: "), true, &second)) {
        fail(QStringLiteral("-e needs a terminal to ask for the password"));
        return false;
    }
    if (first != second) {
        fail(QStringLiteral("the passwords differ; nothing written"));
        return false;
    }
    settings.password = first;
    settings.hasPassword = true;
    return true;
}

// Standard output as a device that cannot seek, whatever it is (a pipe, a
// terminal, a file): the archive is written to it front to back, as zip -
// writes it, and never sought back into.
class StandardOutput : public QIODevice {
public:
    bool isSequential() const override { return true; }
    // Takes no more bytes: a failed zip ends its output without the end
    // records, so that nothing reading it takes it for a whole archive.
    void refuse() { refused_ = true; }
    qint64 written() const { return written_; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override {
        if (refused_)
            return -1;
        qint64 done = 0;
        while (done < size) {
            const ssize_t count = ::write(STDOUT_FILENO, data + done, size_t(size - done));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return done > 0 ? done : -1;
            done += count;
        }
        written_ += done;
        return done;
    }

private:
    bool refused_ = false;
    qint64 written_ = 0;
};

// zip - PATH...: a new archive on standard output; what the tool says goes
// to standard error, as the output is the archive.
int zipToStandardOutput(Settings &settings, const Collector &collector) {
    StandardOutput out;
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(QStringLiteral("cannot write to standard output"));
    ZipJob job{settings};
    qint64 written = 0;
    {
        Plovit archive(&out);
        if (!archive.open(Plovit::mdCreate))
            return fail(
                QStringLiteral("cannot write to standard output: %1").arg(archive.errorString()));
        if (writeArchive(archive, QString(), collector.items, job) != exitOk) {
            out.refuse();
            archive.close();
            return fail(QStringLiteral("the archive on standard output is incomplete"));
        }
        archive.close();
        if (archive.getZipError() != ZA_OK)
            return fail(QStringLiteral("error finishing the archive on standard output: %1")
                            .arg(archive.errorString()));
        written = out.written();
    }
    if (!settings.quiet)
        print(stderr, QStringLiteral("-: %1 entries, %2 bytes in, %3 bytes out\n")
                          .arg(number(job.added), number(job.bytesIn), number(written)));
    return exitOk;
}

int commandZip(Settings &settings) {
    const QStringList &args = settings.positional;
    if (args.size() < 2)
        return usage(QStringLiteral("zip needs an archive and at least one path"));
    if (settings.aes && !settings.hasPassword && !settings.askPassword)
        return usage(QStringLiteral("--aes needs a password (-P, -e or PLOVIT_PASSWORD)"));
    const QString archivePath = args.at(0);
    if (archivePath == QLatin1String("-")) {
        Collector collector;
        collector.junkPaths = settings.junkPaths;
        for (int i = 1; i < args.size(); ++i) {
            if (!collector.addPath(args.at(i)))
                return exitFailure;
        }
        if (!collector.dropDuplicates() || !zipPassword(settings))
            return exitFailure;
        return zipToStandardOutput(settings, collector);
    }
    const QFileInfo archiveInfo(archivePath);
    if (!archiveInfo.absoluteDir().exists())
        return fail(QStringLiteral("cannot create %1: no directory %2")
                        .arg(archivePath, archiveInfo.absolutePath()));
    if (archiveInfo.exists() && !archiveInfo.isFile())
        return fail(QStringLiteral("%1: not a regular file").arg(archivePath));

    Collector collector;
    collector.junkPaths = settings.junkPaths;
    collector.archivePath = archiveInfo.absoluteFilePath();
    collector.archiveCanonical =
        archiveInfo.absoluteDir().canonicalPath() + QLatin1Char('/') + archiveInfo.fileName();
    for (int i = 1; i < args.size(); ++i) {
        if (!collector.addPath(args.at(i)))
            return exitFailure;
    }
    if (!collector.dropDuplicates() || !zipPassword(settings))
        return exitFailure;

    // Written beside the archive and renamed over it only when complete.
    QTemporaryFile temp(archiveInfo.absolutePath() +
                        QStringLiteral("/.%1.XXXXXX").arg(archiveInfo.fileName()));
    if (!temp.open())
        return fail(QStringLiteral("cannot create a file beside %1: %2")
                        .arg(archivePath, temp.errorString()));
    temp.close();
    const QString oldPath = archiveInfo.exists() ? archivePath : QString();
    ZipJob job{settings};
    {
        Plovit archive(temp.fileName());
        if (!archive.open(Plovit::mdCreate))
            return fail(
                QStringLiteral("cannot create %1: %2").arg(temp.fileName(), archive.errorString()));
        if (writeArchive(archive, oldPath, collector.items, job) != exitOk) {
            archive.close();
            return fail(QStringLiteral("%1 not changed").arg(archivePath));
        }
        archive.close();
        if (archive.getZipError() != ZA_OK)
            return fail(QStringLiteral("error finishing %1: %2; %3 not changed")
                            .arg(temp.fileName(), archive.errorString(), archivePath));
    }
    setArchiveMode(temp.fileName(), oldPath);
    if (rename(QFile::encodeName(temp.fileName()).constData(),
               QFile::encodeName(archivePath).constData()) != 0)
        return fail(QStringLiteral("cannot rename %1 to %2").arg(temp.fileName(), archivePath));
    if (!settings.quiet)
        print(stdout,
              QStringLiteral("%1: %2 entries (%3 added, %4 replaced), %5 bytes in, %6 bytes out\n")
                  .arg(archivePath, number(job.added + job.replaced + job.kept), number(job.added),
                       number(job.replaced), number(job.bytesIn),
                       number(QFileInfo(archivePath).size())));
    return exitOk;
}

// --- list and test ------------------------------------------------------------

QString methodColumn(const PlovitFileInfo &info) {
    // AES entries show the compression under the encryption.
    const quint16 method = info.dataMethod();
    if (method == 0)
        return QStringLiteral("Stored");
    if (method == 8)
        return QStringLiteral("Defl:") + QLatin1Char("NXFS"[(info.flags >> 1) & 3]);
    return PlovitMessages::methodName(method);
}

QString encryptionMark(const PlovitFileInfo &info) {
    const QString kind = PlovitMessages::encryptionName(info);
    return kind.isEmpty() ? QString() : QStringLiteral("  (encrypted, %1)").arg(kind);
}

int ratio(quint64 compressed, quint64 uncompressed) {
    if (uncompressed == 0 || compressed >= uncompressed)
        return 0;
    return int(100 - (compressed * 100 + uncompressed / 2) / uncompressed);
}

// A number right-aligned in width columns, as QString::arg(number, width) has it.
void appendNumber(QByteArray *out, quint64 value, int width) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = count; i < width; ++i)
        out->append(' ');
    while (count > 0)
        out->append(digits[--count]);
}

void appendCrc(QByteArray *out, quint32 crc) {
    static const char hex[] = "0123456789abcdef";
    for (int shift = 28; shift >= 0; shift -= 4)
        out->append(hex[(crc >> shift) & 0xF]);
}

// The method column's text for the kinds of entry met so far: entries mostly
// share a few, so each is made once.
class MethodColumns {
public:
    int indexOf(const PlovitFileInfo &info) {
        const quint16 method = info.dataMethod();
        const quint32 key = (quint32(method) << 2) | (method == 8 ? (info.flags >> 1) & 3 : 0);
        for (size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == key)
                return int(i);
        }
        keys_.push_back(key);
        texts_.append(methodColumn(info).toLocal8Bit());
        return int(keys_.size() - 1);
    }
    const QByteArray &text(int index) const { return texts_.at(index); }
    int width() const {
        int width = 6;
        for (const QByteArray &text : texts_)
            width = qMax(width, int(text.size()));
        return width;
    }

private:
    std::vector<quint32> keys_;
    QList<QByteArray> texts_;
};

int commandList(const Settings &settings) {
    const QStringList &args = settings.positional;
    if (args.size() != 1)
        return usage(QStringLiteral("list needs exactly one archive"));
    Plovit archive(args.at(0));
    if (!openArchive(archive, args.at(0)))
        return exitFailure;
    // One walk formats every line but its method column, which is as wide as
    // the longest method name here and so waits for the walk's end.
    QByteArray body;
    std::vector<qint64> methodAt;
    std::vector<quint8> methodOf;
    MethodColumns methods;
    quint64 totalIn = 0;
    quint64 totalOut = 0;
    QDate lastDate;
    QTime lastTime;
    bool hasLast = false;
    QByteArray lastWhen;
    PlovitFileInfo info;
    for (bool more = archive.goToFirstFile(); more; more = archive.goToNextFile()) {
        if (!archive.getCurrentFileInfo(&info))
            break;
        appendNumber(&body, info.uncompressedSize64, 8);
        body.append("  ", 2);
        methodAt.push_back(body.size());
        methodOf.push_back(quint8(methods.indexOf(info)));
        body.append(' ');
        appendNumber(&body, info.compressedSize64, 8);
        body.append(' ');
        appendNumber(&body, quint64(ratio(info.compressedSize64, info.uncompressedSize64)), 3);
        body.append("% ", 2);
        if (!info.dateTime.isValid()) {
            body.append("0000-00-00 00:00");
        } else {
            const QDate date = info.dateTime.date();
            const QTime time = info.dateTime.time();
            if (!hasLast || date != lastDate || time != lastTime) {
                lastWhen = info.dateTime.toString(QStringLiteral("yyyy-MM-dd HH:mm")).toLocal8Bit();
                lastDate = date;
                lastTime = time;
                hasLast = true;
            }
            body.append(lastWhen);
        }
        body.append(' ');
        appendCrc(&body, info.crc);
        body.append("  ", 2);
        body.append(info.name.toLocal8Bit());
        body.append(encryptionMark(info).toLocal8Bit());
        body.append('\n');
        totalIn += info.uncompressedSize64;
        totalOut += info.compressedSize64;
    }
    if (!walkedWhole(archive, args.at(0)))
        return exitFailure;
    const QString comment = archive.getComment();
    const qint64 count = qint64(methodAt.size());

    // Info-ZIP's columns, the method's as wide as its longest name here.
    const int methodWidth = methods.width();
    const QString pad(methodWidth - 6, QLatin1Char(' '));
    print(stdout, QStringLiteral("Archive:  %1\n").arg(args.at(0)));
    print(stdout,
          QStringLiteral(" Length   Method%1    Size  Cmpr    Date    Time   CRC-32   Name\n"
                         "--------  ------%2  ------- ---- ---------- ----- --------  ----\n")
              .arg(pad, QString(methodWidth - 6, QLatin1Char('-'))));
    QByteArray out;
    qint64 from = 0;
    for (qint64 i = 0; i < count; ++i) {
        out.append(body.constData() + from, int(methodAt[size_t(i)] - from));
        const QByteArray &method = methods.text(methodOf[size_t(i)]);
        out.append(method);
        for (int k = int(method.size()); k < methodWidth; ++k)
            out.append(' ');
        from = methodAt[size_t(i)];
        if (out.size() >= (1 << 20)) {
            fwrite(out.constData(), 1, size_t(out.size()), stdout);
            out.clear();
        }
    }
    out.append(body.constData() + from, int(body.size() - from));
    fwrite(out.constData(), 1, size_t(out.size()), stdout);
    print(stdout,
          QStringLiteral("--------          %6-------  ---                            -------\n"
                         "%1         %6%2 %3%                            %4 %5\n")
              .arg(totalIn, 8)
              .arg(totalOut, 8)
              .arg(ratio(totalOut, totalIn), 3)
              .arg(count)
              .arg(count == 1 ? QStringLiteral("entry") : QStringLiteral("entries"))
              .arg(pad));
    if (!comment.isEmpty())
        print(stdout, QStringLiteral("Comment: %1\n").arg(comment));
    return exitOk;
}

// Reads the archive's current entry to its end, then closes it so that the
// CRC is compared; why tells what failed.
bool checkEntry(Plovit &archive, const PlovitFileInfo &info, const Settings &settings,
                QString *why) {
    const bool encrypted = (info.flags & 1) != 0;
    if (encrypted && !settings.hasPassword) {
        *why = QStringLiteral("%1: %2").arg(info.name, QLatin1String(needPassword));
        return false;
    }
    PlovitFile entry(&archive);
    if (!entry.open(QIODevice::ReadOnly, encrypted ? settings.password.constData() : nullptr)) {
        *why = entryProblem(info, entry.getZipError());
        return false;
    }
    QByteArray buffer(int(blockSize), Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 count = entry.read(buffer.data(), blockSize);
        if (count < 0 || entry.getZipError() != ZA_OK) {
            *why = entryProblem(info, entry.getZipError());
            return false;
        }
        if (count == 0)
            break;
        total += count;
    }
    entry.close();
    if (entry.getZipError() != ZA_OK) {
        *why = entryProblem(info, entry.getZipError());
        return false;
    }
    if (quint64(total) != info.uncompressedSize64) {
        *why = QStringLiteral("damaged data in entry \"%1\" (%2 bytes instead of %3)")
                   .arg(info.name, number(total), QString::number(info.uncompressedSize64));
        return false;
    }
    return true;
}

bool anyEncrypted(const QList<PlovitFileInfo> &entries) {
    for (const PlovitFileInfo &info : entries) {
        if (info.flags & 1)
            return true;
    }
    return false;
}

int commandTest(Settings &settings) {
    const QStringList &args = settings.positional;
    if (args.size() != 1)
        return usage(QStringLiteral("test needs exactly one archive"));
    Plovit archive(args.at(0));
    QList<PlovitFileInfo> entries;
    if (!openArchive(archive, args.at(0)) || !readDirectory(archive, args.at(0), &entries))
        return exitFailure;
    if (anyEncrypted(entries))
        readingPassword(&settings);

    int failures = 0;
    Progress progress(QStringLiteral("testing"), entries.size(), settings.quiet);
    int index = 0;
    for (bool more = archive.goToFirstFile(); more && index < entries.size();
         more = archive.goToNextFile(), ++index) {
        const PlovitFileInfo &info = entries.at(index);
        progress.step(index, info.name);
        QString why;
        if (!checkEntry(archive, info, settings, &why)) {
            progress.clear();
            print(stderr, QStringLiteral("plovit: %1\n").arg(why));
            ++failures;
        }
    }
    progress.clear();
    if (failures > 0)
        return fail(QStringLiteral("%1: %2 of %3 entries failed")
                        .arg(args.at(0), number(failures), number(entries.size())));
    if (!settings.quiet)
        print(stdout, QStringLiteral("%1: %2 entries tested, no errors\n")
                          .arg(args.at(0), number(entries.size())));
    return exitOk;
}

// --- unzip ------------------------------------------------------------------

// Info-ZIP's wildcards: * and ? (which also match "/"), and [set] with ! or ^
// for a set left out.
bool globMatch(const QString &pattern, int p, const QString &name, int n) {
    while (p < pattern.size()) {
        const QChar c = pattern.at(p);
        if (c == QLatin1Char('*')) {
            for (int rest = n; rest <= name.size(); ++rest) {
                if (globMatch(pattern, p + 1, name, rest))
                    return true;
            }
            return false;
        }
        if (n >= name.size())
            return false;
        if (c == QLatin1Char('[')) {
            const int close = pattern.indexOf(QLatin1Char(']'), p + 2);
            if (close > 0) {
                QString set = pattern.mid(p + 1, close - p - 1);
                const bool negate =
                    set.startsWith(QLatin1Char('!')) || set.startsWith(QLatin1Char('^'));
                if (negate)
                    set.remove(0, 1);
                bool in = false;
                for (int i = 0; i < set.size(); ++i) {
                    if (i + 2 < set.size() && set.at(i + 1) == QLatin1Char('-')) {
                        in = in || (name.at(n) >= set.at(i) && name.at(n) <= set.at(i + 2));
                        i += 2;
                    } else {
                        in = in || name.at(n) == set.at(i);
                    }
                }
                if (in == negate)
                    return false;
                p = close + 1;
                ++n;
                continue;
            }
        }
        if (c != QLatin1Char('?') && c != name.at(n))
            return false;
        ++p;
        ++n;
    }
    return n == name.size();
}

bool matchesAny(const QString &pattern, const QList<PlovitFileInfo> &entries) {
    for (const PlovitFileInfo &info : entries) {
        if (globMatch(pattern, 0, info.name, 0))
            return true;
    }
    return false;
}

// Entries named "." or "./" stand for the destination itself.
bool isRootName(const QString &name) {
    return QDir::cleanPath(QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'))) ==
           QLatin1String(".");
}

enum class Answer { Yes, No, All, None };

Answer askReplace(const QString &path) {
    for (;;) {
        QByteArray line;
        if (!askTerminal(QStringLiteral("replace %1? [y]es, [n]o, [A]ll, [N]one: ").arg(path),
                         false, &line))
            return Answer::None;
        line = line.trimmed();
        if (line == "y" || line == "yes" || line == "Y")
            return Answer::Yes;
        if (line == "n" || line == "no")
            return Answer::No;
        if (line == "A")
            return Answer::All;
        if (line == "N")
            return Answer::None;
    }
}

struct UnzipPlan {
    QString destDir;
    QStringList chosen;    // entry names to extract, in directory order
    QList<int> chosenAt;   // for each name, the entry it extracts: the last of that name
    bool filtered = false; // chosen is not simply every entry
    bool overwrite = false;
    int skipped = 0;
    int unmatched = 0;
};

// Picks the entries NAMES select, then settles each file that exists as -o
// and -n say or, on a terminal, as the user answers.
void planUnzip(const Settings &settings, const QList<PlovitFileInfo> &entries,
               const QStringList &names, UnzipPlan *plan) {
    for (const QString &pattern : names) {
        if (!matchesAny(pattern, entries)) {
            print(stderr, QStringLiteral("plovit: no entry matches %1\n").arg(pattern));
            ++plan->unmatched;
        }
    }
    plan->filtered = !names.isEmpty();
    plan->overwrite = settings.overwrite == Settings::Always;
    const bool ask = settings.overwrite == Settings::Ask && onTerminal();
    bool all = false;
    bool none = false;
    // The entry a name stands for, as the facade looks one up: the last of
    // exactly that name (every name here is an entry's); -1 once settled.
    QHash<QString, int> lastOf;
    for (int i = 0; i < entries.size(); ++i)
        lastOf.insert(entries.at(i).name, i);
    // Without a question to ask or a file to keep, a file already there
    // changes nothing: the file system is not asked about it.
    const bool settleExisting = ask || settings.overwrite == Settings::Never;
    for (const PlovitFileInfo &first : entries) {
        bool selected = names.isEmpty();
        for (int i = 0; !selected && i < names.size(); ++i)
            selected = globMatch(names.at(i), 0, first.name, 0);
        if (!selected || isRootName(first.name))
            continue;
        // A name that two entries share is settled once, for the last of them.
        const auto last = lastOf.find(first.name);
        if (last.value() < 0)
            continue;
        const int at = last.value();
        last.value() = -1;
        const PlovitFileInfo &info = entries.at(at);
        const QString dest =
            settleExisting ? ZeCompress::containedPath(plan->destDir, info.name) : QString();
        const QFileInfo there(dest);
        if (settleExisting && !dest.isNull() && !info.name.endsWith(QLatin1Char('/')) &&
            (there.exists() || there.isSymLink()) && !there.isDir()) {
            bool take = settings.overwrite != Settings::Never && !none;
            if (take && ask && !all) {
                const Answer answer = askReplace(dest);
                all = answer == Answer::All;
                none = answer == Answer::None;
                take = answer == Answer::Yes || all;
            }
            if (!take) {
                ++plan->skipped;
                plan->filtered = true;
                continue;
            }
            plan->overwrite = plan->overwrite || ask;
        }
        plan->chosen.append(info.name);
        plan->chosenAt.append(at);
    }
    // Names that two entries share: the whole archive is then extracted by
    // name too, so that only the entry a name stands for is read.
    const auto extractable =
        std::count_if(entries.begin(), entries.end(),
                      [](const PlovitFileInfo &info) { return !isRootName(info.name); });
    if (plan->chosen.size() < extractable)
        plan->filtered = true;
}

QString withHint(QString error) {
    if (error.startsWith(QLatin1String("refusing to overwrite")))
        error += QStringLiteral(" (give -o to overwrite, or -n to skip existing files)");
    return error;
}

// Asks for the password (on a terminal) when an entry to be read is
// encrypted: every entry for the whole archive, else those the names select.
bool passwordForChosen(Settings *settings, const QList<PlovitFileInfo> &entries,
                       const UnzipPlan &plan) {
    for (int i = 0; i < entries.size(); ++i) {
        const PlovitFileInfo &info = entries.at(i);
        const bool read = plan.filtered ? plan.chosenAt.contains(i) : !isRootName(info.name);
        if (read && (info.flags & 1) && !readingPassword(settings)) {
            fail(QStringLiteral("%1: %2").arg(info.name, QLatin1String(needPassword)));
            return false;
        }
    }
    return true;
}

// Why an entry of size bytes, after done entries of bytes in all, would pass
// a limit; empty when it would not.
QString limitPassed(const Settings &settings, qint64 done, qint64 bytes, quint64 size,
                    const QString &name) {
    if (settings.maxEntries > 0 && done >= settings.maxEntries)
        return QStringLiteral("not extracting entry \"%1\": it would pass the limit of %2 entries")
            .arg(name, number(settings.maxEntries));
    if (settings.maxBytes > 0 && size > quint64(settings.maxBytes - bytes))
        return QStringLiteral("not extracting entry \"%1\": it would pass the limit of %2 bytes")
            .arg(name, number(settings.maxBytes));
    return QString();
}

// --keep-going: one call per entry, so that each stands or falls alone. The
// limits hold for the whole run, so each call gets what is left of them, and
// an entry that would pass one is reported without a call; a later, smaller
// entry may still fit. Returns the number that failed, each reported.
int extractEach(const QString &archivePath, const QList<PlovitFileInfo> &entries,
                const UnzipPlan &plan, const Settings &settings, ZeCompress::ExtractOptions options,
                Progress &progress, int *extracted) {
    int failures = 0;
    qint64 bytes = 0;
    for (int i = 0; i < plan.chosen.size(); ++i) {
        const QString &name = plan.chosen.at(i);
        const quint64 size = entries.at(plan.chosenAt.at(i)).uncompressedSize64;
        progress.step(*extracted + failures, name);
        QString error = limitPassed(settings, *extracted, bytes, size, name);
        QStringList one;
        if (error.isEmpty()) {
            // What is left is never 0 here for entries; for bytes, 0 left means
            // an empty entry, which needs no cap.
            options.maxEntries = settings.maxEntries > 0 ? settings.maxEntries - *extracted : 0;
            options.maxBytes = settings.maxBytes > 0 ? settings.maxBytes - bytes : 0;
            one = ZeCompress::extractFiles(archivePath, QStringList(name), plan.destDir, options,
                                           &error);
        }
        if (one.isEmpty() && !error.isEmpty()) {
            progress.clear();
            print(stderr, QStringLiteral("plovit: %1\n").arg(withHint(error)));
            ++failures;
        } else {
            ++*extracted;
            bytes += qint64(size);
        }
    }
    return failures;
}

bool hasWildcard(const QString &name) {
    return name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?')) ||
           name.contains(QLatin1Char('['));
}

// The entries names without wildcards stand for, each looked up on its own
// (the last of that name), in directory order: a large archive's directory
// is then never held. False, with the reason printed, for a damaged one.
bool lookUpNames(Plovit &archive, const QString &path, const QStringList &names,
                 QList<PlovitFileInfo> *entries) {
    QList<QPair<quint64, PlovitFileInfo>> found;
    QSet<QString> asked;
    for (const QString &name : names) {
        if (asked.contains(name))
            continue;
        asked.insert(name);
        if (!archive.setCurrentFileLast(name, Plovit::csSensitive)) {
            if (!walkedWhole(archive, path))
                return false;
            continue;
        }
        PlovitFileInfo info;
        if (!archive.getCurrentFileInfo(&info))
            return walkedWhole(archive, path);
        found.append(qMakePair(quint64(archive.getCurrentFileNumber()), info));
    }
    std::sort(found.begin(), found.end(),
              [](const QPair<quint64, PlovitFileInfo> &a, const QPair<quint64, PlovitFileInfo> &b) {
                  return a.first < b.first;
              });
    for (const auto &entry : std::as_const(found))
        entries->append(entry.second);
    return true;
}

// A name's hash, for telling that no two entries share a name without
// holding the names.
quint64 nameHash(const QString &name) {
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const QChar c : name)
        hash = (hash ^ c.unicode()) * 0x100000001b3ULL;
    return hash;
}

// What extracting the whole archive needs of its directory when nothing is
// asked of the user: the count, whether an entry to be read is encrypted,
// and whether two entries may share a name (then every name is planned).
struct WholeArchive {
    qint64 count = 0;
    QString firstEncrypted;
    bool sharedNames = false;
};

bool scanWholeArchive(Plovit &archive, const QString &path, WholeArchive *whole) {
    std::vector<quint64> hashes;
    PlovitFileInfo info;
    for (bool more = archive.goToFirstFile(); more; more = archive.goToNextFile()) {
        if (!archive.getCurrentFileInfo(&info))
            break;
        ++whole->count;
        hashes.push_back(nameHash(info.name));
        if ((info.flags & 1) && whole->firstEncrypted.isNull() && !isRootName(info.name))
            whole->firstEncrypted = info.name;
    }
    if (!walkedWhole(archive, path))
        return false;
    std::sort(hashes.begin(), hashes.end());
    whole->sharedNames = std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end();
    return true;
}

// --- unzip -p ---------------------------------------------------------------

// Copies the current entry's bytes to standard output; false with the
// reason printed.
bool pipeEntry(Plovit &archive, const QString &name, Settings &settings) {
    PlovitFile entry(&archive);
    bool opened = entry.open(QIODevice::ReadOnly,
                             settings.hasPassword ? settings.password.constData() : nullptr);
    // Asked for on a terminal only when an entry needs it; nothing was read yet.
    if (!opened && entry.getZipError() == ZA_PASSWORD_NEEDED && readingPassword(&settings))
        opened = entry.open(QIODevice::ReadOnly, settings.password.constData());
    if (!opened) {
        fail(QStringLiteral("%1: %2").arg(name, entry.getZipError() == ZA_PASSWORD_NEEDED
                                                    ? QLatin1String(needPassword)
                                                    : entry.errorString()));
        return false;
    }
    char buffer[65536];
    for (;;) {
        const qint64 got = entry.read(buffer, sizeof buffer);
        if (got <= 0)
            break;
        if (fwrite(buffer, 1, size_t(got), stdout) != size_t(got)) {
            fail(QStringLiteral("standard output: write failed"));
            return false;
        }
    }
    entry.close();
    if (entry.getZipError() != ZA_OK) {
        fail(QStringLiteral("%1: %2").arg(name, entry.errorString()));
        return false;
    }
    return true;
}

// As Info-ZIP's unzip -p: every file entry (or those matching NAMES) in
// archive order, nothing else printed. "-" reads standard input, and a pipe
// or FIFO is read front to back as its bytes arrive.
int unzipToStdout(Settings &settings) {
    QStringList names = settings.positional;
    if (names.isEmpty())
        return usage(QStringLiteral("unzip needs an archive"));
    const QString path = names.takeFirst();
    QFile input;
    const bool fromStdin = path == QLatin1String("-");
    if (fromStdin) {
        input.open(stdin, QIODevice::ReadOnly);
    } else if (!QFileInfo::exists(path) || QFileInfo(path).isDir()) {
        return fail(QStringLiteral("%1: no such archive").arg(path));
    } else {
        input.setFileName(path);
    }
    Plovit archive(&input);
    const QString shown = fromStdin ? QStringLiteral("standard input") : path;
    if (!archive.open(Plovit::mdUnzip))
        return fail(QStringLiteral("%1: %2").arg(shown, archive.errorString()));
    std::vector<bool> matched(size_t(names.size()), false);
    bool ok = true;
    for (bool more = archive.goToFirstFile(); more && ok; more = archive.goToNextFile()) {
        const QString name = archive.getCurrentFileName();
        if (name.endsWith(QLatin1Char('/')))
            continue;
        bool wanted = names.isEmpty();
        for (int i = 0; i < names.size(); ++i) {
            if (globMatch(names.at(i), 0, name, 0)) {
                matched[size_t(i)] = true;
                wanted = true;
            }
        }
        if (wanted) {
            ok = pipeEntry(archive, name, settings);
            continue;
        }
        // On a pipe an encrypted entry whose size only its descriptor gives
        // is passed by decrypting it, which the password allows.
        PlovitFileInfo info;
        if (settings.hasPassword && archive.getCurrentFileInfo(&info) && (info.flags & 0x0001) &&
            (info.flags & 0x0008)) {
            PlovitFile entry(&archive);
            if (entry.open(QIODevice::ReadOnly, settings.password.constData())) {
                char buffer[65536];
                while (entry.read(buffer, sizeof buffer) > 0) {
                }
                entry.close();
            }
        }
    }
    fflush(stdout);
    if (ok && archive.getZipError() != ZA_OK)
        ok = fail(QStringLiteral("%1: %2").arg(shown, archive.errorString())) == exitOk;
    archive.close();
    for (int i = 0; ok && i < names.size(); ++i) {
        if (!matched.at(size_t(i)))
            ok = fail(QStringLiteral("no entry matches %1").arg(names.at(i))) == exitOk;
    }
    return ok ? exitOk : exitFailure;
}

int commandUnzip(Settings &settings) {
    if (settings.toStdout)
        return unzipToStdout(settings);
    QStringList args = settings.positional;
    if (args.isEmpty())
        return usage(QStringLiteral("unzip needs an archive"));
    const QString archivePath = args.takeFirst();
    QList<PlovitFileInfo> entries;
    UnzipPlan plan;
    plan.destDir = settings.hasDestDir ? settings.destDir : QStringLiteral(".");
    // The whole archive, extracted by extractDir without a plan of names.
    bool whole = false;
    qint64 wholeCount = 0;
    {
        Plovit archive(archivePath);
        if (!openArchive(archive, archivePath))
            return exitFailure;
        // A few names without wildcards are each looked up in one scan; more
        // are matched in one walk over every entry.
        const bool literal = !args.isEmpty() && args.size() <= 16 &&
                             std::none_of(args.begin(), args.end(), hasWildcard);
        bool haveAll = false;
        if (literal) {
            if (!lookUpNames(archive, archivePath, args, &entries))
                return exitFailure;
        } else if (!args.isEmpty()) {
            if (!readDirectory(archive, archivePath, &entries))
                return exitFailure;
            haveAll = true;
        }
        // The older spelling "unzip ARCHIVE DIR": one argument that names no entry.
        if (!settings.hasDestDir && args.size() == 1 && !matchesAny(args.first(), entries)) {
            plan.destDir = args.first();
            args.clear();
        }
        if (args.isEmpty() && !haveAll) {
            entries.clear();
            // Nothing to ask about each file: the names need not be held.
            const bool asks = settings.keepGoing || settings.overwrite == Settings::Never ||
                              (settings.overwrite == Settings::Ask && onTerminal());
            WholeArchive scanned;
            if (!asks && !scanWholeArchive(archive, archivePath, &scanned))
                return exitFailure;
            if (!asks && !scanned.sharedNames) {
                whole = true;
                wholeCount = scanned.count;
                if (!scanned.firstEncrypted.isNull() && !readingPassword(&settings))
                    return fail(QStringLiteral("%1: %2").arg(scanned.firstEncrypted,
                                                             QLatin1String(needPassword)));
            } else if (!readDirectory(archive, archivePath, &entries)) {
                return exitFailure;
            }
        }
    }
    if (whole) {
        plan.overwrite = settings.overwrite == Settings::Always;
    } else {
        planUnzip(settings, entries, args, &plan);
        if (!args.isEmpty() && plan.chosen.isEmpty() && plan.skipped == 0)
            return exitFailure;
        if (!passwordForChosen(&settings, entries, plan))
            return exitFailure;
        wholeCount = entries.size();
    }

    ZeCompress::ExtractOptions options;
    options.password = settings.password;
    options.usePassword = settings.hasPassword;
    options.overwrite = plan.overwrite;
    options.restoreTimes = true;
    options.threads = settings.threads;
    options.maxBytes = settings.maxBytes;
    options.maxEntries = settings.maxEntries;
    options.onWarning = warn;
    Progress progress(QStringLiteral("extracting"),
                      plan.filtered ? plan.chosen.size() : int(wholeCount), settings.quiet);
    int failures = 0;
    int extracted = 0;
    if (settings.keepGoing) {
        failures = extractEach(archivePath, entries, plan, settings, options, progress, &extracted);
    } else {
        // Entries finish out of order on many threads: the line counts them as they do.
        options.onProgress = [&progress](const ZeCompress::Progress &p) {
            progress.step(int(p.entriesDone) - 1, p.entry);
        };
        QString error;
        const QStringList written =
            plan.filtered
                ? ZeCompress::extractFiles(archivePath, plan.chosen, plan.destDir, options, &error)
                : ZeCompress::extractDir(archivePath, plan.destDir, options, &error);
        progress.clear();
        // An empty result is also the answer for an archive of nothing to write.
        if (written.isEmpty() && !error.isEmpty())
            return fail(withHint(error));
        extracted = plan.filtered ? plan.chosen.size() : int(wholeCount);
    }
    progress.clear();
    if (!settings.quiet)
        print(stdout,
              QStringLiteral("%1: %2 entries extracted into %3%4\n")
                  .arg(archivePath, number(extracted), plan.destDir,
                       plan.skipped ? QStringLiteral(", %1 existing files kept").arg(plan.skipped)
                                    : QString()));
    if (failures > 0)
        return fail(QStringLiteral("%1: %2 of %3 entries failed")
                        .arg(archivePath, number(failures), number(plan.chosen.size())));
    return plan.unmatched > 0 ? exitFailure : exitOk;
}

// The version, then what this build reads (by the names list prints) and
// writes (by the names -Z takes).
int printVersion() {
    QStringList reads;
    for (const int method : Plovit::readableMethods()) {
        const QString name = PlovitMessages::methodName(method);
        if (!reads.contains(name))
            reads.append(name);
    }
    print(stdout, QStringLiteral("plovit %1\nreads: %2\nwrites (-Z): %3\n")
                      .arg(QLatin1String(plovitVersion()), reads.join(QStringLiteral(", ")),
                           writeMethodNames(true, QStringLiteral(", "))));
    return exitOk;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    Settings settings;
    QString problem;
    if (!parseArguments(QCoreApplication::arguments().mid(1), &settings, &problem))
        return usage(problem);
    if (settings.help)
        return usage();
    if (settings.version)
        return printVersion();
    if (!settleCommand(&settings, &problem))
        return usage(problem);
    switch (settings.command) {
    case cmdZip:
        return commandZip(settings);
    case cmdUnzip:
        return commandUnzip(settings);
    case cmdTest:
        return commandTest(settings);
    case cmdList:
        return commandList(settings);
    case cmdNone:
        break;
    }
    return usage(QStringLiteral("no command given"));
}

// A window that zips a folder or unzips an archive through ZeCompressJob,
// with a progress bar and a Cancel button; the event loop never waits for
// the archive, so the window stays responsive however large it is.
//
//   plovit_gui                                  # pick folders and files in dialogs
//   plovit_gui --zip DIR ARCHIVE [--cancel-at PERMILLE]
//   plovit_gui --unzip ARCHIVE DIR [--cancel-at PERMILLE]
//
// Given a job on the command line, the window starts it at once, prints the
// bar's values and the outcome, and quits with 0 on success, 1 otherwise.
// --cancel-at presses Cancel once the call passes PERMILLE of its work.

#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

#include <plovit/compress_job.h>

class Window : public QWidget {
public:
    explicit Window(bool scripted) : scripted(scripted) {
        setWindowTitle(QStringLiteral("Plovit"));
        auto *zipButton = new QPushButton(tr("Zip a folder..."));
        auto *unzipButton = new QPushButton(tr("Unzip an archive..."));
        cancelButton->setEnabled(false);
        bar->setRange(0, 1000); // per mille, so that no size overflows an int
        auto *buttons = new QHBoxLayout;
        buttons->addWidget(zipButton);
        buttons->addWidget(unzipButton);
        auto *layout = new QVBoxLayout(this);
        layout->addLayout(buttons);
        layout->addWidget(bar);
        layout->addWidget(status);
        layout->addWidget(cancelButton);

        connect(zipButton, &QPushButton::clicked, this, [this] {
            const QString dir = QFileDialog::getExistingDirectory(this, tr("Folder to zip"));
            const QString archive =
                dir.isEmpty() ? QString()
                              : QFileDialog::getSaveFileName(this, tr("Archive"), dir + ".zip",
                                                             tr("ZIP archives (*.zip)"));
            if (!archive.isEmpty())
                start(true, dir, archive);
        });
        connect(unzipButton, &QPushButton::clicked, this, [this] {
            const QString archive = QFileDialog::getOpenFileName(
                this, tr("Archive to unzip"), QString(), tr("ZIP archives (*.zip)"));
            const QString dir = archive.isEmpty()
                                    ? QString()
                                    : QFileDialog::getExistingDirectory(this, tr("Unzip into"));
            if (!dir.isEmpty())
                start(false, archive, dir);
        });
    }

    // Zips folder \a from into archive \a to, or unzips archive \a from into
    // folder \a to. A job runs one call, so each start makes a new one; as the
    // window's child it goes with the window, and deleting it cancels its call.
    void start(bool zip, const QString &from, const QString &to, int cancelAt = -1) {
        auto *job = new ZeCompressJob(this);
        // The signals come queued to this thread: updating widgets here is safe.
        connect(job, &ZeCompressJob::progress, this,
                [this](qint64 bytes, qint64 bytesTotal, qint64 entries, qint64 entriesTotal,
                       const QString &entry) {
                    showProgress(perMille(bytes, bytesTotal, entries, entriesTotal));
                    status->setText(entry);
                });
        connect(job, &ZeCompressJob::finished, this, [this, job](bool ok) {
            status->setText(ok ? tr("Done") : job->errorString());
            cancelButton->setEnabled(false);
            job->deleteLater(); // after this slot: its results are read above
            if (scripted) {
                std::fprintf(ok ? stdout : stderr, "%s\n", qPrintable(status->text()));
                QApplication::exit(ok ? 0 : 1);
            }
        });
        // Cancel reaches the call through the job's slot; finished(false) follows.
        connect(cancelButton, &QPushButton::clicked, job, &ZeCompressJob::cancel);

        ZeCompress::CompressOptions zipOptions;
        ZeCompress::ExtractOptions unzipOptions;
        if (cancelAt >= 0) {
            // For tests: the options' own callback runs on the call's thread, so
            // pressing Cancel from it, and waiting until the window has, lands
            // the press before the call can finish. A program needs none of it.
            auto pressOnce = [this, cancelAt,
                              pressed = false](const ZeCompress::Progress &p) mutable {
                if (pressed ||
                    perMille(p.bytesDone, p.bytesTotal, p.entriesDone, p.entriesTotal) <= cancelAt)
                    return;
                pressed = true;
                QMetaObject::invokeMethod(cancelButton, &QPushButton::click,
                                          Qt::BlockingQueuedConnection);
            };
            zipOptions.onProgress = pressOnce;
            unzipOptions.onProgress = pressOnce;
        }
        bar->reset();
        cancelButton->setEnabled(true);
        if (zip)
            job->startCompressDir(to, from, zipOptions);
        else
            job->startExtractDir(from, to, unzipOptions);
    }

private:
    static int perMille(qint64 done, qint64 total, qint64 entries, qint64 entriesTotal) {
        if (total > 0)
            return int(done * 1000 / total);
        return entriesTotal > 0 ? int(entries * 1000 / entriesTotal) : 0;
    }

    void showProgress(int value) {
        if (value == bar->value())
            return;
        bar->setValue(value);
        if (scripted)
            std::printf("progress %d\n", value);
    }

    const bool scripted;
    QProgressBar *bar = new QProgressBar;
    QLabel *status = new QLabel(tr("Zip a folder or unzip an archive."));
    QPushButton *cancelButton = new QPushButton(tr("Cancel"));
};

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments().mid(1);
    const bool scripted = args.size() >= 3 && (args[0] == "--zip" || args[0] == "--unzip");
    int cancelAt = -1;
    if (args.size() == 5 && args[3] == "--cancel-at")
        cancelAt = args[4].toInt();
    if ((!args.isEmpty() && !scripted) || (scripted && args.size() != 3 && cancelAt < 0)) {
        std::fprintf(stderr, "usage: plovit_gui [--zip DIR ARCHIVE | --unzip ARCHIVE DIR]"
                             " [--cancel-at PERMILLE]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // lines reach a reading test as they come
    Window window(scripted);
    window.show();
    if (scripted)
        window.start(args[0] == "--zip", args[1], args[2], cancelAt);
    return app.exec();
}

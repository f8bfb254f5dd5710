// Fetches one large file from the model repository stand-in over loopback HTTPS, in turns with
// curl asking for the same 8 MiB ranges on one connection, and prints the throughputs, their
// ratio, the processor times and the peak memory the downloader needed above idle.
#include "chat.h"
#include "filedownloader.h"
#include "modelrepositoryprocess.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <QMap>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Eight MiB, the length of each range curl asks for; the default 1 GiB file makes 128 of them.
constexpr qint64 WindowSize = 8388608;

// Returns the first number after the given field's label in /proc/self/status, in kB as the kernel
// writes it, or -1 when the file cannot be opened or no line starts with the label; for "VmRSS:\t
// 123456 kB", trimming and splitting on spaces leaves "123456".
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts a new peak: VmHWM falls back to the present resident size.
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // A write of exactly one byte is needed; a failed or short write reports false, and the caller
    // then warns that the peak includes the start.
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Processor time, user and system, in milliseconds: of this process, or of its ended children.
qint64 cpuMs(int who)
{
    rusage usage {};
    // The structure starts zeroed, so if getrusage fails the result is 0 rather than garbage; for
    // RUSAGE_CHILDREN only children already waited for count.
    getrusage(who, &usage);
    // Seconds and microseconds are summed apart; for 1 s 600000 µs of user and 0 s 700000 µs of
    // system time this gives 1000 + 1300 = 2300 ms.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Processor time of each thread of this process by name, in milliseconds.
QMap<QString, qint64> threadCpuMs()
{
    QMap<QString, qint64> result;
    // The stat file counts in clock ticks; this is the number of ticks per second used to turn
    // them into milliseconds.
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const QString &task :
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('(');
        // The thread name may itself contain spaces or parentheses, so the last closing
        // parenthesis marks its end, and the fields start two characters later, after ") ".
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
        const qint64 ms
            = (fields.value(11).toLongLong() + fields.value(12).toLongLong()) * 1000 / ticks;
        // Threads sharing a name are added together; with 100 ticks a second, 250 user and 50
        // system ticks give 3000 ms.
        result[QString::fromUtf8(line.mid(open + 1, close - open - 1))] += ms;
    }
    return result;
}

double mibPerSecond(qint64 bytes, qint64 ms)
{
    // For example, 1 GiB in 2000 ms gives 1024 / 2 = 512 MiB/s; zero milliseconds gives 0 instead
    // of a division by zero.
    return ms > 0 ? bytes / 1048576.0 / (ms / 1000.0) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    QTemporaryDir work;
    for (const char *sub : { "home", "config", "cache" })
        QDir(work.path()).mkpath(QString::fromLatin1(sub));
    // Home, configuration and cache all point into the temporary directory, and they are set
    // before the application object exists, so nothing the run writes reaches the user's own
    // files.
    qputenv("HOME", QFile::encodeName(work.filePath("home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(work.filePath("config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(work.filePath("cache")));
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);

    // The first argument is the file size in bytes and the second the number of rounds; text that
    // does not parse as a number gives 0.
    const qint64 size = argc > 1 ? QByteArray(argv[1]).toLongLong() : qint64(1) << 30;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 2;
    const QString served = work.filePath("served");
    const QString models = work.filePath("models");
    QDir().mkpath(served);
    QDir().mkpath(models);
    {
        // Random content, so that nothing on the way can take a short cut.
        QFile file(served + "/big.gguf");
        QFile random(QStringLiteral("/dev/urandom"));
        if (!file.open(QIODevice::WriteOnly) || !random.open(QIODevice::ReadOnly))
            return 1;
        file.write("GGUF");
        // The first 4 bytes went to the header, so only size - 4 random bytes follow, read in
        // blocks of at most 4 MiB.
        for (qint64 left = size - 4; left > 0;) {
            const QByteArray block = random.read(qMin<qint64>(left, 1 << 22));
            file.write(block);
            left -= block.size();
        }
    }

    ModelRepositoryProcess repository(served);
    if (!repository.isListening()) {
        err << "FAILED: the model repository stand-in did not start" << Qt::endl;
        return 1;
    }
    ModelRepositoryProcess::trustTestAuthority();
    const QString url = repository.url("bench", "big.gguf");

    {
        // These settings are written, and the QSettings object is closed, before Chat is
        // constructed; the completion check later looks for the file in the same models directory.
        QSettings settings(QStringLiteral("Halvenmor"), QStringLiteral("Quorvane"));
        settings.setValue(QStringLiteral("localAI"), false);
        settings.setValue(QStringLiteral("oraculdDir"), models);
    }
    Chat chat;
    FileDownloader *downloader = chat.modelDownloader();
    ModelInfo model;
    model.name = QStringLiteral("big");
    model.displayName = model.name;
    model.url = url;
    model.fileName = QStringLiteral("big.gguf");
    model.expectedSize = size;
    model.type = QStringLiteral("other");
    downloader->setCatalogue({ model });

    // A value of -1 means no round has finished yet; after that each best value is the smallest
    // over the rounds.
    qint64 bestCurl = -1;
    qint64 bestOurs = -1;
    qint64 peakAboveIdleKiB = 0;
    qint64 bestCurlCpu = -1;
    qint64 bestOursCpu = -1;
    for (int round = 0; round < rounds; ++round) {
        // curl: the same windows, one connection, written to a file as it arrives.
        QStringList arguments;
        // All ranges go into one curl run, separated by --next, so they can share a connection;
        // ends are inclusive, so a 20 MiB file asks for 0-8388607, 8388608-16777215 and
        // 16777216-20971519.
        for (qint64 from = 0; from < size; from += WindowSize) {
            if (from > 0)
                arguments << QStringLiteral("--next");
            arguments << "-s"
                      << "--fail"
                      << "--cacert" << ModelRepositoryProcess::certificateAuthorityFile() << "-r"
                      << QStringLiteral("%1-%2").arg(from).arg(qMin(from + WindowSize, size) - 1)
                      << url;
        }
        const QString curlFile = work.filePath("curl.out");
        QProcess curl;
        curl.setStandardOutputFile(curlFile);
        QElapsedTimer timer;
        // Children's processor time counts only once curl has been waited for, so the difference
        // taken after the loop is curl's alone.
        const qint64 childCpuBefore = cpuMs(RUSAGE_CHILDREN);
        timer.start();
        curl.start(QStringLiteral("curl"), arguments);
        while (curl.state() != QProcess::NotRunning)
            curl.waitForFinished(10);
        const qint64 curlMs = timer.elapsed();
        const qint64 curlCpuMs = cpuMs(RUSAGE_CHILDREN) - childCpuBefore;
        // A zero exit code alone is not enough: the file must also hold every byte of every range.
        if (curl.exitCode() != 0 || QFileInfo(curlFile).size() != size) {
            err << "FAILED: curl exited with " << curl.exitCode() << " after "
                << QFileInfo(curlFile).size() << " bytes" << Qt::endl;
            return 1;
        }
        QFile::remove(curlFile);

        // Ours, with the program otherwise idle.
        downloader->deleteModel(model.name);
        app.processEvents();
        const qint64 idleKiB = statusKiB("VmRSS:");
        if (!resetPeak())
            err << "cannot reset the peak memory; it includes the start" << Qt::endl;
        QEventLoop loop;
        bool completed = false;
        // The loop also ends when downloading stops without completion; completed tells the two
        // cases apart at the check below.
        QObject::connect(downloader, &FileDownloader::downloadCompleted, &loop, [&] {
            completed = true;
            loop.quit();
        });
        QObject::connect(downloader, &FileDownloader::downloadingChanged, &loop, [&] {
            if (!downloader->isDownloading())
                loop.quit();
        });
        const QMap<QString, qint64> threadsBefore = threadCpuMs();
        const qint64 cpuBefore = cpuMs(RUSAGE_SELF);
        timer.restart();
        downloader->startDownload(model.name);
        loop.exec();
        const qint64 oursMs = timer.elapsed();
        const qint64 oursCpuMs = cpuMs(RUSAGE_SELF) - cpuBefore;
        const qint64 peakKiB = statusKiB("VmHWM:");
        const QMap<QString, qint64> threadsAfter = threadCpuMs();
        QStringList byThread;
        for (auto it = threadsAfter.cbegin(); it != threadsAfter.cend(); ++it) {
            // A thread that started during the download is missing from the earlier map and counts
            // from 0.
            const qint64 ms = it.value() - threadsBefore.value(it.key());
            if (ms > 0)
                byThread << QStringLiteral("%1 %2 ms").arg(it.key()).arg(ms);
        }
        if (!completed || QFileInfo(models + "/big.gguf").size() != size) {
            err << "FAILED: our download did not complete (state "
                << downloader->modelList()->models().at(0).state << ", "
                << QFileInfo(models + "/big.gguf").size() << " bytes)" << Qt::endl;
            return 1;
        }
        out << QStringLiteral("round %1: curl %2 ms (processor %3 ms), ours %4 ms (processor %5 "
                              "ms), peak %6 MiB above idle\n")
                   .arg(round + 1)
                   .arg(curlMs)
                   .arg(curlCpuMs)
                   .arg(oursMs)
                   .arg(oursCpuMs)
                   .arg((peakKiB - idleKiB) / 1024.0, 0, 'f', 1);
        out << QStringLiteral("  processor time by thread: %1\n")
                   .arg(byThread.join(QStringLiteral(", ")));
        bestCurlCpu = bestCurlCpu < 0 ? curlCpuMs : qMin(bestCurlCpu, curlCpuMs);
        bestOursCpu = bestOursCpu < 0 ? oursCpuMs : qMin(bestOursCpu, oursCpuMs);
        bestCurl = bestCurl < 0 ? curlMs : qMin(bestCurl, curlMs);
        bestOurs = bestOurs < 0 ? oursMs : qMin(bestOurs, oursMs);
        // Memory keeps the largest peak over the rounds, while the times keep the smallest.
        peakAboveIdleKiB = qMax(peakAboveIdleKiB, peakKiB - idleKiB);
        downloader->deleteModel(model.name);
    }

    const double curlRate = mibPerSecond(size, bestCurl);
    const double oursRate = mibPerSecond(size, bestOurs);
    // The goal compares best against best, so one slow round on either side does not fail the run.
    const double ratio = oursRate / curlRate;
    const double peakMiB = peakAboveIdleKiB / 1024.0;
    out << QStringLiteral("file %1 MiB in %2 windows of 8 MiB, best of %3 rounds\n")
               .arg(size / 1048576.0, 0, 'f', 0)
               .arg((size + WindowSize - 1) / WindowSize)
               .arg(rounds);
    out << QStringLiteral("curl: %1 MiB/s\nours: %2 MiB/s\nratio ours/curl: %3 (goal >= 0.95)\n")
               .arg(curlRate, 0, 'f', 1)
               .arg(oursRate, 0, 'f', 1)
               .arg(ratio, 0, 'f', 3);
    // Processor time is less at the mercy of other work on the machine than elapsed time.
    const double cpuRatio = double(bestOursCpu) / bestCurlCpu;
    out << QStringLiteral("processor time: curl %1 ms, ours %2 ms, ratio ours/curl %3 (goal <= "
                          "1.2)\n")
               .arg(bestCurlCpu)
               .arg(bestOursCpu)
               .arg(cpuRatio, 0, 'f', 3);
    out << QStringLiteral("peak memory above idle: %1 MiB (goal < 64 MiB)\n")
               .arg(peakMiB, 0, 'f', 1);
    // The exit code is 0 only when the throughput, processor-time and memory goals all hold.
    bool ok = true;
    if (ratio < 0.95) {
        out << "FAILED: throughput ratio below 0.95\n";
        ok = false;
    }
    if (cpuRatio > 1.2) {
        out << "FAILED: processor time above 1.2 times curl's\n";
        ok = false;
    }
    if (peakMiB >= 64) {
        out << "FAILED: peak memory 64 MiB or more above idle\n";
        ok = false;
    }
    return ok ? 0 : 1;
}

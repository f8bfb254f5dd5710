/*
 * Runs the built server as a child process for tests. start() points TMPDIR at a private folder,
 * launches the binary from the bin directory and polls until the socket file appears or the
 * process ends. A descriptor limit and closed standard streams are applied in the child through
 * one modifier that is rebuilt from both settings whenever either changes, so both must be set
 * before start(). stop() asks the server to end and kills it after a grace period, and standard
 * error collects in a buffer that errorOutput() returns.
 */
#include "oraculdserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <unistd.h>
#endif

OraculdServer::OraculdServer()
{
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Standard output is discarded, so only standard error fills the process buffer that
    // errorOutput() reads.
    process.setStandardOutputFile(QProcess::nullDevice());
}

OraculdServer::~OraculdServer()
{
    stop();
}

QString OraculdServer::model(const QString &fileName)
{
    return QDir(qEnvironmentVariable("QUORVANE_MODELS_DIR")).filePath(fileName);
}

QString OraculdServer::modelAnswer(const QString &textFileName)
{
    QFile file(model(textFileName));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

bool OraculdServer::start(const QStringList &arguments, const QString &folderOverride)
{
    // socketPath() reads temporaryFolder, so the socket is looked for in the same folder that
    // TMPDIR names for the server.
    temporaryFolder = folderOverride.isEmpty() ? folder.path() : folderOverride;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temporaryFolder);
    process.setProcessEnvironment(environment);
    process.start(
        QDir(qEnvironmentVariable("QUORVANE_BIN_DIR")).filePath(QStringLiteral("oraculd")),
        arguments);
    if (!process.waitForStarted(10000))
        return false;
    // The socket file appears when the server listens, after both models have loaded.
    const QDeadlineTimer deadline(startTimeoutMs);
    // The 20 ms waitForFinished serves as the pause between polls. A server that exits before it
    // listens ends the wait at once with false instead of running out the deadline.
    while (!deadline.hasExpired()) {
        if (QFileInfo(socketPath()).exists())
            return true;
        if (process.waitForFinished(20))
            return false;
    }
    return false;
}

void OraculdServer::setDescriptorLimit(int limit)
{
    descriptorLimit = limit;
    // A new modifier replaces the previous one, so it is rebuilt from both current settings rather
    // than from this one alone.
    setChildProcessModifier();
}

void OraculdServer::closeStandardInputAndOutput()
{
    closedInputAndOutput = true;
    setChildProcessModifier();
}

void OraculdServer::setChildProcessModifier()
{
#ifdef Q_OS_UNIX
    // Run in the child after QProcess has set up its channels, just before the server starts.
    process.setChildProcessModifier([limit = descriptorLimit, close = closedInputAndOutput] {
        if (limit > 0) {
            // The soft and hard limits are set alike, so the server cannot raise its own soft
            // limit above the test's value.
            const rlimit descriptors { rlim_t(limit), rlim_t(limit) };
            ::setrlimit(RLIMIT_NOFILE, &descriptors);
        }
        if (close) {
            ::close(STDIN_FILENO);
            ::close(STDOUT_FILENO);
        }
    });
#endif
}

QString OraculdServer::socketPath() const
{
    return QDir(temporaryFolder).filePath(QStringLiteral("MySocket"));
}

bool OraculdServer::waitForExit(int timeoutMs)
{
    return process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
}

int OraculdServer::exitCode() const
{
    return process.exitCode();
}

QProcess::ExitStatus OraculdServer::exitStatus() const
{
    return process.exitStatus();
}

QString OraculdServer::errorOutput()
{
    // readAllStandardError empties the process buffer, so the bytes are appended here and every
    // call returns all output so far.
    errors += process.readAllStandardError();
    return QString::fromUtf8(errors);
}

void OraculdServer::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // The server gets 3 s to exit after terminate(), then is killed and waited for as long again.
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

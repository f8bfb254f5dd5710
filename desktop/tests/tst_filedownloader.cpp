#include "chat.h"
#include "filedownloader.h"
#include "modelcatalogue.h"
#include "modellistmodel.h"
#include "modelrepositoryprocess.h"
#include "testcatalogue.h"
#include "testenvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

#include <time.h>

using namespace TestEnvironment;

namespace {

constexpr qint64 LargeSize = 67309063; // the Snowflake model's size
constexpr qint64 MediumSize = 20972297; // two windows, a half and a little more
constexpr qint64 SmallSize = 1572867; // one window, sent slowly when asked

// Model-like content: the GGUF magic, then bytes that differ everywhere, so that a window
// written at the wrong place shows in the checksum.
void writeServedFile(
    const QString &path, qint64 size, const QByteArray &magic = "GGUF", quint64 seed = 0)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray block(1 << 20, Qt::Uninitialized);
    quint64 state = 0x9E3779B97F4A7C15ull ^ quint64(size) ^ seed;
    qint64 written = 0;
    bool first = true;
    while (written < size) {
        for (qsizetype i = 0; i + 8 <= block.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            memcpy(block.data() + i, &state, 8);
        }
        if (first)
            block.replace(0, magic.size(), magic);
        first = false;
        const qint64 n = qMin<qint64>(block.size(), size - written);
        QCOMPARE(file.write(block.constData(), n), n);
        written += n;
    }
}

qint64 builtInSize(const QString &name)
{
    for (const ModelInfo &model : builtInModelCatalogue()) {
        if (model.name == name)
            return model.expectedSize;
    }
    return -1;
}

qint64 cpuNs(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

QByteArray sha256(const QString &path, qint64 length = -1)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (length < 0) {
        hash.addData(&file);
    } else {
        hash.addData(file.read(length));
    }
    return hash.result().toHex();
}

} // namespace

class tst_FileDownloader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void untrustedServerIsRefused();
    void windowsOfEightMiBUpToTheEnd();
    void windowThreadLeavesTheBytesToTheConnection();
    void completedModelIsChosenByItsType_data();
    void completedModelIsChosenByItsType();
    void accessTokenOnlyFromTheEnvironment_data();
    void accessTokenOnlyFromTheEnvironment();
    void accessTokenStaysWithTheRepository_data();
    void accessTokenStaysWithTheRepository();
    void onlyGoodBytesReachTheFile_data();
    void onlyGoodBytesReachTheFile();
    void bytesPastTheWindowAreDropped_data();
    void bytesPastTheWindowAreDropped();
    void refusedAnswerLeavesTheFileAsItWas_data();
    void refusedAnswerLeavesTheFileAsItWas();
    void fileChangedOnTheServerIsNotMixed_data();
    void fileChangedOnTheServerIsNotMixed();
    void stalledWindowPausesWithItsBytes();
    void droppedConnectionPausesAndResumeCompletes();
    void wholeFileAfterPartialReplacesIt();
    void pauseThenResumeAppendsFromTheFileSize();
    void queueOrderAcrossPauseDeleteAndResume();
    void completedFileThatIsNotGgufIsRemoved();
    void unwritableModelFilePausesAtOnce_data();
    void unwritableModelFilePausesAtOnce();
    void statesAtStartAndAfterAFolderChange();
    void runningDownloadKeepsItsFolder();
    void goneModelLeavesTheListAndTheChoices_data();
    void goneModelLeavesTheListAndTheChoices();
    void unfinishedDownloadIsNotListed();
    void partialCatalogueFileIsNoModel_data();
    void partialCatalogueFileIsNoModel();
    void failedDownloadSaysWhyUntilResumedOrDeleted_data();
    void failedDownloadSaysWhyUntilResumedOrDeleted();
    void everyRequestCarriesTheTransferTimeout();

private:
    int state(int row) const { return downloader()->modelList()->models().at(row).state; }
    qint64 bytes(int row) const
    {
        return downloader()->modelList()->models().at(row).bytesReceived;
    }
    QString failure(int row) const
    {
        return downloader()->modelList()->index(row).data(ModelListModel::FailureRole).toString();
    }
    FileDownloader *downloader() const { return m_chat->modelDownloader(); }
    QString served(const QString &file) const { return m_served.filePath(file); }
    QString local(const QString &name) const { return m_models->filePath(name + ".gguf"); }
    // The Range header of every request so far.
    QStringList ranges() const;
    // Points the first row at another way of serving.
    void serveFrom(const QString &owner, const QString &file)
    {
        ModelInfo model = downloader()->modelList()->models().at(0);
        model.url = m_repository->url(owner, file);
        downloader()->modelList()->setModel(0, model);
    }

    QTemporaryDir m_root;
    QTemporaryDir m_served;
    std::unique_ptr<ModelRepositoryProcess> m_repository;
    QSslConfiguration m_untrusted;
    std::unique_ptr<QTemporaryDir> m_models;
    std::unique_ptr<Chat> m_chat;
};

void tst_FileDownloader::initTestCase()
{
    isolate(m_root);
    writeServedFile(served("large.gguf"), LargeSize);
    writeServedFile(served("medium.gguf"), MediumSize);
    // The same file as changed on the server: as long, other bytes.
    writeServedFile(served("medium.gguf.v2"), MediumSize, "GGUF", 2);
    writeServedFile(served("small.gguf"), SmallSize);
    writeServedFile(served("page.gguf"), 300000, "<!DOCTYPE html>");
    m_repository = std::make_unique<ModelRepositoryProcess>(m_served.path());
    QVERIFY(m_repository->isListening());
    m_untrusted = QSslConfiguration::defaultConfiguration();
    ModelRepositoryProcess::trustTestAuthority();
}

void tst_FileDownloader::init()
{
    clearSettings();
    m_models = std::make_unique<QTemporaryDir>();
    storeSetting(QStringLiteral("localAI"), false);
    storeSetting(QStringLiteral("oraculdDir"), m_models->path());
    m_chat = std::make_unique<Chat>();
    m_repository->clearRequests();
}

void tst_FileDownloader::cleanup()
{
    m_chat.reset();
    m_models.reset();
}

QStringList tst_FileDownloader::ranges() const
{
    QStringList result;
    static const QRegularExpression pattern(QStringLiteral(" range=(\\S+) "));
    for (const QString &line : m_repository->requests())
        result.append(pattern.match(line).captured(1));
    return result;
}

void tst_FileDownloader::untrustedServerIsRefused()
{
    const QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    QSslConfiguration::setDefaultConfiguration(m_untrusted);
    // A downloader of its own: no connection verified before may be reused.
    FileDownloader untrusting(m_chat.get());
    untrusting.setCatalogue({ testModel("m", m_repository->url("ok", "small.gguf"), SmallSize) });
    untrusting.startDownload("m");
    QTRY_COMPARE(untrusting.modelList()->models().at(0).state, int(ModelListModel::Paused));
    QSslConfiguration::setDefaultConfiguration(trusted);
    QCOMPARE(untrusting.modelList()->models().at(0).bytesReceived, 0);
    QVERIFY(!QFileInfo::exists(local("m")));
    const QString why
        = untrusting.modelList()->index(0).data(ModelListModel::FailureRole).toString();
    QVERIFY2(why.startsWith("The server's certificate was refused: "), qPrintable(why));
    QVERIFY(m_repository->requests().isEmpty());
}

void tst_FileDownloader::windowsOfEightMiBUpToTheEnd()
{
    downloader()->setCatalogue(
        { testModel("snow", m_repository->url("ok", "large.gguf"), LargeSize) });
    QSignalSpy completed(downloader(), &FileDownloader::downloadCompleted);
    downloader()->startDownload("snow");
    QCOMPARE(state(0), int(ModelListModel::Downloading));
    QVERIFY(downloader()->isDownloading());
    QCOMPARE(downloader()->currentFile(), QStringLiteral("snow"));

    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Downloaded), 60000);
    QStringList expected;
    for (qint64 from = 0; from < LargeSize; from += 8388608)
        expected
            << QStringLiteral("bytes=%1-%2").arg(from).arg(qMin(from + 8388607, LargeSize - 1));
    QCOMPARE(ranges(), expected);
    QCOMPARE(expected.size(), 9);
    QCOMPARE(expected.last(), QStringLiteral("bytes=67108864-67309062"));
    QCOMPARE(bytes(0), LargeSize);
    QCOMPARE(sha256(local("snow")), sha256(served("large.gguf")));
    QCOMPARE(completed.size(), 1);
    QCOMPARE(completed.at(0), (QVariantList { "snow", "retrieval" }));
    QVERIFY(!downloader()->isDownloading());
    QVERIFY(downloader()->currentFile().isEmpty());
}

void tst_FileDownloader::windowThreadLeavesTheBytesToTheConnection()
{
    downloader()->setCatalogue(
        { testModel("snow", m_repository->url("ok", "large.gguf"), LargeSize) });
    QSignalSpy completed(downloader(), &FileDownloader::downloadCompleted);
    const qint64 processBefore = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
    const qint64 windowBefore = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    downloader()->startDownload("snow");
    // Waits in an event loop that wakes only for the downloader's events: a polling wait would
    // add its own wakeups to the window thread's time.
    QVERIFY(completed.wait(60000));
    QCOMPARE(state(0), int(ModelListModel::Downloaded));
    const qint64 window = cpuNs(CLOCK_THREAD_CPUTIME_ID) - windowBefore;
    const qint64 process = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
    QCOMPARE(sha256(local("snow")), sha256(served("large.gguf")));
    // Decrypting and writing 64 MiB is the connection's work; the window's thread only hears of
    // it now and then, and stays free for the window.
    qInfo("processor time: %.1f ms in all, %.1f ms on the window's thread", process / 1e6,
        window / 1e6);
    QVERIFY2(window * 10 < process,
        qPrintable(QStringLiteral("%1 ms of %2 ms").arg(window / 1e6).arg(process / 1e6)));
}

void tst_FileDownloader::completedModelIsChosenByItsType_data()
{
    QTest::addColumn<QString>("type");
    QTest::newRow("answer model") << "generation";
    QTest::newRow("retrieval model") << "retrieval";
}

void tst_FileDownloader::completedModelIsChosenByItsType()
{
    QFETCH(QString, type);
    downloader()->setCatalogue(
        { testModel("fresh", m_repository->url("ok", "small.gguf"), SmallSize, type) });
    downloader()->startDownload("fresh");
    QTRY_COMPARE(state(0), int(ModelListModel::Downloaded));
    QVERIFY(m_chat->llms().contains("fresh"));
    const bool answer = type == "generation";
    QCOMPARE(m_chat->answerLlm(), answer ? QStringLiteral("fresh") : QString());
    QCOMPARE(m_chat->retrieveLlm(), answer ? QString() : QStringLiteral("fresh"));
}

void tst_FileDownloader::accessTokenOnlyFromTheEnvironment_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QString>("authorization");
    QTest::newRow("none: no header") << QByteArray() << "-";
    QTest::newRow("token") << QByteArray("hf_0123456789abcdefghijklmnopqrstuvwx")
                           << "Bearer hf_0123456789abcdefghijklmnopqrstuvwx";
}

void tst_FileDownloader::accessTokenOnlyFromTheEnvironment()
{
    QFETCH(QByteArray, token);
    QFETCH(QString, authorization);
    if (token.isEmpty())
        qunsetenv("QUORVANE_MODEL_TOKEN");
    else
        qputenv("QUORVANE_MODEL_TOKEN", token);
    FileDownloader withToken(m_chat.get());
    qunsetenv("QUORVANE_MODEL_TOKEN");
    withToken.setCatalogue({ testModel("m", m_repository->url("ok", "medium.gguf"), MediumSize) });
    withToken.startDownload("m");
    QTRY_COMPARE(withToken.modelList()->models().at(0).state, int(ModelListModel::Downloaded));
    const QStringList requests = m_repository->requests();
    QCOMPARE(requests.size(), 3);
    for (const QString &request : requests)
        QVERIFY2(request.endsWith(" auth=" + authorization), qPrintable(request));
}

void tst_FileDownloader::accessTokenStaysWithTheRepository_data()
{
    QTest::addColumn<QString>("owner");
    QTest::newRow("redirected to another host") << "elsewhere";
    QTest::newRow("redirected to another port of the same host") << "otherport";
}

void tst_FileDownloader::accessTokenStaysWithTheRepository()
{
    QFETCH(QString, owner);
    qputenv("QUORVANE_MODEL_TOKEN", "hf_0123456789abcdefghijklmnopqrstuvwx");
    FileDownloader withToken(m_chat.get());
    qunsetenv("QUORVANE_MODEL_TOKEN");
    withToken.setCatalogue({ testModel("m", m_repository->url(owner, "medium.gguf"), MediumSize) });
    withToken.startDownload("m");
    QTRY_COMPARE_WITH_TIMEOUT(
        withToken.modelList()->models().at(0).state, int(ModelListModel::Downloaded), 30000);
    QCOMPARE(sha256(local("m")), sha256(served("medium.gguf")));
    // Every window asks the repository, which sends it to another host or port: that origin
    // never sees the repository's token.
    const QStringList requests = m_repository->requests();
    QCOMPARE(requests.size(), 6);
    for (int i = 0; i < requests.size(); ++i) {
        const QString &request = requests.at(i);
        const bool repository = i % 2 == 0;
        QVERIFY2(request.startsWith(repository ? "GET /" + owner + "/" : "GET /ok/"),
            qPrintable(request));
        QVERIFY2(request.endsWith(
                     repository ? " auth=Bearer hf_0123456789abcdefghijklmnopqrstuvwx" : " auth=-"),
            qPrintable(request));
    }
}

void tst_FileDownloader::onlyGoodBytesReachTheFile_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<int>("endState");
    QTest::addColumn<QStringList>("firstRanges");
    const int done = ModelListModel::Downloaded;
    const int paused = ModelListModel::Paused;
    QTest::newRow("ranges ignored: one whole response")
        << "norange" << done << QStringList { "bytes=0-8388607" };
    QTest::newRow("redirected, as the repository sends its files")
        << "redirect" << done
        << QStringList { "bytes=0-8388607", "bytes=0-8388607", "bytes=8388608-16777215" };
    QTest::newRow("50 redirects") << "hops50" << done << QStringList(51, "bytes=0-8388607");
    QTest::newRow("body in chunks")
        << "chunked" << done << QStringList { "bytes=0-8388607", "bytes=8388608-16777215" };
    QTest::newRow("body in gzip, then chunks, in one field")
        << "gzipchunked" << done << QStringList { "bytes=0-8388607", "bytes=8388608-16777215" };
    QTest::newRow("body in gzip, then chunks, in two fields")
        << "gzipthenchunked" << done << QStringList { "bytes=0-8388607", "bytes=8388608-16777215" };
    // The answer nobody asked for comes on the kept connection before the next request: it is
    // not taken for the next window's.
    QTest::newRow("two answers on one connection")
        << "twoanswers" << done << QStringList { "bytes=0-8388607", "bytes=8388608-16777215" };
    // Each window goes out on a connection of its own.
    QTest::newRow("kept connection closed when used again")
        << "oneperconnection" << done
        << QStringList { "bytes=0-8388607", "bytes=8388608-16777215", "bytes=16777216-20972296" };
    QTest::newRow("404 with an HTML body") << "e404" << paused << QStringList { "bytes=0-8388607" };
    QTest::newRow("500 with an HTML body") << "e500" << paused << QStringList { "bytes=0-8388607" };
    QTest::newRow("206 for another range")
        << "badrange" << paused << QStringList { "bytes=0-8388607" };
    // Content-Range is exactly the window asked for, of a file of the catalogue's size.
    QTest::newRow("206 for the first half of the range")
        << "short" << paused << QStringList { "bytes=0-8388607" };
    QTest::newRow("206 with another end")
        << "badend" << paused << QStringList { "bytes=0-8388607" };
    QTest::newRow("206 of a file of 77 bytes")
        << "badtotal" << paused << QStringList { "bytes=0-8388607" };
    QTest::newRow("206 starting at 2^64")
        << "hugestart" << paused << QStringList { "bytes=0-8388607" };
}

void tst_FileDownloader::onlyGoodBytesReachTheFile()
{
    QFETCH(QString, owner);
    QFETCH(int, endState);
    QFETCH(QStringList, firstRanges);
    downloader()->setCatalogue(
        { testModel("m", m_repository->url(owner, "medium.gguf"), MediumSize) });
    QSignalSpy completed(downloader(), &FileDownloader::downloadCompleted);
    downloader()->startDownload("m");
    QTRY_VERIFY_WITH_TIMEOUT(state(0) != ModelListModel::Downloading, 30000);
    QCOMPARE(state(0), endState);
    QCOMPARE(ranges().mid(0, firstRanges.size()), firstRanges);
    if (endState == ModelListModel::Downloaded) {
        QCOMPARE(sha256(local("m")), sha256(served("medium.gguf")));
        QCOMPARE(completed.size(), 1);
        if (owner == "norange")
            QCOMPARE(ranges().size(), 1);
        if (owner == "oneperconnection")
            QCOMPARE(ranges().size(), 3);
        // The windows were asked for once each, the stray answer's window too.
        if (owner == "twoanswers")
            QCOMPARE(ranges().size(), 3);
    } else {
        QCOMPARE(ranges().size(), 1);
        // Nothing came, and nothing of the try is left in the model folder.
        QVERIFY(!QFileInfo::exists(local("m")));
        QCOMPARE(bytes(0), 0);
        QCOMPARE(completed.size(), 0);
    }
}

void tst_FileDownloader::bytesPastTheWindowAreDropped_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("windows");
    QTest::newRow("206 with 1 MiB more, one window") << "longer"
                                                     << "small.gguf" << SmallSize << 1;
    QTest::newRow("206 with 1 MiB more, three windows") << "longer"
                                                        << "medium.gguf" << MediumSize << 3;
    QTest::newRow("206 with 1 MiB more and no length, three windows")
        << "longernolength"
        << "medium.gguf" << MediumSize << 3;
    QTest::newRow("206 without end, three windows") << "endless"
                                                    << "medium.gguf" << MediumSize << 3;
}

void tst_FileDownloader::bytesPastTheWindowAreDropped()
{
    QFETCH(QString, owner);
    QFETCH(QString, file);
    QFETCH(qint64, size);
    QFETCH(int, windows);
    downloader()->setCatalogue({ testModel("m", m_repository->url(owner, file), size) });
    QSignalSpy completed(downloader(), &FileDownloader::downloadCompleted);
    qint64 largest = 0;
    QObject watch;
    connect(downloader()->modelList(), &QAbstractItemModel::dataChanged, &watch,
        [&] { largest = qMax(largest, QFileInfo(local("m")).size()); });
    // One warning for every window that the server overran, and no more.
    const QRegularExpression dropped("sent more than the \\d+ bytes asked for");
    for (int i = 0; i < windows; ++i)
        QTest::ignoreMessage(QtWarningMsg, dropped);
    QTest::failOnWarning(dropped);

    downloader()->startDownload("m");
    QTRY_VERIFY_WITH_TIMEOUT(
        state(0) != ModelListModel::Downloading || QFileInfo(local("m")).size() > size, 30000);
    QCOMPARE(QFileInfo(local("m")).size(), size);
    QCOMPARE(state(0), int(ModelListModel::Downloaded));
    QVERIFY2(largest <= size, qPrintable(QString::number(largest)));
    QCOMPARE(sha256(local("m")), sha256(served(file)));
    QCOMPARE(ranges().size(), windows);
    QCOMPARE(bytes(0), size);
    QCOMPARE(completed.size(), 1);
}

void tst_FileDownloader::refusedAnswerLeavesTheFileAsItWas_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<qint64>("kept");
    QTest::addColumn<QString>("why");
    // A whole file replaces the partial one only when it is of the catalogue's size and no page.
    QTest::newRow("HTML page with 200 for the second window")
        << "html200" << qint64(8388608) << "The server sent a web page instead of the file";
    QTest::newRow("200 announcing ten times the file")
        << "larger" << qint64(0)
        << "The server sent a whole file of 209722970 bytes instead of the catalogue's 20972297";
    QTest::newRow("200 running on past the file")
        << "endless200" << qint64(0)
        << "The server sent a whole file longer than the catalogue's 20972297 bytes";
}

void tst_FileDownloader::refusedAnswerLeavesTheFileAsItWas()
{
    QFETCH(QString, owner);
    QFETCH(qint64, kept);
    QFETCH(QString, why);
    downloader()->setCatalogue(
        { testModel("m", m_repository->url(owner, "medium.gguf"), MediumSize) });
    qint64 largest = 0;
    QObject watch;
    connect(downloader()->modelList(), &QAbstractItemModel::dataChanged, &watch,
        [&] { largest = qMax(largest, QFileInfo(local("m")).size()); });
    downloader()->startDownload("m");
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Paused), 30000);
    QCOMPARE(failure(0), why);
    // A resume is refused the same way, and the good bytes stay.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QCOMPARE(bytes(0), kept);
        QCOMPARE(QFileInfo::exists(local("m")), kept > 0);
        if (kept > 0)
            QCOMPARE(sha256(local("m")), sha256(served("medium.gguf"), kept));
        QVERIFY2(largest <= MediumSize, qPrintable(QString::number(largest)));
        QVERIFY(!QFileInfo::exists(local("m") + ".part"));
        if (attempt == 0) {
            downloader()->resumeDownload("m");
            QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Paused), 30000);
        }
    }
}

void tst_FileDownloader::fileChangedOnTheServerIsNotMixed_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<int>("endState");
    QTest::newRow("server that honours If-Range: the new file, whole")
        << "changed" << int(ModelListModel::Downloaded);
    QTest::newRow("server that ignores If-Range: paused")
        << "changedignoringifrange" << int(ModelListModel::Paused);
}

void tst_FileDownloader::fileChangedOnTheServerIsNotMixed()
{
    QFETCH(QString, owner);
    QFETCH(int, endState);
    downloader()->setCatalogue(
        { testModel("m", m_repository->url(owner, "medium.gguf"), MediumSize) });
    downloader()->startDownload("m");
    QTRY_VERIFY_WITH_TIMEOUT(state(0) != ModelListModel::Downloading, 30000);
    QCOMPARE(state(0), endState);
    // The second request names the first answer's version of the file.
    const QStringList requests = m_repository->requests();
    QCOMPARE(requests.size(), 2);
    QVERIFY2(requests.at(0).contains(" ifrange=- "), qPrintable(requests.at(0)));
    static const QRegularExpression etag(" ifrange=\"[0-9a-f]+-[0-9a-f]+-[0-9a-f]+\" ");
    QVERIFY2(etag.match(requests.at(1)).hasMatch(), qPrintable(requests.at(1)));
    if (endState == ModelListModel::Downloaded) {
        QCOMPARE(sha256(local("m")), sha256(served("medium.gguf.v2")));
        QCOMPARE(ranges(), (QStringList { "bytes=0-8388607", "bytes=8388608-16777215" }));
    } else {
        QCOMPARE(bytes(0), 8388608);
        QCOMPARE(sha256(local("m")), sha256(served("medium.gguf"), 8388608));
        QCOMPARE(failure(0),
            QStringLiteral("The file changed on the server since its first part came; delete the "
                           "download and start it again"));
    }
}

void tst_FileDownloader::stalledWindowPausesWithItsBytes()
{
    QCOMPARE(downloader()->transferTimeout(), 30000);
    const int timeout = 1500;
    downloader()->setTransferTimeout(timeout);
    downloader()->setCatalogue(
        { testModel("m", m_repository->url("stall", "medium.gguf"), MediumSize) });
    QElapsedTimer clock;
    clock.start();
    downloader()->startDownload("m");
    QTRY_VERIFY_WITH_TIMEOUT(state(0) != ModelListModel::Downloading, 20000);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(state(0), int(ModelListModel::Paused));
    // The silence after the first 1000 bytes lasts the timeout, not less; load may add to it.
    QVERIFY2(
        elapsed >= timeout - 50 && elapsed < timeout + 8000, qPrintable(QString::number(elapsed)));
    QCOMPARE(bytes(0), 1000);
    QCOMPARE(QFileInfo(local("m")).size(), 1000);
    QCOMPARE(sha256(local("m")), sha256(served("medium.gguf"), 1000));
    QCOMPARE(failure(0), QStringLiteral("Nothing received for 1.5 seconds"));

    // The rest comes slowly, for far longer than the timeout, with short gaps: each byte that
    // comes starts the timeout again.
    serveFrom("slow", "medium.gguf");
    downloader()->resumeDownload("m");
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Downloaded), 60000);
    QCOMPARE(ranges().at(1), QStringLiteral("bytes=1000-8389607"));
    QVERIFY(clock.elapsed() > 3 * timeout);
    QCOMPARE(sha256(local("m")), sha256(served("medium.gguf")));
    // The resume names the version of the file its first bytes came from.
    QVERIFY2(!m_repository->requests().at(1).contains(" ifrange=- "),
        qPrintable(m_repository->requests().at(1)));
}

void tst_FileDownloader::droppedConnectionPausesAndResumeCompletes()
{
    downloader()->setCatalogue(
        { testModel("m", m_repository->url("dropat8388608", "medium.gguf"), MediumSize) });
    downloader()->startDownload("m");
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Paused), 30000);
    // The first window and the half of the second that came before the drop.
    const qint64 kept = 8388608 + 4194304;
    QCOMPARE(bytes(0), kept);
    QCOMPARE(sha256(local("m")), sha256(served("medium.gguf"), kept));

    // The rest comes slowly enough to watch the progress while the window runs: the bytes
    // already in the file and those of the running window.
    serveFrom("slow", "medium.gguf");
    downloader()->resumeDownload("m");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(local("m")).size() > kept + 1000000, 20000);
    QCOMPARE(state(0), int(ModelListModel::Downloading));
    const qint64 onDisk = QFileInfo(local("m")).size();
    QVERIFY2(onDisk < MediumSize, "the window ended before it could be watched");
    // The progress signal of a reply may lag its data a little.
    QVERIFY2(bytes(0) > kept && qAbs(bytes(0) - onDisk) < 1048576,
        qPrintable(QStringLiteral("%1 shown, %2 on disk").arg(bytes(0)).arg(onDisk)));
    QCOMPARE(downloader()->modelList()->index(0).data(ModelListModel::ProgressRole).toDouble(),
        double(bytes(0)) / MediumSize);
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Downloaded), 30000);
    QCOMPARE(ranges(),
        (QStringList { "bytes=0-8388607", "bytes=8388608-16777215", "bytes=12582912-20971519",
            "bytes=20971520-20972296" }));
    QCOMPARE(sha256(local("m")), sha256(served("medium.gguf")));
}

void tst_FileDownloader::wholeFileAfterPartialReplacesIt()
{
    downloader()->setCatalogue(
        { testModel("m", m_repository->url("dropat0", "medium.gguf"), MediumSize) });
    downloader()->startDownload("m");
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Paused), 30000);
    QCOMPARE(bytes(0), 4194304);
    // The repository now ignores ranges: the resume gets the whole file with 200.
    serveFrom("norange", "medium.gguf");
    downloader()->resumeDownload("m");
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Downloaded), 30000);
    QCOMPARE(ranges().last(), QStringLiteral("bytes=4194304-12582911"));
    QCOMPARE(QFileInfo(local("m")).size(), MediumSize);
    QCOMPARE(sha256(local("m")), sha256(served("medium.gguf")));
}

void tst_FileDownloader::pauseThenResumeAppendsFromTheFileSize()
{
    downloader()->setCatalogue(
        { testModel("m", m_repository->url("slow", "small.gguf"), SmallSize) });
    QSignalSpy downloadingChanged(downloader(), &FileDownloader::downloadingChanged);
    downloader()->startDownload("m");
    QTRY_VERIFY(bytes(0) > 200000);
    downloader()->pauseDownload("other");
    QCOMPARE(state(0), int(ModelListModel::Downloading));
    downloader()->pauseDownload("m");
    // The abort ends the window before pauseDownload returns.
    QCOMPARE(state(0), int(ModelListModel::Paused));
    QVERIFY(!downloader()->isDownloading());
    QCOMPARE(downloadingChanged.size(), 2);
    const qint64 kept = QFileInfo(local("m")).size();
    QVERIFY(kept > 0 && kept < SmallSize);
    QCOMPARE(bytes(0), kept);
    // The user's own pause is no failure.
    QCOMPARE(failure(0), QString());

    downloader()->resumeDownload("m");
    QCOMPARE(state(0), int(ModelListModel::Downloading));
    QCOMPARE(bytes(0), kept);
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Downloaded), 20000);
    QCOMPARE(ranges(),
        (QStringList { "bytes=0-1572866", QStringLiteral("bytes=%1-1572866").arg(kept) }));
    QCOMPARE(sha256(local("m")), sha256(served("small.gguf")));
}

void tst_FileDownloader::queueOrderAcrossPauseDeleteAndResume()
{
    const QString url = m_repository->url("slow", "small.gguf");
    downloader()->setCatalogue({ testModel("a", url, SmallSize), testModel("b", url, SmallSize),
        testModel("c", url, SmallSize), testModel("d", url, SmallSize) });
    QList<bool> downloadingValues;
    connect(downloader(), &FileDownloader::downloadingChanged, this,
        [&] { downloadingValues.append(downloader()->isDownloading()); });
    for (const char *name : { "a", "b", "c", "d", "b" })
        downloader()->startDownload(name);
    QCOMPARE(state(0), int(ModelListModel::Downloading));
    for (int row : { 1, 2, 3 })
        QCOMPARE(state(row), int(ModelListModel::Queued));

    downloader()->removeFromQueue("d");
    QCOMPARE(state(3), int(ModelListModel::NotDownloaded));

    QTRY_VERIFY(bytes(0) > 100000);
    downloadingValues.clear();
    downloader()->pauseDownload("a");
    // The next in the queue begins at once: downloading falls and rises again.
    QCOMPARE(state(0), int(ModelListModel::Paused));
    QCOMPARE(state(1), int(ModelListModel::Downloading));
    QCOMPARE(downloadingValues, (QList<bool> { false, true }));
    QCOMPARE(downloader()->currentFile(), QStringLiteral("b"));
    const qint64 keptA = QFileInfo(local("a")).size();
    QVERIFY(keptA > 0);

    QTRY_VERIFY(QFileInfo(local("b")).size() > 0);
    downloader()->deleteModel("b");
    QVERIFY(!QFileInfo::exists(local("b")));
    QCOMPARE(state(1), int(ModelListModel::NotDownloaded));
    QCOMPARE(bytes(1), 0);
    QCOMPARE(state(2), int(ModelListModel::Downloading));
    QCOMPARE(downloader()->currentFile(), QStringLiteral("c"));

    downloader()->resumeDownload("a");
    QCOMPARE(state(0), int(ModelListModel::Queued));
    QTRY_COMPARE_WITH_TIMEOUT(state(2), int(ModelListModel::Downloaded), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Downloaded), 20000);
    QVERIFY(!downloader()->isDownloading());
    // a from the start, b, c, then a again from its partial file; d never.
    const QStringList asked = ranges();
    QCOMPARE(asked.size(), 4);
    QCOMPARE(asked.at(3), QStringLiteral("bytes=%1-1572866").arg(keptA));
    QCOMPARE(sha256(local("a")), sha256(served("small.gguf")));
    QCOMPARE(sha256(local("c")), sha256(served("small.gguf")));
    QVERIFY(!QFileInfo::exists(local("d")));
    QCOMPARE(state(3), int(ModelListModel::NotDownloaded));

    // A downloaded model is deleted with its file.
    downloader()->deleteModel("c");
    QVERIFY(!QFileInfo::exists(local("c")));
    QCOMPARE(state(2), int(ModelListModel::NotDownloaded));
}

void tst_FileDownloader::completedFileThatIsNotGgufIsRemoved()
{
    downloader()->setCatalogue({ testModel("page", m_repository->url("ok", "page.gguf"), 300000) });
    QSignalSpy completed(downloader(), &FileDownloader::downloadCompleted);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("page is not a GGUF model file"));
    downloader()->startDownload("page");
    QTRY_VERIFY(!downloader()->isDownloading());
    QCOMPARE(state(0), int(ModelListModel::NotDownloaded));
    QCOMPARE(bytes(0), 0);
    QVERIFY(!QFileInfo::exists(local("page")));
    QCOMPARE(completed.size(), 0);
    QVERIFY(m_chat->retrieveLlm().isEmpty());
}

void tst_FileDownloader::unwritableModelFilePausesAtOnce_data()
{
    QTest::addColumn<bool>("diskFull");
    QTest::newRow("cannot be opened") << false;
    QTest::newRow("disk full") << true;
}

void tst_FileDownloader::unwritableModelFilePausesAtOnce()
{
    QFETCH(bool, diskFull);
    // Root may write anywhere: a folder in the file's place cannot be opened for writing, and
    // every write to /dev/full fails as on a full disk.
    if (diskFull)
        QVERIFY(QFile::link("/dev/full", local("stuck")));
    else
        QVERIFY(QDir().mkpath(local("stuck")));
    downloader()->setCatalogue(
        { testModel("stuck", m_repository->url("ok", "medium.gguf"), MediumSize),
            testModel("next", m_repository->url("ok", "small.gguf"), SmallSize) });
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot write"));
    downloader()->startDownload("stuck");
    downloader()->startDownload("next");
    QTRY_COMPARE(state(0), int(ModelListModel::Paused));
    QCOMPARE(bytes(0), 0);
    const QString why = failure(0);
    QVERIFY2(why.startsWith("Cannot write " + QDir::toNativeSeparators(local("stuck")) + ": ")
            && why.contains(diskFull ? "No space left on device" : "Is a directory"),
        qPrintable(why));
    // The queue goes on, and the stuck model is not asked for again.
    QTRY_COMPARE_WITH_TIMEOUT(state(1), int(ModelListModel::Downloaded), 20000);
    // The server's log is read as it comes: it holds the request of "next" once it is current.
    QTRY_VERIFY(ranges().contains("bytes=0-1572866"));
    QCOMPARE(ranges().count("bytes=0-8388607"), diskFull ? 1 : 0);
    QCOMPARE(state(0), int(ModelListModel::Paused));
}

void tst_FileDownloader::statesAtStartAndAfterAFolderChange()
{
    const auto writeLocal = [](const QString &path, qint64 size) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(size));
    };
    writeLocal(local("complete"), 1000);
    writeLocal(local("partial"), 400);
    writeLocal(local("oversized"), 1200);
    writeLocal(local("unknown"), 10);
    const QString url = m_repository->url("ok", "small.gguf");
    downloader()->setCatalogue({ testModel("complete", url, 1000),
        testModel("partial", url, SmallSize), testModel("oversized", url, 1000),
        testModel("missing", url, 1000), testModel("unknown", url, 0) });
    const QList<int> atStart = { ModelListModel::Downloaded, ModelListModel::NotDownloaded,
        ModelListModel::NotDownloaded, ModelListModel::NotDownloaded, ModelListModel::Downloaded };
    for (int row = 0; row < atStart.size(); ++row) {
        QCOMPARE(state(row), atStart.at(row));
        QCOMPARE(bytes(row), 0);
    }

    // Another folder, where only "partial" is complete.
    QTemporaryDir other;
    writeLocal(other.filePath("partial.gguf"), SmallSize);
    m_chat->setOraculdDir(other.path());
    const QList<int> afterChange = { ModelListModel::NotDownloaded, ModelListModel::Downloaded,
        ModelListModel::NotDownloaded, ModelListModel::NotDownloaded,
        ModelListModel::NotDownloaded };
    for (int row = 0; row < afterChange.size(); ++row)
        QCOMPARE(state(row), afterChange.at(row));
    QCOMPARE(bytes(1), SmallSize);

    // Back in the first folder, a partial file of other content is emptied and fetched anew.
    m_chat->setOraculdDir(m_models->path());
    QCOMPARE(state(1), int(ModelListModel::NotDownloaded));
    downloader()->startDownload("partial");
    QTRY_COMPARE_WITH_TIMEOUT(state(1), int(ModelListModel::Downloaded), 20000);
    QCOMPARE(ranges(), QStringList { "bytes=0-1572866" });
    QCOMPARE(sha256(local("partial")), sha256(served("small.gguf")));
}

void tst_FileDownloader::runningDownloadKeepsItsFolder()
{
    downloader()->setCatalogue(
        { testModel("m", m_repository->url("slow", "small.gguf"), SmallSize) });
    downloader()->startDownload("m");
    QTRY_VERIFY(bytes(0) > 100000);
    QTemporaryDir other;
    m_chat->setOraculdDir(other.path());
    QCOMPARE(state(0), int(ModelListModel::Downloading));
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Downloaded), 20000);
    QCOMPARE(sha256(local("m")), sha256(served("small.gguf")));
    QVERIFY(!QFileInfo::exists(other.filePath("m.gguf")));
}

void tst_FileDownloader::goneModelLeavesTheListAndTheChoices_data()
{
    QTest::addColumn<bool>("deletedHere");
    QTest::newRow("deleted in the downloader") << true;
    QTest::newRow("removed by other means, found at a refresh") << false;
}

void tst_FileDownloader::goneModelLeavesTheListAndTheChoices()
{
    QFETCH(bool, deletedHere);
    downloader()->setCatalogue(
        { testModel("m", m_repository->url("ok", "small.gguf"), SmallSize) });
    downloader()->startDownload("m");
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Downloaded), 20000);
    m_chat->setAnswerLlm("m");
    QCOMPARE(m_chat->answerLlm(), QStringLiteral("m"));
    QCOMPARE(m_chat->retrieveLlm(), QStringLiteral("m"));
    QSignalSpy listed(m_chat.get(), &Chat::llmsUpdated);
    QSignalSpy answerChanged(m_chat.get(), &Chat::answerLlmChanged);
    QSignalSpy retrievalChanged(m_chat.get(), &Chat::retrieveLlmChanged);

    if (deletedHere) {
        downloader()->deleteModel("m");
    } else {
        QVERIFY(QFile::remove(local("m")));
        downloader()->refreshModelStates();
    }
    QCOMPARE(state(0), int(ModelListModel::NotDownloaded));
    QCOMPARE(listed.size(), 1);
    QVERIFY(!m_chat->llms().contains("m"));
    QCOMPARE(m_chat->answerLlm(), QString());
    QCOMPARE(m_chat->retrieveLlm(), QString());
    QCOMPARE(answerChanged.size(), 1);
    QCOMPARE(retrievalChanged.size(), 1);
    // As for a chosen file missing at start: no longer applied, still stored.
    QSettings settings(QStringLiteral("Halvenmor"), QStringLiteral("Quorvane"));
    QCOMPARE(settings.value("ansLLM").toString(), QStringLiteral("m"));
    QCOMPARE(settings.value("retLLM").toString(), QStringLiteral("m"));
}

void tst_FileDownloader::unfinishedDownloadIsNotListed()
{
    downloader()->setCatalogue(
        { testModel("a", m_repository->url("slow", "small.gguf"), SmallSize) });
    downloader()->startDownload("a");
    QTRY_VERIFY(QFileInfo(local("a")).size() > 0);
    // Any refresh of the list, here the end of another download.
    m_chat->onModelDownloadCompleted("x", "neither");
    QVERIFY(!m_chat->llms().contains("a"));
    downloader()->pauseDownload("a");
    m_chat->onModelDownloadCompleted("x", "neither");
    QVERIFY(!m_chat->llms().contains("a"));
    downloader()->resumeDownload("a");
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Downloaded), 20000);
    QVERIFY(m_chat->llms().contains("a"));
    QCOMPARE(m_chat->retrieveLlm(), QStringLiteral("a"));
}

void tst_FileDownloader::partialCatalogueFileIsNoModel_data()
{
    QTest::addColumn<QString>("readAgain");
    QTest::newRow("at the next start") << "restart";
    QTest::newRow("after a refresh of the states") << "refresh";
    QTest::newRow("after a change of folder and back") << "folder";
}

void tst_FileDownloader::partialCatalogueFileIsNoModel()
{
    QFETCH(QString, readAgain);
    // Named and sized as the built-in retrieval model, so that a new start finds it too.
    const QString name = QStringLiteral("snowflake-arctic-embed-s-f16");
    QCOMPARE(builtInSize(name), LargeSize);
    downloader()->setCatalogue(
        { testModel(name, m_repository->url("slow", "large.gguf"), LargeSize) });
    // A file of the user's own, of any size, is a model.
    QFile own(m_models->filePath("own.gguf"));
    QVERIFY(own.open(QIODevice::WriteOnly) && own.write("GGUF") == 4);
    own.close();
    downloader()->startDownload(name);
    QTRY_VERIFY(bytes(0) > 100000);
    downloader()->pauseDownload(name);
    QCOMPARE(state(0), int(ModelListModel::Paused));
    storeSetting(QStringLiteral("retLLM"), name);

    if (readAgain == "restart") {
        m_chat.reset();
        m_chat = std::make_unique<Chat>();
        QCOMPARE(
            state(downloader()->modelList()->indexOf(name)), int(ModelListModel::NotDownloaded));
    } else if (readAgain == "refresh") {
        downloader()->refreshModelStates();
        QCOMPARE(state(0), int(ModelListModel::NotDownloaded));
        m_chat->onModelDownloadCompleted("x", "neither");
    } else {
        QTemporaryDir other;
        m_chat->setOraculdDir(other.path());
        m_chat->setOraculdDir(m_models->path());
        QCOMPARE(state(0), int(ModelListModel::NotDownloaded));
    }
    QVERIFY(QFileInfo(local(name)).size() > 0);
    QCOMPARE(m_chat->llms(), QStringList { "own" });
    // Neither chosen at start from the stored name, nor by name later.
    QCOMPARE(m_chat->retrieveLlm(), QString());
    m_chat->setAnswerLlm(name);
    m_chat->setRetrieveLlm(name);
    QCOMPARE(m_chat->answerLlm(), QString());
    QCOMPARE(m_chat->retrieveLlm(), QString());
}

void tst_FileDownloader::failedDownloadSaysWhyUntilResumedOrDeleted_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("resume");
    const QString path = QStringLiteral("/o/r/resolve/main/m.gguf");
    QTest::newRow("no server, deleted")
        << "https://127.0.0.1:9" + path << "Cannot connect to the server: " << false;
    QTest::newRow("HTTP 404, resumed")
        << "e404"
        << "The server answered 404 (Not Found): the file is not there" << true;
    QTest::newRow("HTTP 500, deleted")
        << "e500"
        << "The server answered 500 (Internal Server Error): it failed to send the file" << false;
    // The error's page is not read: the row pauses as soon as the head came.
    QTest::newRow("HTTP 500 with a page without end, resumed")
        << "endless500"
        << "The server answered 500 (Internal Server Error): it failed to send the file" << true;
    // The server's words are shown as they are, on one line, and no more than fit a tooltip.
    QTest::newRow("HTTP 500 with 16 KiB of HTML for a reason, deleted")
        << "longreason"
        << "The server answered 500 (<b>Internal</b> <i>Server</i> Error xxxx" << false;
    QTest::newRow("302 without a new address, resumed")
        << "nolocation"
        << "The server answered 302 without a new address" << true;
    QTest::newRow("another range, resumed")
        << "badrange"
        << "The server sent another part of the file than the one asked for" << true;
    QTest::newRow("redirected for ever, resumed")
        << "loop"
        << "The server redirected more than 50 times" << true;
    QTest::newRow("51 redirects, resumed") << "hops51"
                                           << "The server redirected more than 50 times" << true;
    QTest::newRow("redirected to plain HTTP, resumed")
        << "tohttp"
        << "The server redirected to an address that is not https" << true;
    QTest::newRow("server of another address, resumed")
        << "unnamed"
        << "no alternative certificate subject name matches target host name "
           "'127.0.0.2'"
        << true;
    QTest::newRow("server of another host name, resumed")
        << "othername"
        << "no alternative certificate subject name matches target host name "
           "'models.example'"
        << true;
    QTest::newRow("expired certificate, resumed")
        << "expired"
        << "The server's certificate was refused: SSL certificate problem: "
           "certificate has expired"
        << true;
    QTest::newRow("server of TLS 1.1 only, resumed")
        << "oldtls"
        << "No secure connection could be made: " << true;
    QTest::newRow("no HTTP, deleted") << "garbage"
                                      << "The server's answer is not HTTP" << false;
}

void tst_FileDownloader::failedDownloadSaysWhyUntilResumedOrDeleted()
{
    QFETCH(QString, url);
    QFETCH(QString, why);
    QFETCH(bool, resume);
    // The same server on other addresses: one its certificate does not name, one with an
    // expired certificate, one that speaks TLS 1.1 only; and under a name it is not.
    const QMap<QString, QString> elsewhere = { { "unnamed", "127.0.0.2" },
        { "expired", "127.0.0.3" }, { "oldtls", "127.0.0.4" }, { "othername", "models.example" } };
    const QString port = QString::number(QUrl(m_repository->url("ok", "m")).port());
    if (elsewhere.contains(url))
        url = m_repository->url("ok", "medium.gguf").replace("localhost", elsewhere.value(url));
    else if (!url.startsWith("https:"))
        url = m_repository->url(url, "medium.gguf");
    downloader()->findChild<HttpRangeClient *>()->setConnectTo(
        { "models.example:" + port + ":localhost:" + port });
    downloader()->setCatalogue({ testModel("m", url, MediumSize) });
    QElapsedTimer clock;
    clock.start();
    downloader()->startDownload("m");
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Paused), 20000);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(failure(0).contains(why), qPrintable(failure(0)));
    QVERIFY2(failure(0).size() <= 200 && !failure(0).contains('\n'), qPrintable(failure(0)));
    // Whatever the server sent, nothing came from where the download was refused.
    for (const QString &request : m_repository->requests())
        QVERIFY2(!request.startsWith("GET /ok/"), qPrintable(request));
    // The failed try leaves no empty file behind.
    QVERIFY(!QFileInfo::exists(local("m")));

    if (resume) {
        serveFrom("ok", "medium.gguf");
        downloader()->resumeDownload("m");
        QCOMPARE(state(0), int(ModelListModel::Downloading));
        QCOMPARE(failure(0), QString());
        QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Downloaded), 20000);
        QCOMPARE(sha256(local("m")), sha256(served("medium.gguf")));
    } else {
        downloader()->deleteModel("m");
        QCOMPARE(state(0), int(ModelListModel::NotDownloaded));
    }
    QCOMPARE(failure(0), QString());
}

void tst_FileDownloader::everyRequestCarriesTheTransferTimeout()
{
    auto *client = downloader()->findChild<HttpRangeClient *>();
    QVERIFY(client);
    QList<int> timeouts;
    connect(client, &HttpRangeClient::finished, this,
        [&](HttpRangeReply *reply) { timeouts.append(reply->transferTimeout()); });
    downloader()->setCatalogue(
        { testModel("m", m_repository->url("ok", "medium.gguf"), MediumSize) });
    downloader()->startDownload("m");
    QTRY_COMPARE_WITH_TIMEOUT(state(0), int(ModelListModel::Downloaded), 20000);
    // A window that receives nothing for 30 s ends, as the README promises.
    QCOMPARE(timeouts, (QList<int> { 30000, 30000, 30000 }));
}

QTEST_MAIN(tst_FileDownloader)
#include "tst_filedownloader.moc"

/*
 * Runs a built oraculd server process as a Qt Test suite, using the OraculdServer and
 * OraculdClient helpers. One shared server starts in initTestCase with the answer and retrieval
 * models. init gives each test function a fresh client connection, and cleanup drops it. Tests
 * send JSON messages over the local socket and compare the replies byte for byte, often ending
 * with the Sentinel delete, whose DELACK shows that everything sent before it was handled. Other
 * tests start servers of their own with altered command lines, model files, descriptor limits or
 * closed standard streams, then check the server's logged error text, its exit codes and, on
 * Linux, its descriptors, threads and memory under /proc.
 */
#include "oraculdclient.h"
#include "oraculdserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include <filesystem>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <sys/stat.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

using Bytes = QList<QByteArray>;

namespace {

// Builds the request by plain concatenation, so `doc` goes in unescaped and must hold no quote or
// backslash. For example, deleteRequest(3) gives {"type":"delete","doc":"none","index":3}.
QByteArray deleteRequest(int index, const QByteArray &doc = "none")
{
    return R"({"type":"delete","doc":")" + doc + R"(","index":)" + QByteArray::number(index) + "}";
}

// The exact reply bytes expected for a delete, with "index" before "type". For example, delack(-1)
// gives {"index":-1,"type":"DELACK"}.
QByteArray delack(int index)
{
    return R"({"index":)" + QByteArray::number(index) + R"(,"type":"DELACK"})";
}

// A delete whose index no other request uses. When its DELACK comes back, the server has handled
// every byte sent before it on that connection, and no earlier reply is still pending.
const QByteArray Sentinel = deleteRequest(424242);
// The line the server logs when the library's own loader fails. Counting it tells a loader failure
// apart from a refusal by the server's checks before loading.
const QString LoadFailed
    = QStringLiteral("LlamaBackend::loadModel: llama_model_load_from_file() failed");
// The exact references reply of an answer that cites nothing, as from an empty store.
const QByteArray NoSources = R"({"sources":[],"type":"ANSREFS"})";

// A GGUF file in good order whose architecture llama.cpp does not know: it passes every check of
// the file and fails only in the loader.
QByteArray unknownArchitectureModel()
{
    // Each value is appended in the host's byte order. The string lambda writes a 64-bit length
    // and then the bytes, with no terminator.
    QByteArray bytes("GGUF");
    const auto u32
        = [&bytes](quint32 value) { bytes.append(reinterpret_cast<const char *>(&value), 4); };
    const auto u64
        = [&bytes](quint64 value) { bytes.append(reinterpret_cast<const char *>(&value), 8); };
    const auto text = [&](const QByteArray &value) {
        u64(quint64(value.size()));
        bytes += value;
    };
    u32(3); // version
    u64(0); // tensors
    u64(1); // keys
    text("general.architecture");
    u32(8); // string
    text("nonsense");
    // The result is a header, one key-value pair and no tensor data at all.
    return bytes;
}

// True only when the file opened and every byte was written. A short write counts as failure, and
// opening WriteOnly replaces any earlier content.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Invalid JSON, or JSON that is not an object, gives an empty object. Lookups on it then fail
// comparisons instead of crashing.
QJsonObject replyObject(const QByteArray &reply)
{
    return QJsonDocument::fromJson(reply).object();
}

// The READYACK to a model request that refused `role`: its reason, or a note of what came.
QString refusalReason(const QByteArray &reply, const QString &role)
{
    const QJsonObject object = replyObject(reply);
    // The reply must be a READYACK that refused exactly `role` and loaded nothing. A combined
    // "retmodel,ansmodel" refusal does not match "ansmodel" alone.
    if (object.value("type") != QLatin1String("READYACK") || object.value("refused") != role
        || object.contains("loaded"))
        return QStringLiteral("<not a refusal of %1: %2>").arg(role, QString::fromUtf8(reply));
    // Gives an empty string when the reason is missing, which is why callers check isEmpty.
    return object.value("reason").toString();
}

QByteArray loadedReply(const QString &role)
{
    // For example, loadedReply("retmodel") gives {"loaded":"retmodel","type":"READYACK"}.
    return R"({"loaded":")" + role.toUtf8() + R"(","type":"READYACK"})";
}

QJsonObject chunkOf(const QString &doc, const QString &text)
{
    // Every chunk built here has index 0 and page 3. Only the document and its text vary.
    return QJsonObject { { "type", "chunk" }, { "doc", doc }, { "index", 0 }, { "page", 3 },
        { "text", text } };
}

QJsonObject chunksOf(const QString &doc, const QString &text)
{
    // Wraps one chunk in the "chunks" batch message that the server acknowledges with ACK.
    return QJsonObject { { "type", "chunks" }, { "chunks", QJsonArray { chunkOf(doc, text) } } };
}

// Stores a document's chunk and asks about it: the answer model answers, citing the document.
void answersFromAStoredDocument(OraculdClient &user)
{
    const QString doc = QStringLiteral("file:///docs/stored.pdf");
    user.send(chunksOf(doc, "Volcanoes erupted near the glacier lagoon."));
    // Waiting for the ACK makes sure the chunk is stored before the question arrives.
    QCOMPARE(user.nextReply(), QByteArray(R"({"type":"ACK"})"));
    user.send(R"({"type":"query","query":"Which volcanoes erupted near the glacier lagoon?"})");
    const OraculdClient::Answer reply = user.collectAnswer();
    // modelAnswer gives the text that the answer model is expected to produce. The references come
    // separately as raw bytes, and the document URL is found in them by substring.
    QCOMPARE(reply.text(), OraculdServer::modelAnswer("answer.txt"));
    QVERIFY2(reply.refs.contains(doc.toUtf8()), reply.refs.constData());
}

#ifdef Q_OS_LINUX
// Bytes written on the connection that the server has not read yet.
int unreadBytes(QLocalSocket &socket)
{
    int pending = -1;
    // SIOCOUTQ reports how many bytes of this socket's send queue the peer has not taken yet. A
    // failed ioctl gives -1, which is never 0, so a waiting caller keeps polling until its
    // timeout.
    if (::ioctl(int(socket.socketDescriptor()), SIOCOUTQ, &pending) != 0)
        return -1;
    return pending;
}

// The descriptors a process holds open.
int openDescriptors(qint64 processId)
{
    // The error_code overloads keep the filesystem calls from throwing. Any error, including a
    // process that has already ended, gives -1 instead of a partial count.
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator entry(
             "/proc/" + std::to_string(processId) + "/fd", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        ++count;
    return error ? -1 : count;
}

// The threads a process runs.
int threadCount(qint64 processId)
{
    QDir tasks(QStringLiteral("/proc/%1/task").arg(processId));
    // Each thread of a Linux process appears as one subfolder of /proc/<pid>/task. A missing
    // folder gives -1.
    return tasks.exists() ? int(tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()) : -1;
}
#endif

// Waits until the server has read everything written on `socket`, so that what is written next
// comes in a read of its own.
bool waitUntilRead(QLocalSocket &socket)
{
#ifdef Q_OS_LINUX
    // Polls for up to 60 s until the send queue is empty, meaning the server has read all of it.
    return QTest::qWaitFor([&socket] { return unreadBytes(socket) == 0; }, 60000);
#else
    Q_UNUSED(socket);
    // Without SIOCOUTQ, a fixed pause is taken as long enough, and success is always reported.
    QTest::qWait(50);
    return true;
#endif
}

} // namespace

// The built server over its real socket: start-up, greeting, framing, the replies of the message
// catalogue byte for byte, and input it must survive.
class tst_Oraculd : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first test: it builds the damaged model files and starts the shared
    // server.
    void initTestCase();
    // Runs before each test function and each data row. It opens a new client, which becomes the
    // server's newest connection.
    void init();
    void cleanup();

    void greetsEachConnectionAndAnswersTheNewest();
    void repliesWithExactBytes_data();
    void repliesWithExactBytes();
    void answersNothingToWhatItCannotHandle_data();
    void answersNothingToWhatItCannotHandle();
    void deliversEveryMessageOnceAndInOrder_data();
    void deliversEveryMessageOnceAndInOrder();
    void readsNoiseTheSameHoweverTheSocketCutsIt_data();
    void readsNoiseTheSameHoweverTheSocketCutsIt();
    void survivesRandomBytesOnAConnection();
    void handlesWhatAClosedConnectionSent();
    void answersTheNewestConnectionStillOpen();

    void startsFromItsCommandLine_data();
    void startsFromItsCommandLine();
    void startsWithItsStandardInputAndOutputClosed();
    void answersAlikeWhenItsModelFilesChange_data();
    void answersAlikeWhenItsModelFilesChange();
    void reportsASocketItCannotListenOn();
    void listensAgainAfterRunningOutOfDescriptors();
    void listensAgainOnItsOwnOnceDescriptorsAreFree();
    void keepsItsAnswerModelWhenAnotherCannotBeLoaded_data();
    void keepsItsAnswerModelWhenAnotherCannotBeLoaded();
    void keepsItsAnswerModelWhenItsFileIsGone();
    void freesTheConnectionsItsClientsClose();
    void keepsNoComputeThreadsOfItsStartUp();
    void refusesARetrievalModelThatCannotEmbed_data();
    void refusesARetrievalModelThatCannotEmbed();
    void emptiesItsStoreWhateverBecomesOfARetrievalModel_data();
    void emptiesItsStoreWhateverBecomesOfARetrievalModel();

private:
    // Counts the JSON parse warnings in the shared server's log so far. Tests compare the count
    // before and after sending.
    int parseWarnings();
    QString tempFile(const QString &name) const;

    // Holds the damaged model files. It is also exported as TMPDIR in this process's environment.
    QTemporaryDir privateTemp;
    // Shared by all tests that do not start a server of their own. Tests that change its models
    // set them back before they end.
    std::unique_ptr<OraculdServer> server;
    std::unique_ptr<OraculdClient> client;
};

void tst_Oraculd::initTestCase()
{
    QVERIFY(privateTemp.isValid());
    // Set before the shared server or any other server is started.
    qputenv("TMPDIR", privateTemp.path().toLocal8Bit());

    // Model files that cannot be loaded, each in its own way.
    QFile answer(OraculdServer::model("answer.gguf"));
    QVERIFY(answer.open(QIODevice::ReadOnly));
    const QByteArray model = answer.readAll();
    // The answer model without its last 4096 bytes.
    QVERIFY(writeFile(tempFile("truncated.gguf"), model.left(model.size() - 4096)));
    QFile retrieval(OraculdServer::model("retrieval.gguf"));
    QVERIFY(retrieval.open(QIODevice::ReadOnly));
    const QByteArray embedder = retrieval.readAll();
    // Only the first half of the retrieval model.
    QVERIFY(writeFile(tempFile("retrieval-cut.gguf"), embedder.left(embedder.size() / 2)));
    // Starts with the GGUF magic but holds no real header.
    QVERIFY(writeFile(tempFile("not-a-model.gguf"), "GGUF, but not really a model"));
    QVERIFY(writeFile(tempFile("unknown-architecture.gguf"), unknownArchitectureModel()));
    // A folder whose name looks like a model file.
    QVERIFY(QDir().mkpath(tempFile("folder.gguf")));
#ifdef Q_OS_UNIX
    // Nothing ever writes to it: a loader that opens it waits for ever.
    QCOMPARE(::mkfifo(QFile::encodeName(tempFile("fifo.gguf")).constData(), 0600), 0);
#endif

    server = std::make_unique<OraculdServer>();
    // On failure, the server's error output becomes the test's failure message.
    QVERIFY2(server->start({ "-ma", OraculdServer::model("answer.gguf"), "-mr",
                 OraculdServer::model("retrieval.gguf") }),
        qPrintable(server->errorOutput()));
}

void tst_Oraculd::init()
{
    client = std::make_unique<OraculdClient>();
    // The client is connected after the server started, so it is the newest connection, and that
    // is the one replies go to.
    QVERIFY(client->connectTo(server->socketPath()));
}

void tst_Oraculd::cleanup()
{
    // Closes this test's connection before the next init opens another.
    client.reset();
}

QString tst_Oraculd::tempFile(const QString &name) const
{
    return QDir(privateTemp.path()).filePath(name);
}

int tst_Oraculd::parseWarnings()
{
    return server->errorOutput().count(QLatin1String("Failed to parse JSON:"));
}

void tst_Oraculd::greetsEachConnectionAndAnswersTheNewest()
{
    // Opened after `client`, so this connection is now the newest.
    OraculdClient newer;
    QVERIFY(newer.connectTo(server->socketPath()));

    // What the older connection still sends is handled, but answered on the newer one.
    client->send(deleteRequest(11));
    QCOMPARE(newer.nextReply(), delack(11));
    newer.send(deleteRequest(12));
    QCOMPARE(newer.nextReply(), delack(12));
    // An empty result within 200 ms shows the older connection received neither reply.
    QCOMPARE(client->nextReply(200), QByteArray());
}

void tst_Oraculd::repliesWithExactBytes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("delete") << deleteRequest(3) << delack(3);
    // A delete without an index is answered with index -1.
    QTest::newRow("delete without index")
        << QByteArray(R"({"type":"delete","doc":"none"})") << delack(-1);
    QTest::newRow("delete without doc")
        << QByteArray(R"({"index":8,"type":"delete"})") << delack(8);
    // An index that is not an integer in int range comes back as 0: a fraction, 3000000000,
    // 1.5e300 and the text "7" all give delack(0).
    QTest::newRow("index with a fraction")
        << QByteArray(R"({"type":"delete","doc":"none","index":2.5})") << delack(0);
    QTest::newRow("index beyond int")
        << QByteArray(R"({"type":"delete","doc":"none","index":3000000000})") << delack(0);
    QTest::newRow("index far beyond int")
        << QByteArray(R"({"type":"delete","doc":"none","index":1.5e300})") << delack(0);
    QTest::newRow("index as text")
        << QByteArray(R"({"type":"delete","doc":"none","index":"7"})") << delack(0);
    // 2147483647, the largest int, comes back unchanged.
    QTest::newRow("largest index") << deleteRequest(2147483647) << delack(2147483647);
    QTest::newRow("empty chunks") << QByteArray(R"({"type":"chunks","chunks":[]})")
                                  << QByteArray(R"({"type":"ACK"})");
    QTest::newRow("chunks without member")
        << QByteArray(R"({"type":"chunks"})") << QByteArray(R"({"type":"ACK"})");
    // Entries that are not chunk objects are skipped, yet the batch is still acknowledged.
    QTest::newRow("chunks that are no chunks")
        << QByteArray(R"({"type":"chunks","chunks":[{"type":"Chunk","text":"t"},5,"x"]})")
        << QByteArray(R"({"type":"ACK"})");
    QTest::newRow("chunks not an array")
        << QByteArray(R"({"type":"chunks","chunks":{"type":"chunk"}})")
        << QByteArray(R"({"type":"ACK"})");
    // A model request that names no path gets a bare READYACK that neither loads nor refuses.
    QTest::newRow("model request without a path")
        << QByteArray(R"({"type":"retmodel"})") << QByteArray(R"({"type":"READYACK"})");
    // "retmodel_" is not a path key, so this request also names no path.
    QTest::newRow("answer model request without a path") << QByteArray(
        R"({"type":"ansmodel","retmodel_":"x"})") << QByteArray(R"({"type":"READYACK"})");
    // When both roles are refused, the reasons are joined with "; " in the order retmodel, then
    // ansmodel. "refused" lists both roles, separated by commas.
    QTest::newRow("both models refused: each reason names its role")
        << R"({"type":"retmodel","retmodel":")" + tempFile("folder.gguf").toUtf8()
            + R"(","ansmodel":")" + tempFile("not-a-model.gguf").toUtf8() + R"("})"
        << QByteArray(R"({"reason":"retmodel: is a folder, not a model file; )"
                      R"(ansmodel: is not a GGUF model file, or its header is damaged",)"
                      R"("refused":"retmodel,ansmodel","type":"READYACK"})");
}

void tst_Oraculd::repliesWithExactBytes()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    client->send(request);
    QCOMPARE(client->nextReply(), reply);
    // If the request had left any extra reply, it would arrive here instead of the Sentinel's
    // DELACK.
    client->send(Sentinel);
    QCOMPARE(client->nextReply(), delack(424242));
}

void tst_Oraculd::answersNothingToWhatItCannotHandle_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // True when the server must log "Failed to parse JSON:" for these bytes. Objects with an
    // unknown or missing type are ignored without a warning.
    QTest::addColumn<bool>("parseWarning");

    QTest::newRow("online reply type") << QByteArray(R"({"type":"ANS","answer":"x"})") << false;
    QTest::newRow("empty object") << QByteArray("{}") << false;
    QTest::newRow("type not a string") << QByteArray(R"({"type":2,"index":1})") << false;
    // Valid JSON, but an array and not an object, so it is warned about and not handled.
    QTest::newRow("array") << QByteArray(R"([{"type":"delete","index":1}])") << true;
    QTest::newRow("garbage") << QByteArray("hello, server") << true;
    // The brace sits inside a top-level string, so it must not start a message.
    QTest::newRow("top-level string holding a brace") << QByteArray(R"("{")") << true;
    QTest::newRow("top-level string holding braces both ways") << QByteArray(R"("a}b{c")") << true;
    QTest::newRow("invalid UTF-8 in a string")
        << QByteArray("{\"type\":\"delete\",\"doc\":\"\xff\xc3\",\"index\":5}") << true;
    QTest::newRow("number out of range")
        << QByteArray(R"({"type":"delete","doc":"none","index":1e999})") << true;
    // Ten thousand nested arrays must be rejected without harming the server.
    QTest::newRow("10000 levels of nesting") << QByteArray(R"({"type":"delete","index":1,"deep":)"
        + QByteArray(10000, '[') + QByteArray(10000, ']') + "}")
                                             << true;

    // Bytes that open no value: everything is dropped as garbage.
    QRandomGenerator random(7);
    QByteArray noise(65536, '\0');
    for (char &byte : noise) {
        // Any '{' or '[' is drawn again, so no byte can open a value.
        do
            byte = char(random.bounded(256));
        while (byte == '{' || byte == '[');
    }
    QTest::newRow("random bytes that open no value") << noise << true;
}

void tst_Oraculd::answersNothingToWhatItCannotHandle()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, parseWarning);

    const int warningsBefore = parseWarnings();
    // Nothing is expected in reply to these bytes. The Sentinel's DELACK then shows they were
    // taken and passed over.
    client->send(bytes);
    client->send(Sentinel);
    QCOMPARE(client->nextReply(), delack(424242));
    // The log may lag behind the reply, hence the retry.
    if (parseWarning)
        QTRY_VERIFY(parseWarnings() > warningsBefore);
}

void tst_Oraculd::deliversEveryMessageOnceAndInOrder_data()
{
    QTest::addColumn<Bytes>("writes");
    // One reply per complete message, in the order the messages were sent.
    QTest::addColumn<Bytes>("replies");

    QTest::newRow("two in one write")
        << Bytes { deleteRequest(1) + deleteRequest(2) } << Bytes { delack(1), delack(2) };
    QTest::newRow("split across writes")
        << Bytes { R"({"type":"del)", R"(ete","doc":"a","index":4})" } << Bytes { delack(4) };
    // The escaped quote keeps the string open, and the write is cut between two braces inside it.
    // Neither brace may count as a message boundary.
    QTest::newRow("braces inside a string, split between them") << Bytes {
        QByteArray("{\"type\":\"delete\",\"doc\":\"} {\\\"}"), QByteArray(" {\",\"index\":5}")
    } << Bytes { delack(5) };
    // The first write holds one whole message and the start of another, and the second write holds
    // the rest of it plus one more.
    QTest::newRow("whole, half, rest and another") << Bytes {
        deleteRequest(7) + R"({"type":"delete",)", R"("doc":"x","index":8})" + deleteRequest(9)
    } << Bytes { delack(7), delack(8), delack(9) };
    // The text before the first brace is passed over, and the message after it is still answered.
    QTest::newRow("garbage before a message")
        << Bytes { "not json at all " + deleteRequest(6) } << Bytes { delack(6) };
    // A 20 MiB document name, still within the size one message may take.
    QTest::newRow("20 MB message")
        << Bytes { deleteRequest(10, QByteArray(20 * 1024 * 1024, 'x')) } << Bytes { delack(10) };
    // Past the 64 MiB that one message may take: it is dropped, and what follows is read.
    QTest::newRow("65 MiB message dropped, the next one answered")
        << Bytes { R"({"type":"query","query":")" + QByteArray(65 * 1024 * 1024, '{') + "\"}"
               + deleteRequest(13) }
        << Bytes { delack(13) };

    Bytes many;
    QByteArray burst;
    // The requests use indices 1000 to 1199, all in one write, so all 200 DELACKs must come back
    // in that order.
    for (int i = 0; i < 200; ++i) {
        burst += deleteRequest(1000 + i);
        many << delack(1000 + i);
    }
    QTest::newRow("200 in one write") << Bytes { burst } << many;
}

void tst_Oraculd::deliversEveryMessageOnceAndInOrder()
{
    QFETCH(Bytes, writes);
    QFETCH(Bytes, replies);

    for (const QByteArray &bytes : writes) {
        client->send(bytes);
        // Each write in a read of its own.
        QVERIFY(waitUntilRead(client->socket()));
    }
    Bytes received;
    for (int i = 0; i < replies.size(); ++i)
        received << client->nextReply(20000);
    QCOMPARE(received, replies);
    client->send(Sentinel);
    QCOMPARE(client->nextReply(), delack(424242));
}

void tst_Oraculd::readsNoiseTheSameHoweverTheSocketCutsIt_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Bytes>("replies");

    QTest::newRow("a string holding a brace")
        << R"("a{b" )" + deleteRequest(41) << Bytes { delack(41) };
    // A complete top-level string before the message is dropped whole.
    QTest::newRow("a string") << R"("xx" )" + deleteRequest(42) << Bytes { delack(42) };
    // The quote opens a string that the message's own quotes keep open up to the line break.
    QTest::newRow("a lone quote before a message")
        << "\"" + deleteRequest(43) + "\n" + deleteRequest(44) << Bytes { delack(44) };
}

void tst_Oraculd::readsNoiseTheSameHoweverTheSocketCutsIt()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Bytes, replies);

    // Tries every split point, from 0 to the full length. Cuts 0 and size leave the first or the
    // second write empty.
    for (qsizetype cut = 0; cut <= bytes.size(); ++cut) {
        // A new connection for each cut keeps leftover bytes from one cut away from the next.
        // Being the newest connection, it also receives the replies.
        OraculdClient cutting;
        QVERIFY(cutting.connectTo(server->socketPath()));
        cutting.send(bytes.left(cut));
        QVERIFY(waitUntilRead(cutting.socket()));
        cutting.send(bytes.mid(cut));
        Bytes received;
        for (int i = 0; i < replies.size(); ++i)
            received << cutting.nextReply();
        // The failure message names the cut and what came back.
        QVERIFY2(received == replies,
            qPrintable(QStringLiteral("cut after %1 bytes: %2")
                           .arg(cut)
                           .arg(QString::fromUtf8(received.join(' ')))));
    }
}

void tst_Oraculd::survivesRandomBytesOnAConnection()
{
    // Random bytes can open a value that never closes; that holds up only their own connection.
    QRandomGenerator random(11);
    // 256 KiB of bytes drawn with a fixed seed, any of which may be '{' or '['.
    QByteArray noise(256 * 1024, '\0');
    for (char &byte : noise)
        byte = char(random.bounded(256));
    // `client` stays connected with whatever value the noise may have left open.
    client->send(noise);

    OraculdClient fresh;
    // A second connection opened after the noise must still be read and answered.
    QVERIFY(fresh.connectTo(server->socketPath()));
    fresh.send(deleteRequest(77));
    QCOMPARE(fresh.nextReply(), delack(77));
}

void tst_Oraculd::handlesWhatAClosedConnectionSent()
{
    const QStringList docs { "file:///docs/gone-1.pdf", "file:///docs/gone-2.pdf",
        "file:///docs/gone-3.pdf" };
    QByteArray batches;
    // Three one-chunk batches, each a separate compact JSON message, all sent in one write.
    for (const QString &doc : docs) {
        batches += QJsonDocument(QJsonObject { { "type", "chunks" },
                                     { "chunks",
                                         QJsonArray { chunkOf(doc,
                                             "Volcanoes erupted near the glacier lagoon.") } } })
                       .toJson(QJsonDocument::Compact);
    }
    // Written and closed at once, and taken by the worker while no connection is there to be
    // answered on: the server logs each message it takes.
    const qsizetype taken = server->errorOutput().count(QLatin1String("Processing"));
    client->send(batches);
    client->socket().disconnectFromServer();
    client.reset();
    // Waits for three more "Processing" lines, one per batch.
    QTRY_VERIFY_WITH_TIMEOUT(
        server->errorOutput().count(QLatin1String("Processing")) >= taken + 3, 60000);

    // The next connection's query must cite all three documents, so every batch was stored.
    OraculdClient next;
    QVERIFY(next.connectTo(server->socketPath()));
    next.send(R"({"type":"query","query":"Which volcanoes erupted near the glacier lagoon?"})");
    const QByteArray refs = next.collectAnswer().refs;
    for (const QString &doc : docs)
        QVERIFY2(refs.contains(doc.toUtf8()), refs.constData());

    // Deletes the three documents so the shared store is as it was. The index sent, 1, comes back
    // in each DELACK.
    for (const QString &doc : docs) {
        next.send(QJsonObject { { "type", "delete" }, { "doc", doc }, { "index", 1 } });
        QCOMPARE(next.nextReply(), delack(1));
    }
}

void tst_Oraculd::answersTheNewestConnectionStillOpen()
{
#ifndef Q_OS_LINUX
    QSKIP("counts the server's descriptors in /proc");
#else
    // A server of its own, so that only this test's connections come and go.
    OraculdServer own;
    QVERIFY2(own.start({ "-ma", OraculdServer::model("answer.gguf"), "-mr",
                 OraculdServer::model("retrieval.gguf") }),
        qPrintable(own.errorOutput()));
    // Counts the descriptors of this test's own server through /proc.
    const auto descriptors = [&own] { return openDescriptors(own.processId()); };
    OraculdClient oldest;
    QVERIFY(oldest.connectTo(own.socketPath()));
    OraculdClient middle;
    QVERIFY(middle.connectTo(own.socketPath()));
    // The baseline, counted while both connections are open.
    const int withTwo = descriptors();
    {
        OraculdClient passing;
        QVERIFY(passing.connectTo(own.socketPath()));
        // While `passing` is open, the server holds exactly one more descriptor.
        QCOMPARE(descriptors(), withTwo + 1);
    }
    // The server has let go of the connection that came and went.
    QTRY_COMPARE(descriptors(), withTwo);
    oldest.send(deleteRequest(31));
    // The message comes from `oldest` but is answered on `middle`, the newest connection still
    // open.
    QCOMPARE(middle.nextReply(), delack(31));

    middle.socket().disconnectFromServer();
    // The drop in descriptors shows the server has seen `middle` close before the next request is
    // sent.
    QTRY_COMPARE(descriptors(), withTwo - 1);
    oldest.send(deleteRequest(32));
    // With `middle` gone, `oldest` is the newest open connection again and gets the reply.
    QCOMPARE(oldest.nextReply(), delack(32));
    answersFromAStoredDocument(oldest);
#endif
}

void tst_Oraculd::startsFromItsCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    // -2: serves on its socket; otherwise the exit code.
    QTest::addColumn<int>("outcome");
    // Text that must appear in the server's error output. When it is empty, the serving check
    // instead demands that no model failed to load.
    QTest::addColumn<QString>("errorText");

    const QString answer = OraculdServer::model("answer.gguf");
    const QString retrieval = OraculdServer::model("retrieval.gguf");
    const QString missing = QDir(privateTemp.path()).filePath("missing.gguf");
    const QString refused = QStringLiteral("Answer model \"%1\" %2");

    QTest::newRow("answer first") << QStringList { "-ma", answer, "-mr", retrieval } << -2
                                  << QString();
    QTest::newRow("retrieval first")
        << QStringList { "-mr", retrieval, "-ma", answer } << -2 << QString();
    // A later -mr replaces an earlier one, and --verbose is accepted among the options.
    QTest::newRow("later -mr wins") << QStringList { "-mr", missing, "--verbose", "-ma", answer,
        "-mr", retrieval } << -2 << QString();
    // The last -mr names a missing file: the retrieval model is reported once, but the server
    // still serves.
    QTest::newRow("missing retrieval model keeps serving")
        << QStringList { "-mr", retrieval, "-ma", answer, "-mr", missing } << -2
        << QStringLiteral("Retrieval model \"%1\" could not be loaded").arg(missing);
    // -ma takes the next argument, "-mr", as its file name. That file cannot be opened, so the
    // server exits with code 1.
    QTest::newRow("-ma -mr takes -mr as the answer model")
        << QStringList { "-ma", "-mr", retrieval } << 1 << refused.arg("-mr", "cannot be opened");
    QTest::newRow("missing answer model") << QStringList { "-ma", missing, "-mr", retrieval } << 1
                                          << refused.arg(missing, "cannot be opened");
    QTest::newRow("truncated answer model") << QStringList { "-ma", tempFile("truncated.gguf"),
        "-mr", retrieval } << 1 << refused.arg(tempFile("truncated.gguf"), "is truncated");
    QTest::newRow("answer model llama.cpp cannot load")
        << QStringList { "-ma", tempFile("unknown-architecture.gguf"), "-mr", retrieval } << 1
        << refused.arg(tempFile("unknown-architecture.gguf"), "cannot be loaded: " + LoadFailed);
    // The answer model is accepted as the retrieval model, so it can embed.
    QTest::newRow("answer model as the retrieval model embeds")
        << QStringList { "-ma", answer, "-mr", answer } << -2 << QString();
    const QString ranking = OraculdServer::model("ranking.gguf");
    // A ranking model is refused for retrieval, yet the server keeps serving.
    QTest::newRow("ranking model refused as the retrieval model")
        << QStringList { "-ma", answer, "-mr", ranking } << -2
        << QStringLiteral("Retrieval model \"%1\" could not be loaded").arg(ranking);
    QTest::newRow("unknown chat template rendered from its text") << QStringList {
        "-ma", OraculdServer::model("answer-unknown-template.gguf"), "-mr", retrieval
    } << -2 << "is not one llama.cpp knows by name";
    QTest::newRow("broken chat template falls back to chatml") << QStringList {
        "-ma", OraculdServer::model("answer-broken-template.gguf"), "-mr", retrieval
    } << -2 << "prompts are formatted as chatml";
#ifdef Q_OS_UNIX
    // A FIFO is not accepted for either role: as the retrieval model it is only reported, as the
    // answer model it ends the server.
    QTest::newRow("FIFO as the retrieval model")
        << QStringList { "-ma", answer, "-mr", tempFile("fifo.gguf") } << -2
        << QStringLiteral("Retrieval model \"%1\" could not be loaded").arg(tempFile("fifo.gguf"));
    QTest::newRow("FIFO as the answer model") << QStringList { "-ma", tempFile("fifo.gguf"), "-mr",
        retrieval } << 1 << refused.arg(tempFile("fifo.gguf"), "is not a regular file");
#endif
    // A wrong or incomplete command line prints the usage text and exits with 255.
    QTest::newRow("only -ma") << QStringList { "-ma", answer } << 255 << "Usage: oraculd";
    QTest::newRow("-mr without a value")
        << QStringList { "-ma", answer, "-mr" } << 255 << "Usage: oraculd";
    QTest::newRow("options in other letter case")
        << QStringList { "-MA", answer, "-MR", retrieval } << 255 << "Usage: oraculd";
    QTest::newRow("no arguments") << QStringList() << 255 << "Usage: oraculd";
}

void tst_Oraculd::startsFromItsCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, outcome);
    QFETCH(QString, errorText);

    OraculdServer other;
    const bool listening = other.start(arguments);
    // A serving server must store a chunk, cite it and answer with the expected text.
    if (outcome == -2) {
        QVERIFY2(listening, qPrintable(other.errorOutput()));
        OraculdClient greeted;
        QVERIFY(greeted.connectTo(other.socketPath()));
        greeted.send(R"({"type":"chunks","chunks":[{"type":"chunk","doc":"d","text":"lava"}]})");
        QCOMPARE(greeted.nextReply(), QByteArray(R"({"type":"ACK"})"));
        greeted.send(R"({"type":"query","query":"hello"})");
        const OraculdClient::Answer reply = greeted.collectAnswer();
        QVERIFY(!reply.refs.isEmpty());
        QCOMPARE(reply.text(), OraculdServer::modelAnswer("answer.txt"));
        if (errorText.isEmpty())
            QVERIFY(!other.errorOutput().contains("could not be loaded"));
        else
            QCOMPARE(other.errorOutput().count(errorText), 1);
    } else {
        // start reports no listening server, and the process must end normally with the expected
        // code.
        QVERIFY(!listening);
        QVERIFY(other.waitForExit());
        QCOMPARE(other.exitStatus(), QProcess::NormalExit);
        QCOMPARE(other.exitCode(), outcome);
        // The library's own failure is named only when the library was asked.
        QCOMPARE(other.errorOutput().contains(LoadFailed), errorText.contains(LoadFailed));
    }
    // In both branches, the expected text must appear in the error output.
    if (!errorText.isEmpty())
        QVERIFY2(other.errorOutput().contains(errorText), qPrintable(other.errorOutput()));
}

void tst_Oraculd::startsWithItsStandardInputAndOutputClosed()
{
#ifndef Q_OS_UNIX
    QSKIP("closes descriptors 0 and 1 of the server");
#else
    // The first files the server opens then take descriptors 0 and 1, which a model check's
    // child process has as its standard channels.
    const QString answer = OraculdServer::model("answer.gguf");
    const QString retrieval = OraculdServer::model("retrieval.gguf");
    OraculdServer closed;
    // Done before start, so the server begins without descriptors 0 and 1.
    closed.closeStandardInputAndOutput();
    QVERIFY2(closed.start({ "-ma", answer, "-mr", retrieval }), qPrintable(closed.errorOutput()));
    OraculdClient user;
    QVERIFY(user.connectTo(closed.socketPath()));

    // Models chosen later are checked and loaded as well.
    user.send(QJsonObject { { "type", "retmodel" }, { "retmodel", retrieval } });
    QCOMPARE(user.nextReply(), loadedReply("retmodel"));
    user.send(QJsonObject { { "type", "ansmodel" }, { "ansmodel", answer } });
    QCOMPARE(user.nextReply(), loadedReply("ansmodel"));
    answersFromAStoredDocument(user);
    QVERIFY2(
        !closed.errorOutput().contains("could not be loaded"), qPrintable(closed.errorOutput()));
#endif
}

void tst_Oraculd::answersAlikeWhenItsModelFilesChange_data()
{
    QTest::addColumn<bool>("answerModel");
    // The bytes the loaded file is left with; written in place, as `cp` or a crashed copy would.
    QTest::addColumn<QByteArray>("newBytes");

    // The replacement bytes are read here, before any test changes a file.
    QFile answer(OraculdServer::model("answer.gguf"));
    QVERIFY(answer.open(QIODevice::ReadOnly));
    QFile retrieval(OraculdServer::model("retrieval.gguf"));
    QVERIFY(retrieval.open(QIODevice::ReadOnly));
    QFile other(OraculdServer::model("answer-utf8.gguf"));
    QVERIFY(other.open(QIODevice::ReadOnly));

    // Half of the answer model. The retrieval row likewise takes half of its own model.
    QTest::newRow("answer model cut short") << true << answer.read(answer.size() / 2);
    QTest::newRow("answer model emptied") << true << QByteArray();
    QTest::newRow("retrieval model cut short") << false << retrieval.read(retrieval.size() / 2);
    // The whole of a different answer model, written over the loaded one.
    QTest::newRow("another answer model copied over it") << true << other.readAll();
}

void tst_Oraculd::answersAlikeWhenItsModelFilesChange()
{
    QFETCH(bool, answerModel);
    QFETCH(QByteArray, newBytes);

    // Copies of its own, which this test may change under the server.
    QTemporaryDir folder;
    const QString answer = QDir(folder.path()).filePath("answer.gguf");
    const QString retrieval = QDir(folder.path()).filePath("retrieval.gguf");
    QVERIFY(QFile::copy(OraculdServer::model("answer.gguf"), answer));
    QVERIFY(QFile::copy(OraculdServer::model("retrieval.gguf"), retrieval));
    OraculdServer own;
    QVERIFY2(own.start({ "-ma", answer, "-mr", retrieval }), qPrintable(own.errorOutput()));
    OraculdClient user;
    QVERIFY(user.connectTo(own.socketPath()));
    const QString firstDoc = QStringLiteral("file:///docs/before.pdf");
    user.send(chunksOf(firstDoc, "Volcanoes erupted near the glacier lagoon."));
    QCOMPARE(user.nextReply(), QByteArray(R"({"type":"ACK"})"));

    QFile changed(answerModel ? answer : retrieval);
    // Truncating and writing in place keeps the same file, which the running server has already
    // loaded.
    QVERIFY(changed.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(changed.write(newBytes), newBytes.size());
    changed.close();

    // Both models are used again: the whole store is embedded, and a question is answered.
    const QString secondDoc = QStringLiteral("file:///docs/after.pdf");
    // A new chunk after the change makes the server embed again with the retrieval model.
    user.send(chunksOf(secondDoc, "Fishing boats return to the harbour at dawn."));
    QCOMPARE(user.nextReply(), QByteArray(R"({"type":"ACK"})"));
    user.send(R"({"type":"query","query":"Which volcanoes erupted near the glacier lagoon?"})");
    OraculdClient::Answer reply = user.collectAnswer();
    QCOMPARE(reply.text(), OraculdServer::modelAnswer("answer.txt"));
    QVERIFY2(reply.refs.contains(firstDoc.toUtf8()), reply.refs.constData());
    user.send(R"({"type":"query","query":"When do fishing boats return to the harbour?"})");
    reply = user.collectAnswer();
    QCOMPARE(reply.text(), OraculdServer::modelAnswer("answer.txt"));
    QVERIFY2(reply.refs.contains(secondDoc.toUtf8()), reply.refs.constData());
    // A zero wait that returns false shows the server is still running.
    QVERIFY(!own.waitForExit(0));
}

void tst_Oraculd::reportsASocketItCannotListenOn()
{
    // A socket path longer than a local socket address can hold cannot be listened on.
    const QString longFolder = QDir(privateTemp.path()).filePath(QString(120, QLatin1Char('a')));
    QVERIFY(QDir().mkpath(longFolder));
    OraculdServer other;
    // The long folder is passed to start as its second argument, and start must report that no
    // server is listening.
    QVERIFY(!other.start({ "-ma", OraculdServer::model("answer.gguf"), "-mr",
                             OraculdServer::model("retrieval.gguf") },
        longFolder));
    QVERIFY(other.waitForExit());
    QCOMPARE(other.exitStatus(), QProcess::NormalExit);
    // The server ends normally, with exit code 255, and names the socket it could not listen on.
    QCOMPARE(other.exitCode(), 255);
    QVERIFY(other.errorOutput().contains("Failed to listen on socket: MySocket"));
}

void tst_Oraculd::listensAgainAfterRunningOutOfDescriptors()
{
#ifndef Q_OS_UNIX
    QSKIP("sets a descriptor limit with setrlimit");
#else
    QTemporaryDir folder;
    OraculdServer limited;
    // Set before the server starts, so its whole run has at most 64 descriptors.
    limited.setDescriptorLimit(64);
    QVERIFY2(limited.start({ "-ma", OraculdServer::model("answer.gguf"), "-mr",
                 OraculdServer::model("retrieval.gguf") },
                 folder.path()),
        qPrintable(limited.errorOutput()));

    // Each connection holds a descriptor of the server: well before 200 of them, one is refused.
    std::vector<std::unique_ptr<OraculdClient>> clients;
    bool refused = false;
    // Keeps connecting, allowing 5 s for each, until one is refused. The loop stops at 200
    // connections if none is.
    while (!refused && clients.size() < 200) {
        clients.push_back(std::make_unique<OraculdClient>());
        refused = !clients.back()->connectTo(limited.socketPath(), 5000);
    }
    QVERIFY(refused);
    QTRY_VERIFY_WITH_TIMEOUT(
        limited.errorOutput().contains("Stopped listening on socket MySocket"), 30000);

    // Dropping every client frees the server's descriptors, so listening can start again.
    clients.clear();
    OraculdClient later;
    QVERIFY2(later.connectTo(limited.socketPath()), qPrintable(limited.errorOutput()));
    later.send(Sentinel);
    QCOMPARE(later.nextReply(), delack(424242));
#endif
}

void tst_Oraculd::listensAgainOnItsOwnOnceDescriptorsAreFree()
{
#ifndef Q_OS_LINUX
    QSKIP("changes the descriptor limit of a running process with prlimit");
#else
    QTemporaryDir folder;
    OraculdServer other;
    QVERIFY2(other.start({ "-ma", OraculdServer::model("answer.gguf"), "-mr",
                             OraculdServer::model("retrieval.gguf") },
                 folder.path()),
        qPrintable(other.errorOutput()));
    const pid_t pid = pid_t(other.processId());
    // Reads the server's current limit so it can be put back later.
    rlimit normal {};
    QCOMPARE(::prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0);

    // Below its standard streams, so no descriptor can be had, not even the one the listening
    // socket gives back when the accept of the next client fails.
    rlimit exhausted = normal;
    // A soft limit of 3 leaves no descriptor free beyond the standard streams.
    exhausted.rlim_cur = 3;
    QCOMPARE(::prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);
    OraculdClient refused;
    // The connection must be refused within 2 s.
    QVERIFY(!refused.connectTo(other.socketPath(), 2000));
    QTRY_VERIFY_WITH_TIMEOUT(
        other.errorOutput().contains("Stopped listening on socket MySocket"), 30000);

    // No connection of the server closes: only its retry each second can notice the room.
    QCOMPARE(::prlimit(pid, RLIMIT_NOFILE, &normal, nullptr), 0);
    QElapsedTimer clock;
    clock.start();
    OraculdClient later;
    QVERIFY2(later.connectTo(other.socketPath(), 10000), qPrintable(other.errorOutput()));
    // At most 2000 ms allows for one retry period plus some slack.
    QVERIFY2(clock.elapsed() <= 2000, qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
    later.send(Sentinel);
    QCOMPARE(later.nextReply(), delack(424242));
#endif
}

void tst_Oraculd::keepsItsAnswerModelWhenAnotherCannotBeLoaded_data()
{
    QTest::addColumn<QString>("type");
    // The model path, sent under the "ansmodel" key of a message of the given type.
    QTest::addColumn<QString>("file");
    // What the warning says after the file's name.
    QTest::addColumn<QString>("reason");

    // Each row gives the text the warning must show after the file name, and the refusal reason
    // must start with that text.
    QTest::newRow("truncated copy") << "ansmodel" << tempFile("truncated.gguf") << "is truncated";
    QTest::newRow("missing file") << "ansmodel" << tempFile("missing.gguf") << "cannot be opened";
    QTest::newRow("folder") << "ansmodel" << tempFile("folder.gguf") << "is a folder";
    QTest::newRow("not a model") << "ansmodel" << tempFile("not-a-model.gguf")
                                 << "is not a GGUF model file";
    QTest::newRow("unknown architecture")
        << "ansmodel" << tempFile("unknown-architecture.gguf") << "cannot be loaded: " + LoadFailed;
#ifdef Q_OS_UNIX
    QTest::newRow("FIFO") << "ansmodel" << tempFile("fifo.gguf") << "is not a regular file";
#endif
    // A "retmodel" message that carries an "ansmodel" path still has the answer model checked, and
    // refused.
    QTest::newRow("answer half of a retrieval model message")
        << "retmodel" << tempFile("truncated.gguf") << "is truncated";
    // It loads and runs, but what it "generates" is noise.
    QTest::newRow("retrieval model") << "ansmodel" << OraculdServer::model("retrieval.gguf")
                                     << "cannot be loaded: LlamaBackend::loadModel: it is an "
                                        "embedding model (its attention is not causal), so it "
                                        "cannot generate text";
    QTest::newRow("causal model that pools its output")
        << "ansmodel" << OraculdServer::model("answer-pooled.gguf")
        << "cannot be loaded: LlamaBackend::loadModel: it is an embedding model (it pools its "
           "output into one vector per text), so it cannot generate text";
}

void tst_Oraculd::keepsItsAnswerModelWhenAnotherCannotBeLoaded()
{
    QFETCH(QString, type);
    QFETCH(QString, file);
    QFETCH(QString, reason);

    // A document stored before the request, which must still be cited after the refusal.
    const QString doc = QStringLiteral("file:///docs/kept.pdf");
    client->send(QJsonObject { { "type", "chunks" },
        { "chunks", QJsonArray { chunkOf(doc, "Volcanoes erupted near the glacier lagoon.") } } });
    QCOMPARE(client->nextReply(), QByteArray(R"({"type":"ACK"})"));

    const QString warning = QStringLiteral("Answer model \"%1\" %2").arg(file, reason);
    // Baseline counts taken before the request, since the shared server's log already holds
    // earlier lines.
    const int warningsBefore = server->errorOutput().count(warning);
    const int failuresBefore = server->errorOutput().count(LoadFailed);
    client->send(QJsonObject { { "type", type }, { "ansmodel", file } });
    // The reply says that the model was refused and why, as the log does.
    const QString replied = refusalReason(client->nextReply(), "ansmodel");
    // The reply's reason must start with the same text as the log; it may say more after it.
    QVERIFY2(replied.startsWith(reason), qPrintable(replied));
    // Exactly one more warning, for this one request.
    QTRY_COMPARE(server->errorOutput().count(warning), warningsBefore + 1);
    // The library's own failure is named only when the library was asked.
    QCOMPARE(server->errorOutput().count(LoadFailed),
        failuresBefore + (reason.contains(LoadFailed) ? 1 : 0));

    // The same model answers, from the same store.
    client->send(R"({"type":"query","query":"Which volcanoes erupted near the glacier lagoon?"})");
    const OraculdClient::Answer reply = client->collectAnswer();
    QCOMPARE(reply.text(), OraculdServer::modelAnswer("answer.txt"));
    QVERIFY2(reply.refs.contains(doc.toUtf8()), reply.refs.constData());

    // Removes the document again, so later tests see the shared store unchanged.
    client->send(QJsonObject { { "type", "delete" }, { "doc", doc }, { "index", 0 } });
    QCOMPARE(client->nextReply(), delack(0));
}

void tst_Oraculd::keepsItsAnswerModelWhenItsFileIsGone()
{
    // The model the server started with is gone from disk when a bad one is chosen: the bad
    // one is refused before the loaded model is released, so it keeps answering.
    const QString vanishing = tempFile("vanishing.gguf");
    QVERIFY(QFile::copy(OraculdServer::model("answer.gguf"), vanishing));
    OraculdServer other;
    QVERIFY(other.start({ "-ma", vanishing, "-mr", OraculdServer::model("retrieval.gguf") }));
    // The file is deleted after the server has loaded it.
    QVERIFY(QFile::remove(vanishing));
    OraculdClient user;
    QVERIFY(user.connectTo(other.socketPath()));

    user.send(QJsonObject {
        { "type", "ansmodel" }, { "ansmodel", tempFile("unknown-architecture.gguf") } });
    // The replacement fails only in the loader, after the server's own checks have passed it.
    QCOMPARE(refusalReason(user.nextReply(), "ansmodel"), "cannot be loaded: " + LoadFailed);
    user.send(R"({"type":"query","query":"hello"})");
    OraculdClient::Answer reply = user.collectAnswer();
    QCOMPARE(reply.text(), OraculdServer::modelAnswer("answer.txt"));
    // This server stores nothing, so the answer cites no sources.
    QCOMPARE(reply.refs, NoSources);
}

void tst_Oraculd::freesTheConnectionsItsClientsClose()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the server's memory from /proc");
#else
    // Reads the VmRSS line of /proc/<pid>/status, whose value is in KiB. It gives -1 when the file
    // cannot be read or the line is missing.
    const auto residentKiB = [this] {
        QFile status(QStringLiteral("/proc/%1/status").arg(server->processId()));
        if (!status.open(QIODevice::ReadOnly))
            return qint64(-1);
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
        return qint64(-1);
    };
    // Opens and closes `count` connections, one after another. It gives false if any of them
    // cannot connect.
    const auto cycles = [this](int count) {
        for (int i = 0; i < count; ++i) {
            OraculdClient passing;
            if (!passing.connectTo(server->socketPath()))
                return false;
            // The server logs each connection: read its output, or its pipe fills and blocks it.
            QCoreApplication::processEvents();
        }
        // Handled after every earlier connection's end has been seen.
        OraculdClient last;
        if (!last.connectTo(server->socketPath()))
            return false;
        last.send(Sentinel);
        // The Sentinel's DELACK on the last connection shows the server has caught up with all the
        // earlier closes.
        return last.nextReply() == delack(424242);
    };

    // The first cycles grow the allocator's pools to their working size.
    QVERIFY(cycles(500));
    // The baseline is taken only after the warm-up cycles.
    const qint64 before = residentKiB();
    QVERIFY(before > 0);
    QVERIFY(cycles(3000));
    // Kept connections cost about 3 KiB each: 3000 of them show well above the tolerance.
    const qint64 toleranceKiB = 2048;
    // Retries, because freed memory may show in the count only some time after the replies.
    QTRY_VERIFY2(residentKiB() - before < toleranceKiB,
        qPrintable(QStringLiteral("%1 KiB before, %2 KiB after").arg(before).arg(residentKiB())));
#endif
}

void tst_Oraculd::keepsNoComputeThreadsOfItsStartUp()
{
#ifndef Q_OS_LINUX
    QSKIP("counts the server's threads in /proc");
#else
    // Without a retrieval model start-up computes nothing: its threads are the server's own.
    const QString answer = OraculdServer::model("answer.gguf");
    OraculdServer idle;
    // A file that is not a model stands in for the retrieval model, so this server starts without
    // one.
    QVERIFY2(idle.start({ "-ma", answer, "-mr", tempFile("not-a-model.gguf") }),
        qPrintable(idle.errorOutput()));
    OraculdClient idleUser;
    QVERIFY(idleUser.connectTo(idle.socketPath()));
    // The thread count of a server that embedded nothing at start-up.
    const int ownThreads = threadCount(idle.processId());
    QVERIFY(ownThreads > 0);

    // With one, start-up embeds a probe and the intent examples. Threads kept for that would
    // share the cores with those that compute the answers, and slow each token on few cores.
    OraculdServer embedding;
    QVERIFY2(embedding.start({ "-ma", answer, "-mr", OraculdServer::model("retrieval.gguf") }),
        qPrintable(embedding.errorOutput()));
    OraculdClient user;
    QVERIFY(user.connectTo(embedding.socketPath()));
    // Retries until the start-up threads have ended and the count matches that of the idle server.
    QTRY_COMPARE(threadCount(embedding.processId()), ownThreads);

    // The count does see threads that compute: those of the first answer stay for the next.
    user.send(R"({"type":"query","query":"hello"})");
    QCOMPARE(user.collectAnswer().text(), OraculdServer::modelAnswer("answer.txt"));
    // On a single core, no extra compute threads are expected.
    if (QThread::idealThreadCount() > 1)
        QVERIFY(threadCount(embedding.processId()) > ownThreads);
#endif
}

void tst_Oraculd::refusesARetrievalModelThatCannotEmbed_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("refused");

    // An answer model is accepted for retrieval, while a ranking model and a FIFO are refused.
    QTest::newRow("answer model embeds") << OraculdServer::model("answer.gguf") << false;
    QTest::newRow("ranking model") << OraculdServer::model("ranking.gguf") << true;
#ifdef Q_OS_UNIX
    QTest::newRow("FIFO") << tempFile("fifo.gguf") << true;
#endif
}

void tst_Oraculd::refusesARetrievalModelThatCannotEmbed()
{
    QFETCH(QString, file);
    QFETCH(bool, refused);

    const QString warning = QStringLiteral("Retrieval model \"%1\" could not be loaded").arg(file);
    const int warningsBefore = server->errorOutput().count(warning);
    client->send(QJsonObject { { "type", "retmodel" }, { "retmodel", file } });
    const QByteArray ready = client->nextReply();
    // A refusal must come with a reason. An accepted model gets a plain "loaded" reply.
    if (refused)
        QVERIFY2(!refusalReason(ready, "retmodel").isEmpty(), ready.constData());
    else
        QCOMPARE(ready, loadedReply("retmodel"));

    // Whatever the outcome, the server must still store a chunk and answer a question.
    const QString doc = QStringLiteral("file:///docs/any.pdf");
    client->send(QJsonObject { { "type", "chunks" },
        { "chunks", QJsonArray { chunkOf(doc, "Fishing boats return to the harbour.") } } });
    QCOMPARE(client->nextReply(), QByteArray(R"({"type":"ACK"})"));
    client->send(R"({"type":"query","query":"When do fishing boats return?"})");
    QCOMPARE(client->collectAnswer().text(), OraculdServer::modelAnswer("answer.txt"));
    // One more warning only when the model was refused.
    QTRY_COMPARE(server->errorOutput().count(warning), warningsBefore + (refused ? 1 : 0));

    // Loads the original retrieval model again for the tests that follow on the shared server.
    client->send(QJsonObject {
        { "type", "retmodel" }, { "retmodel", OraculdServer::model("retrieval.gguf") } });
    QCOMPARE(client->nextReply(), loadedReply("retmodel"));
}

void tst_Oraculd::emptiesItsStoreWhateverBecomesOfARetrievalModel_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("loads");

    QTest::newRow("loaded") << OraculdServer::model("retrieval.gguf") << true;
    QTest::newRow("cut copy refused") << tempFile("retrieval-cut.gguf") << false;
}

void tst_Oraculd::emptiesItsStoreWhateverBecomesOfARetrievalModel()
{
    QFETCH(QString, file);
    QFETCH(bool, loads);

    // The desktop program lists no document after a change of retrieval model, whether the
    // server takes the new model or not: a document sent again is then stored once.
    const QString doc = QStringLiteral("file:///docs/lagoon.pdf");
    // The same batch is sent twice: once before the model request and once after it.
    const QJsonObject chunks { { "type", "chunks" },
        { "chunks", QJsonArray { chunkOf(doc, "Volcanoes erupted near the glacier lagoon.") } } };
    const QByteArray question
        = R"({"type":"query","query":"Which volcanoes erupted near the glacier lagoon?"})";
    client->send(chunks);
    QCOMPARE(client->nextReply(), QByteArray(R"({"type":"ACK"})"));

    client->send(QJsonObject { { "type", "retmodel" }, { "retmodel", file } });
    const QByteArray ready = client->nextReply();
    if (loads)
        QCOMPARE(ready, loadedReply("retmodel"));
    else
        QVERIFY2(!refusalReason(ready, "retmodel").isEmpty(), ready.constData());

    client->send(question);
    OraculdClient::Answer reply = client->collectAnswer();
    QCOMPARE(reply.text(), OraculdServer::modelAnswer("answer.txt"));
    // The store is empty after the model request, whether the model loaded or was refused.
    QCOMPARE(reply.refs, NoSources);

    client->send(chunks);
    QCOMPARE(client->nextReply(), QByteArray(R"({"type":"ACK"})"));
    client->send(question);
    reply = client->collectAnswer();
    // After the batch is sent again, exactly one source cites the document, so it is stored only
    // once.
    const QJsonArray sources = replyObject(reply.refs).value("sources").toArray();
    QCOMPARE(sources.size(), 1);
    // Where the document URL sits in the references reply: sources[0].metadata.doc.
    QCOMPARE(sources.first().toObject().value("metadata").toObject().value("doc").toString(), doc);

    // Empties the shared store again.
    client->send(QJsonObject { { "type", "delete" }, { "doc", doc }, { "index", 0 } });
    QCOMPARE(client->nextReply(), delack(0));
}

// Creates a QCoreApplication without a GUI and runs every private slot of tst_Oraculd.
QTEST_GUILESS_MAIN(tst_Oraculd)
#include "tst_oraculd.moc"

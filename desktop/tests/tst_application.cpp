#include "application.h"
#include "chat.h"
#include "chatlist.h"
#include "componentcreatorengine.h"
#include "doclist.h"
#include "docproxylist.h"
#include "llmclient.h"
#include "message.h"
#include "demoprogram.h"
#include "docdrop.h"

#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>

#include <sys/types.h>
#include <unistd.h>

using namespace UiTestEnvironment;

namespace {

// Set in the environment of a copy of this program that runs as the program itself: the file
// to drop onto its window, and how many bytes of it to let in before the window is closed.
constexpr char ClosingFileVariable[] = "QUORVANE_CLOSE_WHILE_READING";
constexpr char ClosingAtVariable[] = "QUORVANE_CLOSE_AT_BYTES";

constexpr qint64 MB = qint64(1) << 20;

// On the clock that every process of the machine shares.
qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What this process holds in memory: a file read into it shows here as it comes in.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    return statm.readAll().split(' ').value(1).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

// A file of size bytes that begins with head and holds nothing else: it takes no room on disk.
bool writeSparseFile(const QString &path, const QByteArray &head, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(head) == head.size() && file.resize(size);
}

// The program as a user runs it, whose window is closed once the dropped file's bytes are coming
// in: prints when it was closed and whether the file was still being added, and ends as the
// program ends.
int closeWhileReading(int argc, char **argv)
{
    const QString file = qEnvironmentVariable(ClosingFileVariable);
    const qint64 closeAt = qEnvironmentVariableIntValue(ClosingAtVariable);
    isolate();
    qputenv("QUORVANE_SERVICE_URL", QByteArrayLiteral("ws://127.0.0.1:9/connection"));
    Application::prepare();
    Application app(argc, argv);
    QQuickWindow *window = mainWindow();
    if (!window || !QTest::qWaitForWindowExposed(window))
        return 2;
    auto *docs = app.findChild<DocList *>();
    const qint64 before = residentBytes();
    if (!docs
        || !DocDrop::dropUrls(
            window, findItem(window, QStringLiteral("docListView")), { QUrl::fromLocalFile(file) }))
        return 3;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (residentBytes() - before < closeAt)
            return;
        poll.stop();
        std::printf("closed %lld %d\n", nowNs(), docs->isIngesting() ? 1 : 0);
        std::fflush(stdout);
        window->close();
    });
    poll.start(2);
    return app.exec();
}

} // namespace

// The program's start-up in local mode with the demo models, run as the program runs it.
class tst_Application : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void identity();
    void qmlSeesTheContextProperties_data();
    void qmlSeesTheContextProperties();
    void typesAreRegistered();
    void mainWindowOpensOnTheFirstView();
    void reloadUIRebuildsTheMainWindow();
    void closingWhileAPdfIsReadEndsTheProgram_data();
    void closingWhileAPdfIsReadEndsTheProgram();
    // Last: it quits the application.
    void quittingEndsTheServerBeforeTheObjectsGo();

private:
    ComponentCreatorEngine *engine = nullptr;
    Chat *chat = nullptr;
    QQuickWindow *window = nullptr;
};

void tst_Application::initTestCase()
{
    engine = qApp->findChild<ComponentCreatorEngine *>();
    QVERIFY(engine);
    chat = engine->findChild<Chat *>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(chat);
    window = mainWindow();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

void tst_Application::identity()
{
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Quorvane"));
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Halvenmor"));
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("6.8.0"));
    QVERIFY(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));
    QCOMPARE(window->rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL);
    QVERIFY(!QGuiApplication::windowIcon().isNull());

    // The store the chat facade reads is the one the program's identity names.
    QCOMPARE(QSettings().fileName(),
        QSettings(QStringLiteral("Halvenmor"), QStringLiteral("Quorvane")).fileName());
    QVERIFY(chat->localAI());
    QCOMPARE(chat->answerLlm(), QStringLiteral("answer"));
    QCOMPARE(chat->retrieveLlm(), QStringLiteral("retrieval"));
}

void tst_Application::qmlSeesTheContextProperties_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("check");

    QTest::newRow("QmlEngine") << "QmlEngine"
                               << "typeof QmlEngine.clearCache === 'function'";
    QTest::newRow("Chat") << "Chat"
                          << "Chat.mainUser.ID === 0 && Chat.openedChatUser.ID === 1";
    QTest::newRow("isDebug") << "isDebug"
                             << "isDebug === false";
    QTest::newRow("DocsProxy") << "DocsProxy"
                               << "DocsProxy === Chat.DocsProxy";
    QTest::newRow("Docs") << "Docs"
                          << "Docs === Chat.Docs";
}

void tst_Application::qmlSeesTheContextProperties()
{
    QFETCH(QString, name);
    QFETCH(QString, check);

    QVERIFY(engine->rootContext()->contextProperty(name).isValid());
    QQmlExpression expression(engine->rootContext(), nullptr, check);
    bool undefined = true;
    const QVariant result = expression.evaluate(&undefined);
    QVERIFY2(!expression.hasError(), qPrintable(expression.error().toString()));
    QCOMPARE(result, QVariant(true));
}

void tst_Application::typesAreRegistered()
{
    QCOMPARE(QMetaType::fromName("Message*"), QMetaType::fromType<Message *>());

    QQmlComponent reader(engine);
    reader.setData("import QtQml\nimport CustomComponents 1.0\n"
                   "QtObject { property int ingested: Doc.INGESTED; property int fresh: Doc.NEW }",
        QUrl(QStringLiteral("qrc:/tests/DocReader.qml")));
    std::unique_ptr<QObject> object(reader.create());
    QVERIFY2(object, qPrintable(reader.errorString()));
    QCOMPARE(object->property("ingested").toInt(), 1);
    QCOMPARE(object->property("fresh").toInt(), 0);

    // Documents come from the document list only.
    QQmlComponent maker(engine);
    maker.setData("import QtQml\nimport CustomComponents 1.0\nDoc {}",
        QUrl(QStringLiteral("qrc:/tests/DocMaker.qml")));
    std::unique_ptr<QObject> made(maker.create());
    QVERIFY(!made);
}

void tst_Application::mainWindowOpensOnTheFirstView()
{
    QCOMPARE(window->size(), QSize(336, 725));
    QCOMPARE(window->title(), QStringLiteral("Quorvane"));
    QVERIFY(window->isVisible());

    QObject *stack = findObject(window, QStringLiteral("mainStack"));
    QVERIFY(stack);
    QCOMPARE(stack->property("depth").toInt(), 1);
    auto *first = stack->property("currentItem").value<QQuickItem *>();
    QVERIFY(first);
    QCOMPARE(first->objectName(), QStringLiteral("docView"));

    QObject *socket = findObject(window, QStringLiteral("socket"));
    QVERIFY(socket);
    QCOMPARE(socket->property("url").toUrl(), QUrl(QStringLiteral("ws://127.0.0.1:9/connection")));
    QCOMPARE(chat->llmClient()->qmlSocket(), socket);

    saveScreenshot(window, QStringLiteral("startup"));
}

void tst_Application::reloadUIRebuildsTheMainWindow()
{
    QPointer<QObject> oldSocket = findObject(window, QStringLiteral("socket"));
    QPointer<QObject> oldStack = findObject(window, QStringLiteral("mainStack"));
    QVERIFY(oldSocket && oldStack);

    emit engine->reloadUI();

    QTRY_VERIFY(!oldSocket && !oldStack);
    QObject *socket = findObject(window, QStringLiteral("socket"));
    QVERIFY(socket);
    QCOMPARE(chat->llmClient()->qmlSocket(), socket);
    QObject *stack = findObject(window, QStringLiteral("mainStack"));
    QVERIFY(stack);
    QCOMPARE(stack->property("currentItem").value<QQuickItem *>()->objectName(),
        QStringLiteral("docView"));
}

void tst_Application::closingWhileAPdfIsReadEndsTheProgram_data()
{
    QTest::addColumn<qint64>("closeAt");
    // Closed while its bytes come in.
    QTest::newRow("1 GB being read") << 64 * MB;
    // Closed once it is in, while QtPdf looks through all of it for the objects of a file
    // without a cross-reference table.
    QTest::newRow("1 GB damaged PDF being opened") << 1000 * MB;
}

void tst_Application::closingWhileAPdfIsReadEndsTheProgram()
{
    QFETCH(qint64, closeAt);
    const QString file = privateRoot() + QStringLiteral("/large.pdf");
    QVERIFY(writeSparseFile(
        file, "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n", 1024 * MB));

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(ClosingFileVariable), file);
    environment.insert(QLatin1String(ClosingAtVariable), QString::number(closeAt));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    qint64 endedAt = 0;
    connect(&program, &QProcess::finished, this, [&] { endedAt = nowNs(); });
    program.start(QCoreApplication::applicationFilePath());
    QVERIFY(program.waitForFinished(120000));
    QFile::remove(file);
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    const QList<QByteArray> closed = program.readAllStandardOutput().trimmed().split(' ');
    QCOMPARE(closed.size(), 3);
    QCOMPARE(closed.at(0), QByteArray("closed"));
    // The file was still being added when the window went.
    QCOMPARE(closed.at(2), QByteArray("1"));
    const qint64 ms = (endedAt - closed.at(1).toLongLong()) / 1000000;
    qInfo() << "The program ended" << ms << "ms after its window was closed";
    QVERIFY2(ms >= 0 && ms < 1000, qPrintable(QString::number(ms)));
}

void tst_Application::quittingEndsTheServerBeforeTheObjectsGo()
{
    LLMClient *client = chat->llmClient();
    QProcess *server = client->findChild<QProcess *>();
    QVERIFY(server);
    auto *socket = client->findChild<QLocalSocket *>();
    QVERIFY(socket);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QLocalSocket::ConnectedState, 60000);
    const qint64 pid = server->processId();
    QVERIFY(pid > 0);

    QPointer<LLMClient> clientAlive = client;
    bool serverGoneWhileObjectsLived = false;
    connect(qApp, &QCoreApplication::aboutToQuit, this, [&]() {
        // Connected after the application's own handler, which has stopped the server by now.
        serverGoneWhileObjectsLived
            = clientAlive && server->state() == QProcess::NotRunning && ::kill(pid_t(pid), 0) != 0;
    });
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCOMPARE(qApp->exec(), 0);

    QVERIFY(serverGoneWhileObjectsLived);
    QVERIFY(clientAlive);
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(ClosingFileVariable))
        return closeWhileReading(argc, argv);
    return runInDemoProgram<tst_Application>(argc, argv, QByteArrayLiteral("ws://127.0.0.1:9/elsewhere"));
}

#include "tst_application.moc"

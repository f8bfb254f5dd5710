#include "application.h"
#include "chat.h"
#include "chatlist.h"
#include "llmclient.h"
#include "loopgapmeter.h"
#include "message.h"
#include "uitestenvironment.h"
#include "user.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSocketNotifier>
#include <QtTest>

#include <cstdio>

using namespace UiTestEnvironment;

namespace {

// Set in the environment of the program the test starts, which then runs as the user's program.
constexpr char ProgramVariable[] = "QUORVANE_CHATSTREAM_PROGRAM";
constexpr int AnswerCharacters = 50000;
constexpr int ReportEvery = 10000;
// Pieces that laid the whole answer out again left the window without a turn for 1.2 s by
// 10 000 characters, 5.5 s by 20 000 and 23 s by 50 000. Pieces added at the end cost the same
// at any length, but under Xvfb's software OpenGL the window still waits for the render thread's
// frames, which take longer as the text grows: 60 to 560 ms at 20 000 to 50 000 characters.
constexpr qint64 LongestGapMs = 1000;
// The old close took 32 s. The program now ends within 0.1 to 0.4 s of the request; with every
// core busy, Qt's own teardown of the window was once stretched to 1.1 s.
constexpr qint64 LongestCloseMs = 2000;

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The user of the program: opens the chat view once the server is there, asks, and says on
// standard output how far the answer has come, how long the window went without a turn meanwhile
// and how much of the answer its bubble shows. Closes the window when standard input says
// "close", as a close from the window manager comes: through the event loop.
class StreamingUser : public QObject
{
public:
    bool start()
    {
        window = mainWindow();
        chat = qApp->findChild<Chat *>();
        if (!window || !chat)
            return false;
        messages = chat->openedChatUser()->messages();
        connect(chat->llmClient(), &LLMClient::serverConnected, this, &StreamingUser::openChat,
            Qt::SingleShotConnection);
        connect(&input, &QSocketNotifier::activated, this, [this] {
            char line[64];
            if (!std::fgets(line, sizeof line, stdin) || qstrcmp(line, "close\n") != 0)
                return;
            say("closing while waiting " + QByteArray::number(chat->isWaitingMsg()));
            window->close();
        });
        return true;
    }

private:
    void openChat()
    {
        QQuickItem *chatButton = findItem(window, QStringLiteral("chatButton"));
        if (!chatButton || !QMetaObject::invokeMethod(chatButton, "clicked")) {
            say("no chat button");
            return;
        }
        // The question is asked once the chat view has come in and been drawn.
        QQuickItem *stack = findItem(window, QStringLiteral("mainStack"));
        auto *shown = new QTimer(this);
        connect(shown, &QTimer::timeout, this, [this, stack, shown] {
            QQuickItem *list = findItem(window, QStringLiteral("openedChatList"));
            if (!list || !list->isVisible() || stack->property("busy").toBool())
                return;
            shown->stop();
            connect(window, &QQuickWindow::frameSwapped, this, &StreamingUser::ask,
                Qt::SingleShotConnection);
            window->update();
        });
        shown->start(10);
    }

    void ask()
    {
        meter.emplace();
        chat->sendMessage(QStringLiteral("Tell me everything."));
        const int row = messages->count() - 1;
        connect(messages, &QAbstractItemModel::dataChanged, this, [this, row] {
            const qsizetype length = messages->at(row)->contents().size();
            if (length < nextReport)
                return;
            say("answer " + QByteArray::number(length) + " gap "
                + QByteArray::number(meter->longestGapMs()) + " shown "
                + QByteArray::number(shownLength(row)));
            nextReport += ReportEvery;
        });
    }

    // What the bubble of the row shows, and only when the chat view is what the window shows.
    int shownLength(int row) const
    {
        QQuickItem *list = findItem(window, QStringLiteral("openedChatList"));
        if (!list || !list->isVisible())
            return -1;
        QQuickItem *bubble = nullptr;
        QMetaObject::invokeMethod(
            list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, bubble), Q_ARG(int, row));
        QQuickItem *text = findItem(bubble, QStringLiteral("messageText"));
        return text && text->isVisible() ? text->property("length").toInt() : -1;
    }

    QQuickWindow *window = nullptr;
    Chat *chat = nullptr;
    ChatList *messages = nullptr;
    std::optional<LoopGapMeter> meter;
    qsizetype nextReport = ReportEvery;
    QSocketNotifier input { 0, QSocketNotifier::Read };
};

int runProgram(int argc, char **argv)
{
    isolate();
    storeLocalDemoSettings();
    const QString folder = privateRoot() + QStringLiteral("/models");
    if (!QFile::link(QDir(modelsDir()).filePath(QStringLiteral("answer-endless-long.gguf")),
            QDir(folder).filePath(QStringLiteral("endless.gguf"))))
        return 2;
    QSettings(QStringLiteral("Halvenmor"), QStringLiteral("Quorvane"))
        .setValue(QStringLiteral("ansLLM"), QStringLiteral("endless"));
    qputenv("QUORVANE_SERVICE_URL", QByteArrayLiteral("ws://127.0.0.1:9/connection"));
    Application::prepare();
    Application app(argc, argv);
    StreamingUser user;
    if (!user.start())
        return 3;
    return app.exec();
}

} // namespace

// The real program, on the real oraculd with an answer model that never ends, streaming a long
// answer into the chat view that the window shows.
class tst_ChatStream : public QObject
{
    Q_OBJECT

private slots:
    void longAnswerKeepsTheWindowResponsiveAndCloseEndsTheProgram();
};

void tst_ChatStream::longAnswerKeepsTheWindowResponsiveAndCloseEndsTheProgram()
{
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(ProgramVariable), QStringLiteral("1"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QCoreApplication::applicationFilePath());
    QVERIFY(program.waitForStarted());

    // What the program said last; each report is read as the program gives it.
    QList<QByteArray> report;
    const auto readReport = [&] {
        while (!program.canReadLine()) {
            if (!program.waitForReadyRead(120000))
                return false;
        }
        const QByteArray line = program.readLine().trimmed();
        qInfo("%s", line.constData());
        report = line.split(' ');
        return true;
    };
    qint64 answered = 0;
    while (answered < AnswerCharacters) {
        QVERIFY2(readReport(), "the answer stopped coming");
        QCOMPARE(report.size(), 6);
        QCOMPARE(report.at(0), QByteArray("answer"));
        answered = report.at(1).toLongLong();
        const qint64 gap = report.at(3).toLongLong();
        const qint64 shown = report.at(5).toLongLong();
        QVERIFY2(gap < LongestGapMs,
            qPrintable(QStringLiteral("%1 ms at %2 characters").arg(gap).arg(answered)));
        // The bubble in view follows the answer: it shows at least what had come by the report
        // before, however busy the machine keeps the window between two frames.
        QVERIFY2(shown > answered - ReportEvery,
            qPrintable(QStringLiteral("%1 of %2 characters shown").arg(shown).arg(answered)));
    }

    QElapsedTimer closing;
    closing.start();
    program.write("close\n");
    QVERIFY(program.waitForBytesWritten());
    QVERIFY(readReport());
    QCOMPARE(report.join(' '), QByteArray("closing while waiting 1"));
    QVERIFY(program.waitForFinished(30000));
    const qint64 closeMs = closing.elapsed();
    qInfo() << "The program ended" << closeMs << "ms after its window was asked to close";
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY2(closeMs < LongestCloseMs, qPrintable(QString::number(closeMs)));
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(ProgramVariable))
        return runProgram(argc, argv);
    QCoreApplication app(argc, argv);
    tst_ChatStream test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_chatstream.moc"

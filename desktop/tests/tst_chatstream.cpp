#include "application.h"
#include "chat.h"
#include "chatlist.h"
#include "llmclient.h"
#include "message.h"
#include "uitestenvironment.h"
#include "user.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSocketNotifier>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <ctime>

#include <pthread.h>

using namespace UiTestEnvironment;

namespace {

// Set in the environment of the program the test starts, which then runs as the user's program;
// "end" makes the user follow the end of the answer as it grows.
constexpr char ProgramVariable[] = "QUORVANE_CHATSTREAM_PROGRAM";
// How often the following user scrolls the list to its end.
constexpr int FollowEveryMs = 300;
constexpr int AnswerCharacters = 50000;
constexpr int ReportEvery = 10000;
// Pieces that laid the whole answer out again froze the window for 1.2 s by 10 000 characters,
// 5.5 s by 20 000 and 23 s by 50 000. Now, on a quiet machine, the window goes 20 to 100 ms without
// a turn in most runs, at any length; now and then a turn comes 150 to 450 ms late, when the
// window's threads have been slowed for a moment (seen alike with the answer drawn in whole, in
// parts, or not at all). With every core busy the turns come later still.
constexpr qint64 LongestGapMs = 1000;
// The old close took 32 s; the program now ends within 0.1 to 0.6 s of the request.
constexpr qint64 LongestCloseMs = 1000;

qint64 cpuUs(clockid_t clock)
{
    timespec time {};
    clock_gettime(clock, &time);
    return qint64(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
}

// How long the window's event loop went without a turn (a timer that asks to run every 5 ms),
// and how much work the window's two threads, the GUI thread and the render thread, did per frame:
// what a streamed piece costs the window, which must not grow with the answer. Drawn in whole,
// a 50 000-character answer cost 30 to 50 ms of work a frame, against 10 ms at its start; in parts
// of which only those in view are drawn, it costs 5 to 10 ms a frame at any length.
class WindowWorkMeter : public QObject
{
public:
    explicit WindowWorkMeter(QQuickWindow *window)
    {
        pthread_getcpuclockid(pthread_self(), &m_guiClock);
        connect(
            window, &QQuickWindow::beforeRendering, this,
            [this] {
                clockid_t clock;
                if (!m_renderClockKnown && pthread_getcpuclockid(pthread_self(), &clock) == 0) {
                    m_renderClock = clock;
                    m_renderClockKnown = true;
                }
            },
            Qt::DirectConnection);
        connect(
            window, &QQuickWindow::frameSwapped, this, [this] { ++m_frames; },
            Qt::DirectConnection);
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_longestGap = qMax(m_longestGap, m_sinceLast.restart());
            // The render thread's work counts from the turn after its first frame was seen.
            if (m_renderClockKnown && m_renderAtLastCall < 0)
                m_renderAtLastCall = cpuUs(m_renderClock);
        });
        m_guiAtLastCall = cpuUs(m_guiClock);
        m_sinceLast.start();
        m_timer.start();
    }

    qint64 longestGapMs() const { return qMax(m_longestGap, m_sinceLast.elapsed()); }

    // The window's work per frame since the last call, in microseconds.
    qint64 workPerFrameUs()
    {
        const qint64 gui = cpuUs(m_guiClock);
        qint64 work = gui - m_guiAtLastCall;
        m_guiAtLastCall = gui;
        if (m_renderAtLastCall >= 0) {
            const qint64 render = cpuUs(m_renderClock);
            work += render - m_renderAtLastCall;
            m_renderAtLastCall = render;
        }
        const int frames = m_frames.exchange(0);
        return frames > 0 ? work / frames : 0;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceLast;
    qint64 m_longestGap = 0;
    clockid_t m_guiClock {};
    clockid_t m_renderClock {};
    std::atomic<bool> m_renderClockKnown { false };
    std::atomic<int> m_frames { 0 };
    qint64 m_guiAtLastCall = 0;
    qint64 m_renderAtLastCall = -1;
};

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The user of the program: opens the chat view once the server is there, asks, reads the answer
// from its top or follows its end, and says on standard output how far the answer has come, how long the window went without a turn meanwhile
// and how much of the answer its bubble shows. Closes the window when standard input says
// "close", as a close from the window manager comes: through the event loop.
class StreamingUser : public QObject
{
public:
    bool start(bool followTheEnd)
    {
        follow = followTheEnd;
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
        // Once the chat view has come in, an earlier answer is in the conversation: the first
        // text drawn makes Mesa's software OpenGL compile its shaders, once in the program's life,
        // for up to a second. The question is asked once that answer has been drawn.
        QQuickItem *stack = findItem(window, QStringLiteral("mainStack"));
        auto *shown = new QTimer(this);
        connect(shown, &QTimer::timeout, this, [this, stack, shown] {
            QQuickItem *list = findItem(window, QStringLiteral("openedChatList"));
            if (!list || !list->isVisible() || stack->property("busy").toBool())
                return;
            shown->stop();
            chat->messageReceived(QJsonDocument(QJsonObject {
                { QStringLiteral("type"), QStringLiteral("ANS") },
                { QStringLiteral("answer"), QStringLiteral("Ask me anything about your papers.") },
                { QStringLiteral("sources"), QJsonArray() } }));
            const int row = messages->count() - 1;
            connect(window, &QQuickWindow::frameSwapped, this, [this, row] {
                if (shownLength(row) <= 0 || ++framesWithEarlierAnswer < 2)
                    return;
                disconnect(window, &QQuickWindow::frameSwapped, this, nullptr);
                QTimer::singleShot(0, this, &StreamingUser::ask);
            });
            window->update();
        });
        shown->start(10);
    }

    void ask()
    {
        meter.emplace(window);
        chat->sendMessage(QStringLiteral("Tell me everything."));
        const int row = messages->count() - 1;
        if (follow) {
            auto *scroll = new QTimer(this);
            connect(scroll, &QTimer::timeout, this, [this] {
                QQuickItem *list = findItem(window, QStringLiteral("openedChatList"));
                QMetaObject::invokeMethod(list, "positionViewAtEnd");
            });
            scroll->start(FollowEveryMs);
        }
        connect(messages, &QAbstractItemModel::dataChanged, this, [this, row] {
            const qsizetype length = messages->at(row)->contents().size();
            if (length < nextReport)
                return;
            say("answer " + QByteArray::number(length) + " gap "
                + QByteArray::number(meter->longestGapMs()) + " work-per-frame-us "
                + QByteArray::number(meter->workPerFrameUs()) + " shown "
                + QByteArray::number(shownLength(row)));
            nextReport += ReportEvery;
            // How a long answer looks, once the last report is out.
            if (nextReport > AnswerCharacters && !screenshotTaken) {
                screenshotTaken = true;
                saveScreenshot(window,
                    QStringLiteral("chat-stream-long-answer-%1").arg(follow ? "end" : "top"));
            }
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

    bool follow = false;
    QQuickWindow *window = nullptr;
    Chat *chat = nullptr;
    ChatList *messages = nullptr;
    std::optional<WindowWorkMeter> meter;
    qsizetype nextReport = ReportEvery;
    bool screenshotTaken = false;
    int framesWithEarlierAnswer = 0;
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
    if (!user.start(qgetenv(ProgramVariable) == "end"))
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
    void longAnswerKeepsTheWindowResponsiveAndCloseEndsTheProgram_data();
    void longAnswerKeepsTheWindowResponsiveAndCloseEndsTheProgram();
};

void tst_ChatStream::longAnswerKeepsTheWindowResponsiveAndCloseEndsTheProgram_data()
{
    QTest::addColumn<QString>("reading");
    // The list keeps the top of the answer in view while the rest grows below it.
    QTest::newRow("top in view") << QStringLiteral("top");
    // The part of the answer that grows is in view.
    QTest::newRow("following the end") << QStringLiteral("end");
}

void tst_ChatStream::longAnswerKeepsTheWindowResponsiveAndCloseEndsTheProgram()
{
    QFETCH(QString, reading);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(ProgramVariable), reading);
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
        QCOMPARE(report.size(), 8);
        QCOMPARE(report.at(0), QByteArray("answer"));
        answered = report.at(1).toLongLong();
        const qint64 gap = report.at(3).toLongLong();
        const qint64 shown = report.at(7).toLongLong();
        QVERIFY2(gap < LongestGapMs,
            qPrintable(QStringLiteral("%1 ms without a turn at %2 characters").arg(gap).arg(answered)));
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

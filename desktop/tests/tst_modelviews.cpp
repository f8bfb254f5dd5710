/*
 * End-to-end tests of the model settings in the program's real main window: the options view, the
 * mode buttons and model combo boxes, the download list with its delete popup, and the about
 * page's browser. initTestCase finds Chat, the downloader and the main stack, writes two sparse
 * files and starts a ModelRepositoryProcess that serves them. The slots run in declaration order,
 * and each begins from the page and downloads the slot before it left. One slot starts this
 * executable again with RestartRootVariable set, and main then runs tst_RestartedModelViews
 * instead. A message handler installed before the application records the log lines about the
 * browser's sandbox.
 */
#include "application.h"
#include "chat.h"
#include "componentcreatorengine.h"
#include "filedownloader.h"
#include "modellistmodel.h"
#include "modelrepositoryprocess.h"
#include "testcatalogue.h"
#include "uitestenvironment.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

using namespace UiTestEnvironment;

namespace {
// The size written for slow.gguf and given in the catalogue to the running, paused, queued and
// broken rows, so that a download is still in progress while the rows are checked.
constexpr qint64 SlowFileSize = 48 * 1024 * 1024; // takes about 15 s from the slow server
// A model of the built-in catalogue, so that a program started again knows its file.
const QString BuiltInRetrieval = QStringLiteral("snowflake-arctic-embed-s-f16");
// The served builtin.gguf and the catalogue entry both use this size, so a part written before a
// pause is smaller than it, and the restarted program compares against it.
constexpr qint64 BuiltInRetrievalSize = 67309063;

// What a QML expression gives in the scope of an item, attached properties included.
QVariant evaluateOn(QQuickItem *item, const QString &expression)
{
    QQmlExpression evaluation(qmlContext(item), item, expression);
    const QVariant value = evaluation.evaluate();
    return evaluation.hasError() ? QVariant() : value;
}

// Neither combo box of the language-model settings on top offers the model, and both offer
// what else is there.
void verifyNeitherComboOffers(QQuickItem *settings, const QString &model, const QStringList &rest)
{
    // A failed QVERIFY here returns only from this helper, which is why each caller checks
    // QTest::currentTestFailed() right after calling it.
    for (const char *name : { "genModelCombo", "retrievalModelCombo" }) {
        QQuickItem *combo = findItem(settings, QLatin1String(name));
        QVERIFY2(combo, name);
        const QStringList offered = combo->property("model").toStringList();
        // On failure, the message lists everything the combo offered, joined with commas.
        QVERIFY2(!offered.contains(model), qPrintable(offered.join(", ")));
        for (const QString &other : rest)
            QVERIFY2(offered.contains(other), qPrintable(offered.join(", ")));
    }
}

// What the program logged about the browser's sandbox while it started.
QStringList sandboxLines;
// The handler that was installed before, as returned by qInstallMessageHandler in main. Every
// message is forwarded to it, so the usual output still appears.
QtMessageHandler passOn = nullptr;

void recordSandboxLines(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Only lines that mention the sandbox are kept, but every message, kept or not, is passed on
    // below.
    if (text.contains(QLatin1String("sandbox")))
        sandboxLines.append(text);
    passOn(type, context, text);
}

// The browser starts as the user's program starts it, with no switch from the test.
void clearSandboxSwitches()
{
    // Both the environment switch and the command-line flag are removed, so neither can turn the
    // sandbox off.
    qunsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    // The flags are split on spaces, and the others are joined back in their order: "--a
    // --no-sandbox --b" becomes "--a --b". An unset variable splits into one empty element and
    // ends up set to an empty value.
    QList<QByteArray> flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").split(' ');
    flags.removeAll(QByteArrayLiteral("--no-sandbox"));
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.join(' '));
}
} // namespace

// Receives what a page's script answers.
class Probe : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant value MEMBER value)

public:
    // Written by the page script's callback through the property. It stays invalid until the
    // answer arrives, which the about slot waits for.
    QVariant value;
};

// The options, language-model settings, model downloads and about views in the real window, in
// online mode, with the catalogue pointed at the model repository stand-in.
class tst_ModelViews : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void optionsLeadToTheSettings();
    void modeButtonsShowAndHideTheModelChoices();
    void hiddenModelChoicesTakeNoClick();
    void comboBoxesFollowTheModelFiles();
    void downloadRowsShowTheControlsOfTheirState_data();
    void downloadRowsShowTheControlsOfTheirState();
    void failedDownloadTellsWhyOnItsResumeButton();
    void deleteAsksFirstExceptForTheQueue();
    void pausedDownloadIsNotOfferedAfterARestart();
    void aboutPageBrowsesToTheLicenceAndBack();

private:
    // The page now on the main stack. It changes with each navigation, so it is read again each
    // time instead of being kept.
    QQuickItem *top() const;
    // Looked up by the objectName modelRow_ followed by the model name, inside the current page.
    // It is null when the page has no such row.
    QQuickItem *row(const QString &name) const;
    bool visibleIn(const QString &rowName, const QString &objectName) const;
    void click(QQuickItem *item);
    void clickAt(const QPointF &point);
    // Hovers the button and returns the text of the tool tip the window then shows.
    QString toolTipOf(QQuickItem *button);
    // The download state of the model at that position in the list model, as an int to compare
    // with ModelListModel values. The position must exist.
    int state(int row) const { return downloader->modelList()->models().at(row).state; }
    // Whether the browser shows a page with text on it: mostly dark with light text (the about
    // page), or the other way round (a plain text file).
    bool pageShown(QQuickItem *web, bool dark) const;

    Chat *chat = nullptr;
    FileDownloader *downloader = nullptr;
    QQuickWindow *window = nullptr;
    QQuickItem *stack = nullptr;
    // Holds the files the repository serves, and is removed together with the test object.
    QTemporaryDir served;
    // Lives for the whole run, so every slot's downloads can reach the server.
    std::unique_ptr<ModelRepositoryProcess> repository;
};

void tst_ModelViews::initTestCase()
{
    // The engine is found as a child of the application, and Chat as a direct child of the engine,
    // both by type.
    auto *engine = qApp->findChild<ComponentCreatorEngine *>();
    QVERIFY(engine);
    chat = engine->findChild<Chat *>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(chat);
    downloader = chat->modelDownloader();
    window = mainWindow();
    QVERIFY(window);
    // Later clicks, hovers and grabs need a window that is exposed and painted.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    stack = findItem(window, QStringLiteral("mainStack"));
    QVERIFY(stack);

    // Writing four bytes and then resizing gives a file of SlowFileSize that starts with GGUF.
    // QFile::resize fills the rest with zero bytes.
    QFile slow(served.filePath("slow.gguf"));
    QVERIFY(slow.open(QIODevice::WriteOnly));
    slow.write("GGUF");
    QVERIFY(slow.resize(SlowFileSize));
    slow.close();
    // Served as the built-in retrieval model: a part of a file of another size is refused.
    QFile builtIn(served.filePath("builtin.gguf"));
    QVERIFY(builtIn.open(QIODevice::WriteOnly));
    builtIn.write("GGUF");
    QVERIFY(builtIn.resize(BuiltInRetrievalSize));
    builtIn.close();
    // Started only after both files exist, on their folder. isListening fails the whole case if
    // the server is not up.
    repository = std::make_unique<ModelRepositoryProcess>(served.path());
    QVERIFY(repository->isListening());
    ModelRepositoryProcess::trustTestAuthority();
}

void tst_ModelViews::cleanupTestCase()
{
    // deleteModel is called by name for each model in the list, whatever its state, so the slots'
    // files and downloads are not left behind after the run.
    for (const ModelInfo &model : downloader->modelList()->models())
        downloader->deleteModel(model.name);
}

QQuickItem *tst_ModelViews::top() const
{
    // The current page is read from the stack's currentItem property.
    return stack->property("currentItem").value<QQuickItem *>();
}

QQuickItem *tst_ModelViews::row(const QString &name) const
{
    return findItem(top(), QStringLiteral("modelRow_") + name);
}

bool tst_ModelViews::visibleIn(const QString &rowName, const QString &objectName) const
{
    QQuickItem *item = findItem(row(rowName), objectName);
    // A row or control that is not found counts as not visible, so a comparison with "not shown"
    // holds for missing controls too.
    return item && item->isVisible();
}

bool tst_ModelViews::pageShown(QQuickItem *web, bool dark) const
{
    // The whole window is grabbed, and the web item's rectangle in the scene is clipped to the
    // image, so only pixels inside both are read.
    const QImage image = window->grabWindow();
    const QRect area = web->mapRectToScene(QRectF(0, 0, web->width(), web->height()))
                           .toAlignedRect()
                           .intersected(image.rect());
    qint64 darkPixels = 0;
    qint64 lightPixels = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // Lightness below 80 counts as dark and above 180 as light. Pixels in between count as
            // neither.
            const int lightness = QColor(image.pixel(x, y)).lightness();
            darkPixels += lightness < 80;
            lightPixels += lightness > 180;
        }
    }
    const qint64 all = qint64(area.width()) * area.height();
    const qint64 ground = dark ? darkPixels : lightPixels;
    const qint64 text = dark ? lightPixels : darkPixels;
    // The background must cover more than half the area, and the text more than 200 pixels. For
    // example, a dark page in a 400×300 view needs over 60000 dark pixels and over 200 light ones.
    return ground > all / 2 && text > 200;
}

void tst_ModelViews::click(QQuickItem *item)
{
    // A null item fails the calling slot here, and the return leaves only this helper.
    QVERIFY(item);
    // Clicks the item's centre, mapped to scene coordinates.
    clickAt(item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
}

void tst_ModelViews::clickAt(const QPointF &point)
{
    // toPoint rounds the position to whole pixels.
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, point.toPoint());
}

QString tst_ModelViews::toolTipOf(QQuickItem *button)
{
    // A missing button gives an empty text, so the caller's comparison fails instead of crashing.
    if (!button)
        return QString();
    QTest::mouseMove(
        window, button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
    // The window's one shared tool tip, as the button's own file reaches it.
    QQmlExpression shown(qmlContext(button), button,
        QStringLiteral("ToolTip.toolTip.visible ? ToolTip.toolTip.text : \"\""));
    QString text;
    // The expression is polled for up to 5000 ms. On timeout the last reading, an empty string, is
    // returned.
    QTest::qWaitFor(
        [&] {
            text = shown.evaluate().toString();
            return !text.isEmpty();
        },
        5000);
    return text;
}

void tst_ModelViews::optionsLeadToTheSettings()
{
    click(findItem(top(), QStringLiteral("optionsButton")));
    // Waits until the page's name matches and the stack's transition has ended, so the sizes and
    // positions below belong to the settled layout.
    QTRY_COMPARE(top()->objectName(), QStringLiteral("optionsView"));
    QTRY_COMPARE(stack->property("busy").toBool(), false);
    QQuickItem *info = findItem(top(), QStringLiteral("infoButton"));
    QQuickItem *genAI = findItem(top(), QStringLiteral("genAIButton"));
    QCOMPARE(info->size(), QSizeF(45, 45));
    QCOMPARE(genAI->size(), QSizeF(50, 50));
    QCOMPARE(findItem(top(), QStringLiteral("backButton"))->size(), QSizeF(35, 35));
    // Stacked and centred in the view.
    const QPointF infoCentre = info->mapToScene(QPointF(22.5, 22.5));
    const QPointF genAICentre = genAI->mapToScene(QPointF(25, 25));
    // Both centres must be within one pixel of the window's horizontal middle.
    QVERIFY(qAbs(infoCentre.x() - window->width() / 2.0) <= 1);
    QVERIFY(qAbs(genAICentre.x() - window->width() / 2.0) <= 1);
    QVERIFY(infoCentre.y() < genAICentre.y());
    QCOMPARE(toolTipOf(info), QStringLiteral("About"));
    saveScreenshot(window, QStringLiteral("options"));
    QCOMPARE(toolTipOf(genAI), QStringLiteral("Language Model"));

    // Leaves the language-model settings on top for the slots that follow.
    click(genAI);
    QTRY_COMPARE(top()->objectName(), QStringLiteral("genAIView"));
    QTRY_COMPARE(stack->property("busy").toBool(), false);
}

void tst_ModelViews::modeButtonsShowAndHideTheModelChoices()
{
    QQuickItem *online = findItem(top(), QStringLiteral("chatGPTRadioBtn"));
    QQuickItem *local = findItem(top(), QStringLiteral("localRadioBtn"));
    QQuickItem *options = findItem(top(), QStringLiteral("localAIOptionsLayout"));
    QQuickItem *answers = findItem(top(), QStringLiteral("genModelCombo"));
    QQuickItem *retrieval = findItem(top(), QStringLiteral("retrievalModelCombo"));
    QVERIFY(online && local && options && answers && retrieval);

    // The run starts online, because main stored localAI as false before the application was
    // created.
    QVERIFY(!chat->localAI());
    QVERIFY(online->property("checked").toBool());
    QVERIFY(!local->property("checked").toBool());
    QCOMPARE(options->opacity(), 0.0);
    QVERIFY(options->height() > 0); // hidden, its place kept
    QVERIFY(!answers->isEnabled());
    QVERIFY(!retrieval->isEnabled());

    // Clicking the local button switches Chat to local mode, then shows and enables the model
    // choices.
    click(local);
    QTRY_VERIFY(chat->localAI());
    QVERIFY(!online->property("checked").toBool());
    QCOMPARE(options->opacity(), 1.0);
    QVERIFY(answers->isEnabled());
    QVERIFY(retrieval->isEnabled());
    saveScreenshot(window, QStringLiteral("model-settings"));
    // The tooltips follow the buttons' hover.
    QQuickItem *folder = findItem(top(), QStringLiteral("folderButton"));
    QCOMPARE(toolTipOf(findItem(top(), QStringLiteral("downloadButton"))),
        QStringLiteral("Download available models"));
    QCOMPARE(toolTipOf(folder), QStringLiteral("Model location on disk"));
    // The hover is read from the button's mouseArea, which shows the tool tip came from a real
    // hover.
    QVERIFY(folder->property("mouseArea").value<QObject *>()->property("containsMouse").toBool());
    saveScreenshot(window, QStringLiteral("model-settings-tooltip"));

    // The user picks the other model file for answers from the open list.
    const QString before = chat->answerLlm();
    click(answers);
    // The key presses below only act once the combo's popup list is open.
    QTRY_VERIFY(answers->property("popup").value<QObject *>()->property("opened").toBool());
    // Moves to a neighbouring entry: down from the first model, up from any other. So, when the
    // list holds at least two models, a different one is picked.
    QTest::keyClick(window, before == chat->llms().first() ? Qt::Key_Down : Qt::Key_Up);
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_VERIFY(chat->answerLlm() != before);
    QCOMPARE(chat->answerLlm(), answers->property("currentText").toString());
    // The earlier choice is restored, so later slots see the same answer model.
    chat->setAnswerLlm(before);

    click(online);
    QTRY_VERIFY(!chat->localAI());
    QVERIFY(!local->property("checked").toBool());
    QCOMPARE(options->opacity(), 0.0);
    QVERIFY(!answers->isEnabled());
    // The default QSettings uses the application's organization and name, as set in main, so this
    // reads the stored mode.
    QCOMPARE(QSettings().value(QStringLiteral("localAI")).toBool(), false);
}

void tst_ModelViews::hiddenModelChoicesTakeNoClick()
{
    // Relies on the previous slot having switched back to online.
    QVERIFY(!chat->localAI());
    QQuickItem *folder = findItem(top(), QStringLiteral("folderButton"));
    QQuickItem *download = findItem(top(), QStringLiteral("downloadButton"));
    QQuickItem *answers = findItem(top(), QStringLiteral("genModelCombo"));
    QVERIFY(folder && download && answers);
    // Hovering shows no tooltip: the tooltips follow the buttons' hover.
    for (QQuickItem *button : { folder, download }) {
        QObject *hover = button->property("mouseArea").value<QObject *>();
        QVERIFY(hover);
        QTest::mouseMove(window,
            button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
        // While online the buttons are disabled, and their mouseArea reports no hover.
        QVERIFY(!hover->property("containsMouse").toBool());
        QVERIFY(!button->isEnabled());
    }
    click(download);
    // A click on the disabled download button leaves the settings page on top.
    QCOMPARE(top()->objectName(), QStringLiteral("genAIView"));
    click(answers);
    // The disabled combo's popup stays closed when it is clicked.
    QVERIFY(!answers->property("popup").value<QObject *>()->property("visible").toBool());
    saveScreenshot(window, QStringLiteral("model-settings-online"));
    // Moved off again, so that no later test starts with a hover.
    QTest::mouseMove(window, QPoint(5, window->height() - 5));
}

void tst_ModelViews::comboBoxesFollowTheModelFiles()
{
    QQuickItem *answers = findItem(top(), QStringLiteral("genModelCombo"));
    QQuickItem *retrieval = findItem(top(), QStringLiteral("retrievalModelCombo"));
    QVERIFY(answers && retrieval);
    QCOMPARE(answers->property("model").toStringList(), chat->llms());
    QCOMPARE(answers->property("currentText").toString(), QStringLiteral("answer"));
    QCOMPARE(retrieval->property("currentText").toString(), QStringLiteral("retrieval"));

    // A choice set through Chat shows in the combo at once, without waiting.
    chat->setAnswerLlm(QStringLiteral("retrieval"));
    QCOMPARE(answers->property("currentText").toString(), QStringLiteral("retrieval"));
    chat->setAnswerLlm(QStringLiteral("answer"));
    QCOMPARE(answers->property("currentText").toString(), QStringLiteral("answer"));

    // The answer model's file goes; the list is read again: the choice is emptied.
    const QString file = QDir(chat->oraculdDir()).filePath(QStringLiteral("answer.gguf"));
    // The link's target is kept so the file can be linked back afterwards.
    const QString target = QFileInfo(file).symLinkTarget();
    QVERIFY(QFile::remove(file));
    // The slot is invoked by name through the meta-object system, to make Chat read the model
    // folder again. The arguments name no model in the folder.
    QMetaObject::invokeMethod(
        chat, "onModelDownloadCompleted", Q_ARG(QString, "none"), Q_ARG(QString, "neither"));
    QCOMPARE(chat->llms(), QStringList { "retrieval" });
    QCOMPARE(chat->answerLlm(), QString());
    // A currentIndex of -1 means the combo shows no choice.
    QCOMPARE(answers->property("currentIndex").toInt(), -1);
    QCOMPARE(retrieval->property("currentText").toString(), QStringLiteral("retrieval"));
    QCOMPARE(chat->retrieveLlm(), QStringLiteral("retrieval"));

    // Once linked back and announced again, the model returns as the answer choice.
    QVERIFY(QFile::link(target, file));
    QMetaObject::invokeMethod(
        chat, "onModelDownloadCompleted", Q_ARG(QString, "answer"), Q_ARG(QString, "generation"));
    QCOMPARE(answers->property("currentText").toString(), QStringLiteral("answer"));
}

void tst_ModelViews::downloadRowsShowTheControlsOfTheirState_data()
{
    // Each row names a catalogue model, the state it must be in, the controls its row shows and
    // its label. The label shows the size in units of 1024³ bytes with two decimals: 1321082528
    // bytes shows as 1.23 GB, and a catalogue size of 0 shows as "Unknown size".
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("label");
    QTest::newRow("not downloaded")
        << "llama" << int(ModelListModel::NotDownloaded) << QStringList { "downloadButton" }
        << "Llama 3.2 1B (Answers) (1.23 GB)";
    QTest::newRow("downloading") << "running" << int(ModelListModel::Downloading)
                                 << QStringList { "pauseButton", "deleteButton", "progressBar" }
                                 << "Running (0.05 GB)";
    QTest::newRow("paused") << "paused" << int(ModelListModel::Paused)
                            << QStringList { "resumeButton", "deleteButton", "progressBar" }
                            << "Paused (0.05 GB)";
    QTest::newRow("queued") << "queued" << int(ModelListModel::Queued)
                            << QStringList { "queuedMark", "deleteButton" } << "Queued (0.05 GB)";
    QTest::newRow("downloaded") << "done" << int(ModelListModel::Downloaded)
                                << QStringList { "deleteButton" }
                                << "Snowflake Arctic (Retrieval) (0.06 GB)";
    QTest::newRow("unknown size") << "unknown" << int(ModelListModel::Downloaded)
                                  << QStringList { "deleteButton" } << "Unknown (Unknown size)";
}

void tst_ModelViews::downloadRowsShowTheControlsOfTheirState()
{
    // All setup runs in the first row only. The later rows reuse the catalogue and downloads it
    // leaves.
    if (QTest::currentDataTag() == QByteArrayLiteral("not downloaded")) {
        // The built-in catalogue first, as a user finds it: the downloads are a local option.
        click(findItem(top(), QStringLiteral("localRadioBtn")));
        QTRY_VERIFY(chat->localAI());
        click(findItem(top(), QStringLiteral("downloadButton")));
        QTRY_COMPARE(top()->objectName(), QStringLiteral("modelDownload"));
        QTRY_COMPARE(stack->property("busy").toBool(), false);
        // Online again, so that no server loads the stand-in files that the rows below choose.
        chat->setLocalAI(false);
        // Every model of the built-in catalogue must have a row before the catalogue is replaced.
        for (const ModelInfo &model : downloader->modelList()->models())
            QVERIFY2(row(model.name), qPrintable(model.name));
        QCOMPARE(findItem(row("Phi-3.5-mini-instruct.Q8_0"), "nameTextRow")->property("text"),
            QStringLiteral("Phi 3.5 Mini Instruct Q8_0 (Generation) (3.78 GB)"));
        saveScreenshot(window, QStringLiteral("model-downloads-catalogue"));

        // Rows in every state, the download view opened from the settings.
        const QString url = repository->url(QStringLiteral("slow"), QStringLiteral("slow.gguf"));
        const QString folder = chat->oraculdDir();
        // Two files are written in the model folder: "done" at its catalogue size, and "unknown"
        // at 5 bytes against a catalogue size of 0. Both rows expect Downloaded.
        for (const auto &[name, size] : { std::pair { "done", 67309063 }, { "unknown", 5 } }) {
            QFile file(QDir(folder).filePath(QString::fromLatin1(name) + ".gguf"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size));
        }
        const QString answers = QStringLiteral("generation");
        // setCatalogue replaces the list. The positions given here (1 running, 2 paused, 6 broken)
        // are the ones read below through state() and models().at().
        downloader->setCatalogue({
            testModel("llama", url, 1321082528, answers, "Llama 3.2 1B (Answers)"),
            testModel("running", url, SlowFileSize, answers, "Running"),
            testModel("paused", url, SlowFileSize, answers, "Paused"),
            testModel("queued", url, SlowFileSize, answers, "Queued"),
            testModel("done", url, 67309063, answers, "Snowflake Arctic (Retrieval)"),
            testModel("unknown", url, 0, answers, "Unknown"),
            testModel("broken",
                repository->url(QStringLiteral("e404"), QStringLiteral("slow.gguf")), SlowFileSize,
                answers, "Broken"),
        });
        // The broken model points at a path the server answers with 404. Its failed download must
        // end in Paused.
        downloader->startDownload("broken");
        QTRY_COMPARE(this->state(6), int(ModelListModel::Paused));
        downloader->startDownload("paused");
        // Paused only after more than 3000000 bytes have arrived. 3000000 of 50331648 bytes is
        // about 0.06, above the 0.05 the progress check needs. Up to 20 s are allowed.
        QTRY_VERIFY_WITH_TIMEOUT(
            downloader->modelList()->models().at(2).bytesReceived > 3000000, 20000);
        downloader->pauseDownload("paused");
        // "running" starts while nothing else downloads, and "queued", started next, must wait
        // behind it.
        downloader->startDownload("running");
        downloader->startDownload("queued");

        QTRY_VERIFY(row("unknown"));
        // The running row also needs more than 3000000 bytes for the same progress check.
        QTRY_VERIFY_WITH_TIMEOUT(
            downloader->modelList()->models().at(1).bytesReceived > 3000000, 20000);
        saveScreenshot(window, QStringLiteral("model-downloads"));
    }
    QFETCH(QString, name);
    QFETCH(int, state);
    QFETCH(QStringList, shown);
    QFETCH(QString, label);
    // indexOf gives the list position of the named model, whose state must match the row's.
    QCOMPARE(this->state(downloader->modelList()->indexOf(name)), state);
    QVERIFY(row(name));
    // Every row is 32 pixels high, whatever its state.
    QCOMPARE(row(name)->height(), 32.0);
    QCOMPARE(findItem(row(name), "nameTextRow")->property("text").toString(), label);
    QCOMPARE(findItem(row(name), "deleteButton")->size(), QSizeF(20, 20));
    // Each of the six controls must be visible exactly when it is listed in shown. A control that
    // is not found counts as hidden.
    for (const char *control : { "downloadButton", "pauseButton", "resumeButton", "queuedMark",
             "deleteButton", "progressBar" })
        QVERIFY2(visibleIn(name, control) == shown.contains(control), control);
    if (shown.contains("progressBar")) {
        QQuickItem *bar = findItem(row(name), "progressBar");
        QQuickItem *fill = findItem(row(name), "progressFill");
        const double progress
            = downloader->modelList()
                  ->data(downloader->modelList()->index(downloader->modelList()->indexOf(name)),
                      ModelListModel::ProgressRole)
                  .toDouble();
        QVERIFY(progress > 0.05);
        QCOMPARE(bar->property("color").value<QColor>(), QColor("#333333"));
        QCOMPARE(fill->property("color").value<QColor>(), QColor("#00cc66"));
        QCOMPARE(bar->property("radius").toDouble(), 3.0);
        // Between the label and the buttons, 6 pixels from each.
        QQuickItem *label = findItem(row(name), "nameTextRow");
        QQuickItem *buttons = findItem(row(name), "buttonRow");
        // The bar fills the gap between the label and the buttons, leaving 6 pixels on each side.
        QCOMPARE(bar->x(), label->x() + label->width() + 6);
        QCOMPARE(bar->x() + bar->width(), buttons->x() - 6);
        // The fill's width must be within a tenth of the bar's width of width × progress. For
        // example, a 200 px bar at 0.3 wants 60 px, give or take 20.
        QVERIFY(qAbs(fill->width() - bar->width() * progress) < bar->width() * 0.1);
        QCOMPARE(bar->height(), 6.0);
    }
}

void tst_ModelViews::failedDownloadTellsWhyOnItsResumeButton()
{
    const int broken = downloader->modelList()->indexOf("broken");
    // Left paused by the failed download the previous slot started.
    QCOMPARE(state(broken), int(ModelListModel::Paused));
    QQuickItem *resume = findItem(row("broken"), "resumeButton");
    QVERIFY(resume && resume->isVisible());
    auto *tip = resume->findChild<QObject *>("failureTip");
    QVERIFY(tip);
    const QString why = tip->property("text").toString();
    QVERIFY2(why.startsWith("The server answered 404 (Not Found)"), qPrintable(why));
    // The tip stays hidden until the button is hovered.
    QVERIFY(!tip->property("visible").toBool());
    QTest::mouseMove(window, resume->mapToScene(QPointF(10, 10)).toPoint());
    QTRY_VERIFY(tip->property("opened").toBool());
    // The button's own tool tip, with the error's words as plain text: a server's words are
    // never read as markup.
    auto *label = tip->property("contentItem").value<QQuickItem *>();
    QVERIFY(label);
    QCOMPARE(label->property("text").toString(), why);
    QCOMPARE(label->property("textFormat").toInt(), int(Qt::PlainText));
    saveScreenshot(window, QStringLiteral("model-download-failed"));

    // A row the user paused has nothing to tell.
    QQuickItem *paused = findItem(row("paused"), "resumeButton");
    QTest::mouseMove(window, paused->mapToScene(QPointF(10, 10)).toPoint());
    // Hovering the paused row's button closes the broken row's tip. The paused row's own tip stays
    // hidden.
    QTRY_VERIFY(!tip->property("visible").toBool());
    QVERIFY(!paused->findChild<QObject *>("failureTip")->property("visible").toBool());

    // Resumed while another model downloads, the row waits its turn and the reason is gone.
    click(resume);
    QCOMPARE(state(broken), int(ModelListModel::Queued));
    QCOMPARE(tip->property("text").toString(), QString());
    // A queued row is deleted without confirmation, so its state changes right after the click.
    click(findItem(row("broken"), "deleteButton"));
    QCOMPARE(state(broken), int(ModelListModel::NotDownloaded));
    // The mouse is moved to a corner, so no tool tip is open when the next slot starts.
    QTest::mouseMove(window, QPoint(5, window->height() - 5));
}

void tst_ModelViews::deleteAsksFirstExceptForTheQueue()
{
    QObject *popup = findObject(top(), QStringLiteral("confirmDeletePopup"));
    QVERIFY(popup);
    const QString done = QDir(chat->oraculdDir()).filePath(QStringLiteral("done.gguf"));
    const int doneRow = downloader->modelList()->indexOf("done");

    // The queued model leaves the queue without a question.
    click(findItem(row("queued"), "deleteButton"));
    // The queued row is deleted at once, so its state is checked without waiting.
    QCOMPARE(state(downloader->modelList()->indexOf("queued")), int(ModelListModel::NotDownloaded));
    QVERIFY(!popup->property("visible").toBool());

    click(findItem(row("done"), "deleteButton"));
    // Deleting a downloaded model first opens the confirmation, which names the model in
    // targetModelName.
    QTRY_VERIFY(popup->property("opened").toBool());
    QCOMPARE(popup->property("targetModelName").toString(), QStringLiteral("done"));
    QCOMPARE(popup->property("width").toDouble(), 300.0);
    QCOMPARE(popup->property("height").toDouble(), 160.0);
    // What the popup says, as shown: every text inside it, top to bottom.
    auto *content = qvariant_cast<QQuickItem *>(popup->property("contentItem"));
    QQuickItem *title = findItem(content, "deleteTitle");
    QQuickItem *explanation = findItem(content, "deleteExplanation");
    QQuickItem *cancel = findItem(content, "cancelButton");
    QQuickItem *confirm = findItem(content, "confirmDeleteButton");
    QVERIFY(title && explanation && cancel && confirm);
    // Reads a button's text through its buttonLabel object.
    const auto label = [](QQuickItem *button) {
        return button->property("buttonLabel").value<QObject *>()->property("text").toString();
    };
    QCOMPARE(title->property("text").toString(), QStringLiteral("Delete model?"));
    QCOMPARE(title->property("font").value<QFont>().pixelSize(), 14);
    QVERIFY(title->property("font").value<QFont>().bold());
    QCOMPARE(explanation->property("text").toString(),
        QStringLiteral("This will remove the downloaded data."));
    QCOMPARE(explanation->property("font").value<QFont>().pixelSize(), 12);
    QCOMPARE(explanation->opacity(), 0.8);
    QCOMPARE(label(cancel), QStringLiteral("Cancel"));
    QCOMPARE(label(confirm), QStringLiteral("Delete"));
    const QRectF box(content->mapToScene(QPointF(0, 0)), content->size());
    // Each text must lie inside the content box, start no higher than the bottom of the one before
    // it, and be centred within 40 pixels.
    double above = box.top();
    for (QQuickItem *item : { title, explanation, cancel }) {
        const QRectF shown(item->mapToScene(QPointF(0, 0)), item->size());
        QVERIFY(item->isVisible() && box.contains(shown) && shown.top() >= above);
        QVERIFY(qAbs(shown.center().x() - box.center().x()) <= 40);
        above = shown.bottom();
    }
    QCOMPARE(cancel->size(), QSizeF(60, 30));
    QCOMPARE(confirm->size(), QSizeF(60, 30));
    QCOMPARE(
        findItem(top(), QStringLiteral("modelListView"))->property("spacing").toDouble(), 16.0);
    saveScreenshot(window, QStringLiteral("model-delete-popup"));

    // A press outside leaves it open.
    // The press is delivered before clickAt returns: a popup closed by it would be closing now.
    clickAt(QPointF(10, window->height() - 10));
    QVERIFY(popup->property("opened").toBool());
    // Escape closes the popup, and nothing is deleted.
    QTest::keyClick(window, Qt::Key_Escape);
    QTRY_VERIFY(!popup->property("visible").toBool());
    QCOMPARE(state(doneRow), int(ModelListModel::Downloaded));

    click(findItem(row("done"), "deleteButton"));
    QTRY_VERIFY(popup->property("opened").toBool());
    // Cancel also closes it, and the file stays on disk.
    click(findItem(qvariant_cast<QQuickItem *>(popup->property("contentItem")), "cancelButton"));
    QTRY_VERIFY(!popup->property("visible").toBool());
    QCOMPARE(state(doneRow), int(ModelListModel::Downloaded));
    QVERIFY(QFileInfo::exists(done));

    // The model to delete is listed and chosen for both kinds, as after its download.
    QMetaObject::invokeMethod(
        chat, "onModelDownloadCompleted", Q_ARG(QString, "done"), Q_ARG(QString, "retrieval"));
    // Announcing the model chooses it for retrieval; the answer choice is set here by hand, so
    // both choices point at it before deletion.
    chat->setAnswerLlm(QStringLiteral("done"));
    QCOMPARE(chat->answerLlm(), QStringLiteral("done"));
    QCOMPARE(chat->retrieveLlm(), QStringLiteral("done"));
    click(findItem(row("done"), "deleteButton"));
    QTRY_VERIFY(popup->property("opened").toBool());
    click(findItem(
        qvariant_cast<QQuickItem *>(popup->property("contentItem")), "confirmDeleteButton"));
    QTRY_VERIFY(!popup->property("visible").toBool());
    // Once confirmed, the deletion removes the file, the list entry and both choices, all checked
    // right after the popup closes.
    QCOMPARE(state(doneRow), int(ModelListModel::NotDownloaded));
    QVERIFY(!QFileInfo::exists(done));
    QVERIFY(!chat->llms().contains(QStringLiteral("done")));
    QCOMPARE(chat->answerLlm(), QString());
    QCOMPARE(chat->retrieveLlm(), QString());

    // The running download, confirmed, is gone with its file.
    click(findItem(row("running"), "deleteButton"));
    QTRY_VERIFY(popup->property("opened").toBool());
    click(findItem(
        qvariant_cast<QQuickItem *>(popup->property("contentItem")), "confirmDeleteButton"));
    // The running download sits at position 1. Its state is waited for, because the deletion stops
    // a live transfer.
    QTRY_COMPARE(state(1), int(ModelListModel::NotDownloaded));
    // No download is left going: "queued" was deleted above and "broken" in the previous slot.
    QVERIFY(!downloader->isDownloading());

    click(findItem(top(), QStringLiteral("closeButton")));
    QTRY_COMPARE(top()->objectName(), QStringLiteral("genAIView"));
    // Neither list offers the deleted model, and neither shows it chosen.
    for (const char *name : { "genModelCombo", "retrievalModelCombo" }) {
        QQuickItem *combo = findItem(top(), QLatin1String(name));
        QVERIFY(combo);
        QVERIFY2(!combo->property("model").toStringList().contains(QStringLiteral("done")), name);
        QCOMPARE(combo->property("currentIndex").toInt(), -1);
    }
}

void tst_ModelViews::pausedDownloadIsNotOfferedAfterARestart()
{
    QCOMPARE(top()->objectName(), QStringLiteral("genAIView"));
    QTRY_COMPARE(stack->property("busy").toBool(), false);
    QVERIFY(!downloader->isDownloading());
    // The catalogue now holds only the built-in retrieval model, at position 0, served from
    // builtin.gguf.
    downloader->setCatalogue({ testModel(BuiltInRetrieval,
        repository->url(QStringLiteral("slow"), QStringLiteral("builtin.gguf")),
        BuiltInRetrievalSize, QStringLiteral("retrieval"),
        QStringLiteral("Snowflake Arctic (Retrieval)")) });
    const QStringList demoModels = { QStringLiteral("answer"), QStringLiteral("retrieval") };
    // The downloads are a local option; online again before a model is chosen.
    chat->setLocalAI(true);
    QTRY_VERIFY(findItem(top(), QStringLiteral("downloadButton"))->isEnabled());
    click(findItem(top(), QStringLiteral("downloadButton")));
    QTRY_COMPARE(top()->objectName(), QStringLiteral("modelDownload"));
    QTRY_COMPARE(stack->property("busy").toBool(), false);
    chat->setLocalAI(false);

    QTRY_VERIFY(row(BuiltInRetrieval));
    click(findItem(row(BuiltInRetrieval), "downloadButton"));
    // Nothing else is downloading, so the click starts the download at once.
    QCOMPARE(state(0), int(ModelListModel::Downloading));
    QTRY_VERIFY_WITH_TIMEOUT(
        downloader->modelList()->models().at(0).bytesReceived > 1000000, 20000);
    QTRY_VERIFY(findItem(row(BuiltInRetrieval), "pauseButton")->isVisible());
    click(findItem(row(BuiltInRetrieval), "pauseButton"));
    QCOMPARE(state(0), int(ModelListModel::Paused));
    const QString file = QDir(chat->oraculdDir()).filePath(BuiltInRetrieval + ".gguf");
    // The partial size is kept, to show later that neither the folder change nor the restart
    // touches the file.
    const qint64 partial = QFileInfo(file).size();
    QVERIFY(partial > 0 && partial < BuiltInRetrievalSize);
    click(findItem(top(), QStringLiteral("closeButton")));
    QTRY_COMPARE(top()->objectName(), QStringLiteral("genAIView"));
    verifyNeitherComboOffers(top(), BuiltInRetrieval, demoModels);
    // The helper's failures return only from the helper, so the slot stops here itself.
    if (QTest::currentTestFailed())
        return;

    // A change of folder and back reads the folder again, the paused row now not downloaded.
    QTemporaryDir other;
    // Switching to another folder and back makes the list read the model folder again. The partial
    // file must not count as downloaded.
    chat->setOraculdDir(other.path());
    chat->setOraculdDir(QFileInfo(file).path());
    QCOMPARE(state(0), int(ModelListModel::NotDownloaded));
    verifyNeitherComboOffers(top(), BuiltInRetrieval, demoModels);
    if (QTest::currentTestFailed())
        return;

    // The program started again, on the same settings and model folder, with the built-in
    // catalogue.
    QProcess restarted;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // RestartRootVariable makes main run tst_RestartedModelViews, and privateRoot() passes this
    // run's root to the new process.
    environment.insert(QLatin1String(RestartRootVariable), privateRoot());
    restarted.setProcessEnvironment(environment);
    restarted.setProcessChannelMode(QProcess::MergedChannels);
    // "-o -,txt" writes the plain-text log to standard output. With the channels merged, that log
    // and the error output are read back together below.
    restarted.start(
        QCoreApplication::applicationFilePath(), { QStringLiteral("-o"), QStringLiteral("-,txt") });
    // Up to 120 s for the second program to start, run its one slot and quit.
    QVERIFY(restarted.waitForFinished(120000));
    const QByteArray output = restarted.readAll();
    QVERIFY2(restarted.exitStatus() == QProcess::NormalExit && restarted.exitCode() == 0,
        output.constData());
    // The slot's own PASS line must appear in the log, as well as the clean exit.
    QVERIFY2(output.contains("PASS   : tst_RestartedModelViews::partialModelIsInNeitherList()"),
        output.constData());
    // The restarted program must leave the partial file at the same size.
    QCOMPARE(QFileInfo(file).size(), partial);
}

// Run as root, as on this machine, the browser works only because the program started it so.
void tst_ModelViews::aboutPageBrowsesToTheLicenceAndBack()
{
    // Starts from the language-model settings the previous slot left on top.
    QTRY_COMPARE(stack->property("busy").toBool(), false);
    click(findItem(top(), QStringLiteral("backButton")));
    QTRY_COMPARE(top()->objectName(), QStringLiteral("optionsView"));
    QTRY_COMPARE(stack->property("busy").toBool(), false);
    click(findItem(top(), QStringLiteral("infoButton")));
    QTRY_VERIFY(findItem(top(), QStringLiteral("webView")));
    QTRY_COMPARE(stack->property("busy").toBool(), false);
    QQuickItem *web = findItem(top(), QStringLiteral("webView"));
    QQuickItem *home = findItem(top(), QStringLiteral("homeButton"));
    QQuickItem *back = findItem(top(), QStringLiteral("backPageButton"));
    QQuickItem *forward = findItem(top(), QStringLiteral("forwardPageButton"));
    QCOMPARE(home->size(), QSizeF(60, 60));

    // The about page must finish loading and report its title within 30 s.
    QTRY_VERIFY_WITH_TIMEOUT(!web->property("loading").toBool()
            && web->property("title").toString() == QStringLiteral("About"),
        30000);
    QCOMPARE(web->property("url").toUrl(), QUrl(QStringLiteral("qrc:/about.html")));
    // On the start page there is no history, and home is the current page, so all three buttons
    // are disabled.
    QVERIFY(!home->isEnabled());
    QVERIFY(!back->isEnabled());
    QVERIFY(!forward->isEnabled());
    // The browser paints after it has loaded: the screenshot waits for the page's text.
    QTRY_VERIFY_WITH_TIMEOUT(pageShown(web, true), 10000);
    saveScreenshot(window, QStringLiteral("about"));

    // Follow the page's own link as a person does, with a click on it: a link followed by a
    // script alone leaves no way back, as the browser skips pages nobody touched in its history.
    Probe probe;
    // A child context of the web view's own, carrying probe. The expression can then call
    // runJavaScript on the view and hand the answer to probe.
    QQmlContext probeContext(qmlContext(web));
    probeContext.setContextProperty(QStringLiteral("probe"), &probe);
    QQmlExpression where(&probeContext, web,
        QStringLiteral(
            "runJavaScript(\"(function() { var r = document.querySelector("
            "'a[href=\\\"License.txt\\\"]').getBoundingClientRect(); return [r.left + "
            "r.width / 2, r.top + r.height / 2] })()\", function(r) { probe.value = r })"));
    where.evaluate();
    QVERIFY(!where.hasError());
    // The script's answer comes back asynchronously, so the test waits until probe holds a value.
    QTRY_VERIFY(probe.value.isValid());
    const QVariantList link = probe.value.toList();
    QCOMPARE(link.size(), 2);
    // The link's centre, in page coordinates, is taken as coordinates inside the web item and
    // mapped to the scene.
    clickAt(web->mapToScene(QPointF(link.at(0).toDouble(), link.at(1).toDouble())));
    QTRY_COMPARE_WITH_TIMEOUT(
        web->property("url").toUrl(), QUrl(QStringLiteral("qrc:/License.txt")), 20000);
    QTRY_VERIFY(!web->property("loading").toBool());
    // A different page is on top, so home is enabled. back is enabled once the history records the
    // click.
    QVERIFY(home->isEnabled());
    QTRY_VERIFY(back->isEnabled());
    QVERIFY(!forward->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(pageShown(web, false), 10000);
    saveScreenshot(window, QStringLiteral("about-license"));

    click(back);
    QTRY_COMPARE_WITH_TIMEOUT(
        web->property("url").toUrl(), QUrl(QStringLiteral("qrc:/about.html")), 20000);
    // After going back, forward becomes possible, and home is disabled again on the start page.
    QTRY_VERIFY(forward->isEnabled());
    QVERIFY(!home->isEnabled());
    click(forward);
    QTRY_COMPARE_WITH_TIMEOUT(
        web->property("url").toUrl(), QUrl(QStringLiteral("qrc:/License.txt")), 20000);
    // Home returns to the about page from the licence, wherever the history stands.
    click(home);
    QTRY_COMPARE_WITH_TIMEOUT(
        web->property("url").toUrl(), QUrl(QStringLiteral("qrc:/about.html")), 20000);
    QTRY_VERIFY(!home->isEnabled());

    // And back to the options: the program and its window live on.
    click(findItem(top(), QStringLiteral("backButton")));
    QTRY_COMPARE(top()->objectName(), QStringLiteral("optionsView"));
    QTRY_COMPARE(stack->property("busy").toBool(), false);
    QVERIFY(window->isVisible());
    saveScreenshot(window, QStringLiteral("about-left"));
#ifdef Q_OS_UNIX
    // Exactly one sandbox line must be logged when running as root, and none otherwise.
    QCOMPARE(sandboxLines.size(), ::geteuid() == 0 ? 1 : 0);
#endif
}

// The program as a user starts it again after a download was paused: the settings and the model
// folder of the first run, the built-in catalogue.
class tst_RestartedModelViews : public QObject
{
    Q_OBJECT

private slots:
    // Runs in the restarted program. The paused download's part is still in the model folder, but
    // the catalogue must mark the model not downloaded and neither combo may offer it, including
    // the open list a user sees.
    void partialModelIsInNeitherList()
    {
        auto *engine = qApp->findChild<ComponentCreatorEngine *>();
        QVERIFY(engine);
        Chat *chat = engine->findChild<Chat *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(chat);
        const ModelListModel *catalogue = chat->modelDownloader()->modelList();
        const int row = catalogue->indexOf(BuiltInRetrieval);
        QCOMPARE(catalogue->models().at(row).state, int(ModelListModel::NotDownloaded));
        const QString file = QDir(chat->oraculdDir()).filePath(BuiltInRetrieval + ".gguf");
        // The part left by the first run is still on disk, smaller than the full size.
        QVERIFY(QFileInfo(file).size() > 0 && QFileInfo(file).size() < BuiltInRetrievalSize);

        QQuickWindow *window = mainWindow();
        QVERIFY(window && QTest::qWaitForWindowExposed(window));
        QQuickItem *stack = findItem(window, QStringLiteral("mainStack"));
        // Local copies of top and click, since this class has no helpers of its own.
        const auto top = [stack] { return stack->property("currentItem").value<QQuickItem *>(); };
        const auto click = [window](QQuickItem *item) {
            QVERIFY(item);
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        };
        click(findItem(top(), QStringLiteral("optionsButton")));
        QTRY_COMPARE(top()->objectName(), QStringLiteral("optionsView"));
        QTRY_COMPARE(stack->property("busy").toBool(), false);
        click(findItem(top(), QStringLiteral("genAIButton")));
        QTRY_COMPARE(top()->objectName(), QStringLiteral("genAIView"));
        QTRY_COMPARE(stack->property("busy").toBool(), false);
        verifyNeitherComboOffers(top(), BuiltInRetrieval, { "answer", "retrieval" });
        if (QTest::currentTestFailed())
            return;
        // What the user sees: the open list of answer models.
        click(findItem(top(), QStringLiteral("localRadioBtn")));
        QTRY_VERIFY(chat->localAI());
        QQuickItem *answers = findItem(top(), QStringLiteral("genModelCombo"));
        QTRY_VERIFY(answers->isEnabled());
        click(answers);
        auto *popup = answers->property("popup").value<QObject *>();
        QTRY_VERIFY(popup->property("opened").toBool());
        // The open list holds exactly as many entries as Chat lists, so the partial model adds
        // none.
        QCOMPARE(answers->property("count").toInt(), chat->llms().size());
        saveScreenshot(window, QStringLiteral("model-settings-after-restart"));
        // Escape closes the list without changing the choice.
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!popup->property("visible").toBool());
    }
};

int main(int argc, char **argv)
{
    // Set only in the copy started by pausedDownloadIsNotOfferedAfterARestart.
    const bool restarted = qEnvironmentVariableIsSet(RestartRootVariable);
    isolate();
    // Only the first run stores the demo settings and the online mode; a restart must read what
    // the first run left.
    if (!restarted) {
        storeLocalDemoSettings();
        QSettings(QStringLiteral("Halvenmor"), QStringLiteral("Quorvane"))
            .setValue(QStringLiteral("localAI"), false);
    }
    qputenv("QUORVANE_SERVICE_URL", QByteArrayLiteral("ws://127.0.0.1:9/connection"));
    // The switches are cleared and the handler is installed before Application exists, so the
    // lines logged while the browser starts are recorded.
    clearSandboxSwitches();
    passOn = qInstallMessageHandler(recordSandboxLines);
    Application::prepare();
    Application app(argc, argv);
    // The same executable runs one of the two test classes, chosen by the variable read above.
    if (restarted) {
        tst_RestartedModelViews test;
        return QTest::qExec(&test, argc, argv);
    }
    tst_ModelViews test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_modelviews.moc"

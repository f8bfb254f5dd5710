/*
 * Drives the document view of the running application window through Qt Test cases that share one
 * window, one chat, one document list and one server process, so the cases depend on their order.
 * The rows dropped in one case are the rows later cases hover, inspect and remove, and the large
 * files written in one case are referenced in the next. Helpers write PDFs by hand, some of them
 * sparse, and read this process's resident memory from /proc so a case can check that a large drop
 * never pulls the file's bytes in. A LoopGapMeter measures the longest event-loop gap during a
 * drop, a clear or a click, and the cases require it to stay below LongestGapMs. The server is
 * held with SIGSTOP and resumed with SIGCONT to delay its confirmations, cleanup resumes it after
 * every case, and the last case kills it.
 */
#include "addressspacelimit.h"
#include "application.h"
#include "chat.h"
#include "demoprogram.h"
#include "doc.h"
#include "docdrop.h"
#include "doclist.h"
#include "llmclient.h"
#include "loopgapmeter.h"
#include "user.h"

#include "testpdf.h"

#include <QLocalSocket>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <memory>
#include <optional>

#include <sys/types.h>

using namespace UiTestEnvironment;

namespace {

// A snapshot of what the view shows, filled by panelState() in field order: the list's progress,
// whether the list is visible, whether the drop area is enabled and whether the progress panel is
// visible.
struct PanelState
{
    int progress;
    bool listShown;
    bool dropsTaken;
    bool panelShown;
};

// Writes one 612 by 792 point page with the text at (72, 100), and returns the file's URL as a
// string. It returns an empty string when writing fails, which every caller checks with isEmpty().
QString writeOnePagePdf(const QString &path, const QString &text)
{
    TestPdf pdf;
    pdf.addPage(QSizeF(612, 792));
    pdf.addText(0, { 72, 100 }, text);
    return pdf.write(path) ? QUrl::fromLocalFile(path).toString() : QString();
}

// A one-page PDF of Helvetica text, written by hand, made as large as asked by a stream that no
// page uses and whose bytes are a hole in the file: it takes no room on disk.
QString writePaddedPdf(const QString &path, const QString &text, qint64 padding)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    // Each object's byte position, kept in order for the xref table. An object's number is the
    // list's size after its offset is appended, so the first object is 1, which matches references
    // such as "2 0 R".
    QList<qint64> offsets;
    const auto object = [&](const QByteArray &body) {
        offsets.append(file.pos());
        file.write(QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n");
    };
    // The text is written as Latin-1 inside a PDF string with no escaping, so it is meant to hold
    // plain characters only.
    const QByteArray content = "BT /F1 18 Tf 72 700 Td (" + text.toLatin1() + ") Tj ET";
    file.write("%PDF-1.4\n");
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R "
           ">> >> /Contents 5 0 R >>");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    object("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content
        + "\nendstream");
    // Object 6 is written by hand because its body is never in memory: only its declared length
    // and a seek past it are written.
    offsets.append(file.pos());
    file.write("6 0 obj\n<< /Length " + QByteArray::number(padding) + " >>\nstream\n");
    // Seeking beyond the end grows the file when the next write comes. A failed seek gives an
    // empty string, as a failed open does.
    if (!file.seek(file.pos() + padding))
        return QString();
    file.write("\nendstream\nendobj\n");
    // startxref must point at the xref keyword, so its offset is taken before the table is
    // written.
    const qint64 xref = file.pos();
    // Entry 0 is the head of the free list, followed by one entry for each of the six objects.
    // Each entry is a 10-digit offset, a 5-digit generation and "n". The first object starts after
    // the 9 bytes of "%PDF-1.4\n", so its line reads "0000000009 00000 n".
    file.write("xref\n0 7\n0000000000 65535 f \n");
    for (qint64 offset : std::as_const(offsets))
        file.write(QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n");
    file.write(
        "trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n");
    // Errors are looked at only once, after the last write, and the URL is returned only if the
    // file reports none.
    return file.error() == QFile::NoError ? QUrl::fromLocalFile(path).toString() : QString();
}

// A file of size bytes that starts as a PDF does, with one object, and holds nothing else.
bool writeSparseFile(const QString &path, qint64 size)
{
    const QByteArray head("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    QFile file(path);
    // The head bytes are the same ones cut.pdf holds. The file is grown to size only once the head
    // is fully written, and any failed step gives false.
    return file.open(QIODevice::WriteOnly) && file.write(head) == head.size() && file.resize(size);
}

// Selects the /proc/self/status field that residentBytes reads: VmRSS for now, VmHWM for the peak.
enum Resident { ResidentNow, ResidentPeak };

// What this process holds in memory now, or at most since the peak was last reset.
qint64 residentBytes(Resident which)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The matching line looks like "VmRSS:   204800 kB", a count of kilobytes.
    const QByteArray key = which == ResidentNow ? "VmRSS:" : "VmHWM:";
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong() * 1024;
    }
    // -1 when the file cannot be opened or holds no such line.
    return -1;
}

// Brings the peak down to what is held now.
bool resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // True only if the file opens, exactly one byte is written and the flush succeeds.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1 && refs.flush();
}

// 1048576 bytes, so 1024 * MB is 1 GiB and 3072 * MB is 3 GiB.
constexpr qint64 MB = qint64(1) << 20;
// The freezes these tests catch lasted 1.2 to 26 s; with every core busy and eight tests beside
// them, the scheduler alone left the loop without a turn for up to 438 ms (14-108 ms when idle).
constexpr qint64 LongestGapMs = 600;

} // namespace

// The document view in the real window: drops, the ingestion's progress, the rows and their
// removal, against the real oraculd, the real scrivex and the demo models.
class tst_DocView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void firstScreenIsTheEmptyDocumentView();
    void dropOfTwoPdfsIngestsBothInDropOrder();
    void hoverBandWidensOverTheRow();
    void progressPanelFollowsTheRun_data();
    void progressPanelFollowsTheRun();
    void statusIconFollowsTheStatus_data();
    void statusIconFollowsTheStatus();
    void removalShowsTheBusyPaneUntilTheServerConfirms();
    void removingTheLastRowShowsTheTitleAgain();
    void largeDropKeepsTheWindowResponsive_data();
    void largeDropKeepsTheWindowResponsive();
    void everyPdfLeftOutOfADropIsTold();
    void clearingLargeDocumentsKeepsTheWindowResponsive();
    void departedReferenceKeepsTheWindowResponsive_data();
    void departedReferenceKeepsTheWindowResponsive();
    // Last: the server is gone afterwards.
    void busyPaneComesDownWhenTheServerEnds();

private:
    QQuickItem *item(const QString &objectName) const;
    QQuickItem *row(int index) const;
    // A PanelState read from the live items at the moment of the call.
    PanelState panelState() const;

    QQuickWindow *window = nullptr;
    Chat *chat = nullptr;
    DocList *docs = nullptr;
    QQuickItem *docView = nullptr;
    QQuickItem *list = nullptr;
    // The process id of the LLM client's server. It is read again after a mode switch starts a new
    // server, and it is used for every stop, resume and kill.
    qint64 serverPid = 0;
    QString zetaUrl;
    QString alphaUrl;
    QString lateUrl;
    // Filled by clearingLargeDocumentsKeepsTheWindowResponsive and read by
    // departedReferenceKeepsTheWindowResponsive, whose second row removes the files.
    QStringList largeUrls;
};

void tst_DocView::initTestCase()
{
    window = mainWindow();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    chat = qApp->findChild<Chat *>();
    QVERIFY(chat);
    docs = chat->docs();

    auto *socket = chat->llmClient()->findChild<QLocalSocket *>();
    QVERIFY(socket);
    // The server may still be starting, so the socket is given up to 60 s to connect.
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QLocalSocket::ConnectedState, 60000);
    serverPid = chat->llmClient()->findChild<QProcess *>()->processId();
    QVERIFY(serverPid > 0);

    // Named against the alphabet, so the drop order is not the sorted order.
    const QString dir = privateRoot();
    zetaUrl = writeOnePagePdf(dir + QStringLiteral("/zeta.pdf"),
        QStringLiteral("The ferry crosses the bay twice a day."));
    alphaUrl = writeOnePagePdf(
        dir + QStringLiteral("/alpha.pdf"), QStringLiteral("Owls hunt mice in the barn at night."));
    lateUrl = writeOnePagePdf(
        dir + QStringLiteral("/late.pdf"), QStringLiteral("Nobody drops this one in time."));
    // Each helper returns an empty string on failure, so this checks that all three files were
    // written.
    QVERIFY(!zetaUrl.isEmpty() && !alphaUrl.isEmpty() && !lateUrl.isEmpty());

    docView = item(QStringLiteral("docView"));
    list = item(QStringLiteral("docListView"));
    QVERIFY(docView && list);
}

void tst_DocView::cleanup()
{
    // A failed case must not leave the server stopped or the view in a run.
    ::kill(pid_t(serverPid), SIGCONT);
    // An open run hides the list and disables drops, which would break the next case. Setting 100
    // closes the run, as progressPanelFollowsTheRun shows.
    if (docs->progress() < 100)
        docs->setProgress(100);
}

QQuickItem *tst_DocView::item(const QString &objectName) const
{
    return findItem(window, objectName);
}

QQuickItem *tst_DocView::row(int index) const
{
    // Stays null if itemAtIndex returns none, which happens for a row that has no delegate at the
    // moment.
    QQuickItem *delegate = nullptr;
    QMetaObject::invokeMethod(
        list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, delegate), Q_ARG(int, index));
    return delegate;
}

PanelState tst_DocView::panelState() const
{
    return { docs->progress(), list->isVisible(), item(QStringLiteral("dropArea"))->isEnabled(),
        item(QStringLiteral("progressContainer"))->isVisible() };
}

void tst_DocView::firstScreenIsTheEmptyDocumentView()
{
    QObject *stack = findObject(window, QStringLiteral("mainStack"));
    QVERIFY(stack);
    // The document view is the only page on the stack and the one shown.
    QCOMPARE(stack->property("depth").toInt(), 1);
    QCOMPARE(stack->property("currentItem").value<QQuickItem *>(), docView);

    QQuickItem *title = item(QStringLiteral("emptyListTitle"));
    QVERIFY(title->isVisible());
    QCOMPARE(title->property("text").toString(), QStringLiteral("Drop documents here"));
    QVERIFY(list->isVisible());
    QVERIFY(!item(QStringLiteral("loadingPane"))->isVisible());
    QVERIFY(!item(QStringLiteral("progressContainer"))->isVisible());
    QVERIFY(item(QStringLiteral("dropArea"))->isEnabled());
    QTest::qWait(300);
    saveScreenshot(window, QStringLiteral("docview-empty"));
}

void tst_DocView::dropOfTwoPdfsIngestsBothInDropOrder()
{
    // What the view shows at every progress of the run, right after it has reacted.
    QList<PanelState> seen;
    // The lambda records a snapshot on every progress change. It refers to a local list, so it is
    // disconnected once the rows are in.
    connect(docs, &DocList::progressChanged, this, [&] { seen.append(panelState()); });

    // The first progress change arrives inside the drop call, so right after it the run must show
    // 0 with the list hidden, drops refused and the panel shown.
    QVERIFY(DocDrop::dropUrls(window, list, { QUrl(zetaUrl), QUrl(alphaUrl) }));
    QVERIFY(docs->isIngesting());
    QVERIFY(!seen.isEmpty());
    QCOMPARE(seen.first().progress, 0);
    QVERIFY(!seen.first().listShown);
    QVERIFY(!seen.first().dropsTaken);
    QVERIFY(seen.first().panelShown);

    // The rows come in drop order, zeta before alpha, not sorted by name.
    QTRY_COMPARE_WITH_TIMEOUT(docs->rowCount(), 2, 60000);
    disconnect(docs, &DocList::progressChanged, this, nullptr);
    QCOMPARE(docs->data(docs->index(0), DocList::DocPathRole).toString(), zetaUrl);
    QCOMPARE(docs->data(docs->index(1), DocList::DocPathRole).toString(), alphaUrl);
    // The last change reached 100 or more, which closed the run: the list is back, drops are taken
    // and the panel is gone.
    QVERIFY(seen.last().progress >= 100);
    QVERIFY(seen.last().listShown);
    QVERIFY(seen.last().dropsTaken);
    QVERIFY(!seen.last().panelShown);

    // Polled, since the title hides only once the view has reacted to the rows.
    QTRY_VERIFY(!item(QStringLiteral("emptyListTitle"))->isVisible());
    const QStringList names { QStringLiteral("zeta.pdf"), QStringLiteral("alpha.pdf") };
    for (int i = 0; i < names.size(); ++i) {
        QVERIFY(row(i));
        QCOMPARE(
            findItem(row(i), QStringLiteral("docName"))->property("text").toString(), names.at(i));
    }
    QTest::qWait(300);
    saveScreenshot(window, QStringLiteral("docview-listed"));
}

// The band under the pointer grows from the left to the row's width in 450 ms, measured on the
// clock with room for a loaded machine, and shrinks away when the pointer leaves.
void tst_DocView::hoverBandWidensOverTheRow()
{
    // Uses the zeta row left by the drop case.
    QQuickItem *first = row(0);
    QVERIFY(first);
    QQuickItem *band = findItem(first, QStringLiteral("hoverBackground"));
    QVERIFY(band);
    QTRY_COMPARE(band->width(), 0.0);
    const qreal full = first->width();
    // Wide enough that a width between 0 and full can be seen while the band grows.
    QVERIFY(full > 100);

    QElapsedTimer clock;
    bool partly = false;
    clock.start();
    // Places the pointer at the row's centre, in scene coordinates.
    QTest::mouseMove(window, first->mapToScene(QPointF(full / 2, first->height() / 2)).toPoint());
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Records whether any width strictly between 0 and the full width was seen. This
            // proves the band grew rather than jumped.
            partly = partly || (band->width() > 0 && band->width() < full - 1);
            return band->width() >= full - 0.5;
        },
        5000));
    const qint64 widened = clock.elapsed();
    qInfo("hover band at full width after %lld ms", widened);
    QVERIFY(partly);
    // A 450 ms growth passes anywhere from 350 to 700 ms.
    QVERIFY2(widened >= 350 && widened <= 700, qPrintable(QString::number(widened)));

    // Moves the pointer to 5 px above the window's bottom edge, off the row.
    QTest::mouseMove(window, QPoint(window->width() / 2, window->height() - 5));
    QTRY_COMPARE(band->width(), 0.0);
}

void tst_DocView::progressPanelFollowsTheRun_data()
{
    QTest::addColumn<QList<int>>("steps");
    QTest::addColumn<bool>("listShown");
    QTest::addColumn<bool>("panelShown");

    // Each row's steps are applied in order. The expected list and panel visibility describe the
    // state after the last step.
    QTest::newRow("0 opens a run") << QList<int> { 0 } << false << true;
    QTest::newRow("55 in a run only moves the bar") << QList<int> { 0, 55 } << false << true;
    QTest::newRow("100 ends the run") << QList<int> { 0, 55, 100 } << true << false;
    // 120 closes the run like 100 does, and the bar shows 100.
    QTest::newRow("above 100 ends it too") << QList<int> { 0, 120 } << true << false;
    // 55 with no 0 before it opens no run.
    QTest::newRow("55 outside a run keeps the list") << QList<int> { 55 } << true << false;
}

void tst_DocView::progressPanelFollowsTheRun()
{
    QFETCH(QList<int>, steps);
    QFETCH(bool, listShown);
    QFETCH(bool, panelShown);

    for (int value : steps)
        docs->setProgress(value);

    const PanelState state = panelState();
    QCOMPARE(state.listShown, listShown);
    QCOMPARE(state.panelShown, panelShown);
    // Drops are enabled exactly when the list is shown.
    QCOMPARE(state.dropsTaken, listShown);
    QQuickItem *bar = item(QStringLiteral("progressBar"));
    // The bar is clamped to 100, so steps {0, 120} give 100.
    QCOMPARE(bar->property("value").toInt(), qMin(steps.last(), 100));
    if (steps.last() == 55 && panelShown) {
        saveScreenshot(window, QStringLiteral("docview-progress-55"));
    }

    // A file dropped while the list is hidden starts nothing.
    if (!state.dropsTaken) {
        // A refused drop returns false and starts no ingestion.
        QVERIFY(!DocDrop::dropUrls(window, list, { QUrl(lateUrl) }));
        QVERIFY(!docs->isIngesting());
    }
}

void tst_DocView::statusIconFollowsTheStatus_data()
{
    QTest::addColumn<int>("stat");
    QTest::addColumn<QString>("icon");

    // NEW and MODIFIED share the same icon; only INGESTED gets the tick.
    QTest::newRow("new") << int(Doc::NEW) << "mark.svg";
    QTest::newRow("ingested") << int(Doc::INGESTED) << "tick.svg";
    QTest::newRow("modified") << int(Doc::MODIFIED) << "mark.svg";
}

void tst_DocView::statusIconFollowsTheStatus()
{
    QFETCH(int, stat);
    QFETCH(QString, icon);

    QQmlEngine *engine = qmlEngine(docView);
    QVERIFY(engine);
    // The delegate is built on its own from its QML file, outside the list, with only the
    // properties the icon needs. The unique_ptr deletes it when the case ends.
    QQmlComponent component(
        engine, QUrl(QStringLiteral("qrc:/app/Documents/Components/DocDelegate.qml")));
    std::unique_ptr<QObject> delegate(component.createWithInitialProperties(
        { { QStringLiteral("index"), 0 }, { QStringLiteral("name"), QStringLiteral("x.pdf") },
            { QStringLiteral("stat"), stat } }));
    QVERIFY2(delegate, qPrintable(component.errorString()));
    QQuickItem *statusIcon = findItem(delegate.get(), QStringLiteral("statusIcon"));
    QVERIFY(statusIcon);
    QVERIFY2(statusIcon->property("path").toString().endsWith(icon),
        qPrintable(statusIcon->property("path").toString()));

    // The listed rows all went through ingestion.
    if (stat == Doc::INGESTED) {
        // The first listed row is still there from the drop case.
        QQuickItem *listed = findItem(row(0), QStringLiteral("statusIcon"));
        QVERIFY(listed);
        QVERIFY(listed->property("path").toString().endsWith(icon));
    }
}

void tst_DocView::removalShowsTheBusyPaneUntilTheServerConfirms()
{
    // Rows zeta and alpha, from the drop case.
    QCOMPARE(docs->rowCount(), 2);
    QQuickItem *pane = item(QStringLiteral("loadingPane"));
    QVERIFY(!pane->isVisible());

    // The server is held still, so its confirmation waits for as long as the case needs.
    QCOMPARE(::kill(pid_t(serverPid), SIGSTOP), 0);
    QSignalSpy confirmed(chat, &Chat::docDeletedFromServer);
    // Removes row 0, which is zeta.
    DocDrop::click(window, findItem(row(0), QStringLiteral("removeButton")));
    // The pane shows as soon as the click lands, before any answer comes.
    QVERIFY(pane->isVisible());
    // Half a second later the pane is still up and both rows remain, because nothing is removed
    // until the server confirms.
    QTest::qWait(500);
    QVERIFY(pane->isVisible());
    QCOMPARE(docs->rowCount(), 2);
    QVERIFY(findItem(pane, QStringLiteral("loadIndicator"))->isVisible());
    saveScreenshot(window, QStringLiteral("docview-removing"));

    // Resumes the server so its confirmation can arrive.
    QCOMPARE(::kill(pid_t(serverPid), SIGCONT), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!pane->isVisible(), 30000);
    QCOMPARE(confirmed.count(), 1);
    // The signal's first argument is the removed row's index, 0.
    QCOMPARE(confirmed.first().first().toInt(), 0);
    QCOMPARE(docs->rowCount(), 1);
    // Alpha is what remains.
    QCOMPARE(docs->data(docs->index(0), DocList::DocPathRole).toString(), alphaUrl);
    QVERIFY(!item(QStringLiteral("emptyListTitle"))->isVisible());
    // The removed row's delegate goes with the next frame; a user's next click comes later.
    QTRY_COMPARE(findItems(list, QStringLiteral("removeButton")).size(), 1);
}

void tst_DocView::removingTheLastRowShowsTheTitleAgain()
{
    QCOMPARE(docs->rowCount(), 1);
    // The server is running here, so the row goes when its confirmation arrives, within 30 s.
    DocDrop::click(window, findItem(row(0), QStringLiteral("removeButton")));
    QTRY_COMPARE_WITH_TIMEOUT(docs->rowCount(), 0, 30000);
    QTRY_VERIFY(item(QStringLiteral("emptyListTitle"))->isVisible());
    QVERIFY(!item(QStringLiteral("loadingPane"))->isVisible());
    QTest::qWait(300);
    saveScreenshot(window, QStringLiteral("docview-emptied"));
}

void tst_DocView::largeDropKeepsTheWindowResponsive_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("headroom");
    QTest::addColumn<QString>("reason");
    // Under the limit, 1 GB can be read but not held; 3 GB is more than scrivex reads.
    QTest::newRow("1 GB that cannot be held")
        << 1024 * MB << 768 * MB << "there is not enough memory to hold it";
    QTest::newRow("3 GB passed over unread") << 3072 * MB << qint64(0) << "it is larger than 2 GB";
}

void tst_DocView::largeDropKeepsTheWindowResponsive()
{
    QFETCH(qint64, size);
    QFETCH(qint64, headroom);
    QFETCH(QString, reason);
    QCOMPARE(docs->rowCount(), 0);
    const QString path = privateRoot() + QStringLiteral("/large.pdf");
    QVERIFY(writeSparseFile(path, size));
    std::optional<AddressSpaceLimit> limit;
    if (headroom > 0) {
        // Caps the address space with the given headroom. The limit is lifted right after the
        // measurements are taken, so the later checks and the screenshot run without it.
        limit.emplace(headroom);
        QVERIFY(limit->isSet());
    }
    // Bringing the peak down to what is held now makes the peak read later measure only this drop.
    QVERIFY(resetPeakResident());
    const qint64 resident = residentBytes(ResidentNow);
    // The warning must match whole, ending in the reason given by the data row.
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(
            QStringLiteral("^The document .*large.pdf is left out: %1$").arg(reason)));

    // The meter measures from here through the drop and the end of ingestion.
    LoopGapMeter meter;
    QVERIFY(DocDrop::dropUrls(window, list, { QUrl::fromLocalFile(path) }));
    QTRY_VERIFY_WITH_TIMEOUT(!docs->isIngesting(), 60000);
    QTRY_VERIFY(list->isVisible());
    const qint64 gap = meter.longestGapMs();
    // The peak since the reset, minus what was held before the drop.
    const qint64 grown = residentBytes(ResidentPeak) - resident;
    limit.reset();
    QFile::remove(path);
    qInfo() << "Longest event-loop gap while a" << size / MB << "MB file was dropped:" << gap
            << "ms; memory grew by at most" << grown / MB << "MB";
    QVERIFY2(gap < LongestGapMs, qPrintable(QString::number(gap)));
    // Its bytes never came in.
    QVERIFY2(grown < size / 4, qPrintable(QString::number(grown)));
    QCOMPARE(docs->rowCount(), 0);

    QQuickItem *notice = item(QStringLiteral("passedOverNotice"));
    QVERIFY(notice);
    QVERIFY(notice->isVisible());
    // The notice names the file and gives the same reason as the warning.
    QCOMPARE(item(QStringLiteral("passedOverNoticeText"))->property("text").toString(),
        QStringLiteral("large.pdf was not added: %1.").arg(reason));
    QTest::qWait(300);
    saveScreenshot(window, QStringLiteral("docview-passed-over"));
    // It goes by itself.
    QTRY_VERIFY_WITH_TIMEOUT(!notice->isVisible(), 10000);
}

void tst_DocView::everyPdfLeftOutOfADropIsTold()
{
    QCOMPARE(docs->rowCount(), 0);
    const QString dir = privateRoot();
    // Four files go into one drop: an empty file, a PDF cut after its first object, a text file
    // and one good PDF.
    QFile empty(dir + QStringLiteral("/empty.pdf"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    // Cut after its first object: the real scrivex finds it damaged.
    QFile cut(dir + QStringLiteral("/cut.pdf"));
    QVERIFY(cut.open(QIODevice::WriteOnly));
    cut.write("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    cut.close();
    QFile notes(dir + QStringLiteral("/notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("Not a PDF, and not said to be one.\n");
    notes.close();
    const QString good = writeOnePagePdf(
        dir + QStringLiteral("/good.pdf"), QStringLiteral("Lighthouses guide ships home."));
    QVERIFY(!good.isEmpty());

    // What the notice says right after each document left out was told.
    QStringList said;
    // Each time a document is passed over, records what the notice says at that moment, or an
    // empty string if it is hidden.
    connect(docs, &DocList::docPassedOver, this, [&] {
        QQuickItem *notice = item(QStringLiteral("passedOverNotice"));
        said.append(notice->isVisible()
                ? item(QStringLiteral("passedOverNoticeText"))->property("text").toString()
                : QString());
    });
    // One warning is expected for each PDF left out; the text file gives none.
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(QStringLiteral("^The document .*empty.pdf is left out: ")));
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("^The document .*cut.pdf is left out: ")));
    QVERIFY(DocDrop::dropUrls(window, list,
        { QUrl::fromLocalFile(empty.fileName()), QUrl::fromLocalFile(cut.fileName()), QUrl(good),
            QUrl::fromLocalFile(notes.fileName()) }));
    QTRY_VERIFY_WITH_TIMEOUT(!docs->isIngesting(), 60000);
    disconnect(docs, &DocList::docPassedOver, this, nullptr);
    // Only the good PDF is added.
    QCOMPARE(docs->rowCount(), 1);
    QCOMPARE(docs->data(docs->index(0), DocList::DocPathRole).toString(), good);

    // One line a document, the next below the one before while that one is still shown; the
    // file that is no PDF is passed over silently.
    QCOMPARE(said.size(), 2);
    QCOMPARE(said.at(0), QStringLiteral("empty.pdf was not added: it is empty, not a PDF file."));
    const QString damaged
        = QStringLiteral("cut.pdf was not added: it is a damaged PDF file and cannot be read");
    // The second notice either stacks the damaged line below the first, if the first is still
    // shown, or holds the damaged line alone. Both forms are accepted.
    QVERIFY2(said.at(1).startsWith(said.at(0) + QLatin1Char('\n') + damaged)
            || said.at(1).startsWith(damaged),
        qPrintable(said.at(1)));
    QTest::qWait(300);
    saveScreenshot(window, QStringLiteral("docview-drop-left-out"));

    // Removes the good PDF through the chat directly, without a click.
    chat->delDoc(0);
    QTRY_COMPARE_WITH_TIMEOUT(docs->rowCount(), 0, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!item(QStringLiteral("passedOverNotice"))->isVisible(), 10000);
}

void tst_DocView::clearingLargeDocumentsKeepsTheWindowResponsive()
{
    QList<QUrl> urls;
    for (int i = 0; i < 5; ++i) {
        // Five files of about 200 MB each, named "large 0.pdf" through "large 4.pdf", each padded
        // by a sparse stream.
        largeUrls.append(writePaddedPdf(privateRoot() + QStringLiteral("/large %1.pdf").arg(i),
            QStringLiteral("Large document %1 holds one line.").arg(i), 200 * MB));
        QVERIFY(!largeUrls.last().isEmpty());
        urls.append(QUrl(largeUrls.last()));
    }
    LoopGapMeter dropMeter;
    QVERIFY(DocDrop::dropUrls(window, list, urls));
    // Up to 120 s for all five rows.
    QTRY_COMPARE_WITH_TIMEOUT(docs->rowCount(), 5, 120000);
    qInfo() << "Longest event-loop gap while five 200 MB files were added:"
            << dropMeter.longestGapMs() << "ms";

    // A mode switch clears the list; what the documents held is remembered for references.
    LoopGapMeter meter;
    chat->setLocalAI(false);
    // The switch empties the list before it returns.
    QCOMPARE(docs->rowCount(), 0);
    const int ticks = meter.ticks();
    // Waits for more than 20 further ticks of the meter, so the measured gap also covers work the
    // clear left on the loop.
    QTRY_VERIFY(meter.ticks() > ticks + 20);
    const qint64 gap = meter.longestGapMs();
    qInfo() << "Longest event-loop gap while five 200 MB documents were cleared:" << gap << "ms";
    QVERIFY2(gap < LongestGapMs, qPrintable(QString::number(gap)));

    // Switching back starts a new server, so the socket is awaited again and its new pid is read
    // for the later cases and for cleanup.
    chat->setLocalAI(true);
    auto *socket = chat->llmClient()->findChild<QLocalSocket *>();
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QLocalSocket::ConnectedState, 60000);
    serverPid = chat->llmClient()->findChild<QProcess *>()->processId();
    QVERIFY(serverPid > 0);
}

void tst_DocView::departedReferenceKeepsTheWindowResponsive_data()
{
    QTest::addColumn<int>("document");
    QTest::addColumn<QString>("change");
    // Row 0 grows document 0 to 3 GB. Row 1 changes one byte of document 1 and keeps its size.
    QTest::newRow("grown to 3 GB") << 0 << "grown";
    QTest::newRow("one byte changed, same size") << 1 << "byte";
}

void tst_DocView::departedReferenceKeepsTheWindowResponsive()
{
    QFETCH(int, document);
    QFETCH(QString, change);
    QVERIFY(largeUrls.size() > document);
    const QString path = QUrl(largeUrls.at(document)).toLocalFile();
    QFile file(path);
    if (change == QLatin1String("grown")) {
        // Growing leaves a hole, so no 3 GB are written.
        QVERIFY(file.resize(3072 * MB));
    } else {
        QVERIFY(file.open(QIODevice::ReadWrite));
        // 100 MB falls inside the 200 MB padding stream.
        QVERIFY(file.seek(100 * MB));
        QVERIFY(file.putChar('x'));
        file.close();
    }

    // A departed document must be told once as unlisted and never highlighted.
    QSignalSpy told(docs, &DocList::referenceUnlisted);
    QSignalSpy shown(docs, &DocList::highlightPdfRef);
    LoopGapMeter meter;
    // A click on a reference of an answer arrives through the assistant user.
    emit chat->openedChatUser()->highlightRef(Chunk(largeUrls.at(document), 0, 72, 80, 300, 20));
    // Up to 60 s for the document to be told as unlisted.
    QTRY_COMPARE_WITH_TIMEOUT(told.size(), 1, 60000);
    const qint64 gap = meter.longestGapMs();
    qInfo() << "Longest event-loop gap while a reference to a departed document" << change
            << "was clicked:" << gap << "ms";
    QVERIFY2(gap < LongestGapMs, qPrintable(QString::number(gap)));
    QCOMPARE(shown.size(), 0);
    // The signal carries only the file's name, not its path.
    QCOMPARE(told.first().first().toString(), QFileInfo(path).fileName());
    // Row 1 is the last use of the large files, so they are all removed after it.
    if (document == 1) {
        for (const QString &url : std::as_const(largeUrls))
            QFile::remove(QUrl(url).toLocalFile());
    }
}

void tst_DocView::busyPaneComesDownWhenTheServerEnds()
{
    // This drop goes onto the drop area item rather than the list.
    QVERIFY(DocDrop::dropUrls(window, item(QStringLiteral("dropArea")), { QUrl(lateUrl) }));
    QTRY_COMPARE_WITH_TIMEOUT(docs->rowCount(), 1, 30000);
    // Waits until the row's delegate and its remove button exist.
    QTRY_VERIFY(row(0) && findItem(row(0), QStringLiteral("removeButton")));
    QQuickItem *pane = item(QStringLiteral("loadingPane"));

    // The server is stopped before the click, so the delete request cannot be answered, and then
    // it is killed.
    QCOMPARE(::kill(pid_t(serverPid), SIGSTOP), 0);
    DocDrop::click(window, findItem(row(0), QStringLiteral("removeButton")));
    QVERIFY(pane->isVisible());
    QCOMPARE(::kill(pid_t(serverPid), SIGKILL), 0);
    // The delete is lost with the server: the pane comes down and the row stays.
    QTRY_VERIFY_WITH_TIMEOUT(!pane->isVisible(), 10000);
    // The row stays, since its removal was never confirmed.
    QCOMPARE(docs->rowCount(), 1);
    QTest::qWait(300);
    saveScreenshot(window, QStringLiteral("docview-server-ended"));
}

int main(int argc, char **argv)
{
    // The hover band on the row is timed with a clock.
    timeAnimationsByTheClock();
    // No online service in these cases; the window's WebSocket finds nobody.
    return runInDemoProgram<tst_DocView>(argc, argv);
}

#include "tst_docview.moc"

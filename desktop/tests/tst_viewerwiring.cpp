/*
 * Drives the real main window and its PDF viewer from end to end as a chain of QtTest slots. The
 * slots run in their declared order and pass state along. The first drops road.pdf into the list.
 * Later slots ask questions whose answers cite it, click the cited reference or double-click the
 * list row, then check the viewer's title, scroll position and screenshot pixels. writeRoad and
 * initTestCase draw the test PDFs and record each paragraph's box in points; inViewer maps those
 * to viewer pixels, and countBlue, redUnderLink and shootViewer read grabbed images for highlight
 * blue, link red and rendered ink.
 */
#include "application.h"
#include "chat.h"
#include "chatlist.h"
#include "combinedsearchmodel.h"
#include "demoprogram.h"
#include "doc.h"
#include "docdrop.h"
#include "doclist.h"
#include "llmclient.h"
#include "message.h"
#include "user.h"

#include "afternextpaint.h"
#include "pixelcount.h"
#include "testpdf.h"
#include "viewerpixels.h"

#include <folioscope/folioscope.h>
#include <tessellum/chunk.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPdfDocument>
#include <QPdfView>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

using namespace UiTestEnvironment;
using namespace ViewerPixels;

namespace {

// Each question matches one paragraph of road.pdf: the lighthouse question the paragraph that
// opens page 1, the bakery question the paragraph low on page 0.
const QString lighthouseQuestion
    = QStringLiteral("What does the lighthouse keeper feed the seagulls?");
const QString bakeryQuestion = QStringLiteral("Which bread does the baker bake at the bakery?");

} // namespace

// The viewer window as the document list and the chat drive it: the whole road from a dropped
// PDF over a question and its reference to the highlighted passage, in the real window with the
// real oraculd, scrivex and demo models.
class tst_ViewerWiring : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // Slots run top to bottom, and each case starts from what the one above left behind: the
    // listed documents, the viewer's visibility, the document shown and the chat's messages.
    void dropListsTheDocument();
    void doubleClickOpensTheViewerWithoutHighlight();
    void referenceOpensItsPassageHighlighted_data();
    void referenceOpensItsPassageHighlighted();
    void doubleClickEmptiesTheHighlight();
    void closingTheMainWindowClosesTheViewer();
    void doubleClickOnAnotherDocumentOpensItsFirstPage();
    void documentsOpenedInQuickSuccessionShowTheirOwnPages();
    void deletingAnotherDocumentKeepsTheViewer();
    void deletingTheShownDocumentClosesTheViewer();
    void referenceToADepartedDocument_data();
    void referenceToADepartedDocument();
    void changedFileShowsTheDocumentAsListed_data();
    void changedFileShowsTheDocumentAsListed();

private:
    // The item on top of the main stack, or null when no mainStack object is found.
    QQuickItem *currentView() const;
    QQuickItem *row(QQuickItem *listView, int index) const;
    QQuickItem *docRow(const QString &name) const;
    void waitForStack();
    void showDocuments();
    void showChat();
    void ask(const QString &question);
    // The road document: two pages, the known paragraphs, one link.
    bool writeRoad(const QString &path);
    QQuickItem *firstReference(int answerRow);
    int redUnderLink(const QImage &shot) const;
    QRect inViewer(int page, const QRectF &points) const;
    // The viewer's page view: each document comes in a view of its own.
    QPdfView *view() const;
    QImage shootViewer(const QString &name, const QRectF &inkArea, int page);
    // Bluish pixels of the viewport inside `box`, and outside it beyond a pixel of slack.
    void countBlue(const QImage &shot, const QRect &box, int *inside, int *outside) const;
    // More than half of `highlight` is blue in the shot and, when `alone`, nothing else is.
    void verifyHighlight(const QImage &shot, const QRect &highlight, bool alone) const;

    QQuickWindow *window = nullptr;
    Chat *chat = nullptr;
    DocList *docs = nullptr;
    ChatList *messages = nullptr;
    // Found once in initTestCase among the top-level widgets. Several cases hide it before a
    // click, so that a later isVisible check proves the click opened it.
    Folioscope *viewer = nullptr;
    QString roadUrl;
    QString notesUrl;
    // The row of the lighthouse answer in messages. The page-1 row of
    // referenceOpensItsPassageHighlighted sets it, and referenceToADepartedDocument reuses it once
    // road.pdf has left the list; it stays -1 until then.
    int lighthouseAnswerRow = -1;
    // Paragraph boxes in PDF points, each the union of the two line boxes addText returned.
    // writeRoad fills them, and every later writeRoad call writes the same values again.
    QRectF lighthouse; // page 1
    QRectF mountains; // page 1
    QRectF bakery; // page 0
    QRectF tulips; // notes.pdf, page 0
    // The one link of road.pdf in points: 200 wide and 14 high from (72, 700). redUnderLink looks
    // for red along its bottom edge.
    const QRectF harbourLink { 72, 700, 200, 14 }; // page 0
};

void tst_ViewerWiring::initTestCase()
{
    // These pointers serve every later case; in QtTest a failure in initTestCase skips all the
    // test slots.
    window = mainWindow();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    chat = qApp->findChild<Chat *>();
    QVERIFY(chat);
    docs = chat->docs();
    messages = chat->openedChatUser()->messages();
    // The viewer is a top-level widget of its own rather than part of the QML window, so it is
    // looked up among all of them; if several match, the last one wins.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<Folioscope *>(widget))
            viewer = found;
    }
    QVERIFY(viewer);
    // The viewer stays hidden until a double click or a reference click opens it.
    QVERIFY(!viewer->isVisible());
    qRegisterMetaType<QPdfDocument *>();
    QVERIFY(view());

    // Questions need the client's local socket connected, so the wait allows up to 60 seconds
    // before the first case runs.
    auto *socket = chat->llmClient()->findChild<QLocalSocket *>();
    QVERIFY(socket);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QLocalSocket::ConnectedState, 60000);

    // roadUrl holds the file URL form, which is the form every chunk's doc() is compared against.
    const QString roadPath = privateRoot() + QStringLiteral("/road.pdf");
    QVERIFY(writeRoad(roadPath));
    roadUrl = QUrl::fromLocalFile(roadPath).toString();

    // Pages enough to scroll in.
    TestPdf notes;
    // Three pages of 612 by 792 points give a scroll range beyond pageTop(1), which
    // doubleClickOnAnotherDocumentOpensItsFirstPage relies on.
    for (int page = 0; page < 3; ++page)
        notes.addPage(QSizeF(612, 792));
    // The single line on page 0 of notes.pdf, and the ink box the notes screenshots wait for.
    tulips = notes.addText(0, { 72, 100 }, QStringLiteral("Gardeners plant tulips in autumn."));
    const QString notesPath = privateRoot() + QStringLiteral("/notes.pdf");
    QVERIFY(notes.write(notesPath));
    notesUrl = QUrl::fromLocalFile(notesPath).toString();
}

// Builds road.pdf at path and records bakery, lighthouse and mountains as side effects; it returns
// whether the file could be written.
bool tst_ViewerWiring::writeRoad(const QString &path)
{
    // Two paragraphs of two lines on each page; the known sentence opens the second page.
    TestPdf road;
    road.addPage(QSizeF(612, 792));
    road.addPage(QSizeF(612, 792));
    // The title is drawn at 20 points, but its box is not kept.
    road.addText(0, { 72, 90 }, QStringLiteral("Harbour notes"), 20);
    // The two lines sit 14 points apart, and united joins them into one paragraph box. The
    // reference's chunk must match this box within 3 points.
    bakery = road.addText(0, { 72, 600 }, QStringLiteral("The baker bakes rye bread at the"))
                 .united(road.addText(
                     0, { 72, 614 }, QStringLiteral("village bakery before the sun rises.")));
    lighthouse
        = road.addText(1, { 72, 120 }, QStringLiteral("The lighthouse keeper feeds the seagulls"))
              .united(road.addText(
                  1, { 72, 134 }, QStringLiteral("fresh sardines from a bucket on the pier.")));
    mountains
        = road.addText(1, { 72, 300 }, QStringLiteral("Mountain trains climb the steep valley"))
              .united(road.addText(
                  1, { 72, 314 }, QStringLiteral("and stop at every station in winter.")));
    // The .invalid domain is reserved and never resolves; only the drawn underline of this link is
    // checked.
    road.addLink(0, harbourLink, QStringLiteral("https://harbour.invalid/"));
    return road.write(path);
}

QQuickItem *tst_ViewerWiring::currentView() const
{
    QObject *stack = findObject(window, QStringLiteral("mainStack"));
    return stack ? stack->property("currentItem").value<QQuickItem *>() : nullptr;
}

// Delegate of row index through ListView.itemAtIndex. It is null while that row is not
// instantiated, for example when scrolled out, so callers poll it.
QQuickItem *tst_ViewerWiring::row(QQuickItem *listView, int index) const
{
    QQuickItem *delegate = nullptr;
    QMetaObject::invokeMethod(
        listView, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, delegate), Q_ARG(int, index));
    return delegate;
}

// Finds the name's index in the model and asks the view for the delegate at that same index, so
// model order and view order must agree. Returns null when no name matches or the list is absent.
QQuickItem *tst_ViewerWiring::docRow(const QString &name) const
{
    QQuickItem *list = findItem(currentView(), QStringLiteral("docListView"));
    for (int i = 0; list && i < docs->rowCount(); ++i) {
        if (docs->data(docs->index(i), DocList::DocNameRole).toString() == name)
            return row(list, i);
    }
    return nullptr;
}

void tst_ViewerWiring::waitForStack()
{
    // Until the stack's push or pop transition has ended.
    QObject *stack = findObject(window, QStringLiteral("mainStack"));
    QVERIFY(stack);
    // busy stays true during a transition, and clicks aimed while items still slide would land in
    // the wrong place.
    QTRY_VERIFY_WITH_TIMEOUT(!stack->property("busy").toBool(), 10000);
}

// Switches only away from the chat view and does nothing on docView; a failed check inside leaves
// the calling case marked failed.
void tst_ViewerWiring::showDocuments()
{
    if (currentView()->objectName() == QLatin1String("openedChatView")) {
        DocDrop::click(window, findItem(currentView(), QStringLiteral("docButton")));
        QTRY_COMPARE(currentView()->objectName(), QStringLiteral("docView"));
        waitForStack();
    }
}

void tst_ViewerWiring::showChat()
{
    if (currentView()->objectName() == QLatin1String("docView")) {
        DocDrop::click(window, findItem(currentView(), QStringLiteral("chatButton")));
        QTRY_COMPARE(currentView()->objectName(), QStringLiteral("openedChatView"));
        waitForStack();
    }
}

// Returns once the answer's row stands still. A QVERIFY inside returns only from ask, so callers
// test QTest::currentTestFailed afterwards.
void tst_ViewerWiring::ask(const QString &question)
{
    showChat();
    if (QTest::currentTestFailed())
        return;
    // Typing is the chat view's own business; here the question only has to go out. Key events
    // would also need the active window, which parallel tests on one display take from another.
    QQuickItem *field = findItem(currentView(), QStringLiteral("messageField"));
    QVERIFY(field);
    field->setProperty("text", question);
    DocDrop::click(window, findItem(currentView(), QStringLiteral("sendButton")));
    // isWaitingMsg stays true until the answer arrives, and the wait allows up to 60 seconds for
    // it.
    QTRY_VERIFY_WITH_TIMEOUT(!chat->isWaitingMsg(), 60000);
    // The answer's bubble bounces in, and the list scrolls it into view.
    QQuickItem *list = findItem(currentView(), QStringLiteral("openedChatList"));
    // x() == 0 means the bubble has finished bouncing in, and moving false means no flick or drag
    // is under way.
    QTRY_VERIFY_WITH_TIMEOUT(row(list, messages->count() - 1)
            && row(list, messages->count() - 1)->x() == 0.0 && !list->property("moving").toBool(),
        10000);
    // Following its current item, the list scrolls without "moving": a click aimed while it
    // still scrolls misses, so wait until the newest row keeps its place on screen.
    QPointF last(-1, -1);
    int unchanged = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QQuickItem *newest = row(list, messages->count() - 1);
            const QPointF place = newest ? newest->mapToScene(QPointF()) : QPointF(-1, -1);
            // Counts consecutive polls with the same scene position, and any change resets the
            // count to 0. Starting from (-1, -1), five equal samples give the counts 0, 1, 2, 3
            // and 4, and only then does the check pass.
            unchanged = place == last ? unchanged + 1 : 0;
            last = place;
            return unchanged >= 4;
        }(),
        10000);
}

// The leftmost reference button of the answer at answerRow. Returns null if the list is missing,
// the row does not appear within 5 seconds, or the row has no buttons.
QQuickItem *tst_ViewerWiring::firstReference(int answerRow)
{
    QQuickItem *list = findItem(currentView(), QStringLiteral("openedChatList"));
    if (!list)
        return nullptr;
    // An older answer may have scrolled out of the list.
    QMetaObject::invokeMethod(
        list, "positionViewAtIndex", Q_ARG(int, answerRow), Q_ARG(int, 4 /* ListView.Contain */));
    QQuickItem *delegate = nullptr;
    if (!QTest::qWaitFor([&] { return (delegate = row(list, answerRow)) != nullptr; }, 5000))
        return nullptr;
    // findItems returns buttons in tree order, so they are sorted by x to get the one drawn first.
    QList<QQuickItem *> buttons = findItems(delegate, QStringLiteral("refButton"));
    std::sort(buttons.begin(), buttons.end(),
        [](QQuickItem *a, QQuickItem *b) { return a->x() < b->x(); });
    // value(0) yields null on an empty list instead of asserting.
    return buttons.value(0);
}

// Counts the columns across the link's pixel width that have a strong red pixel within one pixel
// of its bottom edge. Callers require at least 90% of the width. The pixels are read directly, so
// the link must lie inside shot.
int tst_ViewerWiring::redUnderLink(const QImage &shot) const
{
    // The viewer underlines the links it reads with poppler in red.
    const QRect link = inViewer(0, harbourLink);
    int red = 0;
    for (int x = link.left(); x <= link.right(); ++x) {
        for (int y = link.bottom() - 1; y <= link.bottom() + 1; ++y) {
            const QRgb c = shot.pixel(x, y);
            // A pixel counts as red with red above 200 and green and blue below 80; the break
            // counts each column at most once.
            if (qRed(c) > 200 && qGreen(c) < 80 && qBlue(c) < 80) {
                ++red;
                break;
            }
        }
    }
    return red;
}

QPdfView *tst_ViewerWiring::view() const
{
    return viewer->findChild<QPdfView *>();
}

QRect tst_ViewerWiring::inViewer(int page, const QRectF &points) const
{
    // Converts a rectangle in points on page into viewer pixels through ViewerPixels, using this
    // viewer and its page view.
    return ViewerPixels::inViewer(viewer, view(), page, points);
}

QImage tst_ViewerWiring::shootViewer(const QString &name, const QRectF &inkArea, int page)
{
    // Pages render in the background: wait until the paragraph's ink shows.
    const QRect area = inViewer(page, inkArea) & viewer->rect();
    const auto ink = [&area](const QImage &image) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                n += isInk(image.pixel(x, y));
        return n;
    };
    QImage shot;
    // Grabs again and again, for up to 10 seconds, until more than 100 ink pixels show in the
    // area. The last grab is kept either way, so it can be saved.
    const bool rendered = QTest::qWaitFor(
        [&] {
            shot = viewer->grab().toImage().convertToFormat(QImage::Format_RGB32);
            return ink(shot) > 100;
        },
        10000);
    // When QUORVANE_TEST_OUTPUT names a folder, every shot is kept there as name.png, whether it
    // rendered or not.
    const QString folder = qEnvironmentVariable("QUORVANE_TEST_OUTPUT");
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        shot.save(QDir(folder).filePath(name + QStringLiteral(".png")));
    }
    // A null image tells the caller that the ink never appeared.
    return rendered ? shot : QImage();
}

void tst_ViewerWiring::verifyHighlight(const QImage &shot, const QRect &highlight, bool alone) const
{
    int inside = 0;
    int outside = 0;
    countBlue(shot, highlight, &inside, &outside);
    // More than half the area must be blue: for a 300 by 40 pixel highlight, that is over 6000
    // bluish pixels.
    QVERIFY2(inside > highlight.width() * highlight.height() / 2,
        qPrintable(QStringLiteral("%1 blue pixels in the highlight").arg(inside)));
    // alone is false in changedFileShowsTheDocumentAsListed, where blue outside the highlight is
    // not checked.
    if (alone)
        QCOMPARE(outside, 0);
}

void tst_ViewerWiring::countBlue(
    const QImage &shot, const QRect &box, int *inside, int *outside) const
{
    *inside = 0;
    *outside = 0;
    // One pixel of slack around the box for the rounding at its edges.
    const QRect slack = box.isNull() ? QRect() : box.adjusted(-1, -1, 1, 1);
    // Only the viewport is scanned, so any blue in the viewer's frame or controls is ignored.
    const QRect shown = view()->viewport()->geometry() & shot.rect();
    for (int y = shown.top(); y <= shown.bottom(); ++y) {
        for (int x = shown.left(); x <= shown.right(); ++x) {
            if (!isBluish(shot.pixel(x, y)))
                continue;
            if (box.contains(x, y))
                ++*inside;
            else if (!slack.contains(x, y))
                ++*outside;
        }
    }
}

void tst_ViewerWiring::dropListsTheDocument()
{
    // The first case expects the documents view and an empty list, so road.pdf becomes row 0.
    QCOMPARE(currentView()->objectName(), QStringLiteral("docView"));
    QVERIFY(DocDrop::dropUrls(
        window, findItem(currentView(), QStringLiteral("docListView")), { QUrl(roadUrl) }));
    // Allows up to 60 seconds for the file to be read and listed.
    QTRY_COMPARE_WITH_TIMEOUT(docs->rowCount(), 1, 60000);
    QTRY_VERIFY(docRow(QStringLiteral("road.pdf")));
}

void tst_ViewerWiring::doubleClickOpensTheViewerWithoutHighlight()
{
    DocDrop::doubleClick(window, docRow(QStringLiteral("road.pdf")));
    QTRY_VERIFY(viewer->isVisible());
    QCOMPARE(viewer->windowTitle(), QStringLiteral("road.pdf"));
    // The viewer must show the very QPdfDocument the list loaded, not a fresh load of the file.
    QCOMPARE(view()->document(),
        docs->data(docs->index(0), DocList::DocObjectRole).value<Doc *>()->pdfDocument());
    // A double click opens at the top of the document.
    QCOMPARE(view()->verticalScrollBar()->value(), 0);

    const QImage shot = shootViewer(QStringLiteral("viewer-doubleclick"), bakery, 0);
    QVERIFY(!shot.isNull());
    int inside = 0;
    int outside = 0;
    countBlue(shot, QRect(), &inside, &outside);
    QCOMPARE(outside, 0);

    // The viewer reads the links from the bytes the document list read: the link of page 0
    // is underlined in red.
    const int red = redUnderLink(shot);
    // At least 90% of the link's pixel width must show red underneath it.
    QVERIFY2(red >= inViewer(0, harbourLink).width() * 0.9, qPrintable(QString::number(red)));
}

void tst_ViewerWiring::referenceOpensItsPassageHighlighted_data()
{
    QTest::addColumn<QString>("question");
    QTest::addColumn<int>("page");
    QTest::addColumn<QRectF>("paragraph");
    // A paragraph in view that must stay unmarked.
    QTest::addColumn<QRectF>("other");
    QTest::addColumn<int>("otherPage");

    // The paragraph that must stay unmarked here is mountains, further down the same page.
    QTest::newRow("known sentence on the second page")
        << lighthouseQuestion << 1 << lighthouse << mountains << 1;
    // After the first reference: that highlight is gone, the new one is the only one.
    QTest::newRow("later reference on the first page")
        << bakeryQuestion << 0 << bakery << lighthouse << 1;
}

void tst_ViewerWiring::referenceOpensItsPassageHighlighted()
{
    QFETCH(QString, question);
    QFETCH(int, page);
    QFETCH(QRectF, paragraph);
    QFETCH(QRectF, other);
    QFETCH(int, otherPage);

    // A failure inside ask only leaves ask, so the case stops here explicitly.
    ask(question);
    if (QTest::currentTestFailed())
        return;
    const int answerRow = messages->count() - 1;
    // Kept so that referenceToADepartedDocument can click this answer's reference after road.pdf
    // is gone.
    if (page == 1)
        lighthouseAnswerRow = answerRow;
    const Message *answer = messages->at(answerRow);
    QVERIFY(answer->userID() != 0);
    QVERIFY(answer->sourceAt(0));
    const Chunk reference = *answer->sourceAt(0);
    QCOMPARE(reference.doc(), roadUrl);
    QCOMPARE(reference.page(), page);
    // scrivex's box of the paragraph, within a point or two of where it was drawn.
    const QRectF box = reference.rect();
    // Top, bottom and left must each match within 3 points; the right edge is not compared.
    QVERIFY2(qAbs(box.top() - paragraph.top()) < 3 && qAbs(box.bottom() - paragraph.bottom()) < 3
            && qAbs(box.left() - paragraph.left()) < 3,
        qPrintable(QStringLiteral("chunk box %1,%2 %3x%4")
                       .arg(box.x())
                       .arg(box.y())
                       .arg(box.width())
                       .arg(box.height())));
    saveScreenshot(window, QStringLiteral("viewer-chat-p%1").arg(page));

    QQuickItem *list = findItem(currentView(), QStringLiteral("openedChatList"));
    QList<QQuickItem *> buttons = findItems(row(list, answerRow), QStringLiteral("refButton"));
    QVERIFY(!buttons.isEmpty());
    std::sort(buttons.begin(), buttons.end(),
        [](QQuickItem *a, QQuickItem *b) { return a->x() < b->x(); });
    // The leftmost button's first child carries its label, which must read [1].
    QCOMPARE(
        buttons.first()->childItems().first()->property("text").toString(), QStringLiteral("[1]"));

    // Hidden first, so that becoming visible below proves the click opened it.
    viewer->hide();
    // The chunk arrives as the signal's third argument and must equal the answer's first source in
    // document, page and rect.
    QSignalSpy highlighted(docs, &DocList::highlightPdfRef);
    DocDrop::click(window, buttons.first());
    QCOMPARE(highlighted.count(), 1);
    const Chunk shown = highlighted.first().at(2).value<Chunk>();
    QCOMPARE(shown.doc(), reference.doc());
    QCOMPARE(shown.page(), reference.page());
    QCOMPARE(shown.rect(), reference.rect());

    QTRY_VERIFY(viewer->isVisible());
    QCOMPARE(viewer->windowTitle(), QStringLiteral("road.pdf"));
    QScrollBar *bar = view()->verticalScrollBar();
    // The expected scroll is the page's top plus the box's y in points times scale, rounded and
    // clamped to the bar's maximum. For example, a box at y 110 with a scale of 1.5 gives
    // pageTop(page) + 165.
    const int top = pageTop(page) + qRound(box.y() * scale);
    QCOMPARE(bar->value(), qMin(top, bar->maximum()));

    const QImage shot = shootViewer(QStringLiteral("viewer-reference-p%1").arg(page), box, page);
    QVERIFY(!shot.isNull());
    const QRect highlight = inViewer(page, box);
    // The whole highlight must lie inside the viewport; otherwise the blue count would fall short.
    QVERIFY(view()->viewport()->geometry().contains(highlight));
    verifyHighlight(shot, highlight, true);
    if (QTest::currentTestFailed())
        return;
    // The other paragraph is in view, so its missing blue is seen, not assumed.
    const QRect otherBox = inViewer(otherPage, other);
    // Any blue on this paragraph has already failed verifyHighlight above, because alone was true;
    // this check only makes sure the paragraph was in view.
    QVERIFY(view()->viewport()->geometry().contains(otherBox));
}

void tst_ViewerWiring::doubleClickEmptiesTheHighlight()
{
    QVERIFY(viewer->isVisible());
    // The scroll position the last reference left behind.
    const int scrolled = view()->verticalScrollBar()->value();
    showDocuments();
    DocDrop::doubleClick(window, docRow(QStringLiteral("road.pdf")));
    QVERIFY(viewer->isVisible());
    // No highlight to jump to: the view stays where it was.
    QCOMPARE(view()->verticalScrollBar()->value(), scrolled);
    const QImage shot
        = shootViewer(QStringLiteral("viewer-doubleclick-after-reference"), bakery, 0);
    QVERIFY(!shot.isNull());
    int inside = 0;
    int outside = 0;
    // Any bluish pixel anywhere in the viewport fails this check.
    countBlue(shot, QRect(), &inside, &outside);
    QCOMPARE(outside, 0);
}

void tst_ViewerWiring::closingTheMainWindowClosesTheViewer()
{
    QVERIFY(viewer->isVisible());
    // Checked without waiting: the viewer must already be hidden once close() returns.
    window->close();
    QVERIFY(!viewer->isVisible());

    // Shown again so the cases below have a window to click in.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    DocDrop::doubleClick(window, docRow(QStringLiteral("road.pdf")));
    QTRY_VERIFY(viewer->isVisible());
}

// The offset of the document shown before means nothing in another one.
void tst_ViewerWiring::doubleClickOnAnotherDocumentOpensItsFirstPage()
{
    // Dropped only now: the questions above go to the one document there was.
    QVERIFY(DocDrop::dropUrls(
        window, findItem(currentView(), QStringLiteral("docListView")), { QUrl(notesUrl) }));
    // notes.pdf joins road.pdf, giving two rows.
    QTRY_COMPARE_WITH_TIMEOUT(docs->rowCount(), 2, 60000);
    QTRY_VERIFY(docRow(QStringLiteral("notes.pdf")));
    QVERIFY(viewer->isVisible());
    QCOMPARE(viewer->windowTitle(), QStringLiteral("road.pdf"));
    // road.pdf is scrolled to its second page, so an offset carried over would show up in
    // notes.pdf.
    view()->verticalScrollBar()->setValue(pageTop(1));
    QCOMPARE(view()->verticalScrollBar()->value(), pageTop(1));

    DocDrop::doubleClick(window, docRow(QStringLiteral("notes.pdf")));
    QTRY_COMPARE(viewer->windowTitle(), QStringLiteral("notes.pdf"));
    QScrollBar *bar = view()->verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    // notes.pdf can scroll past pageTop(1), so the 0 above is a real reset and not a clamp.
    QVERIFY(bar->maximum() > pageTop(1));
    QVERIFY(!shootViewer(QStringLiteral("viewer-doubleclick-notes"), tulips, 0).isNull());
    // The one shown stays where it is.
    bar->setValue(pageTop(1));
    // A double click on the document already shown keeps the offset just set.
    DocDrop::doubleClick(window, docRow(QStringLiteral("notes.pdf")));
    QCOMPARE(bar->value(), pageTop(1));

    DocDrop::doubleClick(window, docRow(QStringLiteral("road.pdf")));
    QTRY_COMPARE(viewer->windowTitle(), QStringLiteral("road.pdf"));
    // Back on road.pdf it opens at the top again, not at the offset notes.pdf had.
    QCOMPARE(view()->verticalScrollBar()->value(), 0);
    const QImage shot = shootViewer(QStringLiteral("viewer-doubleclick-another-document"), bakery, 0);
    QVERIFY(!shot.isNull());
}

// A double click on the other document right after the viewer first paints one, while that
// one's pages are still being rendered: each shows its own first page, never the other's.
void tst_ViewerWiring::documentsOpenedInQuickSuccessionShowTheirOwnPages()
{
    QCOMPARE(docs->rowCount(), 2);
    QVERIFY(viewer->isVisible());
    // Ten rounds: the first five end on road.pdf and the last five on notes.pdf.
    for (int open = 0; open < 10; ++open) {
        // The document shown goes away and comes back: five times each.
        const bool road = open < 5;
        const QString next = road ? QStringLiteral("road.pdf") : QStringLiteral("notes.pdf");
        const QString before = road ? QStringLiteral("notes.pdf") : QStringLiteral("road.pdf");
        // next is shown first, so the double click on before truly switches documents.
        if (viewer->windowTitle() != next) {
            DocDrop::doubleClick(window, docRow(next));
            QTRY_COMPARE(viewer->windowTitle(), next);
        }
        DocDrop::doubleClick(window, docRow(before));
        QTRY_COMPARE(viewer->windowTitle(), before);
        bool clicked = false;
        // Installed as the viewport's event filter. The update() below asks for the paint it waits
        // on, and clicked lets QTRY wait for the callback.
        AfterNextPaint onPaint([&] {
            DocDrop::doubleClick(window, docRow(next));
            clicked = true;
        });
        view()->viewport()->installEventFilter(&onPaint);
        view()->viewport()->update();
        QTRY_VERIFY(clicked);
        QTRY_COMPARE(viewer->windowTitle(), next);

        // road.pdf has its bakery lines where notes.pdf's first page is blank.
        QImage shot;
        const bool shown = QTest::qWaitFor(
            [&] {
                shot = viewer->grab().toImage().convertToFormat(QImage::Format_RGB32);
                // For road.pdf the wait is for ink in the bakery box on page 0; for notes.pdf it
                // is for the tulips line.
                return road ? countPixels(shot, inViewer(0, bakery), isInk) > 100
                            : countPixels(shot, inViewer(0, tulips), isInk) > 100;
            },
            10000);
        // Page 0 of notes.pdf has nothing where road.pdf's bakery lines are, so any ink there
        // while notes.pdf is shown came from road.pdf.
        const int stray = road ? 0 : countPixels(shot, inViewer(0, bakery), isInk);
        const QString folder = qEnvironmentVariable("QUORVANE_TEST_OUTPUT");
        // The shot is saved only on failure, and each save overwrites the same file.
        if ((!shown || stray > 0) && !folder.isEmpty())
            shot.save(QDir(folder).filePath(QStringLiteral("viewer-quick-succession.png")));
        QVERIFY2(shown, qPrintable(QStringLiteral("open %1: %2 never shows").arg(open).arg(next)));
        QVERIFY2(stray == 0,
            qPrintable(QStringLiteral("open %1: road.pdf's ink in notes.pdf").arg(open)));
    }
    // road.pdf shown, as the cases below expect.
    DocDrop::doubleClick(window, docRow(QStringLiteral("road.pdf")));
    // The loop ends on notes.pdf, so road.pdf is brought back here.
    QTRY_COMPARE(viewer->windowTitle(), QStringLiteral("road.pdf"));
}

void tst_ViewerWiring::deletingAnotherDocumentKeepsTheViewer()
{
    QCOMPARE(docs->rowCount(), 2);
    QVERIFY(viewer->isVisible());

    // docDeletedFromServer marks the confirmed deletion, and the row count is read only after it
    // has fired.
    QSignalSpy confirmed(chat, &Chat::docDeletedFromServer);
    DocDrop::click(window, findItem(docRow(QStringLiteral("notes.pdf")), "removeButton"));
    QTRY_COMPARE_WITH_TIMEOUT(confirmed.count(), 1, 30000);
    QCOMPARE(docs->rowCount(), 1);
    // The viewer shows road.pdf, so removing notes.pdf must leave it open.
    QVERIFY(viewer->isVisible());
    // The removed row's delegate goes with the next frame.
    QTRY_COMPARE(findItems(findItem(currentView(), QStringLiteral("docListView")),
                     QStringLiteral("removeButton"))
                     .size(),
        1);
}

void tst_ViewerWiring::deletingTheShownDocumentClosesTheViewer()
{
    QSignalSpy confirmed(chat, &Chat::docDeletedFromServer);
    DocDrop::click(window, findItem(docRow(QStringLiteral("road.pdf")), "removeButton"));
    QTRY_COMPARE_WITH_TIMEOUT(confirmed.count(), 1, 30000);
    QCOMPARE(docs->rowCount(), 0);
    // Removing the document on show must have hidden the viewer by the time the deletion is
    // confirmed.
    QVERIFY(!viewer->isVisible());
    // The removed row's delegate goes with the next frame.
    QTRY_VERIFY(!docRow(QStringLiteral("road.pdf")));
    // With no rows left, the empty-list title shows.
    QTRY_VERIFY(findItem(currentView(), QStringLiteral("emptyListTitle"))->isVisible());
    saveScreenshot(window, QStringLiteral("viewer-document-deleted"));
}

void tst_ViewerWiring::referenceToADepartedDocument_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("shown");
    // In this order, on road.pdf, which has just left the list.
    QTest::newRow("file unchanged") << "unchanged" << true;
    QTest::newRow("file overwritten by another PDF") << "overwritten" << false;
    QTest::newRow("file deleted") << "deleted" << false;
}

void tst_ViewerWiring::referenceToADepartedDocument()
{
    QFETCH(QString, file);
    QFETCH(bool, shown);
    QCOMPARE(docs->rowCount(), 0);
    // Set by referenceOpensItsPassageHighlighted; without it there is no answer to click.
    QVERIFY(lighthouseAnswerRow >= 0);
    const QString roadPath = QUrl(roadUrl).toLocalFile();
    if (file == QLatin1String("overwritten")) {
        QFile notes(QUrl(notesUrl).toLocalFile());
        QFile road(roadPath);
        // Opening with WriteOnly truncates, so road.pdf ends up holding only notes.pdf's bytes.
        QVERIFY(notes.open(QIODevice::ReadOnly) && road.open(QIODevice::WriteOnly));
        QVERIFY(road.write(notes.readAll()) > 0);
    } else if (file == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(roadPath));
    }

    showChat();
    if (QTest::currentTestFailed())
        return;
    QQuickItem *notice = findItem(currentView(), QStringLiteral("refNotice"));
    QVERIFY(notice);
    // Any notice from an earlier row must vanish first, so a visible notice after the click comes
    // from this click.
    QTRY_VERIFY_WITH_TIMEOUT(!notice->isVisible(), 10000);
    QQuickItem *reference = firstReference(lighthouseAnswerRow);
    QVERIFY(reference);
    const Chunk chunk = *messages->at(lighthouseAnswerRow)->sourceAt(0);
    QCOMPARE(chunk.doc(), roadUrl);
    viewer->hide();
    DocDrop::click(window, reference);

    // A changed or missing file gets the notice and no viewer.
    if (!shown) {
        QTRY_VERIFY(notice->isVisible());
        QVERIFY(!viewer->isVisible());
        const QString text
            = findItem(notice, QStringLiteral("refNoticeText"))->property("text").toString();
        QVERIFY2(text.startsWith(QStringLiteral("road.pdf is no longer listed")), qPrintable(text));
        saveScreenshot(window, QStringLiteral("viewer-departed-%1").arg(file));
        return;
    }
    // As for a listed document: the passage, highlighted, in the file as it was listed.
    QTRY_VERIFY(viewer->isVisible());
    QVERIFY(!notice->isVisible());
    QCOMPARE(viewer->windowTitle(), QStringLiteral("road.pdf"));
    // Page 1 is fixed here because the lighthouse paragraph opens road.pdf's second page.
    const QImage shot = shootViewer(QStringLiteral("viewer-departed-unchanged"), chunk.rect(), 1);
    QVERIFY(!shot.isNull());
    const QRect highlight = inViewer(1, chunk.rect());
    QVERIFY(view()->viewport()->geometry().contains(highlight));
    verifyHighlight(shot, highlight, true);
}

void tst_ViewerWiring::changedFileShowsTheDocumentAsListed_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("truncated in place") << "truncated";
    QTest::newRow("overwritten in place by another PDF") << "overwritten";
    QTest::newRow("deleted") << "deleted";
}

void tst_ViewerWiring::changedFileShowsTheDocumentAsListed()
{
    QFETCH(QString, change);
    // Each row writes a file of its own, so its change never touches road.pdf or another row's
    // file.
    const QString path = privateRoot() + QStringLiteral("/changing-%1.pdf").arg(change);
    QVERIFY(writeRoad(path));
    const QString url = QUrl::fromLocalFile(path).toString();
    const QString name = QFileInfo(path).fileName();
    showDocuments();
    QCOMPARE(docs->rowCount(), 0);
    QVERIFY(DocDrop::dropUrls(
        window, findItem(currentView(), QStringLiteral("docListView")), { QUrl(url) }));
    QTRY_COMPARE_WITH_TIMEOUT(docs->rowCount(), 1, 60000);
    // The document loaded at listing time; every open below must show this same object.
    QPdfDocument *listed
        = docs->data(docs->index(0), DocList::DocObjectRole).value<Doc *>()->pdfDocument();

    // Changed behind the program's back, the file keeping its inode where it stays.
    QFile file(path);
    // Truncated and refilled with 1000 zero bytes: the path remains, but it holds no PDF.
    if (change == QLatin1String("truncated")) {
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.resize(0));
        QCOMPARE(file.write(QByteArray(1000, '\0')), 1000);
        file.close();
    } else if (change == QLatin1String("overwritten")) {
        QFile notes(QUrl(notesUrl).toLocalFile());
        QVERIFY(notes.open(QIODevice::ReadOnly) && file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(notes.readAll()) > 0);
        file.close();
    } else {
        QVERIFY(file.remove());
    }

    // A reference: its passage, highlighted.
    ask(lighthouseQuestion);
    if (QTest::currentTestFailed())
        return;
    // The changed file is the only listed document, so the answer must cite its URL, page 1.
    const int answerRow = messages->count() - 1;
    QVERIFY(messages->at(answerRow)->sourceAt(0));
    const Chunk chunk = *messages->at(answerRow)->sourceAt(0);
    QCOMPARE(chunk.doc(), url);
    QCOMPARE(chunk.page(), 1);
    QQuickItem *reference = firstReference(answerRow);
    QVERIFY(reference);
    viewer->hide();
    DocDrop::click(window, reference);
    QTRY_VERIFY(viewer->isVisible());
    QCOMPARE(viewer->windowTitle(), name);
    QCOMPARE(view()->document(), listed);
    QImage shot = shootViewer(QStringLiteral("viewer-%1-reference").arg(change), chunk.rect(), 1);
    QVERIFY(!shot.isNull());
    const QRect highlight = inViewer(1, chunk.rect());
    // Only the passage's own blue is required here.
    verifyHighlight(shot, highlight, false);
    if (QTest::currentTestFailed())
        return;

    // A double click: the first page, drawn and linked as it was listed.
    showDocuments();
    viewer->hide();
    // Reset both before and after the open, so the page-0 shot shows the top whatever the
    // reference had scrolled to.
    view()->verticalScrollBar()->setValue(0);
    DocDrop::doubleClick(window, docRow(name));
    QTRY_VERIFY(viewer->isVisible());
    QCOMPARE(view()->document(), listed);
    view()->verticalScrollBar()->setValue(0);
    shot = shootViewer(QStringLiteral("viewer-%1-doubleclick").arg(change), bakery, 0);
    QVERIFY(!shot.isNull());
    const int red = redUnderLink(shot);
    // Red under the link shows the listed bytes were read: none of the changed contents has that
    // link.
    QVERIFY2(red >= inViewer(0, harbourLink).width() * 0.9, qPrintable(QString::number(red)));

    // A search and a click on its hit.
    CombinedSearchModel *search = chat->searchModel();
    viewer->hide();
    // seagulls occurs only in the lighthouse paragraph, so one document with one hit is expected.
    docs->setSearchString(QStringLiteral("seagulls"));
    QTRY_VERIFY_WITH_TIMEOUT(
        search->rowCount() == 1 && search->rowCount(search->index(0, 0)) == 1, 10000);
    // Clicking the hit must also open the listed document, not the changed file.
    search->itemClicked(1);
    QTRY_VERIFY(viewer->isVisible());
    QCOMPARE(view()->document(), listed);
    QVERIFY(!shootViewer(QStringLiteral("viewer-%1-search").arg(change), lighthouse, 1).isNull());
    // Cleared so the search string no longer filters the list.
    docs->setSearchString(QString());

    QSignalSpy confirmed(chat, &Chat::docDeletedFromServer);
    // Deleted through Chat so the next row again starts from an empty list.
    chat->delDoc(0);
    QTRY_COMPARE_WITH_TIMEOUT(confirmed.count(), 1, 30000);
    QCOMPARE(docs->rowCount(), 0);
}

// Hands the case class and the command-line arguments to runInDemoProgram and returns its result.
int main(int argc, char **argv)
{
    // No online service in these cases; the window's WebSocket finds nobody.
    return runInDemoProgram<tst_ViewerWiring>(argc, argv);
}

#include "tst_viewerwiring.moc"

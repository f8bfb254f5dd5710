/*
 * Tests the document list of a chat: its model roles, its proxy, the signals it sends to the
 * viewer and the search, and the runs that read dropped PDFs and send their chunks in batches to a
 * service. initTestCase builds one chat holding first.pdf and second.pdf, and the read-only tests
 * share it. Every other test builds its own Chat, usually with an Online that is opened before
 * anything is added. The ingest helper starts a run through addDataList, waits until isIngesting
 * turns false and records each progress value in m_progress, which later checks compare against.
 * init clears the settings before each test so that values one test stores do not reach the next.
 */
#include "addressspacelimit.h"
#include "chat.h"
#include "doc.h"
#include "doclist.h"
#include "docproxylist.h"
#include "docreader.h"
#include "llmclient.h"
#include "testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QPdfDocument>
#include <QPdfSearchModel>
#include <QPointer>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestEnvironment;

namespace {

// Builds count sentences that differ by index and tag, so every paragraph of every page is
// distinct text; for example paragraphs(2, "first") gives "Paragraph 0 of first …" and "Paragraph
// 1 of first …".
QStringList paragraphs(int count, const QString &tag)
{
    QStringList result;
    for (int i = 0; i < count; ++i)
        result.append(QStringLiteral("Paragraph %1 of %2 describes its own item in plain words.")
                          .arg(i)
                          .arg(tag));
    return result;
}

// Pages of paragraphs, the same number on each.
QList<QStringList> pagesOf(int pages, int perPage, const QString &tag)
{
    QList<QStringList> result;
    // The page number joins the tag, so pages never repeat each other: pagesOf(5, 25, "early")
    // yields 125 different paragraphs.
    for (int page = 0; page < pages; ++page)
        result.append(paragraphs(perPage, QStringLiteral("%1 %2").arg(tag).arg(page)));
    return result;
}

// The "chunks" messages the service received, in order.
QList<QJsonArray> batches(const OnlineService &service)
{
    QList<QJsonArray> result;
    // Each received text is parsed as JSON and only its "chunks" array is kept. A text that fails
    // to parse gives an empty array rather than being skipped, so the list keeps one entry per
    // message.
    for (const QString &text : service.received(QStringLiteral("chunks")))
        result.append(QJsonDocument::fromJson(text.toUtf8()).object().value("chunks").toArray());
    return result;
}

// Gives the chunk count of each batch in the order sent, which lets a test pin the whole split in
// one comparison, such as {100, 5, 100, 100, 50}.
QList<int> sizes(const QList<QJsonArray> &arrays)
{
    QList<int> result;
    for (const QJsonArray &array : arrays)
        result.append(int(array.size()));
    return result;
}

// Reads each row through DocNameRole, the same way a view reads it, so a comparison checks both
// which documents are listed and their order.
QStringList names(const DocList &docs)
{
    QStringList result;
    for (int row = 0; row < docs.rowCount(); ++row)
        result.append(docs.index(row).data(DocList::DocNameRole).toString());
    return result;
}

} // namespace

// Qt Test runs the private slots in the order they are declared. initTestCase runs once and init
// runs before every test. The first group of tests mostly reads the shared m_listed chat, and the
// second group drives whole ingestion runs against an Online of their own.
class tst_DocList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void dataByRole_data();
    void dataByRole();
    void docObjectsThroughProxy();
    void doubleClicked_data();
    void doubleClicked();
    void highlightRef_data();
    void highlightRef();
    void delDataOutsideChangesNothing_data();
    void delDataOutsideChangesNothing();
    void delDataTellsSearchAndViewer();
    void departedReferenceShowsOnlyAnUnchangedFile_data();
    void departedReferenceShowsOnlyAnUnchangedFile();
    void clearDocs();
    void setProgress_data();
    void setProgress();
    void searchReachesListedDocsOnly();
    void deletedRowReportsNoMoreSearchResults();
    void debianManualIsListed();

    void batchesAndProgress();
    void otherFilesArePassedOver();
    void leftOutDocumentIsTold_data();
    void leftOutDocumentIsTold();
    void fileTurnedFifoWhenOpenedIsPassedOver();
    void fileChangedWhileWaitingForScrivexIsTold();
    void pathsListedOrQueuedAreNotAddedAgain();
    void secondDropDuringRun();
    void misbehavingScrivex_data();
    void misbehavingScrivex();
    void unsentBatchLeavesDocumentOut();
    void serverDeathLeavesDocumentOut();
    void leavingDocumentsAreFreed_data();
    void leavingDocumentsAreFreed();
    void memoryStaysFlatOverAddRemoveCycles();

private:
    // Writes a PDF with one page per string list into the pdfs folder of m_root and returns its
    // file URL, the form that addDataList and the document paths use.
    QString pdf(const QString &name, const QList<QStringList> &pages);
    // Returns false only if the run is still going after 60 seconds; m_progress then holds
    // whatever values had arrived by that point.
    bool ingest(Chat &chat, const QStringList &urls);

    // Removed together with every PDF written into it when the test object is destroyed.
    QTemporaryDir m_root;
    std::unique_ptr<Chat> m_listed;
    // Declared after m_listed, so it is destroyed first; it is built with a reference to
    // *m_listed, and that chat must still exist when the Online goes.
    std::unique_ptr<Online> m_listedOnline;
    QStringList m_listedUrls;
    // The progress values of the most recent ingest call, in the order they were announced,
    // starting from an empty list.
    QList<int> m_progress;
};

void tst_DocList::initTestCase()
{
    // Everything else writes into this folder, so the suite stops here if it could not be created.
    QVERIFY(m_root.isValid());
    isolate(m_root);
    // QSignalSpy can store only registered argument types, and the signals spied on below carry
    // QPdfDocument pointers, both plain and const.
    qRegisterMetaType<QPdfDocument *>();
    qRegisterMetaType<const QPdfDocument *>();
    QDir(m_root.path()).mkdir(QStringLiteral("pdfs"));

    // A list of two documents that the read-only tests share.
    m_listed = std::make_unique<Chat>();
    m_listedOnline = std::make_unique<Online>(*m_listed);
    // The Online must be open before the drop; without a connection a document with chunks is left
    // out, as unsentBatchLeavesDocumentOut shows.
    QVERIFY(m_listedOnline->open());
    // first.pdf has one page of two paragraphs and second.pdf one page of one paragraph, which
    // gives the read-only tests rows 0 and 1.
    m_listedUrls = { pdf(QStringLiteral("first.pdf"), { paragraphs(2, "first") }),
        pdf(QStringLiteral("second.pdf"), { paragraphs(1, "second") }) };
    QVERIFY(ingest(*m_listed, m_listedUrls));
    QCOMPARE(m_listed->docs()->rowCount(), 2);
}

void tst_DocList::init()
{
    clearSettings();
}

QString tst_DocList::pdf(const QString &name, const QList<QStringList> &pages)
{
    const QString path = QDir(m_root.filePath(QStringLiteral("pdfs"))).filePath(name);
    writePdf(path, pages);
    return fileUrl(path);
}

bool tst_DocList::ingest(Chat &chat, const QStringList &urls)
{
    // Emptied here so that a test sees only the values of this run.
    m_progress.clear();
    // The context object is destroyed on return, which disconnects the lambda before the chat and
    // m_progress that it captures by reference can go away.
    QObject context;
    connect(chat.docs(), &DocList::progressChanged, &context,
        [&] { m_progress.append(chat.docs()->progress()); });
    chat.docs()->addDataList(urls);
    // qWaitFor keeps the event loop running while it polls, which lets the run's queued work and
    // signals go ahead.
    return QTest::qWaitFor([&] { return !chat.docs()->isIngesting(); }, 60000);
}

void tst_DocList::dataByRole_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("name") << 0 << int(DocList::DocNameRole) << QVariant("first.pdf");
    QTest::newRow("path") << 1 << int(DocList::DocPathRole) << QVariant(m_listedUrls.value(1));
    QTest::newRow("stat") << 1 << int(DocList::DocStatRole) << QVariant(int(Doc::INGESTED));
    // A role missing from roleNames, and a standard role the model does not serve, must both give
    // an invalid QVariant.
    QTest::newRow("role 257") << 0 << 257 << QVariant();
    QTest::newRow("display role") << 0 << int(Qt::DisplayRole) << QVariant();
    // Row -1 and row 2, one past the last of the two rows, give invalid indexes, and data must
    // return an invalid QVariant for them.
    QTest::newRow("row -1") << -1 << int(DocList::DocNameRole) << QVariant();
    QTest::newRow("row count") << 2 << int(DocList::DocNameRole) << QVariant();
}

void tst_DocList::dataByRole()
{
    QFETCH(int, row);
    QFETCH(int, role);
    QFETCH(QVariant, expected);
    DocList *docs = m_listed->docs();
    const QVariant value = docs->data(docs->index(row, 0), role);
    QCOMPARE(value, expected);
    // Comparing typeId as well catches a value that equals the expected one only after conversion,
    // for instance a stat given as a string, or an empty string where an invalid value is
    // expected.
    QCOMPARE(value.typeId(), expected.typeId());
}

void tst_DocList::docObjectsThroughProxy()
{
    DocList *docs = m_listed->docs();
    DocProxyList *proxy = m_listed->docsProxy();
    QCOMPARE(proxy->count(), 2);
    // The names by which QML delegates reach each role; a change here breaks the views that use
    // them.
    const QHash<int, QByteArray> roles { { DocList::DocNameRole, "name" },
        { DocList::DocPathRole, "path" }, { DocList::DocStatRole, "stat" },
        { DocList::DocObjectRole, "docObject" } };
    QCOMPARE(docs->roleNames(), roles);
    for (int row = 0; row < 2; ++row) {
        // The object role hands out the Doc itself, and the proxy's get(row) must return the very
        // same pointer for that row.
        Doc *doc = docs->index(row).data(DocList::DocObjectRole).value<Doc *>();
        QVERIFY(doc);
        QCOMPARE(doc->path(), m_listedUrls.at(row));
        QCOMPARE(proxy->get(row), doc);
    }
    // Out-of-range rows on either side give nullptr rather than failing.
    QCOMPARE(proxy->get(-1), nullptr);
    QCOMPARE(proxy->get(2), nullptr);
}

void tst_DocList::doubleClicked_data()
{
    QTest::addColumn<int>("row");
    QTest::newRow("first") << 0;
    QTest::newRow("second") << 1;
    QTest::newRow("-1") << -1;
    QTest::newRow("count") << 2;
}

void tst_DocList::doubleClicked()
{
    QFETCH(int, row);
    DocList *docs = m_listed->docs();
    QSignalSpy opened(docs, &DocList::pdfDoubleClicked);
    docs->doubleClicked(row);
    // Rows outside 0 to rowCount-1 must not open anything.
    if (row < 0 || row >= docs->rowCount()) {
        QCOMPARE(opened.size(), 0);
        return;
    }
    Doc *doc = m_listed->docsProxy()->get(row);
    QCOMPARE(opened.size(), 1);
    // The signal carries the Doc's own QPdfDocument, so the viewer shows the loaded document
    // rather than opening the file again.
    QCOMPARE(opened.first().at(0).value<QPdfDocument *>(), doc->pdfDocument());
    QCOMPARE(opened.first().at(1).toString(), doc->name());
}

void tst_DocList::highlightRef_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("toldName");
    // Only the file URL form matches a listed path. The bare local path of the same file is not
    // matched and is told under that whole path, while an unlisted URL is told by its file name
    // alone.
    QTest::newRow("listed") << m_listedUrls.value(1) << true << QString();
    QTest::newRow("local path of a listed one")
        << QUrl(m_listedUrls.value(1)).toLocalFile() << false
        << QUrl(m_listedUrls.value(1)).toLocalFile();
    QTest::newRow("not listed") << "file:///nowhere.pdf" << false << "nowhere.pdf";
}

void tst_DocList::highlightRef()
{
    QFETCH(QString, path);
    QFETCH(bool, shown);
    QFETCH(QString, toldName);
    DocList *docs = m_listed->docs();
    QSignalSpy highlighted(docs, &DocList::highlightPdfRef);
    QSignalSpy told(docs, &DocList::referenceUnlisted);
    // A click on a reference of an answer arrives through the assistant user.
    emit m_listed->openedChatUser()->highlightRef(Chunk(path, 0, 1, 2, 3, 4));
    QCOMPARE(highlighted.size(), shown ? 1 : 0);
    // A click never does nothing: what cannot be shown is told.
    QCOMPARE(told.size(), shown ? 0 : 1);
    if (!shown) {
        QCOMPARE(told.first().first().toString(), toldName);
        return;
    }
    // A shown reference uses the listed row's QPdfDocument and name.
    QCOMPARE(highlighted.first().at(0).value<QPdfDocument *>(),
        m_listed->docsProxy()->get(1)->pdfDocument());
    QCOMPARE(highlighted.first().at(1).toString(), QStringLiteral("second.pdf"));
    QCOMPARE(highlighted.first().at(2).value<Chunk>().rect(), QRectF(1, 2, 3, 4));
}

void tst_DocList::delDataOutsideChangesNothing_data()
{
    QTest::addColumn<int>("row");
    QTest::newRow("-1") << -1;
    QTest::newRow("count") << 2;
}

// Rows -1 and 2 lie outside the shared list, so delData must neither remove a row nor send any of
// the three signals.
void tst_DocList::delDataOutsideChangesNothing()
{
    QFETCH(int, row);
    DocList *docs = m_listed->docs();
    QSignalSpy removed(docs, &QAbstractItemModel::rowsAboutToBeRemoved);
    QSignalSpy deleted(docs, &DocList::docDeleted);
    QSignalSpy closed(docs, &DocList::closeDoc);
    docs->delData(row);
    QCOMPARE(docs->rowCount(), 2);
    QCOMPARE(removed.size() + deleted.size() + closed.size(), 0);
}

void tst_DocList::delDataTellsSearchAndViewer()
{
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    QVERIFY(ingest(chat, m_listedUrls));
    DocList *docs = chat.docs();
    // Taken before the delete so the test can check that this very object is freed afterwards.
    QPdfDocument *first = chat.docsProxy()->get(0)->pdfDocument();
    QSignalSpy deleted(docs, &DocList::docDeleted);
    QSignalSpy closed(docs, &DocList::closeDoc);
    QSignalSpy countChanged(chat.docsProxy(), &DocProxyList::countChanged);

    docs->delData(0);
    QCOMPARE(names(*docs), QStringList { QStringLiteral("second.pdf") });
    QCOMPARE(deleted.size(), 1);
    // docDeleted names the path of the removed row, so the search can drop that document's
    // results.
    QCOMPARE(deleted.first().first().toString(), m_listedUrls.first());
    QCOMPARE(closed.size(), 1);
    // closeDoc carries the QPdfDocument so the viewer can close it if that is the one on show.
    QCOMPARE(closed.first().first().value<const QPdfDocument *>(), first);
    QCOMPARE(countChanged.size(), 1);
    // The viewer and the search are told while the document still exists; then it is freed.
    QPointer<QPdfDocument> freed(first);
    // Still alive right after delData returns: the document is freed later by the event loop,
    // after the two signals were handled. QTRY_VERIFY then polls until that happens.
    QVERIFY(freed);
    QTRY_VERIFY(!freed);
}

void tst_DocList::departedReferenceShowsOnlyAnUnchangedFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("shown");
    QTest::newRow("unchanged") << "unchanged" << true;
    QTest::newRow("list cleared, unchanged") << "cleared" << true;
    QTest::newRow("touched, same bytes") << "touched" << true;
    QTest::newRow("one byte changed in place") << "byte" << false;
    QTest::newRow("deleted") << "deleted" << false;
    QTest::newRow("a folder in its place") << "folder" << false;
}

void tst_DocList::departedReferenceShowsOnlyAnUnchangedFile()
{
    QFETCH(QString, file);
    QFETCH(bool, shown);
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    // Two pages, so a page-1 reference is valid; the row name goes into the file name so each row
    // writes a file of its own.
    const QString url = pdf(QStringLiteral("departing %1.pdf").arg(file),
        { paragraphs(1, "departing"), paragraphs(1, "second page") });
    QVERIFY(ingest(chat, { url }));
    DocList *docs = chat.docs();
    QCOMPARE(docs->rowCount(), 1);
    // Guarded: a new document may take the address of the listed one once that is gone.
    const QPointer<QPdfDocument> listed = chat.docsProxy()->get(0)->pdfDocument();
    // Removed with its cross, or with the whole list at a mode switch.
    if (file == QLatin1String("cleared"))
        docs->clearDocs();
    else
        docs->delData(0);

    // The checks below change the file on disk after it has left the list.
    const QString path = QUrl(url).toLocalFile();
    QFile pdfFile(path);
    // Rewrites the same bytes in place, which may change the file time but not the content, and
    // the reference is still shown.
    if (file == QLatin1String("touched")) {
        QVERIFY(pdfFile.open(QIODevice::ReadWrite));
        const QByteArray bytes = pdfFile.readAll();
        QVERIFY(pdfFile.seek(0));
        QCOMPARE(pdfFile.write(bytes), bytes.size());
        pdfFile.close();
    } else if (file == QLatin1String("byte")) {
        QVERIFY(pdfFile.open(QIODevice::ReadWrite));
        // Flips one bit of the middle byte in place, keeping the size as it was, so only a
        // comparison of content can see the change.
        QVERIFY(pdfFile.seek(pdfFile.size() / 2));
        char byte = 0;
        QVERIFY(pdfFile.getChar(&byte));
        QVERIFY(pdfFile.seek(pdfFile.size() / 2));
        QVERIFY(pdfFile.putChar(char(byte ^ 0x20)));
        pdfFile.close();
    } else if (file == QLatin1String("deleted")) {
        QVERIFY(pdfFile.remove());
    } else if (file == QLatin1String("folder")) {
        // A folder under the same path replaces the file.
        QVERIFY(pdfFile.remove());
        QVERIFY(QDir().mkpath(path));
    }

    QSignalSpy highlighted(docs, &DocList::highlightPdfRef);
    QSignalSpy told(docs, &DocList::referenceUnlisted);
    // Page 1 of the two-page file; the reference names a document that is no longer listed.
    docs->highlightRef(Chunk(url, 1, 72, 100, 300, 14));
    // The file is read and compared off the GUI thread.
    QTRY_COMPARE(highlighted.size() + told.size(), 1);
    QCOMPARE(highlighted.size(), shown ? 1 : 0);
    // The folder is removed once the outcome is known so it does not stay in the pdfs folder.
    if (file == QLatin1String("folder"))
        QDir(path).removeRecursively();
    if (!shown) {
        QCOMPARE(told.first().first().toString(), QFileInfo(path).fileName());
        return;
    }
    auto *document = highlighted.first().at(0).value<QPdfDocument *>();
    // The document shown is opened from the file anew; the QPointer turns null if the listed one
    // was freed, and otherwise must differ from the one shown.
    QVERIFY(document && (listed.isNull() || document != listed.data()));
    QCOMPARE(document->pageCount(), 2);
    QCOMPARE(highlighted.first().at(1).toString(), QFileInfo(path).fileName());
    QCOMPARE(highlighted.first().at(2).value<Chunk>().page(), 1);
    // It is not listed again, and a second click shows the same document.
    QCOMPARE(docs->rowCount(), 0);
    // A second reference to the departed file reuses the document opened for the first, without
    // listing it.
    docs->highlightRef(Chunk(url, 0, 72, 100, 300, 14));
    QTRY_COMPARE(highlighted.size(), 2);
    QCOMPARE(highlighted.last().at(0).value<QPdfDocument *>(), document);
}

void tst_DocList::clearDocs()
{
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    DocList *docs = chat.docs();
    QSignalSpy reset(docs, &QAbstractItemModel::modelReset);
    QSignalSpy removed(docs, &QAbstractItemModel::rowsRemoved);
    QSignalSpy closed(docs, &DocList::closeDocs);
    QSignalSpy deleted(docs, &DocList::docsDeleted);
    docs->clearDocs();
    // Clearing an empty list sends nothing at all, not even a model reset.
    QCOMPARE(reset.size() + removed.size() + closed.size() + deleted.size(), 0);

    QVERIFY(ingest(chat, m_listedUrls));
    docs->clearDocs();
    QCOMPARE(docs->rowCount(), 0);
    // Clearing two rows is reported as one rowsRemoved, with one closeDocs and one docsDeleted for
    // the whole list.
    QCOMPARE(removed.size(), 1);
    QCOMPARE(closed.size(), 1);
    QCOMPARE(deleted.size(), 1);
    // A cleared path can be added again.
    QVERIFY(ingest(chat, { m_listedUrls.first() }));
    QCOMPARE(names(*docs), QStringList { QStringLiteral("first.pdf") });
}

void tst_DocList::setProgress_data()
{
    QTest::addColumn<QList<int>>("writes");
    QTest::addColumn<int>("announced");
    // A repeated 0 is announced each time, while a repeated 50 is announced once; in "50, 0, 0,
    // 100" every write is announced, both zeros included.
    QTest::newRow("0 twice") << QList<int> { 0, 0 } << 2;
    QTest::newRow("50 twice") << QList<int> { 50, 50 } << 1;
    QTest::newRow("50, 0, 0, 100") << QList<int> { 50, 0, 0, 100 } << 4;
}

void tst_DocList::setProgress()
{
    QFETCH(QList<int>, writes);
    QFETCH(int, announced);
    DocList docs;
    QSignalSpy changed(&docs, &DocList::progressChanged);
    for (int value : writes)
        docs.setProgress(value);
    QCOMPARE(changed.size(), announced);
    // Whatever was announced, the stored value is the last one written.
    QCOMPARE(docs.progress(), writes.last());
}

void tst_DocList::searchReachesListedDocsOnly()
{
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    QVERIFY(ingest(chat, { m_listedUrls.first() }));
    DocList *docs = chat.docs();
    QSignalSpy changed(docs, &DocList::searchStringChanged);
    QSignalSpy results(docs, &DocList::pdfSearchResultsAdded);

    docs->setSearchString(QStringLiteral("paragraph"));
    // Setting the same text twice announces it only once.
    docs->setSearchString(QStringLiteral("paragraph"));
    QCOMPARE(changed.size(), 1);
    Doc *first = chat.docsProxy()->get(0);
    QCOMPARE(first->pdfSearchModel()->searchString(), QStringLiteral("paragraph"));
    // Search results arrive asynchronously, reported with the Doc they belong to.
    QVERIFY(results.wait(5000));
    QCOMPARE(results.first().at(0).value<Doc *>(), first);

    // Listed later, a document is searched for the text set before it came.
    results.clear();
    // second.pdf is added after the text was set, and its search model must pick the text up
    // without it being set again.
    QVERIFY(ingest(chat, { m_listedUrls.last() }));
    Doc *second = chat.docsProxy()->get(1);
    QCOMPARE(second->pdfSearchModel()->searchString(), QStringLiteral("paragraph"));
    // Results for first.pdf may come in too, so the test looks for any report that belongs to
    // second.pdf.
    QTRY_VERIFY(std::any_of(results.cbegin(), results.cend(),
        [second](const QList<QVariant> &report) { return report.at(0).value<Doc *>() == second; }));
}

void tst_DocList::deletedRowReportsNoMoreSearchResults()
{
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    QList<QStringList> pages;
    // Six pages give the search something still to do when the row goes away.
    for (int page = 0; page < 6; ++page)
        pages.append(paragraphs(1, QStringLiteral("page %1").arg(page)));
    QVERIFY(ingest(chat, { pdf(QStringLiteral("six pages.pdf"), pages) }));
    DocList *docs = chat.docs();
    QPdfSearchModel *search = chat.docsProxy()->get(0)->pdfSearchModel();
    QSignalSpy results(docs, &DocList::pdfSearchResultsAdded);
    docs->setSearchString(QStringLiteral("paragraph"));
    QVERIFY(results.wait(5000));

    // The search model belongs to the Doc and must be freed with it.
    QPointer<QPdfSearchModel> running(search);
    docs->delData(0);
    results.clear();
    // No search goes on over a document that is gone.
    QTRY_VERIFY(!running);
    // Waits a little longer so a late report from the deleted document would be caught.
    QTest::qWait(300);
    QCOMPARE(results.size(), 0);
}

void tst_DocList::debianManualIsListed()
{
    const QString manual = QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf");
    // Runs only where the manual is installed; otherwise the test is skipped, not failed.
    if (!QFile::exists(manual))
        QSKIP("libtasn1-doc is not installed");
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    const QString url = fileUrl(manual);
    QVERIFY(ingest(chat, { url }));
    QCOMPARE(names(*chat.docs()), QStringList { QStringLiteral("libtasn1.pdf") });
    // Progress starts at 0 and ends at 100 for a real-world PDF as well.
    QCOMPARE(m_progress.first(), 0);
    QCOMPARE(m_progress.last(), 100);

    int chunks = 0;
    for (const QJsonArray &batch : batches(online.service)) {
        // No batch may exceed DocList::MaxChunksPerBatch, however many chunks the document yields.
        QVERIFY(batch.size() <= DocList::MaxChunksPerBatch);
        for (const QJsonValue &value : batch) {
            const QJsonObject chunk = value.toObject();
            QCOMPARE(chunk.value("doc").toString(), url);
            // Every chunk belongs to the manual and its page number is below 36, while the total
            // chunk count must be above 36.
            QVERIFY(chunk.value("page").toInt() < 36);
            ++chunks;
        }
    }
    QVERIFY2(chunks > 36, qPrintable(QString::number(chunks)));
}

void tst_DocList::batchesAndProgress()
{
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    // Ten pages: 100 paragraphs on pages 0 to 4, one on each of pages 5 to 9.
    QList<QStringList> first;
    for (int page = 0; page < 10; ++page)
        first.append(paragraphs(page < 5 ? 20 : 1, QStringLiteral("first %1").arg(page)));
    // Thirty pages: 250 paragraphs on pages 20 to 29.
    QList<QStringList> second;
    for (int page = 0; page < 30; ++page)
        second.append(
            page < 20 ? QStringList() : paragraphs(25, QStringLiteral("second %1").arg(page)));
    const QStringList urls { pdf(QStringLiteral("ten.pdf"), first),
        pdf(QStringLiteral("thirty.pdf"), second) };

    QVERIFY(ingest(chat, urls));
    // The exact order of progress values for this pair of files, first and last included.
    QCOMPARE(m_progress, (QList<int> { 0, 10, 23, 25, 83, 93, 98, 100 }));
    QCOMPARE(names(*chat.docs()), (QStringList { "ten.pdf", "thirty.pdf" }));

    const QList<QJsonArray> sent = batches(online.service);
    // The 105 chunks of ten.pdf leave as 100 then 5, and the 250 of thirty.pdf as 100, 100 and 50;
    // a batch holds at most 100 chunks and never mixes two documents.
    QCOMPARE(sizes(sent), (QList<int> { 100, 5, 100, 100, 50 }));
    for (int b = 0; b < sent.size(); ++b) {
        for (const QJsonValue &value : sent.at(b)) {
            const QJsonObject chunk = value.toObject();
            // Batches 0 and 1 belong to ten.pdf and the remaining three to thirty.pdf, matching
            // the split above.
            QCOMPARE(chunk.value("doc").toString(), urls.at(b < 2 ? 0 : 1));
            QCOMPARE(chunk.value("type").toString(), QStringLiteral("chunk"));
            // Each chunk carries type "chunk" and index 0; a missing index would read -1 and fail.
            QCOMPARE(chunk.value("index").toInteger(-1), 0);
        }
    }
    // Each batch leaves only after the ACK of the one before.
    QStringList order;
    // Reduces the service log to its "chunks" messages and ACK lines, in log order.
    for (const QString &line : online.service.log()) {
        if (line.startsWith(QLatin1String("<< ")) && line.contains(QLatin1String("\"chunks\"")))
            order.append(QStringLiteral("chunks"));
        else if (line == QLatin1String(">> {\"type\":\"ACK\"}"))
            order.append(QStringLiteral("ACK"));
    }
    // Five batches, each followed by its ACK before the next appears in the log.
    QCOMPARE(
        order.join(' '), QStringLiteral("chunks ACK chunks ACK chunks ACK chunks ACK chunks ACK"));
}

void tst_DocList::otherFilesArePassedOver()
{
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    const QString text = m_root.filePath(QStringLiteral("pdfs/notes.txt"));
    QFile file(text);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("Paragraph of plain text.\n");
    file.close();
    const QString broken = m_root.filePath(QStringLiteral("pdfs/broken.pdf"));
    // A text file copied under a .pdf name, so its name alone does not make it a PDF.
    QVERIFY(QFile::copy(text, broken));

    // Of a text file, a remote URL, a listed PDF and a text file named .pdf, only first.pdf is
    // listed.
    QVERIFY(ingest(chat,
        { fileUrl(text), QStringLiteral("https://example.org/remote.pdf"), m_listedUrls.first(),
            fileUrl(broken) }));
    QCOMPARE(names(*chat.docs()), QStringList { QStringLiteral("first.pdf") });
    QCOMPARE(m_progress.first(), 0);
    QCOMPARE(m_progress.last(), 100);

    // A run whose documents have no pages at all still ends at 100.
    QVERIFY(ingest(chat, { fileUrl(text), fileUrl(broken) }));
    QCOMPARE(m_progress.first(), 0);
    QCOMPARE(m_progress.last(), 100);
    // first.pdf from the run before is kept.
    QCOMPARE(chat.docs()->rowCount(), 1);
}

void tst_DocList::leftOutDocumentIsTold_data()
{
    QTest::addColumn<QString>("name");
    // The file: a PDF of two paragraphs when empty, else these bytes, made size bytes long by a
    // hole (which takes no room on disk) when size is not negative.
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<qint64>("size");
    // How much more memory the process may map while it adds the file; 0 for no limit.
    QTest::addColumn<qint64>("headroom");
    // The start of the reason.
    QTest::addColumn<QString>("reason");
    // header plus one object; used below for the 1 GB file and for a file cut after that object.
    const QByteArray header("%PDF-1.4\n");
    const QByteArray firstObject = header + "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    // One mebibyte, 2 to the 20th bytes.
    constexpr qint64 MB = qint64(1) << 20;
    // The stand-in saves this one anew between its first and its second chunk.
    QTest::newRow("changed while it was read")
        << "rewritten.pdf" << QByteArray() << qint64(-1) << qint64(0)
        << "its file changed while it was being added";
    // A 1 GB sparse file while the process may map only 512 MB more.
    QTest::newRow("too large to hold") << "huge.pdf" << firstObject << 1024 * MB << 512 * MB
                                       << "there is not enough memory to hold it";
    // One byte over 2 GB - 1 is passed over unread.
    QTest::newRow("larger than scrivex reads")
        << "over.pdf" << QByteArray() << DocReader::MaxFileSize + 1 << 256 * MB
        << "it is larger than 2 GB";
    // In scrivex's words, found without holding the file or running scrivex on it.
    QTest::newRow("empty") << "empty.pdf" << QByteArray() << qint64(0) << qint64(0)
                           << "it is empty, not a PDF file";
    // Exactly DocReader::MaxFileSize bytes of header and hole, with no object; it is read but
    // found damaged.
    QTest::newRow("largest scrivex reads, holding no object")
        << "max.pdf" << header << DocReader::MaxFileSize << 256 * MB
        << "it is a damaged PDF file and cannot be read";
    // What scrivex says of it.
    QTest::newRow("cut after its first object")
        << "cut.pdf" << firstObject << qint64(-1) << qint64(0)
        << "it is a damaged PDF file and cannot be read (";
}

void tst_DocList::leftOutDocumentIsTold()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, head);
    QFETCH(qint64, size);
    QFETCH(qint64, headroom);
    QFETCH(QString, reason);
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    QString url = pdf(name, { paragraphs(2, "old") });
    // An empty head with a negative size keeps the PDF that pdf() wrote; otherwise the file is
    // replaced.
    if (!head.isEmpty() || size >= 0) {
        QFile file(QUrl(url).toLocalFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(head), head.size());
        // Growing the file past what was written leaves a hole, so a gigabyte takes almost no disk
        // space.
        QVERIFY(size < 0 || file.resize(size));
        file.close();
    }
    // The limit holds only while the run goes on.
    std::optional<AddressSpaceLimit> limit;
    if (headroom > 0) {
        limit.emplace(headroom);
        QVERIFY(limit->isSet());
    }
    QSignalSpy passedOver(chat.docs(), &DocList::docPassedOver);
    // The test fails unless this warning is logged; the reason is escaped because the cut row ends
    // with a bracket.
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(QStringLiteral("^The document .*%1 is left out: %2")
                               .arg(name, QRegularExpression::escape(reason))));

    QElapsedTimer clock;
    clock.start();
    // first.pdf follows the bad file, which shows the run goes on after leaving one out.
    const bool ended = ingest(chat, { url, m_listedUrls.first() });
    const qint64 took = clock.elapsed();
    // The limit is lifted and the file removed before the first check, so a failing check that
    // returns early leaves neither behind.
    limit.reset();
    QFile::remove(QUrl(url).toLocalFile());
    QVERIFY(ended);
    QCOMPARE(names(*chat.docs()), QStringList { QStringLiteral("first.pdf") });
    QCOMPARE(passedOver.size(), 1);
    QCOMPARE(passedOver.first().at(0).toString(), name);
    QVERIFY2(passedOver.first().at(1).toString().startsWith(reason),
        qPrintable(passedOver.first().at(1).toString()));
    QCOMPARE(m_progress.first(), 0);
    QCOMPARE(m_progress.last(), 100);
    // The back end never gets chunks that no listed document holds.
    for (const QJsonArray &batch : batches(online.service)) {
        for (const QJsonValue &chunk : batch)
            QCOMPARE(chunk.toObject().value("doc").toString(), m_listedUrls.first());
    }
    // Passed over in the time a look through it takes, not the minute that QtPdf and scrivex
    // spend on repairing 2 GB.
    if (size > 100 * (qint64(1) << 20)) {
        // Only files over 100 MB are timed, and the time is logged for reference.
        qInfo() << "A file of" << size << "bytes was passed over in" << took << "ms";
        QVERIFY2(took < 20000, qPrintable(QString::number(took)));
    }
}

void tst_DocList::fileTurnedFifoWhenOpenedIsPassedOver()
{
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    const QString url = pdf(QStringLiteral("swapped.pdf"), { paragraphs(1, "swapped") });
    const QString path = QUrl(url).toLocalFile();
    // The name in local encoding, as the POSIX calls need it.
    const QByteArray fifo = QFile::encodeName(path);
    // Between the look at its name and its opening, a FIFO takes the file's place.
    DocReader::setBeforeOpen([path, fifo](const QString &localPath) {
        // The isFile check makes the hook act only on the first open; after the swap the path is a
        // FIFO.
        if (localPath == path && QFileInfo(path).isFile() && QFile::remove(path))
            ::mkfifo(fifo.constData(), 0600);
    });
    QSignalSpy passedOver(chat.docs(), &DocList::docPassedOver);
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(QStringLiteral("^The document .*swapped.pdf is left out: it is not a "
                                          "regular file")));

    chat.docs()->addDataList({ url, m_listedUrls.first() });
    // Waited on directly, with a 20-second bound, so the hook is reset before any check can return
    // early.
    const bool ended = QTest::qWaitFor([&] { return !chat.docs()->isIngesting(); }, 20000);
    // An empty hook so later opens are untouched.
    DocReader::setBeforeOpen({});
    // A reader left waiting in the open for a writer is let go, so that this process can end.
    const int writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        ::close(writer);
    QVERIFY2(ended, "a FIFO in a dropped file's place blocked the adding of documents");
    // Checked after the release so that a stuck reader is let go even when this fails.
    QVERIFY(writer < 0);
    QFile::remove(path);
    QCOMPARE(names(*chat.docs()), QStringList { QStringLiteral("first.pdf") });
    QCOMPARE(passedOver.size(), 1);
    QCOMPARE(passedOver.first().at(0).toString(), QStringLiteral("swapped.pdf"));
    QCOMPARE(passedOver.first().at(1).toString(),
        QStringLiteral("it is not a regular file (a FIFO or a device, for instance)"));

    // Every reading thread is free: the next drop is added.
    QVERIFY(ingest(chat, { m_listedUrls.last() }));
    QCOMPARE(names(*chat.docs()), (QStringList { "first.pdf", "second.pdf" }));
}

void tst_DocList::fileChangedWhileWaitingForScrivexIsTold()
{
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    // The stand-in holds its run of this one until told to go on.
    const QString held = pdf(QStringLiteral("wait.pdf"), { paragraphs(1, "wait") });
    const QString gone = pdf(QStringLiteral("gone.pdf"), { paragraphs(1, "gone") });
    const QString cut = pdf(QStringLiteral("cut.pdf"), { paragraphs(1, "cut") });
    // A file of this name next to wait.pdf releases its held run.
    const QString go = QUrl(held).toLocalFile() + QStringLiteral(".go");
    // Removed first so a leftover from an earlier run does not release the hold at once.
    QFile::remove(go);
    QSignalSpy passedOver(chat.docs(), &DocList::docPassedOver);

    chat.docs()->addDataList({ held, gone, cut, m_listedUrls.first() });
    // Both are read and wait for their scrivex runs.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QStringList read;
            for (const Doc *doc : chat.docs()->findChildren<Doc *>())
                read.append(doc->name());
            return read.contains(QStringLiteral("gone.pdf"))
                && read.contains(QStringLiteral("cut.pdf"));
        }(),
        30000);
    // One file deleted and the other cut to half its size while they wait.
    QVERIFY(QFile::remove(QUrl(gone).toLocalFile()));
    QFile cutFile(QUrl(cut).toLocalFile());
    QVERIFY(cutFile.open(QIODevice::ReadWrite) && cutFile.resize(cutFile.size() / 2));
    cutFile.close();
    // Creating the file lets the held run go on.
    QFile release(go);
    QVERIFY(release.open(QIODevice::WriteOnly));
    release.close();

    QVERIFY(QTest::qWaitFor([&] { return !chat.docs()->isIngesting(); }, 60000));
    QFile::remove(go);
    // wait.pdf and first.pdf are listed in drop order, and the two changed files are told in drop
    // order.
    QCOMPARE(names(*chat.docs()), (QStringList { "wait.pdf", "first.pdf" }));
    QCOMPARE(passedOver.size(), 2);
    QCOMPARE(passedOver.at(0).at(0).toString(), QStringLiteral("gone.pdf"));
    QCOMPARE(passedOver.at(1).at(0).toString(), QStringLiteral("cut.pdf"));
    for (const QList<QVariant> &told : std::as_const(passedOver))
        QCOMPARE(
            told.at(1).toString(), QStringLiteral("its file changed while it was being added"));
}

void tst_DocList::pathsListedOrQueuedAreNotAddedAgain()
{
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    const QString url = m_listedUrls.first();
    // The same URL twice in one drop is listed once and sends one batch.
    QVERIFY(ingest(chat, { url, url }));
    QCOMPARE(chat.docs()->rowCount(), 1);
    QCOMPARE(batches(online.service).size(), 1);

    QSignalSpy progress(chat.docs(), &DocList::progressChanged);
    // A URL already listed starts no run: isIngesting stays false and no progress is announced.
    chat.docs()->addDataList({ url });
    QVERIFY(!chat.docs()->isIngesting());
    QCOMPARE(progress.size(), 0);
    QCOMPARE(chat.docs()->rowCount(), 1);
}

void tst_DocList::secondDropDuringRun()
{
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    // 125 paragraphs, more than one batch.
    const QString early = pdf(QStringLiteral("early.pdf"), pagesOf(5, 25, QStringLiteral("early")));
    const QString late = m_listedUrls.last();
    // Fails the test if any warning matching this text is logged.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("already running")));

    m_progress.clear();
    chat.docs()->addDataList({ early });
    // The run is still going when the second drop arrives.
    QVERIFY(chat.docs()->isIngesting());
    // ingest clears m_progress and waits until both drops are done.
    QVERIFY(ingest(chat, { late }));
    QCOMPARE(names(*chat.docs()), (QStringList { "early.pdf", "second.pdf" }));
    const QList<QJsonArray> sent = batches(online.service);
    // early.pdf's 125 chunks leave as 100 and 25, then second.pdf's one chunk, in drop order.
    QCOMPARE(sizes(sent), (QList<int> { 100, 25, 1 }));
    for (int b = 0; b < sent.size(); ++b) {
        for (const QJsonValue &value : sent.at(b))
            QCOMPARE(value.toObject().value("doc").toString(), b < 2 ? early : late);
    }
}

void tst_DocList::misbehavingScrivex_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("chunksSent");
    QTest::addColumn<bool>("listed");
    // A document left out sends nothing: no one could see or remove its chunks.
    QTest::newRow("crash after two chunks") << "crash.pdf" << 0 << false;
    QTest::newRow("silent after one chunk") << "hang.pdf" << 0 << false;
    QTest::newRow("exit code 3") << "fail.pdf" << 0 << false;
    QTest::newRow("objects cut and joined by the pipe") << "split.pdf" << 3 << true;
    // Exit code 4: the readable pages are listed, and the log names the lost one as scrivex
    // counts it (poppler passes over a broken page entry, so the pages after it move up).
    QTest::newRow("one damaged page") << "damaged.pdf" << 2 << true;
}

void tst_DocList::misbehavingScrivex()
{
    QFETCH(QString, name);
    QFETCH(int, chunksSent);
    QFETCH(bool, listed);
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    // A short timeout so the silent case ends quickly.
    chat.docs()->setScrivexTimeout(1000);
    QString url = pdf(name, { paragraphs(1, name) });
    // The damaged row replaces the file with a three-page PDF of which one page cannot be read.
    if (name.startsWith(QLatin1String("damaged"))) {
        const QString path = QDir(m_root.filePath(QStringLiteral("pdfs"))).filePath(name);
        writeDamagedPdf(path,
            { QStringLiteral("First page survives."), QStringLiteral("Second page is lost."),
                QStringLiteral("Third page survives too.") },
            1);
        url = fileUrl(path);
        // The warning must name the file and a number at its end.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral(
                "^Some pages of .*damaged.pdf are damaged; it is listed without pages: \\d+$")));
    }
    const QString good = m_listedUrls.last();

    // second.pdf after the bad file shows the run continues.
    QVERIFY(ingest(chat, { url, good }));
    const QStringList expected = listed ? QStringList { name, QStringLiteral("second.pdf") }
                                        : QStringList { QStringLiteral("second.pdf") };
    QCOMPARE(names(*chat.docs()), expected);
    // Counts the sent chunks whose doc is the bad file's URL.
    int fromIt = 0;
    for (const QJsonArray &batch : batches(online.service)) {
        for (const QJsonValue &value : batch)
            fromIt += value.toObject().value("doc").toString() == url ? 1 : 0;
    }
    QCOMPARE(fromIt, chunksSent);
    QCOMPARE(m_progress.last(), 100);
}

void tst_DocList::unsentBatchLeavesDocumentOut()
{
    // No WebSocket is open, so no batch can leave.
    Chat chat;
    // One page without paragraphs, so it yields no chunk to send.
    const QString blank = pdf(QStringLiteral("blank.pdf"), { QStringList() });
    QTest::ignoreMessage(
        QtWarningMsg, QRegularExpression(QStringLiteral("not connected; left out")));
    // first.pdf has chunks but no connection to send them and is left out; blank.pdf needs no
    // batch and is listed.
    QVERIFY(ingest(chat, { m_listedUrls.first(), blank }));
    QCOMPARE(names(*chat.docs()), QStringList { QStringLiteral("blank.pdf") });
    QCOMPARE(m_progress.last(), 100);
}

void tst_DocList::serverDeathLeavesDocumentOut()
{
    const QString models = makeModelFolder(m_root.path());
    // Settings that make the chat use a local server for its models.
    storeSetting(QStringLiteral("localAI"), true);
    storeSetting(QStringLiteral("oraculdDir"), QDir::toNativeSeparators(models));
    storeSetting(QStringLiteral("ansLLM"), QStringLiteral("answer"));
    storeSetting(QStringLiteral("retLLM"), QStringLiteral("retrieval"));
    Chat chat;
    // Waits until the chat's local socket has connected, before the drop.
    QTRY_VERIFY_WITH_TIMEOUT(
        chat.llmClient()->findChild<QLocalSocket *>()->state() == QLocalSocket::ConnectedState,
        30000);
    const QString doomed
        = pdf(QStringLiteral("doomed.pdf"), pagesOf(5, 25, QStringLiteral("doomed")));
    const QString blank = pdf(QStringLiteral("blank after.pdf"), { QStringList() });

    // The server dies right after the first batch has left, before it can answer.
    QObject context;
    connect(chat.docs(), &DocList::progressChanged, &context, [&] {
        // Acts only on progress strictly between 0 and 100, after the first batch has gone.
        if (chat.docs()->progress() <= 0 || chat.docs()->progress() >= 100)
            return;
        // Once the server is gone its pid reads 0, and kill(0) would hit our own process group.
        const qint64 pid = chat.llmClient()->findChild<QProcess *>()->processId();
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
    });
    // The run still ends even though the server died.
    QVERIFY(ingest(chat, { doomed, blank }));
    // doomed.pdf is left out; the blank file after it needs no answer and is listed.
    QCOMPARE(names(*chat.docs()), QStringList { QStringLiteral("blank after.pdf") });
    QCOMPARE(m_progress.last(), 100);
}

void tst_DocList::leavingDocumentsAreFreed_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("row deleted") << "delete";
    QTest::newRow("list cleared") << "clear";
    QTest::newRow("ingestion failed") << "fail";
}

void tst_DocList::leavingDocumentsAreFreed()
{
    QFETCH(QString, way);
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    DocList *docs = chat.docs();
    // fail.pdf is a file the reader run fails on, so nothing gets listed.
    const QString url = way == QLatin1String("fail")
        ? pdf(QStringLiteral("fail.pdf"), { paragraphs(1, "fail") })
        : m_listedUrls.first();
    docs->addDataList({ url });
    QTRY_VERIFY_WITH_TIMEOUT(!docs->isIngesting(), 30000);
    if (way == QLatin1String("fail")) {
        QCOMPARE(docs->rowCount(), 0);
        // No Doc, QPdfDocument or QPdfSearchModel of the failed file stays a child of the list;
        // they are freed later, so this is polled.
        QTRY_VERIFY(docs->findChildren<Doc *>().isEmpty()
            && docs->findChildren<QPdfDocument *>().isEmpty()
            && docs->findChildren<QPdfSearchModel *>().isEmpty());
        return;
    }
    // One Doc for the one file, whose objects are then watched.
    const QList<Doc *> created = docs->findChildren<Doc *>();
    QCOMPARE(created.size(), 1);
    QPointer<QPdfDocument> document(created.first()->pdfDocument());
    QPointer<QPdfSearchModel> search(created.first()->pdfSearchModel());

    // The search and the viewer hear of a leaving document while its objects still exist.
    int toldWhileAlive = 0;
    // Counts signals that arrive while both objects still exist.
    const auto tell = [&] { toldWhileAlive += document && search ? 1 : 0; };
    connect(docs, &DocList::docDeleted, this, tell);
    connect(docs, &DocList::docsDeleted, this, tell);
    connect(docs, &DocList::closeDoc, this, tell);
    connect(docs, &DocList::closeDocs, this, tell);
    if (way == QLatin1String("delete")) {
        docs->setSearchString(QStringLiteral("paragraph"));
        docs->delData(0);
        // delData sends docDeleted and closeDoc, both while the objects exist.
        QCOMPARE(toldWhileAlive, 2);
    } else if (way == QLatin1String("clear")) {
        docs->clearDocs();
        // clearDocs sends docsDeleted and closeDocs, both while the objects exist.
        QCOMPARE(toldWhileAlive, 2);
    }
    QCOMPARE(docs->rowCount(), 0);
    // After the signals, both objects are freed.
    QTRY_VERIFY(!document && !search);
    // The lambda captures locals by reference and `this` outlives them, so it is disconnected
    // before they go.
    disconnect(docs, nullptr, this, nullptr);
}

void tst_DocList::memoryStaysFlatOverAddRemoveCycles()
{
    Chat chat;
    Online online(chat);
    QVERIFY(online.open());
    // The stand-in reads it at once: what is measured is the desktop's side.
    const QString url
        = pdf(QStringLiteral("quick hundred pages.pdf"), pagesOf(100, 1, QStringLiteral("page")));
    DocList *docs = chat.docs();

    // Added, searched and removed, as a user does it.
    const auto cycle = [&](int round) {
        docs->addDataList({ url });
        // Waits until the row is listed, returning false on timeout.
        if (!QTest::qWaitFor([&] { return docs->rowCount() == 1; }, 30000))
            return false;
        // The search text changes from round to round.
        docs->setSearchString(QStringLiteral("paragraph %1").arg(round % 7));
        QTest::qWait(20);
        // Removed through the chat, the way a user's click reaches it.
        chat.delDoc(0);
        if (!QTest::qWaitFor([&] { return docs->rowCount() == 0; }, 10000))
            return false;
        // Frees objects scheduled with deleteLater so they are not measured.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return true;
    };
    // Three warm-up cycles let first-use allocations settle before the measurement.
    for (int round = 0; round < 3; ++round)
        QVERIFY(cycle(round));
    const qint64 start = residentKb();
    for (int round = 0; round < 50; ++round)
        QVERIFY2(cycle(round), qPrintable(QStringLiteral("cycle %1").arg(round)));
    QTest::qWait(200);
    const qint64 end = residentKb();
    qInfo() << "VmRSS before" << start << "kB, after 50 cycles" << end << "kB";
    // Fifty cycles may add less than 10 × 1024 kB of resident memory.
    QVERIFY2(end - start < 10 * 1024, qPrintable(QStringLiteral("%1 kB more").arg(end - start)));
}

QTEST_MAIN(tst_DocList)
#include "tst_doclist.moc"

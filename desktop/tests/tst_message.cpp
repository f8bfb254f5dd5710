/*
 * Unit tests of Message, run by QtTest without a GUI. Each slot builds a fresh Message and checks
 * one thing: its time stamp, how its contents change along with the signal and revision, the
 * loading flag, and how sources are appended, numbered and looked up. Each data-driven slot has a
 * _data function that adds typed columns and named rows, and a body that fetches those columns by
 * the same names and types. Signals are counted by a QSignalSpy attached after construction, so
 * only the changes made by the test itself are seen.
 */
#include "message.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTime>

#include <memory>

// QTest::qExec runs each private slot in declaration order, and runs a slot that has a _data twin
// once per row.
class tst_Message : public QObject
{
    Q_OBJECT

private slots:
    void startsStampedAndIdle_data();
    void startsStampedAndIdle();
    void contentsChangeOnlyWhenTheyDo_data();
    void contentsChangeOnlyWhenTheyDo();
    void loadingSignalsOnlyOnChange();
    void appendSourcesConvertsEveryElement();
    void sourceEntriesNumberFromOne();
    void sourceAtOutsideIsNull_data();
    void sourceAtOutsideIsNull();
};

void tst_Message::startsStampedAndIdle_data()
{
    // One row builds the message with a single Chunk and the other without one, so both
    // constructors must give the same stamp, contents and idle state.
    QTest::addColumn<bool>("withSources");
    QTest::newRow("text only") << false;
    QTest::newRow("with references") << true;
}

void tst_Message::startsStampedAndIdle()
{
    QFETCH(bool, withSources);
    // The clock is read on both sides of construction, so the stamp may match either reading.
    const QTime before = QTime::currentTime();
    // The unique_ptr owns whichever message the conditional creates, and the const reference below
    // reads it.
    const std::unique_ptr<Message> made(withSources
            ? new Message(QStringLiteral("hi"), 1, { Chunk(QStringLiteral("a"), 0, 1, 2, 3, 4) })
            : new Message(QStringLiteral("hi"), 1));
    const Message &message = *made;
    const QTime after = QTime::currentTime();

    // Hour and minute of the moment of construction, nothing finer; a minute may turn meanwhile.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d$")).match(message.time()).hasMatch());
    // A message built at 12:59:59.9 whose second reading is 13:00:00.1 may be stamped 12:59 or
    // 13:00, and both are accepted.
    QVERIFY2(message.time() == before.toString(QStringLiteral("HH:mm"))
            || message.time() == after.toString(QStringLiteral("HH:mm")),
        qPrintable(message.time()));
    QCOMPARE(message.contents(), QStringLiteral("hi"));
    QCOMPARE(message.userID(), 1);
    QCOMPARE(message.loading(), false);
    QCOMPARE(message.sources().size(), withSources ? 1 : 0);
}

void tst_Message::contentsChangeOnlyWhenTheyDo_data()
{
    // Every row starts from the text "start" and names the call to make, its argument, the text
    // expected afterwards and how many contentsChanged signals follow.
    QTest::addColumn<bool>("append");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("notifications");
    // Whether a view that shows the text must take it anew rather than what follows.
    QTest::addColumn<bool>("revised");
    QTest::newRow("replace") << false << "other"
                             << "other" << 1 << true;
    // An equal text emits nothing and leaves the revision as it was.
    QTest::newRow("replace with same") << false << "start"
                                       << "start" << 0 << false;
    QTest::newRow("replace with empty") << false << ""
                                        << "" << 1 << true;
    // A shorter text drops characters a view may already show, so the revision moves even though
    // the result is a prefix of the old text.
    QTest::newRow("replace with shorter") << false << "sta"
                                          << "sta" << 1 << true;
    // A longer text that begins with the old one counts as growth: one signal, but the revision
    // stays, as with an append.
    QTest::newRow("replace with more") << false << "start more"
                                       << "start more" << 1 << false;
    QTest::newRow("append") << true << " more"
                            << "start more" << 1 << false;
    // Appending nothing is no change, so there is no signal.
    QTest::newRow("append nothing") << true << ""
                                    << "start" << 0 << false;
}

void tst_Message::contentsChangeOnlyWhenTheyDo()
{
    QFETCH(bool, append);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QFETCH(int, notifications);
    QFETCH(bool, revised);
    Message message(QStringLiteral("start"), 0);
    // The revision is read before the spy and the call, so only this one call's effect is
    // compared.
    const int revision = message.revision();
    QSignalSpy spy(&message, &Message::contentsChanged);
    if (append)
        message.appendContents(text);
    else
        message.setContents(text);
    QCOMPARE(message.contents(), expected);
    QCOMPARE(spy.size(), notifications);
    QCOMPARE(message.revision() != revision, revised);
    // What follows what a view had shown.
    QCOMPARE(message.contentsFrom(3), expected.mid(3));
    // An offset two past the end must give an empty string, not part of the text.
    QCOMPARE(message.contentsFrom(expected.size() + 2), QString());
    // Only rows that emit have a first emission to read. Its one argument must be the whole text,
    // for example "start more" for the append row.
    if (notifications)
        QCOMPARE(spy.first().first().toString(), expected); // the whole text, not the piece
}

void tst_Message::loadingSignalsOnlyOnChange()
{
    Message message(QString(), 1);
    QSignalSpy spy(&message, &Message::loadingChanged);
    // A fresh message is not loading, so setting false is no change and emits nothing.
    message.setLoading(false);
    QCOMPARE(spy.size(), 0);
    message.setLoading(true);
    message.setLoading(true);
    // The second setLoading(true) repeats the state, so the two calls emit only once.
    QCOMPARE(spy.size(), 1);
    QCOMPARE(message.loading(), true);
}

void tst_Message::appendSourcesConvertsEveryElement()
{
    // The message starts with one source, so the four appended elements land at positions 1 to 4.
    Message message(QString(), 1, { Chunk(QStringLiteral("first"), 2, 1, 2, 3, 4) });
    // Only the first element holds a Chunk. The int, the string and the invalid QVariant are still
    // each counted as a source.
    message.appendSources({ QVariant::fromValue(Chunk(QStringLiteral("second"), 5, 10, 20, 30, 40)),
        QVariant(42), QVariant(QStringLiteral("text")), QVariant() });
    const QList<Chunk> sources = message.sources();
    QCOMPARE(sources.size(), 5);
    QCOMPARE(sources.at(0).doc(), QStringLiteral("first"));
    QCOMPARE(sources.at(1).doc(), QStringLiteral("second"));
    QCOMPARE(sources.at(1).page(), 5);
    QCOMPARE(sources.at(1).rect(), QRectF(10, 20, 30, 40));
    // What is no Chunk stands as an empty one, so the numbering stays that of the list given.
    for (int i = 2; i < 5; ++i) {
        QCOMPARE(sources.at(i).doc(), QString());
        QCOMPARE(sources.at(i).page(), 0);
        QCOMPARE(sources.at(i).rect(), QRectF());
    }
}

void tst_Message::sourceEntriesNumberFromOne()
{
    // With no sources the list of entries is empty.
    Message message(QString(), 1);
    QCOMPARE(message.sourceEntries(), QVariantList());
    message.appendSources({ QVariant::fromValue(Chunk()), QVariant::fromValue(Chunk()) });
    const QVariantList expected { QVariantMap { { QStringLiteral("id"), 1 } },
        QVariantMap { { QStringLiteral("id"), 2 } } };
    // Each entry is a map holding only an id, counted from 1: two default Chunks give ids 1 and 2.
    QCOMPARE(message.sourceEntries(), expected);
}

void tst_Message::sourceAtOutsideIsNull_data()
{
    // A row with an empty doc stands for an index outside the two-source list, where sourceAt must
    // return null. The other rows name the doc found at that index.
    QTest::addColumn<int>("i");
    QTest::addColumn<QString>("doc");
    QTest::newRow("first") << 0 << "a";
    QTest::newRow("last") << 1 << "b";
    QTest::newRow("negative") << -1 << "";
    QTest::newRow("one past the end") << 2 << "";
}

void tst_Message::sourceAtOutsideIsNull()
{
    QFETCH(int, i);
    QFETCH(QString, doc);
    const Message message(QString(), 1,
        { Chunk(QStringLiteral("a"), 0, 0, 0, 1, 1), Chunk(QStringLiteral("b"), 1, 0, 0, 1, 1) });
    const Chunk *chunk = message.sourceAt(i);
    // A null result is expected just for -1 and 2, which lie outside the valid indexes 0 and 1.
    QCOMPARE(chunk == nullptr, doc.isEmpty());
    if (chunk)
        QCOMPARE(chunk->doc(), doc);
}

// QTEST_GUILESS_MAIN creates only a QCoreApplication, which is enough for the signals and the
// clock.
QTEST_GUILESS_MAIN(tst_Message)
#include "tst_message.moc"

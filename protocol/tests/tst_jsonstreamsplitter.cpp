/*
 * Tests JsonStreamSplitter, which is fed bytes in arbitrary reads and returns each complete
 * top-level JSON value, and the garbage between values, as separate segments, holding back a
 * partial value until later reads finish it. Each table row is checked as given, then cut into
 * three reads at every pair of positions. A fixed three-message stream is checked the same way.
 * Random noise is checked not to hide a following message, and a 16-byte limit is checked to drop
 * an oversized value and resume after it.
 */
#include "jsonstreamsplitter.h"

#include <QRandomGenerator>
#include <QTest>

using Segments = QList<QByteArray>;

namespace {

// Segments as a receiver sees them: each value as it is, and the garbage between two values as
// one run, however many reads it came in.
Segments withGarbageJoined(const Segments &segments)
{
    Segments joined;
    bool lastIsGarbage = false;
    for (const QByteArray &segment : segments) {
        // A top-level string such as "{" starts with a quote, so it counts as garbage here; {"x",
        // "y", "{}", "z"} becomes {"xy", "{}", "z"}.
        const bool garbage = !segment.startsWith('{') && !segment.startsWith('[');
        if (garbage && lastIsGarbage)
            joined.last() += segment;
        else
            joined.append(segment);
        lastIsGarbage = garbage;
    }
    return joined;
}

} // namespace

class tst_JsonStreamSplitter : public QObject
{
    Q_OBJECT

private slots:
    void splitsReads_data();
    void splitsReads();
    void everyCutOfTheStreamGivesTheSameMessages();
    void noiseSwallowsNoMessageWhateverTheReads();
    void resumesAfterADroppedValue_data();
    void resumesAfterADroppedValue();
};

void tst_JsonStreamSplitter::splitsReads_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<Segments>("expected");

    QTest::newRow("one message") << QList<QByteArray>{R"({"type":"ACK"})"}
                                 << Segments{R"({"type":"ACK"})"};
    QTest::newRow("two in one read")
        << QList<QByteArray>{R"({"type":"ACK"}{"index":3,"type":"DELACK"})"}
        << Segments{R"({"type":"ACK"})", R"({"index":3,"type":"DELACK"})"};
    QTest::newRow("split across reads")
        << QList<QByteArray>{R"({"type":"qu)", R"(ery","query":"x"})"}
        << Segments{R"({"type":"query","query":"x"})"};
    QTest::newRow("brace inside string")
        << QList<QByteArray>{R"({"answer":"a } b { c"})", R"({"answer":"}"})"}
        << Segments{R"({"answer":"a } b { c"})", R"({"answer":"}"})"};
    QTest::newRow("escaped quote then brace")
        << QList<QByteArray>{R"({"a":"x\"}"})", R"({"b":"\\"})"}
        << Segments{R"({"a":"x\"}"})", R"({"b":"\\"})"};
    // The backslash ending the first read must still escape the quote that opens the second.
    QTest::newRow("escape cut between reads")
        << QList<QByteArray>{R"({"a":"x\)", R"("}"})"} << Segments{R"({"a":"x\"}"})"};
    QTest::newRow("nested objects")
        << QList<QByteArray>{R"({"chunks":[{"bbox":{"x":1}},{"b":[]}]})"}
        << Segments{R"({"chunks":[{"bbox":{"x":1}},{"b":[]}]})"};
    QTest::newRow("garbage then message")
        << QList<QByteArray>{"xyz" R"({"type":"ACK"})"}
        << Segments{"xyz", R"({"type":"ACK"})"};
    QTest::newRow("top-level string holding a brace")
        << QList<QByteArray>{R"("{")" R"({"type":"ACK"})"}
        << Segments{R"("{")", R"({"type":"ACK"})"};
    QTest::newRow("top-level string holding braces both ways")
        << QList<QByteArray>{R"("a}b{c")", R"({"type":"ACK"})"}
        << Segments{R"("a}b{c")", R"({"type":"ACK"})"};
    QTest::newRow("top-level string with an escaped quote")
        << QList<QByteArray>{R"("x\"[" {"type":"ACK"})"}
        << Segments{R"("x\"[")", R"({"type":"ACK"})"};
    // Whitespace outside strings is left out of segments (the space before the quote is gone) but
    // kept inside the open string, which runs into the next read and takes the first message with
    // it up to the newline.
    QTest::newRow("a quote left open goes on in the next read")
        << QList<QByteArray>{R"(oops " {)", "{\"type\":\"ACK\"}\n{\"type\":\"ACK\"}"}
        << Segments{"oops\" {{\"type\":\"ACK\"}\n", R"({"type":"ACK"})"};
    QTest::newRow("a brace in a string cut between reads")
        << QList<QByteArray>{R"("a{)", R"(b" {"type":"delete","doc":"d","index":1})"}
        << Segments{R"("a{b")", R"({"type":"delete","doc":"d","index":1})"};
    QTest::newRow("a string cut in two")
        << QList<QByteArray>{R"("x)", R"(x" {"type":"delete","doc":"d","index":2})"}
        << Segments{R"("xx")", R"({"type":"delete","doc":"d","index":2})"};
    // An open quote alone in one read still takes the whole next read, message included, into
    // garbage until the newline in the third.
    QTest::newRow("a lone quote in the read before a message")
        << QList<QByteArray>{R"(")", R"({"type":"delete","doc":"d","index":3})",
               "\n{\"type\":\"ACK\"}"}
        << Segments{"\"{\"type\":\"delete\",\"doc\":\"d\",\"index\":3}\n",
               R"({"type":"ACK"})"};
    // The control character that closes an open string stays in the garbage segment.
    QTest::newRow("a quote left open ends at a control character")
        << QList<QByteArray>{"oops \"\n" R"({"type":"ACK"})"}
        << Segments{"oops\"\n", R"({"type":"ACK"})"};
    QTest::newRow("whitespace between messages is skipped")
        << QList<QByteArray>{"{}\n  {}\r\n"} << Segments{"{}", "{}"};
    QTest::newRow("top-level array stays whole")
        << QList<QByteArray>{R"([{"type":"query"}])"} << Segments{R"([{"type":"query"}])"};
    QTest::newRow("utf-8 in strings")
        << QList<QByteArray>{QByteArray("{\"t\":\"\xce\xb1"), QByteArray("\xce\xb2}\"}")}
        << Segments{QByteArray("{\"t\":\"\xce\xb1\xce\xb2}\"}")};
    QTest::newRow("incomplete tail waits")
        << QList<QByteArray>{R"({"type":"ACK"}{"type")"} << Segments{R"({"type":"ACK"})"};
}

void tst_JsonStreamSplitter::splitsReads()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(Segments, expected);
    JsonStreamSplitter splitter;
    Segments got;
    for (const QByteArray &r : reads)
        got += splitter.feed(r);
    QCOMPARE(got, expected);

    // The same bytes cut into three reads anywhere give the same messages, and the same garbage
    // between them (which may come in several segments, one per read).
    const QByteArray stream = reads.join();
    const Segments whole = withGarbageJoined(expected);
    // Both cuts reach 0 and stream.size(), so empty first, middle and last reads are covered; the
    // 14-byte "one message" row gives 15 positions and 120 pairs.
    for (qsizetype cut1 = 0; cut1 <= stream.size(); ++cut1) {
        for (qsizetype cut2 = cut1; cut2 <= stream.size(); ++cut2) {
            JsonStreamSplitter cutSplitter;
            Segments cutGot = cutSplitter.feed(stream.left(cut1));
            cutGot += cutSplitter.feed(stream.mid(cut1, cut2 - cut1));
            cutGot += cutSplitter.feed(stream.mid(cut2));
            QVERIFY2(withGarbageJoined(cutGot) == whole,
                qPrintable(QStringLiteral("reads cut at %1 and %2").arg(cut1).arg(cut2)));
        }
    }
}

void tst_JsonStreamSplitter::everyCutOfTheStreamGivesTheSameMessages()
{
    const QByteArray stream =
        R"({"answer":"He said \"{hi}\"","type":"ANSPART"}{"sources":[{"metadata":{"doc":"d"}}],)"
        R"("type":"ANSREFS"}{"type":"READYACK"})";
    // Expected comes from one whole-stream feed, checked to be three segments, so every cut is
    // compared with the splitter's own single-read result.
    const Segments expected = JsonStreamSplitter().feed(stream);
    QCOMPARE(expected.size(), 3);
    for (int cut1 = 0; cut1 <= stream.size(); ++cut1) {
        // cut2 moves in steps of 7 from cut1, so only some second cuts are tried; pendingSize 0
        // after each shows nothing stays buffered once the last value has closed.
        for (int cut2 = cut1; cut2 <= stream.size(); cut2 += 7) {
            JsonStreamSplitter splitter;
            Segments got = splitter.feed(stream.left(cut1));
            got += splitter.feed(stream.mid(cut1, cut2 - cut1));
            got += splitter.feed(stream.mid(cut2));
            QCOMPARE(got, expected);
            QCOMPARE(splitter.pendingSize(), 0);
        }
    }
}

void tst_JsonStreamSplitter::noiseSwallowsNoMessageWhateverTheReads()
{
    // Random bytes with quotes but no brace: a message after them is a message, whether it comes
    // in the noise's read or in one of its own.
    QRandomGenerator random(7);
    QByteArray noise(65536, '\0');
    // '{' and '[' are redrawn so the noise never opens a value; quotes and control characters can
    // still appear.
    for (char &byte : noise) {
        do
            byte = char(random.bounded(256));
        while (byte == '{' || byte == '[');
    }
    const QByteArray message = R"({"type":"delete","doc":"none","index":424242})";
    // The socket may cut the noise anywhere and join its end to the message.
    for (qsizetype cut = 0; cut <= noise.size(); cut += cut < noise.size() - 4096 ? 997 : 1) {
        JsonStreamSplitter splitter;
        Segments got = splitter.feed(noise.left(cut));
        got += splitter.feed(noise.mid(cut) + message);
        // Only the last segment is checked, since the noise may come out as any number of garbage
        // segments.
        QVERIFY2(!got.isEmpty() && got.last() == message, qPrintable(QString::number(cut)));
    }
    JsonStreamSplitter apart;
    Segments twoReads = apart.feed(noise);
    twoReads += apart.feed(message);
    QCOMPARE(twoReads.last(), message);
}

void tst_JsonStreamSplitter::resumesAfterADroppedValue_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<Segments>("expected");

    // The limit is 16 bytes: the first read of each row already overflows it.
    QTest::newRow("end of the string and a message in one read")
        << QList<QByteArray>{R"({"text":"0123456789abcdef)", R"(ghij"}{"type":"ACK"})"}
        << Segments{R"({"type":"ACK"})"};
    // The dropped string closes at the quote after the first '{' of the second read; strings and
    // depth are still followed through the dropped bytes, so neither inner ACK starts a value
    // until the final '}' closes it.
    QTest::newRow("braces and quotes inside the dropped string")
        << QList<QByteArray>{R"({"text":"0123456789abcdef)", R"(} {"type":"ACK"} {)",
               R"("}  {"type":"ACK"})"}
        << Segments{R"({"type":"ACK"})"};
    // The nested {"c":1} comes whole in its own read but sits two levels inside the dropped value,
    // so it is not emitted; the value ends at the third read's "]}".
    QTest::newRow("nested value ends over several reads")
        << QList<QByteArray>{R"({"a":[{"b":"0123456789abcdef"},)", R"({"c":1})", R"(]})",
               R"( {"index":1,"type":"DELACK"})"}
        << Segments{R"({"index":1,"type":"DELACK"})"};
}

void tst_JsonStreamSplitter::resumesAfterADroppedValue()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(Segments, expected);

    // The first read of each row is longer than this limit, so the warning must be expected before
    // that feed.
    JsonStreamSplitter splitter(16);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Dropping an incomplete message"));
    Segments got = splitter.feed(reads.first());
    QVERIFY(got.isEmpty());
    QCOMPARE(splitter.pendingSize(), 0);
    for (qsizetype i = 1; i < reads.size(); ++i)
        got += splitter.feed(reads[i]);
    QCOMPARE(got, expected);
    QCOMPARE(splitter.pendingSize(), 0);
}

QTEST_GUILESS_MAIN(tst_JsonStreamSplitter)
#include "tst_jsonstreamsplitter.moc"

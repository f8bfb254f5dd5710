/*
 * Checks that ChunkWriter::encode writes a chunk whose box edge is NaN or infinite as an object
 * QJsonDocument parses without error. NaN reads back as 0, and each infinity reads back as the
 * largest finite double of its sign. Page and y are checked alongside x and width.
 */
#include "chunkwriter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <limits>

// The chunk objects the reader parses: whatever numbers poppler computed, each is valid JSON.
class tst_ChunkWriter : public QObject
{
    Q_OBJECT

private slots:
    void writesNoNumberJsonLacks_data();
    void writesNoNumberJsonLacks();
};

void tst_ChunkWriter::writesNoNumberJsonLacks_data()
{
    // The box's left edge; its width is the negated value, so each row writes both signs.
    QTest::addColumn<double>("left");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("width");

    const double largest = std::numeric_limits<double>::max();
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 0.0 << 0.0;
    // For x0 = +inf, x reads back as the largest double and the width, -inf, as its negation; the
    // -inf row mirrors this.
    QTest::newRow("+inf") << std::numeric_limits<double>::infinity() << largest << -largest;
    QTest::newRow("-inf") << -std::numeric_limits<double>::infinity() << -largest << largest;
}

void tst_ChunkWriter::writesNoNumberJsonLacks()
{
    QFETCH(double, left);
    QFETCH(double, x);
    QFETCH(double, width);

    TextChunk chunk;
    chunk.page = 3;
    chunk.box.x0 = left;
    chunk.text = "text";
    const QByteArray object = QByteArray::fromStdString(ChunkWriter::encode(chunk));

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(object, &error);
    QVERIFY2(error.error == QJsonParseError::NoError,
        qPrintable(error.errorString() + QLatin1String(": ") + QString::fromUtf8(object)));
    const QJsonObject box = document.object().value("bbox").toObject();
    QCOMPARE(box.value("x").toDouble(), x);
    QCOMPARE(box.value("width").toDouble(), width);
    QCOMPARE(box.value("y").toDouble(), 0.0);
    QCOMPARE(document.object().value("page").toInt(), 3);
}

QTEST_GUILESS_MAIN(tst_ChunkWriter)
#include "tst_chunkwriter.moc"

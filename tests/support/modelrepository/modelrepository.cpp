/*
 * Serves files from a folder over HTTPS and plain HTTP to test a download client, with one
 * misbehaviour per first path segment. ModelRepository listens on five TLS servers and one plain
 * TCP server, and hands each accepted socket to a Connection that the socket owns and deletes. A
 * Connection buffers the request, answers it, then streams the body through pump, which each
 * written-bytes signal or slow-timer tick calls again. While an answer is in progress, m_sending
 * holds further requests in the buffer; the finished answer schedules the next read. listen must
 * succeed before the port accessors give the ports in use.
 */
#include "modelrepository.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLocale>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTextStream>
#include <QTimer>

#include <zlib.h>

namespace {

// Bytes read from the file per step, and pump stops filling once 4 × ChunkSize, 1 MiB, is waiting
// unsent.
constexpr qint64 ChunkSize = 256 * 1024;
// With SlowIntervalMs, one 64 KiB chunk every 20 ms, about 3.2 MB/s.
constexpr qint64 SlowChunkSize = 64 * 1024;
constexpr int SlowIntervalMs = 20;
// Extra bytes after the file for "longer" and "longernolength".
constexpr qint64 LongerBy = 1024 * 1024;
// A "larger" body is ten times the file: the file plus nine times its size in junk.
constexpr qint64 LargerFactor = 10;
// A "stall" answer withholds its last 1000 bytes.
constexpr qint64 StallAfter = 1000;
constexpr qint64 PageSize = 4096;
// What a misbehaving server sends past the file's bytes: easy to tell from model data.
constexpr char JunkByte = char(0xEE);

// One client connection: reads a request, answers it, and reads the next once the answer is out.
class Connection : public QObject
{
public:
    // Parented to the socket, so it dies with it; m_tls is null on the plain server.
    Connection(QTcpSocket *socket, const QString &root, quint16 otherPort, quint16 plainPort)
        : QObject(socket)
        , m_socket(socket)
        , m_tls(qobject_cast<QSslSocket *>(socket))
        , m_root(root)
        , m_otherPort(otherPort)
        , m_plainPort(plainPort)
    {
        connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
        // unsent counts both buffers, so both written signals must wake pump.
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::pump);
        if (m_tls)
            connect(m_tls, &QSslSocket::encryptedBytesWritten, this, &Connection::pump);
        // Deleting the socket deletes this Connection as its child.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(&m_slowTimer, &QTimer::timeout, this, &Connection::pump);
        // Bytes may have arrived before the signals were connected.
        onReadyRead();
    }

    ~Connection() override
    {
        // The deflate stream is still open only if a gzip answer did not finish.
        if (m_gzip)
            deflateEnd(&m_deflate);
    }

private:
    // Takes at most one request per call; an answer that ends schedules this again for any request
    // already buffered, so pipelined requests are served in order.
    void onReadyRead()
    {
        m_request += m_socket->readAll();
        if (m_sending)
            return;
        // For example, "GET /a/b/resolve/main/f HTTP/1.1\r\nRange: bytes=0-\r\n\r\n" gives a head
        // without the blank line, and the buffer keeps what follows it.
        const qsizetype end = m_request.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = m_request.left(end);
        m_request.remove(0, end + 4);
        answer(head);
    }

    void answer(const QByteArray &head)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        // "-" marks an absent header, in the log and in the If-Range check.
        QByteArray range = "-";
        QByteArray auth = "-";
        QByteArray ifRange = "-";
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            if (name == "range")
                range = line.mid(colon + 1).trimmed();
            else if (name == "authorization")
                auth = line.mid(colon + 1).trimmed();
            else if (name == "if-range")
                ifRange = line.mid(colon + 1).trimmed();
        }
        const QByteArray method = requestLine.value(0);
        const QString path = QString::fromUtf8(requestLine.value(1));
        // Captures the owner and the file name; neither may contain a slash.
        static const QRegularExpression pattern(
            QStringLiteral("^/([^/]+)/[^/]+/resolve/main/([^/]+)$"));
        const QRegularExpressionMatch match = pattern.match(path);
        const QString owner = match.captured(1);
        // As a server that closes a kept connection while the client sends on it: the request
        // is never answered, and a client must send it again on a new connection.
        if (owner == QLatin1String("oneperconnection") && m_answered > 0) {
            m_socket->disconnectFromHost();
            return;
        }
        ++m_answered;
        QTextStream(stdout) << method << ' ' << path << " range=" << range << " ifrange=" << ifRange
                            << " auth=" << auth << Qt::endl;

        // Without a match the owner is empty, so no special case applies before this.
        if (method != "GET" || !match.hasMatch()) {
            sendError(404);
            return;
        }
        // The path after the owner, e.g. "/hops2/x/resolve/main/f.bin" gives
        // "/x/resolve/main/f.bin", so "/ok" + rest is served normally.
        const QByteArray rest = path.mid(owner.size() + 1).toUtf8();
        // "hops3" gives 3; "hops0" is not redirected and serves the file; owners not starting with
        // "hops" give -1.
        const int hops = owner.startsWith(QLatin1String("hops")) ? owner.mid(4).toInt() : -1;
        if (owner == QLatin1String("redirect") || owner == QLatin1String("elsewhere")
            || owner == QLatin1String("loop") || owner == QLatin1String("otherport")
            || owner == QLatin1String("tohttp") || owner == QLatin1String("nolocation")
            || hops > 0) {
            // As the real repository sends its files from another address: here, or another
            // host (the same server by its address instead of its name), or another port, or
            // plain HTTP, or itself for ever.
            QByteArray location = "/ok" + rest;
            if (owner == QLatin1String("elsewhere"))
                location
                    = "https://127.0.0.1:" + QByteArray::number(m_socket->localPort()) + location;
            else if (owner == QLatin1String("otherport"))
                location = "https://localhost:" + QByteArray::number(m_otherPort) + location;
            else if (owner == QLatin1String("tohttp"))
                location = "http://localhost:" + QByteArray::number(m_plainPort) + location;
            else if (owner == QLatin1String("loop"))
                location = path.toUtf8();
            else if (hops > 0)
                location = "/hops" + QByteArray::number(hops - 1) + rest;
            const QByteArray field = owner == QLatin1String("nolocation")
                ? QByteArray()
                : "Location: " + location + "\r\n";
            // The empty body lets the connection carry the follow-up request.
            m_socket->write("HTTP/1.1 302 Found\r\n" + field + "Content-Length: 0\r\n\r\n");
            // Through the event loop rather than by recursion; m_sending is still false here.
            QTimer::singleShot(0, this, &Connection::onReadyRead);
            return;
        }
        // Returns before the common setup, so every per-answer field is reset here; m_remaining of
        // 0 sends pump straight to the junk loop.
        if (owner == QLatin1String("endless500")) {
            // An error page without end, announced as 10^17 bytes.
            m_socket->write("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
                            "Content-Length: 100000000000000000\r\n\r\n");
            m_remaining = 0;
            m_stallAt = -1;
            m_dropAfter = -1;
            m_junk = 0;
            m_endless = true;
            m_slow = false;
            m_chunked = false;
            m_gzip = false;
            m_closeAfter = false;
            m_unasked.clear();
            m_sending = true;
            pump();
            return;
        }
        if (owner == QLatin1String("longreason")) {
            // A reason phrase over 16 KiB with markup in it.
            const QByteArray reason
                = "<b>Internal</b> <i>Server</i> Error " + QByteArray(16 * 1024, 'x');
            m_socket->write("HTTP/1.1 500 " + reason
                + "\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
            QTimer::singleShot(0, this, &Connection::onReadyRead);
            return;
        }
        if (owner == QLatin1String("garbage")) {
            // A status line that is not HTTP.
            m_socket->write("SSH-2.0-OpenSSH_9.2\r\n\r\n");
            QTimer::singleShot(0, this, &Connection::onReadyRead);
            return;
        }
        if (owner == QLatin1String("e404") || owner == QLatin1String("e500")) {
            // "e404" gives 404, "e500" gives 500.
            sendError(owner.mid(1).toInt());
            return;
        }
        // Only a single "bytes=a-" or "bytes=a-b" range is honoured; a suffix range such as
        // "bytes=-500" gets the whole file with 200.
        static const QRegularExpression rangePattern(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
        const QRegularExpressionMatch asked = rangePattern.match(QString::fromLatin1(range));
        const bool ignoresRange = owner == QLatin1String("norange")
            || owner == QLatin1String("larger") || owner == QLatin1String("endless200");
        const bool ranged = asked.hasMatch() && !ignoresRange;
        // True only for a range starting after byte 0, i.e. a resumed download.
        const bool later = ranged && asked.captured(1).toLongLong() > 0;
        // A resumption answered with a 200 HTML page instead of file bytes.
        if (owner == QLatin1String("html200") && later) {
            const QByteArray page = "<!DOCTYPE html>\n<html><body><p>"
                + QByteArray(PageSize, 'x').left(PageSize - 40) + "</p></body></html>\n";
            m_socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                + QByteArray::number(page.size()) + "\r\n\r\n" + page);
            QTimer::singleShot(0, this, &Connection::onReadyRead);
            return;
        }
        // Another version of the file, for the parts after the first.
        const bool changed = owner.startsWith(QLatin1String("changed")) && later;
        m_file.close();
        // "changed" owners serve name.v2 for later ranges; a missing .v2 gives 404.
        m_file.setFileName(m_root + QLatin1Char('/') + match.captured(2)
            + (changed ? QStringLiteral(".v2") : QString()));
        if (!m_file.open(QIODevice::ReadOnly)) {
            sendError(404);
            return;
        }
        const qint64 size = m_file.size();
        const QFileInfo info(m_file);
        // Size, modification time in ms and name hash, all hex: a 4096-byte file starts "\"1000-".
        const QByteArray etag = '"' + QByteArray::number(size, 16) + '-'
            + QByteArray::number(info.lastModified().toMSecsSinceEpoch(), 16) + '-'
            + QByteArray::number(qHash(info.fileName()), 16) + '"';
        // C locale, so day and month names are English as HTTP dates need.
        const QByteArray lastModified = QLocale::c()
                                            .toString(info.lastModified().toUTC(),
                                                QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                                            .toLatin1();
        // A validator that is not the file's asks for the whole file instead of the part.
        const bool honoursIfRange = owner != QLatin1String("changedignoringifrange");
        // Compared byte for byte with either validator.
        const bool sameFile = ifRange == "-" || ifRange == etag || ifRange == lastModified;
        qint64 first = 0;
        qint64 last = size - 1;
        bool partial = false;
        // A mismatched If-Range sends the whole file with 200 unless the owner ignores it.
        if (ranged && (sameFile || !honoursIfRange)) {
            first = asked.captured(1).toLongLong();
            // The end is clamped: "bytes=0-999999" on a 100-byte file gives 0-99.
            if (!asked.captured(2).isEmpty())
                last = qMin(last, asked.captured(2).toLongLong());
            // E.g. "bytes=100-" on a 100-byte file.
            if (first >= size || last < first) {
                sendError(416);
                return;
            }
            partial = true;
        }
        if (owner == QLatin1String("short") && partial)
            last = first + (last - first + 2) / 2 - 1;
        QByteArray announcedFirst = QByteArray::number(first);
        QByteArray announcedLast = QByteArray::number(last);
        QByteArray announcedTotal = QByteArray::number(size);
        // Only Content-Range misstates; the body still carries the true bytes. "hugestart" is
        // 2^64, past any unsigned 64-bit value.
        if (owner == QLatin1String("badrange"))
            announcedFirst = QByteArray::number(first + 1);
        else if (owner == QLatin1String("badend"))
            announcedLast = QByteArray::number(last - 1);
        else if (owner == QLatin1String("badtotal"))
            announcedTotal = "77";
        else if (owner == QLatin1String("hugestart"))
            announcedFirst = "18446744073709551616";

        // Bodies that run past the bytes of the file or the range: counted in the length, or
        // sent without one until the connection closes, or without end.
        m_junk = 0;
        m_endless = false;
        bool withLength = true;
        // "longer" counts the junk in Content-Length; "longernolength" sends no length and closes
        // after it.
        if (owner == QLatin1String("longer") || owner == QLatin1String("longernolength")) {
            m_junk = LongerBy;
            withLength = owner == QLatin1String("longer");
        } else if (owner == QLatin1String("larger")) {
            m_junk = (LargerFactor - 1) * size;
        } else if (owner.startsWith(QLatin1String("endless"))) {
            m_endless = true;
            withLength = false;
        }
        m_gzip = owner.startsWith(QLatin1String("gzip"));
        // Gzip always rides on chunked coding here.
        m_chunked = owner == QLatin1String("chunked") || m_gzip;
        if (m_chunked)
            withLength = false;
        // Only answers with neither length nor chunks, so the close marks the body's end.
        m_closeAfter = !withLength && !m_chunked;

        QByteArray header = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        header += "Content-Type: application/octet-stream\r\n";
        // The same codings as two header fields instead of one list.
        if (owner == QLatin1String("gzipthenchunked"))
            header += "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n";
        else if (m_gzip)
            header += "Transfer-Encoding: gzip, chunked\r\n";
        else if (m_chunked)
            header += "Transfer-Encoding: chunked\r\n";
        else if (withLength)
            header += "Content-Length: " + QByteArray::number(last - first + 1 + m_junk) + "\r\n";
        else
            header += "Connection: close\r\n";
        if (partial)
            header += "Content-Range: bytes " + announcedFirst + '-' + announcedLast + '/'
                + announcedTotal + "\r\n";
        header += "ETag: " + etag + "\r\nLast-Modified: " + lastModified + "\r\n";
        header += "Accept-Ranges: bytes\r\n\r\n";
        m_socket->write(header);
        if (m_gzip) {
            // Cleared before each init, as a finished stream was already ended.
            m_deflate = z_stream {};
            // Level 1 and 31 window bits: gzip framing, quickly.
            deflateInit2(&m_deflate, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        }
        // The answer to a range nobody asked for yet, sent right after this one.
        m_unasked.clear();
        if (owner == QLatin1String("twoanswers") && partial && last + 1 < size) {
            // The next range of the same length, cut at the file's end: 0-99 of 250 bytes gives
            // 100-199, filled with junk instead of file bytes.
            const qint64 nextLast = qMin(size - 1, last + (last - first + 1));
            m_unasked = "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: "
                + QByteArray::number(nextLast - last) + "\r\nContent-Range: bytes "
                + QByteArray::number(last + 1) + '-' + QByteArray::number(nextLast) + '/'
                + QByteArray::number(size) + "\r\nETag: " + etag + "\r\n\r\n"
                + QByteArray(nextLast - last, JunkByte);
        }

        m_file.seek(first);
        m_remaining = last - first + 1;
        // Stops 1000 bytes short; for a body under 1000 bytes the value is negative, pump treats
        // it as 0, and the answer completes.
        m_stallAt = owner == QLatin1String("stall") ? m_remaining - StallAfter : -1;
        m_dropAfter = -1;
        // "dropatN" cuts only a range starting at N, after half of it: 1000-1999 drops after 500
        // bytes.
        if (owner.startsWith(QLatin1String("dropat")) && owner.mid(6).toLongLong() == first
            && partial)
            m_dropAfter = m_remaining / 2;
        m_slow = owner == QLatin1String("slow");
        m_sending = true;
        // Only timer ticks send while slow; pump ignores the written signals.
        if (m_slow)
            m_slowTimer.start(SlowIntervalMs);
        pump();
    }

    void sendError(int status)
    {
        // Any status other than 404 and 416 is labelled as a server error.
        const QByteArray reason = status == 404 ? "Not Found"
            : status == 416                     ? "Range Not Satisfiable"
                                                : "Internal Server Error";
        const QByteArray body = "<!DOCTYPE html>\n<html><head><title>" + QByteArray::number(status)
            + ' ' + reason + "</title></head><body><h1>" + reason + "</h1></body></html>\n";
        m_socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
            + "\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body);
        // The next request may already be waiting.
        QTimer::singleShot(0, this, &Connection::onReadyRead);
    }

    // What was written and has not left yet: the plain bytes waiting for encryption and the
    // encrypted ones waiting for the network.
    qint64 unsent() const
    {
        return m_socket->bytesToWrite() + (m_tls ? m_tls->encryptedBytesToWrite() : 0);
    }

    // Body bytes in the answer's transfer coding.
    void sendBody(const QByteArray &data, bool last = false)
    {
        // With a length, or until close, the data goes out as it is.
        if (!m_chunked) {
            m_socket->write(data);
            return;
        }
        QByteArray coded = data;
        if (m_gzip) {
            coded.clear();
            m_deflate.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
            m_deflate.avail_in = uInt(data.size());
            char out[64 * 1024];
            // Repeats while deflate fills the whole output buffer, since more output may be
            // pending.
            do {
                m_deflate.next_out = reinterpret_cast<Bytef *>(out);
                m_deflate.avail_out = sizeof out;
                // Z_FINISH on the last call flushes the rest and the gzip trailer.
                deflate(&m_deflate, last ? Z_FINISH : Z_NO_FLUSH);
                coded.append(out, qsizetype(sizeof out - m_deflate.avail_out));
            } while (m_deflate.avail_out == 0);
            // Z_NO_FLUSH may output nothing, and a zero-size chunk would end the body.
            if (coded.isEmpty())
                return;
            m_socket->write(QByteArray::number(coded.size(), 16) + "\r\n" + coded + "\r\n");
            return;
        }
        // Chunks of uneven sizes, one with an extension, as servers may send them.
        const qsizetype cut = data.size() / 3 + 1;
        m_socket->write(QByteArray::number(cut, 16) + ";piece=1\r\n" + data.left(cut) + "\r\n"
            + QByteArray::number(data.size() - cut, 16).toUpper() + "\r\n" + data.mid(cut)
            + "\r\n");
    }

    // Feeds the socket a chunk at a time, so that a large window is never held in memory.
    void pump()
    {
        // Written signals arrive after the answer has ended too.
        if (!m_sending)
            return;
        if (m_slow && sender() != &m_slowTimer)
            return;
        const qint64 chunk = m_slow ? SlowChunkSize : ChunkSize;
        // Sends while bytes remain before the stall point and under 1 MiB is buffered.
        while (m_remaining > qMax<qint64>(m_stallAt, 0) && unsent() < 4 * ChunkSize) {
            // Never crosses the stall point or the drop point.
            qint64 n = qMin(chunk, m_remaining - qMax<qint64>(m_stallAt, 0));
            if (m_dropAfter >= 0)
                n = qMin(n, m_dropAfter);
            const QByteArray data = m_file.read(n);
            // A short file read leaves m_remaining above zero, so the answer stays open.
            if (data.isEmpty())
                break;
            sendBody(data);
            m_remaining -= data.size();
            if (m_dropAfter >= 0) {
                m_dropAfter -= data.size();
                // Flushed so the half already read reaches the network before the close.
                if (m_dropAfter == 0) {
                    m_sending = false;
                    m_socket->flush();
                    m_socket->disconnectFromHost();
                    return;
                }
            }
            // One chunk per timer tick.
            if (m_slow)
                break;
        }
        // A stalled answer keeps the connection open and sends nothing more.
        if (m_stallAt >= 0 && m_remaining == m_stallAt)
            return;
        if (m_remaining > 0)
            return;
        // 256 KiB of JunkByte, shared by all connections.
        static const QByteArray junk(ChunkSize, JunkByte);
        // A client that went away takes nothing more: an endless body ends with it.
        while ((m_endless || m_junk > 0) && unsent() < 4 * ChunkSize
            && m_socket->state() == QAbstractSocket::ConnectedState) {
            const qint64 n = m_endless ? ChunkSize : qMin(ChunkSize, m_junk);
            // A refused write leaves the rest for the next bytesWritten.
            if (m_socket->write(junk.constData(), n) != n)
                break;
            m_junk -= n;
        }
        // More junk or an endless body: the next written signal resumes here.
        if (m_endless || m_junk > 0)
            return;
        m_sending = false;
        m_slowTimer.stop();
        m_file.close();
        if (m_gzip) {
            // Empty input with Z_FINISH emits the final block and gzip trailer as the last data
            // chunk.
            sendBody(QByteArray(), true);
            deflateEnd(&m_deflate);
            m_gzip = false;
        }
        if (m_chunked)
            m_socket->write("0\r\nX-Trailer: end\r\n\r\n");
        if (!m_unasked.isEmpty()) {
            // Right behind the answer, in records of its own, as a server would send the answer
            // to a request it took for granted.
            m_socket->write(m_unasked);
            m_unasked.clear();
        }
        if (m_closeAfter) {
            // Without a length, the end of the body is the end of the connection.
            m_socket->disconnectFromHost();
            return;
        }
        // The connection is kept open for the next request.
        QTimer::singleShot(0, this, &Connection::onReadyRead);
    }

    QTcpSocket *m_socket;
    QSslSocket *m_tls;
    QString m_root;
    quint16 m_otherPort;
    quint16 m_plainPort;
    // Whether m_deflate is initialised and must be ended.
    bool m_gzip = false;
    z_stream m_deflate {};
    // Sent after the body ends; empty unless the owner is "twoanswers".
    QByteArray m_unasked;
    // Bytes received and not yet taken as a request head.
    QByteArray m_request;
    QFile m_file;
    // File bytes of the current answer still to send.
    qint64 m_remaining = 0;
    // Bytes left before a dropped connection; -1 when not dropping.
    qint64 m_dropAfter = -1;
    // Value of m_remaining at which sending stops; -1 when not stalling.
    qint64 m_stallAt = -1;
    // Junk bytes still to send after the file bytes.
    qint64 m_junk = 0;
    bool m_endless = false;
    bool m_closeAfter = false;
    bool m_chunked = false;
    // Requests answered on this connection, checked by "oneperconnection".
    int m_answered = 0;
    // True from the header until the body ends; holds back further requests.
    bool m_sending = false;
    bool m_slow = false;
    QTimer m_slowTimer;
};

} // namespace

ModelRepository::ModelRepository(const QString &root, QObject *parent)
    : QObject(parent)
    , m_root(root)
{
    // Five TLS servers and the plain one share a single handler.
    for (QSslServer *server : { &m_server, &m_unnamed, &m_expired, &m_oldTls, &m_otherPort })
        connect(
            server, &QSslServer::pendingConnectionAvailable, this, &ModelRepository::onConnection);
    connect(
        &m_plain, &QTcpServer::pendingConnectionAvailable, this, &ModelRepository::onConnection);
}

namespace {

// Returns an empty configuration when either file cannot be opened; the caller detects this by the
// null local certificate. The key is read as PEM RSA, and no client certificate is requested.
QSslConfiguration serverConfiguration(const QString &certificateFile, const QString &keyFile)
{
    QFile certFile(certificateFile);
    QFile keyData(keyFile);
    if (!certFile.open(QIODevice::ReadOnly) || !keyData.open(QIODevice::ReadOnly))
        return {};
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(QSslCertificate::fromDevice(&certFile, QSsl::Pem));
    config.setPrivateKey(QSslKey(&keyData, QSsl::Rsa, QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

} // namespace

bool ModelRepository::listen(const QString &certificateFile, const QString &keyFile, quint16 port)
{
    const QSslConfiguration config = serverConfiguration(certificateFile, keyFile);
    // The expired certificate and key are taken from the folder of the given certificate.
    const QString folder = QFileInfo(certificateFile).path();
    const QSslConfiguration expired = serverConfiguration(
        folder + QStringLiteral("/expired.pem"), folder + QStringLiteral("/expired.key"));
    // Nothing listens unless both certificates loaded.
    if (config.localCertificate().isNull() || expired.localCertificate().isNull())
        return false;
    QSslConfiguration oldTls = config;
    // Suppresses deprecation warnings for the TLS 1.1 protocol value.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    oldTls.setProtocol(QSsl::TlsV1_1);
    QT_WARNING_POP
    m_server.setSslConfiguration(config);
    m_unnamed.setSslConfiguration(config);
    m_expired.setSslConfiguration(expired);
    m_oldTls.setSslConfiguration(oldTls);
    m_otherPort.setSslConfiguration(config);
    // Port 0 picks any free port, which the other addresses then reuse.
    if (!m_server.listen(QHostAddress::LocalHost, port))
        return false;
    // The three other loopback addresses reach the same port under another address: no name, an
    // expired certificate, or TLS 1.1 only.
    const quint16 shared = m_server.serverPort();
    // A failure returns false, but servers that already started keep listening.
    return m_unnamed.listen(QHostAddress(QStringLiteral("127.0.0.2")), shared)
        && m_expired.listen(QHostAddress(QStringLiteral("127.0.0.3")), shared)
        && m_oldTls.listen(QHostAddress(QStringLiteral("127.0.0.4")), shared)
        && m_otherPort.listen(QHostAddress::LocalHost, 0)
        && m_plain.listen(QHostAddress::LocalHost, 0);
}

quint16 ModelRepository::port() const
{
    return m_server.serverPort();
}

quint16 ModelRepository::otherPort() const
{
    return m_otherPort.serverPort();
}

quint16 ModelRepository::plainPort() const
{
    return m_plain.serverPort();
}

void ModelRepository::onConnection()
{
    // Any of the servers; QSslServer derives from QTcpServer, so the cast serves both kinds.
    auto *server = qobject_cast<QTcpServer *>(sender());
    // Takes every pending connection; each Connection is owned by its socket.
    while (QTcpSocket *socket = server->nextPendingConnection())
        new Connection(socket, m_root, otherPort(), plainPort());
}

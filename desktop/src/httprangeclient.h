#ifndef HTTPRANGECLIENT_H
#define HTTPRANGECLIENT_H

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

class HttpRangeClient;
class HttpTransferThread;

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The value of the first header of that name, in any letter case; empty when there is none.
QByteArray httpHeaderValue(const HttpHeaders &headers, const QByteArray &name);
// A server's words made one line of at most limit characters, to be shown as plain text.
QString httpOneLine(const QString &text, int limit = 200);

// The final answer to a GET, after any redirects, as libcurl read it.
struct HttpResponseHead
{
    int status = 0;
    // The reason phrase of the status line as sent; empty over HTTP/2.
    QByteArray reason;
    HttpHeaders headers;
    // The announced length of the body; -1 when none was.
    qint64 contentLength = -1;
};

// Takes the body of a GET on the transfer's thread, as it comes: bytes written where they were
// decrypted cost a fraction of bytes handed to another thread first.
class HttpBodySink
{
public:
    virtual ~HttpBodySink() = default;
    // The head of the final answer came, before any of its body; false ends the GET at once, so
    // that nothing of an unwanted body is read.
    virtual bool begin(const HttpResponseHead &head) = 0;
    // The next body bytes; false ends the GET, as a cancel does.
    virtual bool take(const char *data, qint64 size) = 0;
    // Called on the thread of whoever started the GET: once it returns no take runs any more.
    virtual void stop() = 0;
};

// One GET to send.
struct HttpGet
{
    quint64 id = 0;
    QUrl url;
    HttpHeaders headers;
    // Nothing received for this long ends the request; 0 waits for ever.
    int transferTimeoutMs = 0;
    // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries, as curl's --connect-to takes them.
    QStringList connectTo;
};

// One GET of an HttpRangeClient, seen from the thread that started it. Its body goes to the sink
// it was started with; this tells of the progress and the end, whatever it was.
class HttpRangeReply : public QObject
{
    Q_OBJECT

public:
    ~HttpRangeReply() override;

    QUrl url() const;
    int transferTimeout() const;
    bool isFinished() const;
    QNetworkReply::NetworkError error() const;
    QString errorString() const;
    // Ends the GET at once: its sink takes nothing more, and finished is emitted before this
    // returns.
    void abort();

signals:
    // Body bytes received so far; bytesTotal is not known here and is -1.
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void finished();

private:
    friend class HttpRangeClient;
    HttpRangeReply(quint64 id, const QUrl &url, int transferTimeoutMs,
        const std::shared_ptr<HttpBodySink> &sink, HttpRangeClient *client);

    void onFinished(QNetworkReply::NetworkError error, const QString &text);

    quint64 id;
    QUrl requestUrl;
    int timeoutMs;
    std::shared_ptr<HttpBodySink> sink;
    QPointer<HttpRangeClient> client;
    bool done = false;
    QNetworkReply::NetworkError failure = QNetworkReply::NoError;
    QString failureText;
};

// Sends GET requests with libcurl, one at a time, on a thread of its own that also runs the
// body's sink, so that a transfer of gigabytes costs this thread a word on progress now and then.
// The server's certificate is checked for the host asked for against the system's authorities
// and those of the default TLS configuration; TLS 1.2 at least; redirects are followed to https
// only, at most MaxRedirects times, and an Authorization header goes only to the first origin.
class HttpRangeClient : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxRedirects = 50;
    // Progress is told at most this often.
    static constexpr int ProgressIntervalMs = 50;

    explicit HttpRangeClient(QObject *parent = nullptr);
    ~HttpRangeClient() override;

    // A new GET whose body goes to sink; the reply is this client's child, to be released with
    // deleteLater. A GET still running is ended first.
    HttpRangeReply *get(const QUrl &url, const HttpHeaders &headers, int transferTimeoutMs,
        const std::shared_ptr<HttpBodySink> &sink);
    // Sends the connections to a host and port elsewhere, as curl's --connect-to does, so that
    // a name can reach a server on loopback; applies from the next GET on.
    void setConnectTo(const QStringList &entries);

signals:
    // Every reply, when it finished.
    void finished(HttpRangeReply *reply);

private:
    friend class HttpRangeReply;
    void cancel(quint64 id);

    std::unique_ptr<HttpTransferThread> thread;
    quint64 lastId = 0;
    QPointer<HttpRangeReply> current;
    QStringList connectTo;
};

#endif // HTTPRANGECLIENT_H

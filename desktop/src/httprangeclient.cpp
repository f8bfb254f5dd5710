#include "httprangeclient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

#include <curl/curl.h>

#include <deque>
#include <functional>
#include <mutex>

#include <poll.h>

namespace {

// Body bytes libcurl reads at once: a few TLS records, so that every wakeup moves a good deal.
constexpr long ReceiveBufferSize = 256 * 1024;

QString hostOf(const QUrl &url)
{
    return url.host().isEmpty() ? url.toString() : url.host();
}

// The failure of a transfer that libcurl ended, in words; detail is libcurl's own account.
QPair<QNetworkReply::NetworkError, QString> failureOf(
    CURLcode code, const QUrl &url, const QString &detail, long redirects)
{
    const QString said
        = detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(code)) : httpOneLine(detail);
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return { QNetworkReply::HostNotFoundError,
            QStringLiteral("Host %1 not found").arg(hostOf(url)) };
    case CURLE_COULDNT_RESOLVE_PROXY:
        return { QNetworkReply::ProxyNotFoundError,
            QStringLiteral("The proxy was not found: %1").arg(said) };
    case CURLE_COULDNT_CONNECT:
        return { QNetworkReply::ConnectionRefusedError,
            QStringLiteral("Cannot connect to the server: %1").arg(said) };
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return { QNetworkReply::SslHandshakeFailedError,
            QStringLiteral("The server's certificate was refused: %1").arg(said) };
    case CURLE_SSL_CONNECT_ERROR:
        return { QNetworkReply::SslHandshakeFailedError,
            QStringLiteral("No secure connection could be made: %1").arg(said) };
    case CURLE_TOO_MANY_REDIRECTS:
        return { QNetworkReply::TooManyRedirectsError,
            QStringLiteral("The server redirected more than %1 times")
                .arg(HttpRangeClient::MaxRedirects) };
    case CURLE_UNSUPPORTED_PROTOCOL:
        if (redirects > 0)
            return { QNetworkReply::InsecureRedirectError,
                QStringLiteral("The server redirected to an address that is not https") };
        if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
            return { QNetworkReply::ProtocolUnknownError,
                QStringLiteral("The address is not https: %1").arg(said) };
        // An answer in no version of HTTP libcurl reads.
        return { QNetworkReply::ProtocolFailure,
            QStringLiteral("The server's answer is not HTTP: %1").arg(said) };
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return { QNetworkReply::ProtocolFailure,
            QStringLiteral("The server's answer is not HTTP: %1").arg(said) };
    case CURLE_BAD_CONTENT_ENCODING:
        return {
            QNetworkReply::ProtocolFailure,
            QStringLiteral("The server sent the file in a form that cannot be read: %1").arg(said)
        };
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
        return { QNetworkReply::RemoteHostClosedError,
            QStringLiteral("The connection ended before the whole answer came: %1").arg(said) };
    case CURLE_OPERATION_TIMEDOUT:
        return { QNetworkReply::TimeoutError, said };
    default:
        return { QNetworkReply::UnknownNetworkError, said };
    }
}

// The authorities of the default TLS configuration, which a program or a test adds to those of
// the system, as PEM.
QByteArray addedAuthorities()
{
    QByteArray pem;
    for (const QSslCertificate &authority :
        QSslConfiguration::defaultConfiguration().caCertificates())
        pem += authority.toPem();
    return pem;
}

bool hasInput(curl_socket_t socket)
{
    pollfd wanted { socket, POLLIN, 0 };
    return ::poll(&wanted, 1, 0) > 0;
}

} // namespace

QString httpOneLine(const QString &text, int limit)
{
    QString line = text.simplified();
    if (line.size() > limit)
        line = line.left(limit - 1) + QChar(0x2026);
    return line;
}

QByteArray httpHeaderValue(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

// Runs one libcurl transfer at a time with the multi interface, so that a start, a cancel or the
// end of the client reach it at once through curl_multi_wakeup. The connections it keeps serve
// the next GET to the same server.
class HttpTransferThread : public QThread
{
public:
    // Called on this thread, tagged with the GET's id.
    std::function<void(quint64 id, qint64 bytes)> onProgress;
    std::function<void(quint64 id, QNetworkReply::NetworkError error, const QString &text)>
        onFinished;

    HttpTransferThread()
    {
        static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        Q_UNUSED(initialised);
        multi = curl_multi_init();
        setObjectName(QStringLiteral("HTTP"));
    }

    ~HttpTransferThread() override
    {
        post({ Command::Quit, {}, {}, 0 });
        wait();
        curl_multi_cleanup(multi);
    }

    void startGet(const HttpGet &get, const std::shared_ptr<HttpBodySink> &sink)
    {
        post({ Command::Start, get, sink, get.id });
    }

    void cancel(quint64 id) { post({ Command::Cancel, {}, {}, id }); }

protected:
    void run() override
    {
        for (;;) {
            std::deque<Command> taken;
            {
                const std::lock_guard<std::mutex> guard(lock);
                taken.swap(commands);
            }
            for (Command &command : taken) {
                if (command.kind == Command::Quit) {
                    endTransfer();
                    release();
                    return;
                }
                if (command.kind == Command::Cancel) {
                    if (active && current.id == command.id)
                        endTransfer();
                    continue;
                }
                endTransfer();
                begin(command.get, command.sink);
            }
            if (active) {
                int running = 0;
                curl_multi_perform(multi, &running);
                int left = 0;
                while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
                    if (active && message->msg == CURLMSG_DONE && message->easy_handle == easy)
                        complete(message->data.result);
                }
            }
            int waitMs = 1000;
            if (active) {
                if (received != told) {
                    const qint64 since = sinceTold.isValid() ? sinceTold.elapsed()
                                                             : HttpRangeClient::ProgressIntervalMs;
                    if (since >= HttpRangeClient::ProgressIntervalMs)
                        tellProgress();
                    else
                        waitMs = qMin<qint64>(waitMs, HttpRangeClient::ProgressIntervalMs - since);
                }
                if (current.transferTimeoutMs > 0) {
                    const qint64 quiet = sinceActivity.elapsed();
                    if (quiet >= current.transferTimeoutMs) {
                        finish(QNetworkReply::TimeoutError,
                            QStringLiteral("Nothing received for %1 ms")
                                .arg(current.transferTimeoutMs));
                        endTransfer();
                    } else {
                        waitMs = qMin<qint64>(waitMs, current.transferTimeoutMs - quiet);
                    }
                }
            }
            curl_multi_poll(multi, nullptr, 0, qMax(waitMs, 1), nullptr);
        }
    }

private:
    struct Command
    {
        enum Kind { Start, Cancel, Quit } kind;
        HttpGet get;
        std::shared_ptr<HttpBodySink> sink;
        quint64 id;
    };

    void post(Command command)
    {
        const std::lock_guard<std::mutex> guard(lock);
        commands.push_back(std::move(command));
        curl_multi_wakeup(multi);
    }

    void begin(const HttpGet &get, const std::shared_ptr<HttpBodySink> &newSink)
    {
        // Bytes waiting on a kept HTTP/1.1 connection before anything was asked there are an
        // answer nobody asked for, or the server's goodbye: an answer read there would be taken
        // for the next GET's. HTTP/2 numbers its streams and has frames of its own between them.
        bool stray = false;
        if (easy) {
            long version = 0;
            curl_socket_t socket = CURL_SOCKET_BAD;
            stray = curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK
                && version != CURL_HTTP_VERSION_2_0
                && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK
                && socket != CURL_SOCKET_BAD && hasInput(socket);
            curl_multi_remove_handle(multi, easy);
            curl_easy_reset(easy);
        } else {
            easy = curl_easy_init();
        }
        if (stray) {
            // Closes the kept connections, that one among them.
            const std::lock_guard<std::mutex> guard(lock);
            curl_multi_cleanup(multi);
            multi = curl_multi_init();
        }
        current = get;
        sink = newSink;
        active = true;
        begun = false;
        refused = false;
        received = 0;
        told = 0;
        sinceTold.invalidate();
        sinceActivity.start();
        reason.clear();
        errorText[0] = 0;

        curl_slist_free_all(headerList);
        headerList = nullptr;
        for (const auto &header : std::as_const(get.headers)) {
            // A line break in a header would start a header, or a request, of its own.
            if (header.first.contains('\r') || header.first.contains('\n')
                || header.second.contains('\r') || header.second.contains('\n'))
                continue;
            headerList = curl_slist_append(
                headerList, QByteArray(header.first + ": " + header.second).constData());
        }
        curl_slist_free_all(connectList);
        connectList = nullptr;
        for (const QString &entry : std::as_const(get.connectTo))
            connectList = curl_slist_append(connectList, entry.toUtf8().constData());

        const QByteArray url = get.url.toEncoded();
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Quorvane");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectList);
        // Redirects: to https only, a bounded number of them, and the Authorization header
        // stays with the scheme, host and port it was meant for.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, long(HttpRangeClient::MaxRedirects));
        curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
        // The server proves it is the host asked for, with a certificate of a trusted authority,
        // over TLS 1.2 or later.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        setAuthorities();
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, ReceiveBufferSize);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransferThread::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransferThread::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_multi_add_handle(multi, easy);
    }

    // The system's authorities, and those the default TLS configuration adds. The system's are
    // taken from libcurl's folder of them, which OpenSSL reads one certificate at a time as a
    // chain needs it, rather than from its bundle, which every connection would read whole.
    void setAuthorities()
    {
        if (!systemChecked) {
            systemChecked = true;
            char *folder = nullptr;
            if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder) == CURLE_OK && folder
                && QFileInfo(QFile::decodeName(folder)).isDir()) {
                systemFolder = folder;
            } else {
                char *bundle = nullptr;
                if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle) {
                    QFile file(QFile::decodeName(bundle));
                    if (file.open(QIODevice::ReadOnly))
                        systemBundle = file.readAll() + '\n';
                }
            }
        }
        if (!systemFolder.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(easy, CURLOPT_CAPATH, systemFolder.constData());
        }
        const QByteArray added = addedAuthorities();
        if (added.isEmpty())
            return;
        // Given as a blob, the authorities replace the bundle, so it comes with them.
        authorities = systemFolder.isEmpty() ? systemBundle + added : added;
        curl_blob blob { authorities.data(), size_t(authorities.size()), CURL_BLOB_COPY };
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }

    static size_t onHeader(char *data, size_t, size_t size, void *self)
    {
        auto *transfer = static_cast<HttpTransferThread *>(self);
        transfer->sinceActivity.restart();
        // The status line of each answer, redirects included: the last one is the final's.
        const QByteArray line(data, qsizetype(size));
        if (line.startsWith("HTTP/")) {
            const QList<QByteArray> parts = line.trimmed().split(' ');
            transfer->reason = parts.mid(2).join(' ');
        }
        return size;
    }

    static size_t onBody(char *data, size_t, size_t size, void *self)
    {
        auto *transfer = static_cast<HttpTransferThread *>(self);
        transfer->sinceActivity.restart();
        if (!transfer->begun && !transfer->beginSink())
            return CURL_WRITEFUNC_ERROR;
        if (!transfer->sink->take(data, qint64(size))) {
            transfer->refused = true;
            return CURL_WRITEFUNC_ERROR;
        }
        transfer->received += qint64(size);
        return size;
    }

    // Gives the sink the head of the final answer, as libcurl parsed it.
    bool beginSink()
    {
        begun = true;
        HttpResponseHead head;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        head.status = int(status);
        head.reason = reason;
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        head.contentLength = length;
        curl_header *header = nullptr;
        while ((header = curl_easy_nextheader(easy, CURLH_HEADER, -1, header)))
            head.headers.append({ QByteArray(header->name), QByteArray(header->value) });
        if (!sink->begin(head))
            refused = true;
        return !refused;
    }

    void complete(CURLcode code)
    {
        // An answer without a body reaches the sink here.
        if (code == CURLE_OK && !begun)
            beginSink();
        if (refused) {
            finish(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
        } else if (code == CURLE_OK) {
            finish(QNetworkReply::NoError, QString());
        } else {
            long redirects = 0;
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
            const auto failure
                = failureOf(code, current.url, QString::fromUtf8(errorText), redirects);
            finish(failure.first, failure.second);
        }
        // The handle stays in the multi handle until the next GET, which looks at its
        // connection first.
        active = false;
    }

    void tellProgress()
    {
        told = received;
        sinceTold.start();
        onProgress(current.id, received);
    }

    void finish(QNetworkReply::NetworkError error, const QString &text)
    {
        if (received != told)
            tellProgress();
        onFinished(current.id, error, text);
        sink.reset();
    }

    // Ends the running transfer without a word; its connection is not kept.
    void endTransfer()
    {
        if (active && easy) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_reset(easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        active = false;
        sink.reset();
    }

    void release()
    {
        if (easy) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        curl_slist_free_all(headerList);
        curl_slist_free_all(connectList);
        headerList = connectList = nullptr;
    }

    std::mutex lock;
    std::deque<Command> commands;
    CURLM *multi = nullptr;

    // Touched on this thread only.
    CURL *easy = nullptr;
    curl_slist *headerList = nullptr;
    curl_slist *connectList = nullptr;
    bool systemChecked = false;
    QByteArray systemFolder;
    QByteArray systemBundle;
    QByteArray authorities;
    char errorText[CURL_ERROR_SIZE] = {};
    HttpGet current;
    std::shared_ptr<HttpBodySink> sink;
    bool active = false;
    bool begun = false;
    bool refused = false;
    QByteArray reason;
    qint64 received = 0;
    qint64 told = 0;
    QElapsedTimer sinceTold;
    QElapsedTimer sinceActivity;
};

HttpRangeReply::HttpRangeReply(quint64 id, const QUrl &url, int transferTimeoutMs,
    const std::shared_ptr<HttpBodySink> &sink, HttpRangeClient *client)
    : QObject(client)
    , id(id)
    , requestUrl(url)
    , timeoutMs(transferTimeoutMs)
    , sink(sink)
    , client(client)
{ }

HttpRangeReply::~HttpRangeReply()
{
    if (done)
        return;
    sink->stop();
    if (client)
        client->cancel(id);
}

QUrl HttpRangeReply::url() const
{
    return requestUrl;
}

int HttpRangeReply::transferTimeout() const
{
    return timeoutMs;
}

bool HttpRangeReply::isFinished() const
{
    return done;
}

QNetworkReply::NetworkError HttpRangeReply::error() const
{
    return failure;
}

QString HttpRangeReply::errorString() const
{
    return failureText;
}

void HttpRangeReply::abort()
{
    if (done)
        return;
    // The sink may be taking bytes on the transfer's thread right now: this waits for that.
    sink->stop();
    if (client)
        client->cancel(id);
    onFinished(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
}

void HttpRangeReply::onFinished(QNetworkReply::NetworkError error, const QString &text)
{
    if (done)
        return;
    done = true;
    failure = error;
    failureText = text;
    emit finished();
    if (client)
        emit client->finished(this);
}

HttpRangeClient::HttpRangeClient(QObject *parent)
    : QObject(parent)
    , thread(std::make_unique<HttpTransferThread>())
{
    // Called on the transfer's thread; queued to this one, and dropped once this is gone.
    thread->onProgress = [this](quint64 id, qint64 bytes) {
        QMetaObject::invokeMethod(
            this,
            [this, id, bytes] {
                if (current && current->id == id && !current->done)
                    emit current->downloadProgress(bytes, -1);
            },
            Qt::QueuedConnection);
    };
    thread->onFinished
        = [this](quint64 id, QNetworkReply::NetworkError error, const QString &text) {
              QMetaObject::invokeMethod(
                  this,
                  [this, id, error, text] {
                      if (current && current->id == id)
                          current->onFinished(error, text);
                  },
                  Qt::QueuedConnection);
          };
    thread->start();
}

HttpRangeClient::~HttpRangeClient()
{
    // Replies are children: none may call back into a client half gone.
    for (HttpRangeReply *reply : findChildren<HttpRangeReply *>(Qt::FindDirectChildrenOnly)) {
        if (!reply->done)
            reply->sink->stop();
        reply->client = nullptr;
    }
    thread.reset();
}

HttpRangeReply *HttpRangeClient::get(const QUrl &url, const HttpHeaders &headers,
    int transferTimeoutMs, const std::shared_ptr<HttpBodySink> &sink)
{
    if (current && !current->done)
        current->abort();
    HttpGet get;
    get.id = ++lastId;
    get.url = url;
    get.headers = headers;
    get.transferTimeoutMs = transferTimeoutMs;
    get.connectTo = connectTo;
    auto *reply = new HttpRangeReply(get.id, url, transferTimeoutMs, sink, this);
    current = reply;
    thread->startGet(get, sink);
    return reply;
}

void HttpRangeClient::setConnectTo(const QStringList &entries)
{
    connectTo = entries;
}

void HttpRangeClient::cancel(quint64 id)
{
    thread->cancel(id);
}

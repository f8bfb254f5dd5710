/*
 * Writes one window of a file's bytes as the body sink of a GET, and tells the thread that started
 * it how the answer was used. begin sorts the answer's head: a 206 whose Content-Range is the
 * window asked for goes to fd, a 200 that is not a web page and has the catalogue's length goes to
 * a ".part" file, and any other answer is refused with words for failure(). take writes into the
 * chosen file, never beyond the allowance. commitWholeFile then renames the ".part" file over path
 * or removes it. One mutex guards every field, because stop and the getters may run on a thread
 * other than begin and take.
 */
#include "windowwriter.h"

#include <QDir>
#include <QFile>
#include <QLocale>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A decimal number of digits only, small enough for a file offset; -1 otherwise.
qint64 parseOffset(const QByteArray &text)
{
    // At most 18 digits: 999999999999999999 still fits in qint64, so the loop cannot overflow.
    if (text.isEmpty() || text.size() > 18)
        return -1;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

struct ContentRange
{
    qint64 first = -1;
    qint64 last = -1;
    // -1 when the server did not say ("*").
    qint64 total = -1;
    bool valid = false;
};

// "bytes FIRST-LAST/TOTAL", every number whole.
ContentRange parseContentRange(const QByteArray &value)
{
    ContentRange range;
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes "))
        return range;
    // "bytes 100-199/1000" gives spec "100-199/1000", dash 3 and slash 7.
    const QByteArray spec = text.mid(6).trimmed();
    const qsizetype dash = spec.indexOf('-');
    const qsizetype slash = spec.indexOf('/');
    // A dash at 0 means no first offset, and the slash must come after the dash.
    if (dash <= 0 || slash <= dash)
        return range;
    range.first = parseOffset(spec.left(dash));
    range.last = parseOffset(spec.mid(dash + 1, slash - dash - 1));
    const QByteArray total = spec.mid(slash + 1);
    range.total = total == "*" ? -1 : parseOffset(total);
    // The last byte must lie inside the total: "bytes 0-999/1000" holds, "bytes 0-1000/1000" does
    // not. A total that is neither "*" nor a number gives -1 and fails too.
    range.valid = range.first >= 0 && range.last >= range.first
        && (total == "*" || range.total > range.last);
    return range;
}

QString number(qint64 value)
{
    // The C locale adds no group separators, so the user's locale never changes how a byte count
    // reads.
    return QLocale::c().toString(value);
}

// Words for an answer that is neither the window nor the whole file, by its status.
QString answerWords(int status, const QByteArray &reason)
{
    // 404 with "Not Found" reads "The server answered 404 (Not Found): the file is not there".
    const QString said = reason.trimmed().isEmpty()
        ? QString()
        : QStringLiteral(" (%1)").arg(httpOneLine(QString::fromLatin1(reason)));
    const QString answered = QStringLiteral("The server answered %1").arg(status) + said;
    if (status >= 300 && status < 400)
        return QStringLiteral("The server answered %1 without a new address").arg(status) + said;
    if (status == 401 || status == 403 || status == 407)
        return answered
            + QStringLiteral(": it wants an access token it accepts (QUORVANE_MODEL_TOKEN)");
    if (status == 404 || status == 410)
        return answered + QStringLiteral(": the file is not there");
    if (status == 416)
        return answered + QStringLiteral(": the part asked for is not in the file");
    // Tested before the 500 range, so a 503 gets the busy words.
    if (status == 429 || status == 503)
        return answered + QStringLiteral(": it is busy, try again later");
    if (status >= 500)
        return answered + QStringLiteral(": it failed to send the file");
    if (status >= 400)
        return answered + QStringLiteral(": it refused the request");
    return answered + QStringLiteral(" instead of the file");
}

bool isPage(const HttpHeaders &headers)
{
    // Parameters such as "; charset=utf-8" still match by prefix, and lowercasing lets "Text/HTML"
    // match.
    const QByteArray type = httpHeaderValue(headers, "Content-Type").trimmed().toLower();
    return type.startsWith("text/html") || type.startsWith("application/xhtml");
}

} // namespace

WindowWriter::WindowWriter(int fd, const QString &path, qint64 windowStart, qint64 windowLength,
    qint64 expectedSize, const QByteArray &validator)
    : fd(fd)
    , path(path)
    , start(windowStart)
    , length(windowLength)
    , expectedSize(expectedSize)
    , sentValidator(validator)
    , allowance(windowLength)
{
    // A writer without a file fails at once, so begin refuses the answer before any body is read.
    if (fd < 0)
        failWrite(EBADF);
}

WindowWriter::~WindowWriter()
{
    if (fd >= 0)
        ::close(fd);
    // A ".part" file still open was never committed, so what it holds is removed.
    if (wholeFd >= 0) {
        ::close(wholeFd);
        QFile::remove(wholeFilePath(path));
    }
}

QString WindowWriter::wholeFilePath(const QString &path)
{
    return path + QStringLiteral(".part");
}

QByteArray WindowWriter::validatorOf(const HttpHeaders &headers)
{
    const QByteArray etag = httpHeaderValue(headers, "ETag").trimmed();
    // A weak ETag may stay the same while the bytes change: it cannot guard a range.
    if (etag.startsWith('"'))
        return etag;
    // Otherwise the Last-Modified date stands in; empty when the server sends neither.
    return httpHeaderValue(headers, "Last-Modified").trimmed();
}

bool WindowWriter::begin(const HttpResponseHead &head)
{
    const std::lock_guard<std::mutex> guard(lock);
    // After stop or a write failure nothing more is accepted.
    if (stopped || failedToWrite)
        return false;
    announcedLength = head.contentLength;
    validator = validatorOf(head.headers);
    if (head.status == 206)
        return takeRange(head);
    if (head.status == 200)
        return takeWholeFile(head);
    // An error's page, or any other answer, is not read at all.
    return refuse(answerWords(head.status, head.reason));
}

bool WindowWriter::refuse(const QString &words)
{
    decided = Use::Discard;
    why = words;
    return false;
}

bool WindowWriter::takeRange(const HttpResponseHead &head)
{
    const QByteArray value = httpHeaderValue(head.headers, "Content-Range");
    const ContentRange range = parseContentRange(value);
    // A negative length is an open window, so any last byte the server names is accepted; start
    // 100 with length 100 needs last 199.
    const qint64 last = length < 0 ? range.last : start + length - 1;
    // With a catalogue size, the server's total must equal it: "bytes 100-199/1000" passes for
    // start 100, length 100 and size 1000.
    const qint64 total = expectedSize > 0 ? expectedSize : range.total;
    if (!range.valid || range.first != start || range.last != last || range.total != total) {
        const QString asked = length < 0
            ? QStringLiteral("bytes %1-").arg(start)
            : QStringLiteral("bytes %1-%2/%3").arg(start).arg(last).arg(total);
        return refuse(
            QStringLiteral("The server sent another part of the file than the one asked for (%1 "
                           "instead of %2)")
                .arg(httpOneLine(QString::fromLatin1(value), 100), asked));
    }
    // A server that ignores If-Range may still say that the part comes from another file.
    const bool sameKind = sentValidator.startsWith('"') == validator.startsWith('"');
    if (!sentValidator.isEmpty() && !validator.isEmpty() && sameKind && validator != sentValidator)
        return refuse(QStringLiteral("The file changed on the server since its first part came; "
                                     "delete the download and start it again"));
    decided = Use::Append;
    return true;
}

bool WindowWriter::takeWholeFile(const HttpResponseHead &head)
{
    // Sent instead of the part asked for with If-Range, a whole file is another version of it.
    const bool changed = !sentValidator.isEmpty() && validator != sentValidator;
    if (isPage(head.headers))
        return refuse(QStringLiteral("The server sent a web page instead of the file"));
    // An unknown announced length (-1) passes here; take enforces the size while bytes come.
    if (expectedSize > 0 && announcedLength >= 0 && announcedLength != expectedSize) {
        if (changed)
            return refuse(QStringLiteral("The file changed on the server: it now has %1 bytes, "
                                         "the catalogue's has %2")
                              .arg(number(announcedLength), number(expectedSize)));
        return refuse(QStringLiteral("The server sent a whole file of %1 bytes instead of the "
                                     "catalogue's %2")
                          .arg(number(announcedLength), number(expectedSize)));
    }
    const QString whole = wholeFilePath(path);
    // O_TRUNC drops what an earlier run left, O_NOFOLLOW makes open fail on a symbolic link there,
    // and O_CLOEXEC keeps the descriptor out of child processes.
    wholeFd = ::open(QFile::encodeName(whole).constData(),
        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (wholeFd < 0) {
        failedToWrite = true;
        why = cannotWrite(whole, qt_error_string(errno));
        return false;
    }
    decided = Use::ReplaceFile;
    // The window becomes the whole file from offset 0; an unknown size makes the allowance -1,
    // without limit.
    start = 0;
    length = expectedSize > 0 ? expectedSize : -1;
    allowance = length;
    return true;
}

bool WindowWriter::take(const char *data, qint64 size)
{
    const std::lock_guard<std::mutex> guard(lock);
    if (stopped || failedToWrite || decided == Use::Discard)
        return false;
    // An allowance of 100 with 150 bytes offered writes 100.
    const qint64 n = allowance < 0 ? size : qMin(size, allowance);
    if (n > 0 && !writeAll(data, n))
        return false;
    written += n;
    // Only a positive allowance counts down, so -1 stays without limit.
    if (allowance > 0)
        allowance -= n;
    if (n < size && decided == Use::ReplaceFile) {
        // A whole file longer than the catalogue's is another file.
        why = QStringLiteral("The server sent a whole file longer than the catalogue's %1 bytes")
                  .arg(number(expectedSize));
        decided = Use::Discard;
        return false;
    }
    // Waiting for the end of a body that goes on, or that the server announced as longer, only
    // brings bytes that must not reach the file.
    if (n < size || (allowance == 0 && announcedLength > length)) {
        cut = true;
        return false;
    }
    return true;
}

bool WindowWriter::commitWholeFile(bool transferComplete)
{
    const std::lock_guard<std::mutex> guard(lock);
    if (wholeFd < 0)
        return false;
    // A known size is decided by the byte count, an unknown one only by the transfer having
    // completed.
    const bool whole = decided == Use::ReplaceFile && !failedToWrite
        && (expectedSize > 0 ? written == expectedSize : transferComplete);
    ::close(wholeFd);
    wholeFd = -1;
    const QByteArray from = QFile::encodeName(wholeFilePath(path));
    // On success rename replaces path in one step, so path never holds half a file.
    if (whole && ::rename(from.constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    // The reason is the rename's errno.
    if (whole)
        failWrite(errno);
    ::unlink(from.constData());
    // Only when nothing else explained it: 500 of 1000 bytes reads "The server sent 500 bytes of
    // the whole file, not the catalogue's 1000".
    if (why.isEmpty())
        why = QStringLiteral("The server sent %1 bytes of the whole file, not the catalogue's %2")
                  .arg(number(written), number(expectedSize));
    return false;
}

bool WindowWriter::writeAll(const char *data, qint64 size)
{
    // The target follows the decision, so a whole file never lands in the window's descriptor.
    const int target = decided == Use::ReplaceFile ? wholeFd : fd;
    while (size > 0) {
        // write may take fewer bytes than offered, so the loop goes on from where it stopped.
        // EINTR is retried, and a return of 0 counts as ENOSPC so that the loop cannot spin.
        const ssize_t n = ::write(target, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failWrite(n < 0 ? errno : ENOSPC);
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

void WindowWriter::failWrite(int error)
{
    failedToWrite = true;
    why = cannotWrite(path, qt_error_string(error));
}

QString WindowWriter::cannotWrite(const QString &path, const QString &reason)
{
    return QStringLiteral("Cannot write %1: %2").arg(QDir::toNativeSeparators(path), reason);
}

void WindowWriter::stop()
{
    const std::lock_guard<std::mutex> guard(lock);
    // A take already running holds the lock, so stop waits for it; once stop returns, every later
    // take sees the flag.
    stopped = true;
}

WindowWriter::Use WindowWriter::use() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return decided;
}

qint64 WindowWriter::windowStart() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return start;
}

qint64 WindowWriter::windowLength() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return length;
}

qint64 WindowWriter::fileBytes() const
{
    const std::lock_guard<std::mutex> guard(lock);
    // The offset reached in the file: start 100 with 50 bytes written gives 150.
    return start + written;
}

bool WindowWriter::wasCut() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return cut;
}

bool WindowWriter::writeFailed() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return failedToWrite;
}

QString WindowWriter::failure() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return why;
}

QByteArray WindowWriter::answerValidator() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return validator;
}

#include "docreader.h"

#include "doc.h"

#include <folioscope/folioscope.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPdfDocument>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <string_view>
#include <vector>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace {

std::atomic<bool> programEnding { false };

class DocumentPool : public QThreadPool
{
public:
    DocumentPool() { setMaxThreadCount(2); }
    // The ending process waits here for the work under way, which stops at its next slice (it
    // was told when the event loop ended, and is told here when there was none).
    ~DocumentPool() override { programEnding = true; }
};
Q_GLOBAL_STATIC(DocumentPool, documentPool)

std::function<void(const QString &)> beforeOpen;

const char *const NoMemory = "there is not enough memory to hold it";
const char *const Changed = "its file has changed";
const char *const TooLarge = "it is larger than 2 GB";
const char *const NotRegular = "it is not a regular file (a FIFO or a device, for instance)";
// In the words scrivex uses for the same findings.
const char *const Empty = "it is empty, not a PDF file";
const char *const NotPdf = "it is not a PDF file";
const char *const Damaged = "it is a damaged PDF file and cannot be read";

// Files are read, compared and hashed this much at a time, so that the end of the program
// stops them within a fraction of a second.
constexpr qint64 Slice = qint64(16) << 20;

#ifdef Q_OS_LINUX
// Whole pages of a buffer's bytes, or an empty range for a small one.
std::pair<quintptr, quintptr> largePages(const QByteArray &bytes)
{
    constexpr qsizetype Large = qsizetype(64) << 20;
    if (bytes.size() < Large)
        return {};
    const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr begin = (quintptr(bytes.constData()) + page - 1) & ~(page - 1);
    const quintptr end = (quintptr(bytes.constData()) + quintptr(bytes.size())) & ~(page - 1);
    return { begin, end };
}
#endif

// Each scrivex run is a fork of this process, and a fork copies the page tables of all the
// memory held: 120 ms for a file of 3 GB. The child only starts scrivex, so a large file's bytes
// stay out of it. Buffers this large are mappings of their own, never reused once freed.
void keepOutOfForks(const QByteArray &bytes)
{
#ifdef Q_OS_LINUX
    const auto [begin, end] = largePages(bytes);
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTFORK);
#else
    Q_UNUSED(bytes);
#endif
}

// Opens a regular file for reading. The open does not wait: a FIFO put in the place of the file
// that was looked at would wait for a writer for good. What was opened decides, not the name.
// Empty when it is open, else why not.
QString openRegularFile(QFile &file, const QString &localPath)
{
    if (beforeOpen)
        beforeOpen(localPath);
#ifdef Q_OS_UNIX
    const int descriptor
        = ::open(QFile::encodeName(localPath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return QStringLiteral("it cannot be opened: ") + qt_error_string(errno);
    struct stat info;
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return QString::fromLatin1(NotRegular);
    }
    if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return QStringLiteral("it cannot be opened: ") + file.errorString();
#else
    if (!QFileInfo(localPath).isFile())
        return QString::fromLatin1(NotRegular);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("it cannot be opened: ") + file.errorString();
#endif
    return QString();
}

// The whole file, a slice at a time, up to one byte past MaxFileSize; empty once the program
// ends. Throws std::bad_alloc when the bytes cannot be had.
QByteArray readContents(QFile &file)
{
    QByteArray contents(
        qBound<qint64>(0, file.size(), DocReader::MaxFileSize + 1), Qt::Uninitialized);
    qint64 filled = 0;
    for (;;) {
        if (programEnding)
            return QByteArray();
        // Read to the end, not to the size seen: the file may still be growing.
        if (filled == contents.size()) {
            if (filled > DocReader::MaxFileSize)
                break;
            contents.resize(qMin(filled + Slice, DocReader::MaxFileSize + 1));
        }
        const qint64 read
            = file.read(contents.data() + filled, qMin(Slice, contents.size() - filled));
        if (read <= 0)
            break;
        filled += read;
    }
    contents.truncate(filled);
    keepOutOfForks(contents);
    return contents;
}

// What scrivex finds first, found here with a small buffer before the file is held: a file that
// fails it needs neither QtPdf nor a scrivex run, which take a minute on a large one. Every
// readable PDF holds at least its catalogue and page tree as numbered objects ("1 0 obj").
// Leaves the file at its start.
const char *unreadable(QFile &file)
{
    constexpr qint64 BlockSize = 1 << 20;
    // Two bytes of the block before, for a keyword cut by the block's start.
    constexpr qint64 Carried = 2;
    std::vector<char> buffer(Carried + BlockSize, '\0');
    qint64 read = file.read(buffer.data() + Carried, BlockSize);
    const char *failure = nullptr;
    if (read <= 0) {
        failure = Empty;
    } else if (std::string_view(buffer.data() + Carried, size_t(qMin<qint64>(read, 1024)))
                   .find("%PDF-")
        == std::string_view::npos) {
        // Readers look for the header in the first kilobyte.
        failure = NotPdf;
    } else {
        failure = Damaged;
        while (read > 0 && !programEnding) {
            if (std::string_view(buffer.data(), size_t(Carried + read)).find("obj")
                != std::string_view::npos) {
                failure = nullptr;
                break;
            }
            std::copy_n(buffer.data() + read, Carried, buffer.data());
            read = file.read(buffer.data() + Carried, BlockSize);
        }
    }
    file.seek(0);
    return programEnding ? nullptr : failure;
}

// The bytes QtPdf reads a document from. Once the program ends its reads fail, and QtPdf gives a
// long load up at once (the repair of a large file without a cross-reference table).
class DocumentBytes : public QBuffer
{
public:
    using QBuffer::QBuffer;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        return programEnding ? -1 : QBuffer::readData(data, maxSize);
    }
};

std::shared_ptr<OpenedPdf> openPdf(const QByteArray &contents, QThread *target)
{
    auto *document = new QPdfDocument;
    auto *source = new DocumentBytes(document);
    source->setData(contents);
    source->open(QIODevice::ReadOnly);
    document->setProperty(Folioscope::SourceDataProperty, contents);
    // Loaded from a file, QtPdf goes on reading it for as long as the document lives, and a file
    // shrunk or rewritten in place makes it spin for good. From memory it needs nothing more.
    document->load(source);
    document->moveToThread(target);
    return std::make_shared<OpenedPdf>(document);
}

DocSource failed(const QString &path, const char *failure)
{
    DocSource source;
    source.path = path;
    source.failure = QString::fromLatin1(failure);
    return source;
}

} // namespace

OpenedPdf::OpenedPdf(QPdfDocument *document)
    : m_document(document)
{ }

OpenedPdf::~OpenedPdf()
{
    // The last holder can be a worker thread: the document is freed on its own thread.
    if (!m_claimed)
        m_document->deleteLater();
}

QPdfDocument *OpenedPdf::claim()
{
    return m_claimed.exchange(true) ? nullptr : m_document;
}

DocReader::DocReader(QObject *parent)
    : QObject(parent)
{
    // Nothing read from here on would be shown: the work under way stops while the program
    // takes itself down, rather than after.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, [] { programEnding = true; });
}

DocReader::~DocReader() = default;

void DocReader::read(const QString &path)
{
    m_waiting.append(path);
    if (m_reading.isNull())
        startNext();
}

bool DocReader::isReading() const
{
    return !m_reading.isNull();
}

bool DocReader::isQueued(const QString &path) const
{
    return m_reading == path || m_waiting.contains(path);
}

void DocReader::startNext()
{
    if (m_waiting.isEmpty()) {
        m_reading = QString();
        return;
    }
    m_reading = m_waiting.takeFirst();
    whenFinished(this, QtConcurrent::run(pool(), &DocReader::load, m_reading, thread()),
        [this](const DocSource &source) {
            // The next read is under way before anyone hears of this one, so that isReading()
            // tells whether more documents are coming.
            startNext();
            emit loaded(source);
        });
}

DocSource DocReader::load(const QString &path, QThread *target)
{
    DocSource source;
    source.path = path;
    const QString localPath = localPathOf(path);
    if (isPdfFile(localPath)) {
        QFile file;
        const QString notOpened = openRegularFile(file, localPath);
        if (!notOpened.isEmpty()) {
            source.failure = notOpened;
            return source;
        }
        if (file.size() > MaxFileSize)
            return failed(path, TooLarge);
        if (const char *failure = unreadable(file))
            return failed(path, failure);
        try {
            source.contents = readContents(file);
        } catch (const std::bad_alloc &) {
            return failed(path, NoMemory);
        }
        // It may have grown while it was read.
        if (source.contents.size() > MaxFileSize) {
            release(std::move(source.contents));
            return failed(path, TooLarge);
        }
    }
    source.pdfDocument = openPdf(source.contents, target);
    return source;
}

DocSource DocReader::reload(
    const QString &path, qint64 size, QFuture<QByteArray> digest, bool openPdf, QThread *target)
{
    const QString localPath = localPathOf(path);
    QFile file;
    // A file of another size cannot hold the same bytes: nothing to read.
    if (!isPdfFile(localPath) || !openRegularFile(file, localPath).isEmpty() || file.size() != size)
        return failed(path, Changed);
    DocSource source;
    source.path = path;
    try {
        source.contents = readContents(file);
    } catch (const std::bad_alloc &) {
        return failed(path, NoMemory);
    }
    if (source.contents.size() != size || Doc::digestOf(source.contents) != digest.result())
        return failed(path, Changed);
    if (openPdf)
        source.pdfDocument = ::openPdf(source.contents, target);
    else
        release(std::move(source.contents));
    return source;
}

void DocReader::release(QByteArray &&bytes)
{
#ifdef Q_OS_LINUX
    // Unmapping gigabytes at once holds the process's memory map long enough to stall the GUI
    // thread's next page fault; given back a slice at a time, the final unmapping is quick.
    const auto [begin, end] = largePages(bytes);
    if (bytes.isDetached() && end > begin) {
        constexpr quintptr Slice = quintptr(64) << 20;
        for (quintptr at = begin; at < end; at += Slice)
            madvise(reinterpret_cast<void *>(at), qMin(Slice, end - at), MADV_DONTNEED);
    }
#endif
    bytes = QByteArray();
}

bool DocReader::fileHolds(const QString &localPath, const QByteArray &contents)
{
    QFile file;
    if (!isPdfFile(localPath) || !openRegularFile(file, localPath).isEmpty()
        || file.size() != contents.size())
        return false;
    // Block by block: the file is not held a second time.
    constexpr qint64 BlockSize = 1 << 20;
    QByteArray block;
    for (qint64 offset = 0; offset < contents.size(); offset += BlockSize) {
        if (programEnding)
            return false;
        block = file.read(BlockSize);
        if (block.isEmpty()
            || block
                != QByteArrayView(contents).sliced(
                    offset, qMin<qint64>(BlockSize, contents.size() - offset)))
            return false;
    }
    return file.atEnd();
}

QThreadPool *DocReader::pool()
{
    return documentPool();
}

bool DocReader::programEnds()
{
    return programEnding;
}

void DocReader::setBeforeOpen(std::function<void(const QString &)> hook)
{
    beforeOpen = std::move(hook);
}

QString DocReader::localPathOf(const QString &path)
{
    const QUrl url(path);
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

bool DocReader::isPdfFile(const QString &localPath)
{
    // A pipe or a device could block the read for good, and a video dropped by mistake is no
    // PDF however it begins.
    return !localPath.isEmpty() && localPath.toLower().endsWith(QLatin1String(".pdf"))
        && QFileInfo(localPath).isFile();
}

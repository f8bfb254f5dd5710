#ifndef WINDOWWRITER_H
#define WINDOWWRITER_H

#include "httprangeclient.h"

#include <QString>

#include <mutex>

// Writes one ranged answer of a model download, on the transfer's thread: a 206 for exactly the
// window asked for, of a file of the catalogue's size, is appended to the model file; a whole
// file sent with 200 goes to a file beside it, which replaces the model file only once all of it
// came at the catalogue's size; anything else (another range, an error page, another file, bytes
// past the window) never reaches a file. Read its outcome once its GET has finished or was
// stopped.
class WindowWriter : public HttpBodySink
{
public:
    // How the answer is taken, decided by its head.
    enum class Use { Undecided, Append, ReplaceFile, Discard };

    // Takes fd, a descriptor of the open model file, and closes it when done. windowLength is
    // -1 when the rest of a file of unknown size was asked for. validator is the one sent in
    // If-Range; empty when none was.
    WindowWriter(int fd, const QString &path, qint64 windowStart, qint64 windowLength,
        qint64 expectedSize, const QByteArray &validator = QByteArray());
    ~WindowWriter() override;

    // How a model file that cannot be written is told.
    static QString cannotWrite(const QString &path, const QString &reason);
    // Where a whole file sent with 200 is written until it is known to be whole.
    static QString wholeFilePath(const QString &path);
    // The validator of an answer for If-Range: its strong ETag, else its Last-Modified; empty
    // when it has neither.
    static QByteArray validatorOf(const HttpHeaders &headers);

    bool begin(const HttpResponseHead &head) override;
    bool take(const char *data, qint64 size) override;
    void stop() override;

    // A whole file that came with all its bytes takes the model file's place; true when it did.
    // Otherwise the file beside it is removed and the model file stays as it was.
    bool commitWholeFile(bool transferComplete);

    Use use() const;
    // Where the window started in the file: 0 once a whole file came instead.
    qint64 windowStart() const;
    qint64 windowLength() const;
    // The file's size by what was written: the window's start and its bytes written so far.
    qint64 fileBytes() const;
    // The server sent more than the window: the rest was dropped and the GET ended.
    bool wasCut() const;
    bool writeFailed() const;
    // Why the window was given up, in words; empty when it was not.
    QString failure() const;
    // The validator of the answer, as validatorOf gives it.
    QByteArray answerValidator() const;

private:
    bool takeRange(const HttpResponseHead &head);
    bool takeWholeFile(const HttpResponseHead &head);
    bool refuse(const QString &words);
    bool writeAll(const char *data, qint64 size);
    void failWrite(int error);

    mutable std::mutex lock;
    int fd;
    int wholeFd = -1;
    QString path;
    qint64 start;
    qint64 length;
    qint64 expectedSize;
    QByteArray sentValidator;
    QByteArray validator;
    // Bytes the window may still write; -1 when unknown.
    qint64 allowance;
    qint64 announcedLength = -1;
    qint64 written = 0;
    Use decided = Use::Undecided;
    bool stopped = false;
    bool cut = false;
    bool failedToWrite = false;
    QString why;
};

#endif // WINDOWWRITER_H

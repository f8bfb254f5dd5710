#ifndef MODELREPOSITORY_H
#define MODELREPOSITORY_H

#include <QObject>
#include <QSslServer>
#include <QString>
#include <QTcpServer>

// Serves the files of one folder over HTTPS the way a model repository does: GET
// /OWNER/REPO/resolve/main/FILE answers FILE of the folder, ranged requests with 206 and
// Content-Range, with an ETag and a Last-Modified, on a kept-alive connection. If-Range is
// honoured: a validator that is not the file's brings the whole file with 200. The OWNER picks a
// misbehaviour, so that one server covers every case:
//   norange      ignores Range: 200 with the whole file
//   short        answers only the first half of each asked range (a valid, shorter 206)
//   dropatN      for a range starting at byte N, sends half of it, then drops the connection
//   e404, e500   that status with an HTML body
//   endless500   500 announcing 10^17 bytes of body, and junk without end
//   longreason   500 whose reason phrase is 16 KiB of HTML
//   badrange     206 whose Content-Range starts one byte after the asked one
//   badend       206 whose Content-Range ends one byte before the asked end
//   badtotal     206 whose Content-Range gives 77 as the file's size
//   hugestart    206 whose Content-Range starts at 2^64
//   html200      a range not from the first byte: 200 with a 4 KiB HTML page
//   changed      a range not from the first byte comes from FILE.v2, another version of FILE
//   changedignoringifrange  the same, from a server that ignores If-Range
//   twoanswers   after each answer, an answer nobody asked for: the next range, of junk bytes
//   gzipchunked  "Transfer-Encoding: gzip, chunked"; gzipthenchunked: the two in two fields
//   slow         sends 64 KiB every 20 ms
//   redirect     answers 302 with the address of the file under the owner "ok"
//   hopsN        answers 302 to hops(N-1), and hops0 is "ok": N redirects in all
//   nolocation   answers 302 without a Location
//   otherport    answers 302 with the address under "ok" on another port of localhost
//   tohttp       answers 302 with the address under "ok" over plain HTTP on another port
//   longer       206 whose body runs 1 MiB of junk past the range, counted in Content-Length
//   longernolength  the same without a Content-Length; the connection closes after the body
//   larger       ignores Range: 200 whose Content-Length is ten times the file, junk after it
//   endless      206 with the range, then junk without end (no Content-Length)
//   endless200   ignores Range: 200 with the whole file, then junk without end
//   stall        announces the range, sends its first 1000 bytes, then nothing
//   elsewhere    answers 302 with the address of the file under "ok" on another host (127.0.0.1
//                instead of localhost)
//   loop         answers 302 with its own address, for ever
//   garbage      answers with a line that is no HTTP
//   chunked      206 with the range in chunks of uneven sizes (Transfer-Encoding: chunked)
//   oneperconnection  answers one request per connection, then closes it when the next comes,
//                unanswered and unlogged
// The same files are served at the same port on other addresses, each a server a client must
// refuse: 127.0.0.2 with the certificate, which names only localhost, 127.0.0.1 and 127.0.0.4;
// 127.0.0.3 with a certificate for it that has expired; 127.0.0.4 speaking TLS 1.1 only (where
// OpenSSL's configuration lets it).
// Every request answered is logged on standard output as "GET <path> range=<Range>
// ifrange=<If-Range> auth=<Authorization>", a missing header as "-".
class ModelRepository : public QObject
{
    Q_OBJECT

public:
    ModelRepository(const QString &root, QObject *parent = nullptr);

    // Port 0 takes any free port. The expired certificate and its key are beside the others,
    // named expired.pem and expired.key.
    bool listen(const QString &certificateFile, const QString &keyFile, quint16 port);
    quint16 port() const;
    quint16 otherPort() const;
    quint16 plainPort() const;

private:
    void onConnection();

    QString m_root;
    QSslServer m_server;
    QSslServer m_unnamed;
    QSslServer m_expired;
    QSslServer m_oldTls;
    // localhost on another port, and plain HTTP on a third.
    QSslServer m_otherPort;
    QTcpServer m_plain;
};

#endif // MODELREPOSITORY_H

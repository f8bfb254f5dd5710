/*
 * Holds one bubble's text, the time it was made (hours and minutes), its author id, a loading flag
 * and its references, and tells QML when the text or the loading flag changes. The text grows by
 * appendContents, which keeps the revision, or is replaced by setContents, which raises the
 * revision only when the new text does not begin with the old one. A view that reads contentsFrom
 * the length it last saw can then tell from the revision when it must start over.
 */
#include "message.h"

#include <QTime>
#include <QVariantMap>

Message::Message(const QString &contents, int userID, const QList<Chunk> &sources, QObject *parent)
    : QObject(parent)
    , m_contents(contents)
    , m_time(QTime::currentTime().toString(QStringLiteral("HH:mm")))
    , m_userID(userID)
    , m_sources(sources)
{ }

Message::Message(const QString &contents, int userID, QObject *parent)
    : Message(contents, userID, QList<Chunk>(), parent)
{ }

QString Message::contents() const
{
    return m_contents;
}

void Message::setContents(const QString &text)
{
    if (text == m_contents)
        return;
    // "Hel" to "Hello" keeps the revision, so a view that read 3 characters takes "lo"; "Hello" to
    // "Help" raises it, and the view reads again from 0.
    if (!text.startsWith(m_contents))
        ++m_revision;
    m_contents = text;
    emit contentsChanged(m_contents);
}

void Message::appendContents(const QString &text)
{
    if (text.isEmpty())
        return;
    m_contents += text;
    emit contentsChanged(m_contents);
}

QString Message::contentsFrom(int position) const
{
    // A negative position reads the whole text.
    return m_contents.mid(qMax(position, 0));
}

int Message::revision() const
{
    return m_revision;
}

QString Message::time() const
{
    return m_time;
}

int Message::userID() const
{
    return m_userID;
}

bool Message::loading() const
{
    return m_loading;
}

void Message::setLoading(bool loading)
{
    if (loading == m_loading)
        return;
    m_loading = loading;
    emit loadingChanged();
}

QList<Chunk> Message::sources() const
{
    return m_sources;
}

void Message::appendSources(const QVariantList &list)
{
    m_sources.reserve(m_sources.size() + list.size());
    for (const QVariant &v : list)
        m_sources.append(v.value<Chunk>());
}

const Chunk *Message::sourceAt(int i) const
{
    if (i < 0 || i >= m_sources.size())
        return nullptr;
    return &m_sources.at(i);
}

QVariantList Message::sourceEntries() const
{
    QVariantList entries;
    entries.reserve(m_sources.size());
    // Ids count from 1, so the first reference is {"id": 1}, although sourceAt counts from 0.
    for (int n = 1; n <= m_sources.size(); ++n)
        entries.append(QVariantMap { { QStringLiteral("id"), n } });
    return entries;
}

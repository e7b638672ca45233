#include "log/updatelog.h"

#include "platform/append_file.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

QString sanitizedLogLine(const QString& line)
{
    // "scheme://user:password@host" loses everything between "//" and the last "@" before the host.
    static const QRegularExpression userInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/?#\\s\"]*@"));
    QString out = line;
    out.replace(userInfo, QStringLiteral("\\1"));
    QString clean;
    clean.reserve(out.size());
    for (const QChar c : out) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || u == 0x85 || u == 0x2028 || u == 0x2029) {
            clean += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        } else {
            clean += c;
        }
    }
    return clean;
}

void appendUpdateLog(const QString& folder, const QStringList& lines)
{
    if (lines.isEmpty()) return;
    const QString path = folder + QLatin1Char('/') + QLatin1String(kUpdateLogName);
    const QFileInfo info(path);
    if (!info.isSymLink() && info.size() > kMaxUpdateLogBytes) {
        QFile::remove(path + QStringLiteral(".old"));
        QFile::rename(path, path + QStringLiteral(".old"));
    }
    const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    QByteArray text;
    for (const QString& raw : lines) {
        const QString line = sanitizedLogLine(raw);
        qWarning("desktop-updater: %s", qUtf8Printable(line));
        text += (stamp + QLatin1Char(' ') + line + QLatin1Char('\n')).toUtf8();
    }
#ifdef Q_OS_WIN
    const QByteArray name = path.toUtf8();  // the Windows side takes UTF-8
#else
    const QByteArray name = QFile::encodeName(path);
#endif
    if (fileutil::appendNoFollow(name.toStdString(), text.toStdString())) return;
    // The log is the updater's own file with one name: a second name of another file (a hard
    // link), a link or a FIFO in its place is never written through. That name goes itself,
    // and the log starts afresh; a folder there is left alone (and nothing is logged).
    const QFileInfo now(path);
    if ((now.exists() || now.isSymLink()) && (now.isSymLink() || !now.isDir()) && QFile::remove(path)) {
        fileutil::appendNoFollow(name.toStdString(), text.toStdString());
    }
}

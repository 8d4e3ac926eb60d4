#pragma once
// A file that a command writes whole (a report, the settings file): never replaced by
// something of another kind. A regular file (or a name not yet taken) gets the new bytes
// through a temporary file beside it that is renamed over it once it is complete, so that a
// reader sees the old file or the new one, never half of one. Anything else is written in
// place: a device such as /dev/null, a named pipe (its reader gets the bytes; the write waits
// for one), a terminal. A symbolic link is followed to the file it names, which is written by
// the same rule; the link stays a link.

#include <QByteArray>
#include <QString>

namespace kesto {

// The file a path names once its symbolic links are followed (the path itself when it is
// none; the last link's target when that does not exist yet).
QString ResolvedFilePath(const QString& path);

// Writes `bytes` as the whole content of `path` by the rule above. False with the system's
// reason in *reason (a folder, a file that cannot be created or written, a full disk); a
// regular file is then left as it was.
bool WriteWholeFile(const QString& path, const QByteArray& bytes, QString* reason);

}  // namespace kesto

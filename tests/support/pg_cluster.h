/*
 * Gives a test a private database server that it can start, stop, crash and query. Constructing
 * the object only prepares the data folder and its settings; a caller checks made(), calls
 * enableTls() first if it wants TLS, then start(), and only then runs SQL or adds roles. The tools
 * that make and run the cluster are started as the same system user, so that user owns the files
 * they create. The port and the data folder stay the same across restarts.
 */
#pragma once
// A PostgreSQL server of the test's own: a cluster made with initdb in a temporary folder,
// listening on a free port of 127.0.0.1 only (and on a socket in that folder), started and
// stopped with pg_ctl, removed with the folder. Run as the system's "postgres" user when the
// tests run as root (the server refuses root). A server that cannot be had says why.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace kesto::test {

class PgCluster {
 public:
  // Each early return leaves made_ false and a reason in why_, so the destructor then has no
  // server to stop.
  PgCluster() {
    if (!dir_.isValid()) {
      why_ = QStringLiteral("no temporary folder");
      return;
    }
    bin_ = FindBin();
    if (bin_.isEmpty()) {
      why_ = QStringLiteral("PostgreSQL's server programs (initdb, pg_ctl) are not installed (Debian's postgresql)");
      return;
    }
    asPostgres_ = RunningAsRoot();
    data_ = QDir(dir_.path()).filePath(QStringLiteral("data"));
    // QTemporaryDir opens its folder to its owner alone, which is root here. The data folder is
    // not created by this code: initdb creates it as the server's user and so owns it.
    if (asPostgres_) {
      // The server's user must reach the folder and own its data.
      QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                              QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
    }
    QString out;
    // Local trust lets sql() connect through the socket without a password, while TCP connections
    // must give the role's password. --no-sync skips flushing a cluster that is thrown away
    // anyway.
    if (!run(QStringLiteral("initdb"), {QStringLiteral("-D"), data_, QStringLiteral("-U"), QStringLiteral("postgres"),
                                        QStringLiteral("--auth-local=trust"), QStringLiteral("--auth-host=scram-sha-256"),
                                        QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-sync")},
             &out)) {
      why_ = QStringLiteral("initdb failed: ") + out;
      return;
    }
    port_ = FreePort();
    // Appending is enough to override what initdb wrote, because PostgreSQL uses the last entry
    // when a setting is repeated.
    QFile conf(QDir(data_).filePath(QStringLiteral("postgresql.conf")));
    if (!conf.open(QIODevice::Append)) {
      why_ = QStringLiteral("postgresql.conf cannot be written");
      return;
    }
    // With fsync off, data already handed to the operating system still survives kill(), which
    // ends only the process.
    conf.write(QStringLiteral("listen_addresses = '127.0.0.1'\nport = %1\nunix_socket_directories = '%2'\n"
                              "fsync = off\nmax_connections = 40\n")
                   .arg(port_)
                   .arg(dir_.path())
                   .toUtf8());
    conf.close();
    made_ = true;
  }
  // The body runs before the members are destroyed, so the server is stopped before dir_ removes
  // its files. The result is ignored: pg_ctl merely fails if no server is running.
  ~PgCluster() {
    if (made_) stop();
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  bool made() const { return made_; }
  const QString& why() const { return why_; }
  int port() const { return port_; }
  QString folder() const { return dir_.path(); }
  QString dataFolder() const { return data_; }

  bool start() {
    QString out;
    // -w with -t 60 waits up to 60 seconds for the server to be ready, so SQL can follow at once.
    // -l sends the server's output to a file; otherwise it would inherit the pipe that
    // runProgram() reads.
    if (!run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), data_, QStringLiteral("-l"),
                                        QDir(dir_.path()).filePath(QStringLiteral("server.log")), QStringLiteral("-w"),
                                        QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("start")},
             &out)) {
      why_ = QStringLiteral("the server did not start: ") + out;
      return false;
    }
    return true;
  }
  bool stop() {
    // Fast mode disconnects clients and rolls back their transactions, so a session left open by
    // startSql() does not hold up the stop.
    return run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), data_, QStringLiteral("-m"), QStringLiteral("fast"),
                                          QStringLiteral("-w"), QStringLiteral("stop")});
  }
  // The server's main process ended at once (SIGKILL), as a crash would.
  bool kill() {
    // The first line of postmaster.pid is the main process's id. After an orderly stop the file is
    // gone and the answer is false.
    QFile pid(QDir(data_).filePath(QStringLiteral("postmaster.pid")));
    if (!pid.open(QIODevice::ReadOnly)) return false;
    const QByteArray first = pid.readLine().trimmed();
    // True means the signal was sent; nothing here waits for the process to disappear.
    return QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-KILL"), QString::fromLatin1(first)}) == 0;
  }

  // SQL run as the superuser over the folder's socket; true when psql succeeded.
  bool sql(const QString& statements, QString* output = nullptr, const QString& database = QStringLiteral("postgres")) {
    // libpq takes a host that begins with a slash as a socket folder, and the port then selects
    // the socket in it. -At prints bare values, so SELECT 1, 2 gives 1|2.
    return run(QStringLiteral("psql"), {QStringLiteral("-h"), dir_.path(), QStringLiteral("-p"), QString::number(port_),
                                        QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-d"), database,
                                        QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-At"),
                                        QStringLiteral("-c"), statements},
               output);
  }

  // SQL run as the superuser as sql() does, without waiting for it to end: the process, started
  // (null when it did not start). The caller ends it.
  std::unique_ptr<QProcess> startSql(const QString& statements, const QString& database = QStringLiteral("postgres")) {
    const QString program = QFile::exists(bin_ + QStringLiteral("/psql")) ? bin_ + QStringLiteral("/psql") : QStringLiteral("psql");
    const QStringList args{QStringLiteral("-h"), dir_.path(), QStringLiteral("-p"), QString::number(port_),
                           QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-d"), database,
                           QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-At"),
                           QStringLiteral("-c"), statements};
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::MergedChannels);
    if (asPostgres_)
      p->start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), program} + args);
    else
      p->start(program, args);
    // This shows only that the process began, not that it connected or ran any SQL. A caller that
    // depends on an effect, such as a lock, must wait for it separately.
    if (!p->waitForStarted()) return nullptr;
    return p;
  }

  // A login role with a password and a database it owns.
  bool addUserAndDatabase(const QString& user, const QString& password, const QString& database) {
    // Two calls are needed: psql sends one -c string as a single transaction, and CREATE DATABASE
    // cannot run inside one. The role comes first because the database names it as owner.
    return sql(QStringLiteral("CREATE ROLE \"%1\" LOGIN PASSWORD '%2'").arg(user, password)) &&
           sql(QStringLiteral("CREATE DATABASE \"%1\" OWNER \"%2\"").arg(database, user));
  }

  // TLS with a certificate for "localhost" (and 127.0.0.1) signed by a CA of the test's own,
  // whose certificate is caFile(); a second CA, otherCaFile(), signed nothing of it. Takes
  // effect at the next start.
  bool enableTls() {
    const QString d = data_;
    QFile ext(QDir(d).filePath(QStringLiteral("san.ext")));
    const auto openssl = [this](const QStringList& args) { return runProgram(QStringLiteral("openssl"), args); };
    // The order matters: the CA and the server's request must exist before the signing step, which
    // also reads the san.ext file. The chain stops at the first failure. The key is limited to its
    // owner because PostgreSQL refuses one that others can read.
    const bool made =
        openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                 QStringLiteral("-nodes"), QStringLiteral("-keyout"), d + QStringLiteral("/ca.key"), QStringLiteral("-out"),
                 d + QStringLiteral("/ca.crt"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=kesto test CA")}) &&
        openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                 QStringLiteral("-nodes"), QStringLiteral("-keyout"), d + QStringLiteral("/other-ca.key"), QStringLiteral("-out"),
                 d + QStringLiteral("/other-ca.crt"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=another CA")}) &&
        openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                 QStringLiteral("-keyout"), d + QStringLiteral("/server.key"), QStringLiteral("-out"),
                 d + QStringLiteral("/server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")}) &&
        runProgram(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ") + d +
                                                                    QStringLiteral("/san.ext")}) &&
        openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), d + QStringLiteral("/server.csr"),
                 QStringLiteral("-CA"), d + QStringLiteral("/ca.crt"), QStringLiteral("-CAkey"), d + QStringLiteral("/ca.key"),
                 QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), d + QStringLiteral("/server.crt"),
                 QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), d + QStringLiteral("/san.ext")}) &&
        runProgram(QStringLiteral("chmod"), {QStringLiteral("600"), d + QStringLiteral("/server.key")});
    // Returning before the settings are touched leaves a server that can still start without TLS.
    if (!made) return false;
    QFile conf(QDir(d).filePath(QStringLiteral("postgresql.conf")));
    if (!conf.open(QIODevice::Append)) return false;
    // Relative names are looked up in the data folder, where the files were just made.
    conf.write("ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n");
    return true;
  }
  QString caFile() const { return QDir(data_).filePath(QStringLiteral("ca.crt")); }
  QString otherCaFile() const { return QDir(data_).filePath(QStringLiteral("other-ca.crt")); }

  // A libpq connection string to this server over TCP.
  QString conninfo(const QString& user, const QString& database) const {
    // The port fills %1, then the two-argument call fills %2 and %3: port 5433, database d and
    // user u give "port=5433 dbname=d user=u". The password is left for the caller to add.
    return QStringLiteral("host=127.0.0.1 port=%1 dbname=%2 user=%3 connect_timeout=5").arg(port_).arg(database, user);
  }

 private:
  static bool RunningAsRoot() {
    QProcess id;
    id.start(QStringLiteral("id"), {QStringLiteral("-u")});
    id.waitForFinished(10000);
    return id.readAllStandardOutput().trimmed() == "0";
  }
  static QString FindBin() {
    QDir lib(QStringLiteral("/usr/lib/postgresql"));
    // Sorted by name and walked backwards, so with folders 14 and 16 the second is tried first. A
    // folder lacking either server program is passed over.
    QStringList versions = lib.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
      const QString bin = lib.filePath(*it + QStringLiteral("/bin"));
      if (QFile::exists(bin + QStringLiteral("/initdb")) && QFile::exists(bin + QStringLiteral("/pg_ctl"))) return bin;
    }
    const QString initdb = QStandardPaths::findExecutable(QStringLiteral("initdb"));
    return initdb.isEmpty() ? QString() : QFileInfo(initdb).absolutePath();
  }
  static int FreePort() {
    QTcpServer probe;
    // Port 0 asks the system for an unused port. The probe closes on return, leaving the number
    // for the server to bind.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  }
  bool run(const QString& tool, const QStringList& args, QString* output = nullptr) {
    // Only psql falls back to the search path, since FindBin() checks for initdb and pg_ctl but
    // not for psql.
    const QString program = tool == QLatin1String("psql") && !QFile::exists(bin_ + QStringLiteral("/psql"))
                                ? QStringLiteral("psql")
                                : bin_ + QLatin1Char('/') + tool;
    return runProgram(program, args, output);
  }
  // A program as the server's user.
  bool runProgram(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess p;
    // The "--" ends runuser's own options, so that arguments such as -D reach the program.
    if (asPostgres_)
      p.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), program} + args);
    else
      p.start(program, args);
    p.setProcessChannelMode(QProcess::MergedChannels);
    // Success needs all three: finished within 120 seconds, not crashed, and exit code 0. The
    // limit leaves room for the 60 seconds start() allows. Output is handed back on failure too,
    // which is how why_ gets its details.
    const bool ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output) *output = QString::fromUtf8(p.readAll());
    return ok;
  }

  QTemporaryDir dir_;
  QString bin_;
  QString data_;
  bool asPostgres_ = false;
  bool made_ = false;
  int port_ = 0;
  QString why_;
};

}  // namespace kesto::test

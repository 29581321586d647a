// plenwick-local-backend: the local stand-in for the hosted backend used by the
// tests. Started by scripts/local-backend; see backend/README.md.

#include "LocalBackendServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <cstdio>

namespace {

// Writes to stderr and ends the process with status 2; std::exit does not run destructors of local
// objects still alive in main.
[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "plenwick-local-backend: %s\n", qPrintable(message));
    std::exit(2);
}

// An unset variable gives an empty array. Removing it from the environment keeps it from being
// inherited by processes started from this one.
QByteArray takeSecret(const char *name)
{
    const QByteArray value = qgetenv(name);
    qunsetenv(name);
    return value;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("plenwick-local-backend"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Local backend for Plenwick's tests. The JWT secret and the anon key are read from the environment "
        "variables PLENWICK_LOCAL_JWT_SECRET and PLENWICK_LOCAL_ANON_KEY."));
    parser.addHelpOption();
    // Port 0 lets the operating system choose a free port; the one actually bound is printed once
    // listening.
    const QCommandLineOption listenOption(QStringLiteral("listen"), QStringLiteral("Loopback address and port."),
                                          QStringLiteral("host:port"), QStringLiteral("127.0.0.1:0"));
    const QCommandLineOption dbOption(
        QStringLiteral("db"), QStringLiteral("libpq connection string of the authenticator role (table calls)."),
        QStringLiteral("conninfo"));
    const QCommandLineOption authDbOption(QStringLiteral("auth-db"),
                                          QStringLiteral("libpq connection string of the owner role (auth schema)."),
                                          QStringLiteral("conninfo"));
    const QCommandLineOption confirmOption(QStringLiteral("confirm-email"),
                                           QStringLiteral("New accounts must confirm their e-mail address."));
    const QCommandLineOption lifetimeOption(QStringLiteral("jwt-expiry"),
                                            QStringLiteral("Access token lifetime in seconds (default 3600)."),
                                            QStringLiteral("seconds"), QStringLiteral("3600"));
    parser.addOptions({listenOption, dbOption, authDbOption, confirmOption, lifetimeOption});
    // process handles --help and unknown options and exits before any of the checks below.
    parser.process(app);

    ServerConfig config;
    config.jwtSecret = takeSecret("PLENWICK_LOCAL_JWT_SECRET");
    config.anonKey = takeSecret("PLENWICK_LOCAL_ANON_KEY");
    config.confirmEmail = parser.isSet(confirmOption);
    bool lifetimeOk = false;
    config.accessTokenLifetime = parser.value(lifetimeOption).toInt(&lifetimeOk);
    // The length is counted in bytes of the raw variable, not in characters.
    if (config.jwtSecret.size() < 32)
        fail(QStringLiteral("PLENWICK_LOCAL_JWT_SECRET must hold at least 32 characters"));
    if (config.anonKey.isEmpty())
        fail(QStringLiteral("PLENWICK_LOCAL_ANON_KEY is not set"));
    // A non-numeric value leaves lifetimeOk false; zero and negatives are refused as well.
    if (!lifetimeOk || config.accessTokenLifetime <= 0)
        fail(QStringLiteral("--jwt-expiry needs a positive number of seconds"));
    if (!parser.isSet(dbOption) || !parser.isSet(authDbOption))
        fail(QStringLiteral("--db and --auth-db are required"));

    const QString listen = parser.value(listenOption);
    // Splitting at the last colon lets an IPv6 host pass: "::1:8080" gives host ::1 and port 8080.
    // Without a colon both halves are the whole string, which the colon check below catches.
    const qsizetype colon = listen.lastIndexOf(QLatin1Char(':'));
    const QHostAddress host(listen.left(colon));
    bool portOk = false;
    const quint16 port = listen.mid(colon + 1).toUShort(&portOk);
    // The server holds the database's owner connection: never beyond this machine.
    if (colon < 0 || !portOk || host.isNull() || !host.isLoopback())
        fail(QStringLiteral("--listen takes a loopback address and a port, e.g. 127.0.0.1:0"));

    LocalBackendServer server(config, parser.value(dbOption).toUtf8(), parser.value(authDbOption).toUtf8());
    QString error;
    // The database is opened before binding, so a bad connection string fails before any port is
    // taken.
    if (!server.openDatabase(&error))
        fail(QStringLiteral("cannot connect to the database: %1").arg(error));
    // bind returns the port actually bound, or zero or less on failure.
    const int boundPort = server.bind(host.toString().toStdString(), port);
    if (boundPort <= 0)
        fail(QStringLiteral("cannot listen on %1").arg(listen));

    // Flushed at once because stdout is fully buffered when piped, and a launching process reads
    // this line to learn the port.
    std::printf("listening %s:%d\n", qPrintable(host.toString()), boundPort);
    std::fflush(stdout);
    // A false result from serve is reported as a listen failure with status 2; otherwise main
    // returns 0.
    if (!server.serve())
        fail(QStringLiteral("cannot listen on %1").arg(listen));
    return 0;
}

/*
 * Validates the backend address and client key, yielding a usable configuration only when every
 * check passes and a default, unusable one otherwise. fromBuildSettings takes the compiled-in
 * values or their environment overrides and hands them to fromValues. hostKey and endpoint then
 * derive keychain names and request addresses from the validated base URL; hostKey answers empty
 * when the configuration is unusable.
 */
#include "BackendConfiguration.h"

#include <QHostAddress>
#include <QtGlobal>

#ifndef PLENWICK_BACKEND_URL
// A build without this setting yields an empty text, which fromValues refuses unless the
// environment supplies a value.
#define PLENWICK_BACKEND_URL ""
#endif
#ifndef PLENWICK_BACKEND_ANON_KEY
#define PLENWICK_BACKEND_ANON_KEY ""
#endif

bool BackendConfiguration::isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    // setAddress does no name lookup, so any host name other than localhost is never counted as
    // loopback.
    return address.setAddress(host) && address.isLoopback();
}

static bool isPlaceholder(const QString &text)
{
    // The values a template or an unfilled setting carries.
    return text.startsWith(QLatin1String("YOUR_"), Qt::CaseInsensitive) || text.contains(QLatin1Char('<'))
        || text.contains(QLatin1String("..."));
}

BackendConfiguration BackendConfiguration::fromValues(const QString &baseUrlText, const QString &anonKeyText)
{
    BackendConfiguration config;
    const QString urlText = baseUrlText.trimmed();
    const QString key = anonKeyText.trimmed();
    if (urlText.isEmpty() || key.isEmpty() || isPlaceholder(urlText) || isPlaceholder(key))
        return config;
    // The key goes into headers only: printable ASCII without blanks.
    for (const QChar c : key) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return config;
    }

    QUrl url(urlText, QUrl::StrictMode);
    // User info, a query or a fragment would not survive endpoint's path appending in a meaningful
    // way, so each is refused.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return config;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http")) {
        if (!isLoopbackHost(url.host()))
            return config;
    } else if (scheme != QLatin1String("https")) {
        return config;
    }
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path);

    config.m_usable = true;
    config.m_baseUrl = url;
    config.m_anonKey = key.toLatin1();
    return config;
}

BackendConfiguration BackendConfiguration::fromBuildSettings()
{
    QString url = QStringLiteral(PLENWICK_BACKEND_URL);
    QString key = QStringLiteral(PLENWICK_BACKEND_ANON_KEY);
    if (qEnvironmentVariableIsSet("PLENWICK_BACKEND_URL"))
        url = qEnvironmentVariable("PLENWICK_BACKEND_URL");
    if (qEnvironmentVariableIsSet("PLENWICK_BACKEND_ANON_KEY"))
        key = qEnvironmentVariable("PLENWICK_BACKEND_ANON_KEY");
    return fromValues(url, key);
}

QString BackendConfiguration::hostKey() const
{
    if (!m_usable)
        return {};
    QString host = m_baseUrl.host(QUrl::FullyEncoded).toLower();
    // An IPv6 literal gets brackets, so "::1" with port 8080 gives "[::1]:8080". port() is -1 when
    // the URL names no port, which leaves the host alone.
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    const int port = m_baseUrl.port();
    return port < 0 ? host : QStringLiteral("%1:%2").arg(host, QString::number(port));
}

QUrl BackendConfiguration::endpoint(const QString &path) const
{
    QUrl url = m_baseUrl;
    // The path is appended as given, so it must begin with '/' to land below the base path.
    url.setPath(m_baseUrl.path() + path);
    return url;
}

#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

// Where the backend lives and the project's public client key. Built from the
// build settings PLENWICK_BACKEND_URL / PLENWICK_BACKEND_ANON_KEY, which the
// environment variables of the same names override at run time.
//
// A configuration is usable when the address is https (http only for a loopback
// host), has a host, no user info, query or fragment, and the key is set and not a
// placeholder. An unusable configuration means the program runs local-only.
class BackendConfiguration
{
public:
    BackendConfiguration() = default; // not configured

    // Validates the two texts; the result is unusable when they break a rule.
    static BackendConfiguration fromValues(const QString &baseUrl, const QString &anonKey);
    // The build settings, each overridden by its environment variable when that is set.
    static BackendConfiguration fromBuildSettings();

    bool isUsable() const { return m_usable; }
    QUrl baseUrl() const { return m_baseUrl; } // without a trailing '/'
    QByteArray anonKey() const { return m_anonKey; }
    // "host" or "host:port": names the keychain item of this backend's session.
    QString hostKey() const;
    // The address of an API path below the base, e.g. "/rest/v1/sync_cards".
    QUrl endpoint(const QString &path) const;

    // True for a host that may be reached over plain http (127.0.0.0/8, ::1, localhost).
    static bool isLoopbackHost(const QString &host);

private:
    bool m_usable = false;
    QUrl m_baseUrl;
    QByteArray m_anonKey;
};

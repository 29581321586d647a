#pragma once

#include <QObject>
#include <QUuid>
#include <functional>
#include <optional>

// Whether one year has a shared timeline on the backend, as the year tab and the
// narrow year button show it. Asked only for a signed-in user; asked again when
// the year or the sign-in state changes and whenever its view comes on screen
// (check()). Only the latest lookup's answer counts; a failed lookup counts as
// not shared.
class SharedStatusCheck : public QObject
{
    Q_OBJECT

public:
    // Looks up whether a year has a shared timeline; the reply is true or false,
    // or nothing when the lookup failed. It may come back later.
    using Lookup = std::function<void(const QUuid &yearId, std::function<void(std::optional<bool>)> reply)>;

    explicit SharedStatusCheck(QObject *parent = nullptr) : QObject(parent) {}

    void setLookup(Lookup lookup) { m_lookup = std::move(lookup); }
    void setSignedIn(bool signedIn);
    void setYearId(const std::optional<QUuid> &yearId);

    bool isShared() const { return m_isShared; }
    bool isChecking() const { return m_isChecking; }

    void check();

signals:
    // isShared or isChecking changed.
    void changed();

private:
    void apply(bool shared, bool checking);

    Lookup m_lookup;
    std::optional<QUuid> m_yearId;
    bool m_signedIn = false;
    bool m_isShared = false;
    bool m_isChecking = false;
    quint64 m_generation = 0;
};

#include "SharedStatusCheck.h"

#include <QPointer>

void SharedStatusCheck::setSignedIn(bool signedIn)
{
    if (m_signedIn == signedIn)
        return;
    m_signedIn = signedIn;
    check();
}

void SharedStatusCheck::setYearId(const std::optional<QUuid> &yearId)
{
    if (m_yearId == yearId)
        return;
    m_yearId = yearId;
    check();
}

void SharedStatusCheck::check()
{
    // Every check makes the replies of earlier ones void: a reply that arrives
    // after the sign-in state or the year changed is dropped.
    const quint64 generation = ++m_generation;
    if (!m_signedIn || !m_lookup || !m_yearId) {
        apply(false, false);
        return;
    }
    apply(m_isShared, true);
    QPointer<SharedStatusCheck> guard(this);
    m_lookup(*m_yearId, [guard, generation](std::optional<bool> shared) {
        if (!guard || guard->m_generation != generation)
            return;
        guard->apply(shared.value_or(false), false);
    });
}

void SharedStatusCheck::apply(bool shared, bool checking)
{
    if (m_isShared == shared && m_isChecking == checking)
        return;
    m_isShared = shared;
    m_isChecking = checking;
    emit changed();
}

/*
 * Keeps at most m_limit ApiConnections sets behind one mutex. open makes and counts the first set.
 * acquire hands out an idle set, makes a new one while fewer than m_limit exist, or else waits on
 * m_returned. A Lease's destructor returns its set through giveBack, which wakes one waiter.
 * m_made only grows: no set is ever closed.
 */
#include "ConnectionPool.h"

ConnectionPool::ConnectionPool(const ServerConfig &config, QByteArray apiConninfo, QByteArray authConninfo, int limit)
    : m_config(config),
      m_apiConninfo(std::move(apiConninfo)),
      m_authConninfo(std::move(authConninfo)),
      m_limit(std::max(1, limit))
{
}

bool ConnectionPool::open(QString *error)
{
    auto connections = std::make_unique<ApiConnections>(m_config, m_apiConninfo, m_authConninfo);
    if (!connections->api.open(error) || !connections->auth.open(error))
        return false;
    const std::lock_guard lock(m_mutex);
    ++m_made;
    m_idle.push_back(std::move(connections));
    return true;
}

ConnectionPool::Lease ConnectionPool::acquire()
{
    std::unique_lock lock(m_mutex);
    m_returned.wait(lock, [this] { return !m_idle.empty() || m_made < m_limit; });
    if (!m_idle.empty()) {
        std::unique_ptr<ApiConnections> connections = std::move(m_idle.back());
        m_idle.pop_back();
        return Lease(*this, std::move(connections));
    }
    ++m_made;
    lock.unlock();
    // Opened lazily by the first statement; a failure there is reported as an
    // unavailable database, like a connection lost between requests.
    return Lease(*this, std::make_unique<ApiConnections>(m_config, m_apiConninfo, m_authConninfo));
}

void ConnectionPool::giveBack(std::unique_ptr<ApiConnections> connections)
{
    {
        const std::lock_guard lock(m_mutex);
        m_idle.push_back(std::move(connections));
    }
    m_returned.notify_one();
}

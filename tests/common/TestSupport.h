#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>
#include <functional>
#include <memory>

namespace PlenwickTest {

// Why a test that needs the local backend fails when it has none.
inline constexpr char kNoLocalBackend[] =
    "No local backend: run the tests with ctest (its local_backend fixture starts one) "
    "or through scripts/with-local-backend";

// Call first in initTestCase(): test mode for standard paths, English locale,
// the program's log handler.
void pinEnvironment();

// A fresh temporary folder for one test; removed when the object goes away.
std::unique_ptr<QTemporaryDir> makeTempDir();

// Captures the program's log lines while it lives.
class LogCapture
{
public:
    struct Entry
    {
        QString category; // "plenwick.store", ...
        QtMsgType type;   // QtInfoMsg, or QtWarningMsg for the "❌" lines and reported failures
        QString text;
    };

    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    QList<Entry> entries() const;
    bool contains(const QString &fragment) const; // some line contains the text
    bool hasLine(const QString &line) const;      // some line equals the text
    // As contains and hasLine, among the lines logged at that level only.
    bool contains(const QString &fragment, QtMsgType type) const;
    bool hasLine(const QString &line, QtMsgType type) const;
    int count(const QString &fragment) const;
    void clear();

private:
    bool hasEntry(QtMsgType type, const std::function<bool(const QString &)> &matches) const;

    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace PlenwickTest

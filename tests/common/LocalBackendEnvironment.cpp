// Built into each test that needs the local backend (plenwick_test_uses_backend
// in tests/CMakeLists.txt). Before main(): unless the environment already names a
// backend (scripts/with-local-backend exports it), the PLENWICK_TEST_* variables
// come from the file that CTest's local_backend fixture wrote, named by
// PLENWICK_TEST_BACKEND_ENV. Everything else reads them from the environment.

#include <QFile>
#include <QtGlobal>

namespace {

void loadLocalBackendEnvironment()
{
    if (qEnvironmentVariableIsSet("PLENWICK_TEST_BACKEND_URL"))
        return;
    QFile file(qEnvironmentVariable("PLENWICK_TEST_BACKEND_ENV"));
    if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        const qsizetype equals = line.indexOf('=');
        if (line.startsWith("PLENWICK_TEST_") && equals > 0)
            qputenv(line.left(equals).constData(), line.mid(equals + 1));
    }
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(loadLocalBackendEnvironment)

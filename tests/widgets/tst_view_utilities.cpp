#include "ColorFromHex.h"
#include "Debouncer.h"
#include "Dialogs.h"
#include "ScriptedDialogs.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

class ViewUtilitiesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    void colorFromHex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        // The fallback colour is (1, 1, 0).
        QTest::newRow("six digits") << "CCE4EF" << 204 << 228 << 239;
        QTest::newRow("number sign") << "#CCE4EF" << 204 << 228 << 239;
        QTest::newRow("blanks around") << "  CCE4EF \n" << 204 << 228 << 239;
        QTest::newRow("lower case") << "cce4ef" << 204 << 228 << 239;
        QTest::newRow("three digits") << "FFF" << 1 << 1 << 0;
        QTest::newRow("eight digits") << "CCE4EF80" << 1 << 1 << 0;
        QTest::newRow("empty") << "" << 1 << 1 << 0;
        QTest::newRow("no hex digit") << "GHIJKL" << 0 << 0 << 0;
        QTest::newRow("digits stop at a letter") << "12GHIJ" << 0 << 0 << 0x12;
        QTest::newRow("sign only") << "#" << 1 << 1 << 0;
    }

    void colorFromHex()
    {
        QFETCH(QString, text);
        QFETCH(int, red);
        QFETCH(int, green);
        QFETCH(int, blue);
        const QColor color = ::colorFromHex(text);
        QCOMPARE(qRound(color.redF() * 255), red);
        QCOMPARE(qRound(color.greenF() * 255), green);
        QCOMPARE(qRound(color.blueF() * 255), blue);
        QCOMPARE(color.alphaF(), 1.0f);
    }

    void debouncerRunsOnceWithTheLatestValue()
    {
        QStringList runs;
        QElapsedTimer clock;
        qint64 ranAt = -1;
        auto debouncer = Debouncer<QString>::create(100ms, [&](const QString &value) {
            runs.append(value);
            ranAt = clock.elapsed();
        });
        debouncer->send(QStringLiteral("first"));
        // The second send comes with a longer quiet period: a deadline it did not
        // move would end before its own.
        debouncer->setDueTime(200ms);
        clock.start();
        debouncer->send(QStringLiteral("second"));
        QTRY_COMPARE(runs, QStringList{QStringLiteral("second")});
        // The second send moved the deadline: the run came a full quiet period after it.
        QVERIFY2(ranAt >= 190, qPrintable(QString::number(ranAt)));
        // Every run asked for is due by now, the void first one included.
        QVERIFY(!debouncer->isPending());
        QCoreApplication::processEvents();
        QCOMPARE(runs.size(), 1); // no further run without a further send
    }

    void debouncerRunsOncePerQuietPeriod()
    {
        QStringList runs;
        auto debouncer = Debouncer<QString>::create(50ms, [&](const QString &value) { runs.append(value); });
        debouncer->send(QStringLiteral("a"));
        QTRY_COMPARE(runs.size(), 1);
        debouncer->send(QStringLiteral("b"));
        QTRY_COMPARE(runs, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    }

    // A naming prompt whose message names a year shows it as it stands.
    void promptShowsItsMessageAsPlainText()
    {
        QString shown;
        bool plain = false;
        QTimer::singleShot(0, this, [&] {
            QWidget *dialog = QApplication::activeModalWidget();
            QVERIFY(dialog);
            for (QLabel *label : dialog->findChildren<QLabel *>()) {
                if (label->text().contains(QStringLiteral("A&B"))) {
                    shown = label->text();
                    plain = label->textFormat() == Qt::PlainText;
                }
            }
            static_cast<QDialog *>(dialog)->reject();
        });
        const std::optional<QString> answer =
            Dialogs::current().askText(nullptr, QStringLiteral("Rename Year"), QStringLiteral("\"<b>A&B</b>\""),
                                       QStringLiteral("x"), QStringLiteral("Rename"), QStringLiteral("Cancel"));
        QVERIFY(!answer);
        QCOMPARE(shown, QStringLiteral("\"<b>A&B</b>\""));
        QVERIFY(plain);
    }

    void pendingValueReachesTheActionAfterTheOwnerLetGo()
    {
        QStringList runs;
        {
            auto debouncer = Debouncer<QString>::create(30ms, [&](const QString &value) { runs.append(value); });
            debouncer->send(QStringLiteral("notes"));
        }
        QTRY_COMPARE(runs, QStringList{QStringLiteral("notes")});
    }

    // Last: from here on the run answers dialogs by script. A test that reaches
    // a real modal dialog fails at once instead of waiting for a click.
    void realModalDialogsFailTheTestAtOnce()
    {
        QStringList reported;
        PlenwickTest::setModalDialogReport([&reported](const QString &description) { reported << description; });
        PlenwickTest::useScriptedDialogsByDefault();
        QVERIFY(dynamic_cast<PlenwickTest::ScriptedDialogs *>(&Dialogs::current()));
        QVERIFY(Dialogs::current().openFile(nullptr, QStringLiteral("Open"), {}).isEmpty());
        QVERIFY(reported.isEmpty());

        QDialog stray;
        stray.setWindowTitle(QStringLiteral("Stray"));
        QCOMPARE(stray.exec(), int(QDialog::Rejected));
        QCOMPARE(reported, QStringList{QStringLiteral("QDialog \"Stray\"")});

        // A sheet opened on a window blocks nothing and is left alone.
        QWidget window;
        window.show();
        QDialog sheet(&window);
        sheet.open();
        QCoreApplication::processEvents();
        QVERIFY(sheet.isVisible());
        QCOMPARE(reported.size(), 1);
        sheet.reject();
        PlenwickTest::setModalDialogReport({});
    }
};

QTEST_MAIN(ViewUtilitiesTest)
#include "tst_view_utilities.moc"

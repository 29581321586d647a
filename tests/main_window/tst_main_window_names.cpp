// The main window's controls as a screen reader finds them: each one a person
// can use has a name in every language, and the week picker's tiles are buttons
// that their accessible action presses.

#include "AccessibilityAudit.h"
#include "AddCardButton.h"
#include "ContentView.h"
#include "LocalizationManager.h"
#include "NewWeekPickerView.h"
#include "TestSupport.h"
#include "VerticalCardStack.h"
#include "WeekTile.h"
#include "WindowTestSupport.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

using namespace WindowTest;

class MainWindowNamesTest : public QObject
{
    Q_OBJECT

    static QString nameOf(QObject *object)
    {
        return QAccessible::queryAccessibleInterface(object)->text(QAccessible::Name);
    }

private slots:
    void initTestCase()
    {
        PlenwickTest::pinEnvironment();
        useTestLocalization();
    }

    void cleanup() { LocalizationManager::shared()->setLanguage(SupportedLanguage::English); }

    void everyControlHasAName()
    {
        StoreFixture fixture;
        ContentView view(fixture.store.get());
        view.resize(900, 700);
        view.show();
        QTRY_VERIFY(view.selectedYear());
        QTextEdit *notes = view.cardStack()->notesEditor();
        QVERIFY(notes);
        NewWeekPickerView picker(*view.selectedYear(), fixture.store.get());
        picker.show();
        LocalizationManager *texts = LocalizationManager::shared();
        for (SupportedLanguage language : SupportedLanguages::allCases()) {
            texts->setLanguage(language);
            for (QWidget *root : {static_cast<QWidget *>(&view), static_cast<QWidget *>(&picker)}) {
                const QStringList unnamed = PlenwickTest::unnamedControls(root);
                QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(u'\n')));
            }
            QCOMPARE(nameOf(view.addCardButton()), texts->localizedString(TranslationKey::addCard));
            // The notes editor lives in the card scene, a window of its own.
            QCOMPARE(nameOf(notes), texts->localizedString(TranslationKey::notes));
            QCOMPARE(nameOf(picker.tile(12)), texts->localizedString(TranslationKey::week) + QStringLiteral(" 12"));
        }
    }

    // A week that can be chosen is pressed through its action as by a click; a
    // week to come is a disabled button with no action.
    void weekTilesArePressable()
    {
        WeekTile free(3);
        WeekTile future(40);
        future.setState(false, true);
        QSignalSpy tapped(&free, &WeekTile::tapped);
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(&free);
        QCOMPARE(node->role(), QAccessible::Button);
        QCOMPARE(node->text(QAccessible::Name), QStringLiteral("Week 3"));
        QVERIFY(node->actionInterface());
        node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(tapped.count(), 1);
        QCOMPARE(tapped.at(0).at(0).toInt(), 3);

        QAccessibleInterface *later = QAccessible::queryAccessibleInterface(&future);
        QVERIFY(later->state().disabled);
        QVERIFY(later->actionInterface()->actionNames().isEmpty());
    }
};

QTEST_MAIN(MainWindowNamesTest)
#include "tst_main_window_names.moc"

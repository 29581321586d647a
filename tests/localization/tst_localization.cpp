/*
 * Checks the localization layer from the built-in translation tables up to the manager that picks,
 * stores and announces the interface language. `fixedRows` lists every translation key in the same
 * order as `TranslationKey`, so a row's index stands for a key; the table tests rely on that. Each
 * test function gets its own settings file through init() and cleanup(), so a language stored by
 * one test never reaches the next. The manager is built on that settings object and is either
 * given its own tables or falls back to the built-in ones. The last test installs a stack manager
 * as the shared one, and cleanup() removes it.
 */
#include "LocalizationManager.h"
#include "ProductInfo.h"
#include "TestSupport.h"
#include "TranslationTables.h"

#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

// Every key by raw name, with its English text and the Danish and Catalan texts
// that are fixed by the product's wording (nullptr where the translators chose).
// The English texts of the website link and the credits line are checked apart.
struct FixedRow
{
    // Must equal translationKeyRawValue() of the key whose enum index is this row's index.
    const char *rawKey;
    // Read by the English column; nullptr where the text is checked by its own rule rather than by
    // an exact comparison.
    const char16_t *english;
    // Read by the Danish column; nullptr leaves only the generic checks of completeness,
    // placeholders and ellipsis.
    const char16_t *danish;
    // Read by the Catalan column, with the same nullptr meaning as the Danish one.
    const char16_t *catalan;
};

// Row i is matched to static_cast<TranslationKey>(i), so a key added to the enum needs a row at
// the same position. Otherwise every later row is compared against the wrong key, and
// rawNamesMapOneToOne fails.
const FixedRow fixedRows[] = {
    {"week", u"Week", u"Uge", u"Setmana"},
    {"year", u"Year", u"År", u"Any"},
    {"untitled", u"Untitled", nullptr, nullptr},
    {"settings", u"Settings", u"Indstillinger", u"Configuració"},
    {"done", u"Done", nullptr, nullptr},
    {"cancel", u"Cancel", nullptr, nullptr},
    {"delete", u"Delete", nullptr, nullptr},
    {"rename", u"Rename", nullptr, nullptr},
    {"share", u"Share", nullptr, nullptr},
    {"save", u"Save", nullptr, nullptr},
    {"create", u"Create", nullptr, nullptr},
    {"add_new_year", u"Add New Year", u"Tilføj Nyt År", nullptr},
    {"new_year_name", u"New Year Name", nullptr, nullptr},
    {"enter_year_name", u"Enter a name for your new year:", nullptr, nullptr},
    {"remove_year", u"Delete Year", nullptr, nullptr},
    {"rename_year", u"Rename Year", nullptr, nullptr},
    {"share_year", u"Share Year", nullptr, nullptr},
    {"create_first_year", u"Create First Year", nullptr, nullptr},
    {"my_year", u"My %d Year", u"Mit %d År", u"El Meu Any %d"},
    {"add_first_card", u"Add First Card", nullptr, nullptr},
    {"no_cards_yet", u"No cards yet.", nullptr, nullptr},
    {"what_made_special", u"What made this week special?", nullptr, nullptr},
    {"upload_image", u"Upload Image", nullptr, nullptr},
    {"save_image", u"Save Image", nullptr, nullptr},
    {"remove_image", u"Remove Image", nullptr, nullptr},
    {"download_week", u"Download Week %d", u"Download Uge %d", u"Descarrega Setmana %d"},
    {"delete_week", u"Delete Week %d", u"Slet Uge %d", u"Elimina Setmana %d"},
    {"delete_card", u"Delete Card?", nullptr, nullptr},
    {"delete_card_message", u"Are you sure you want to delete this postcard? This cannot be undone.", nullptr, nullptr},
    {"january", u"January", u"Januar", u"Gener"},
    {"february", u"February", u"Februar", u"Febrer"},
    {"march", u"March", u"Marts", u"Març"},
    {"april", u"April", u"April", u"Abril"},
    {"may", u"May", u"Maj", u"Maig"},
    {"june", u"June", u"Juni", u"Juny"},
    {"july", u"July", u"Juli", u"Juliol"},
    {"august", u"August", u"August", u"Agost"},
    {"september", u"September", u"September", u"Setembre"},
    {"october", u"October", u"Oktober", u"Octubre"},
    {"november", u"November", u"November", u"Novembre"},
    {"december", u"December", u"December", u"Desembre"},
    {"general", u"General", nullptr, nullptr},
    {"language", u"Language", u"Sprog", u"Idioma"},
    {"sharing_sync", u"Sharing & Sync", nullptr, nullptr},
    {"about", u"About", nullptr, nullptr},
    {"account", u"Account", nullptr, nullptr},
    {"signed_in", u"Signed In", nullptr, nullptr},
    {"not_signed_in", u"Not Signed In", nullptr, nullptr},
    {"sign_in", u"Sign In", nullptr, nullptr},
    {"sign_up", u"Sign Up", nullptr, nullptr},
    {"sign_in_to_share", u"Sign In to Share", nullptr, nullptr},
    {"sign_out", u"Sign Out", nullptr, nullptr},
    {"share_your_years", u"Share Your Years", nullptr, nullptr},
    {"sync_from_cloud", u"Sync From Cloud", nullptr, nullptr},
    {"join_shared_year", u"Join Shared Year", nullptr, nullptr},
    {"make_shared", u"Make Shared", nullptr, nullptr},
    {"show_code", u"Show Code", nullptr, nullptr},
    {"enter_share_code", u"Enter share code", nullptr, nullptr},
    {"join", u"Join", nullptr, nullptr},
    {"sync_shared_timelines", u"Sync Shared Timelines", nullptr, nullptr},
    {"signed_in_as", u"Signed in as", nullptr, nullptr},
    {"no_years_to_share", u"No years to share yet.", nullptr, nullptr},
    {"shared", u"Shared", nullptr, nullptr},
    {"local_only", u"Local only", nullptr, nullptr},
    {"sign_in_to_share_message", u"Sign in to share your years with others or join shared years.", nullptr, nullptr},
    {"timelines_local_message",
     u"Your timelines start as local files. Click 'Make Shared' to sync a timeline to the cloud for collaboration.",
     nullptr, nullptr},
    {"download_shared_timelines", u"Download shared timelines from other devices or collaborators.", nullptr, nullptr},
    {"automatic_sync_enabled",
     u"Automatic sync is enabled. Your shared timelines sync when the app starts and after signing in.", nullptr,
     nullptr},
    {"last_synced", u"Last synced: %@", u"Sidst synkroniseret: %@", u"Última sincronització: %@"},
    {"sync_on_startup", u"Syncs automatically on startup", nullptr, nullptr},
    {"sync_now", u"Sync Now", nullptr, nullptr},
    {"signed_in_successfully", u"Signed in successfully. You can now share timelines!", nullptr, nullptr},
    {"signed_out_successfully", u"Signed out successfully", nullptr, nullptr},
    {"sync_successfully", u"Successfully synced shared timelines!", nullptr, nullptr},
    {"sync_failed", u"Failed to sync shared timelines. Please check your connection and try again.", nullptr, nullptr},
    {"successfully_joined", u"Successfully joined", nullptr, nullptr},
    {"failed_to_join", u"Failed to join timeline", nullptr, nullptr},
    {"select_language_interface", u"Select your preferred language for the interface", nullptr, nullptr},
    {"version", u"Version 1.0", u"Version 1.0", u"Versió 1.0"},
    {"visit_website", nullptr, nullptr, nullptr},
    {"made_with_love", nullptr, nullptr, nullptr},
    {"app_description",
     u"The app that helps you curate 52 weeks of memories into a beautifully designed deck of 52 cards.", nullptr,
     nullptr},
    {"export_year", u"Export Year", nullptr, nullptr},
    {"fill_all_weeks", u"Fill out all 52 weeks to export your year as a deck of cards", nullptr, nullptr},
    {"learn_more", u"Learn more", nullptr, nullptr},
    {"congratulations",
     u"Congratulations! Your year of memories is ready to become a beautiful deck of cards that you can hold, play, "
     u"and share.",
     nullptr, nullptr},
    {"order_physical_deck", u"Order your physical deck", nullptr, nullptr},
    {"loading_years", u"Loading Years...", nullptr, nullptr},
    {"loading_cards", u"Loading Cards for %@...", u"Indlæser Kort for %@...", u"Carregant Cartes per %@..."},
    {"saving", u"Saving...", nullptr, nullptr},
    {"syncing", u"Syncing...", nullptr, nullptr},
    {"no_year_selected_error", u"Error: No year selected to add a card to.", nullptr, nullptr},
    {"no_years_available", u"No Years", nullptr, nullptr},
    {"email", u"Email", nullptr, nullptr},
    {"password", u"Password", nullptr, nullptr},
    {"continue_as_guest", u"Continue as Guest", nullptr, nullptr},
    {"already_have_account", u"Already have an account? Sign In", nullptr, nullptr},
    {"need_account", u"Need an account? Sign Up", nullptr, nullptr},
    {"upload_week_file", u"Upload Week File...", nullptr, nullptr},
    {"download_current_week", u"Download Current Week...", nullptr, nullptr},
    {"successfully_joined_timeline", u"Successfully joined %@! Syncing...",
     u"Deltog succesfuldt i %@! Synkroniserer...", u"T'has unit amb èxit a %@! Sincronitzant..."},
    {"failed_to_join_code", u"Share code '%@' not found. Please check the code and try again.",
     u"Delingskode '%@' ikke fundet. Tjek koden og prøv igen.",
     u"Codi de compartició '%@' no trobat. Comprova el codi i torna-ho a provar."},
    {"syncing_timeline", u"Successfully joined and synced %@!", u"Deltog succesfuldt og synkroniserede %@!",
     u"T'has unit amb èxit i sincronitzat %@!"},
    {"joined_but_sync_failed", u"Joined %@ but sync failed. Try manual sync.",
     u"Deltog i %@ men synkronisering fejlede. Prøv manuel synkronisering.",
     u"T'has unit a %@ però la sincronització ha fallat. Prova la sincronització manual."},
    {"failed_to_join_timeline", u"Failed to join timeline: %@", u"Kunne ikke deltage i tidslinje: %@",
     u"Error en unir-se a la línia de temps: %@"},
    {"ok", u"OK", nullptr, nullptr},
    {"quit", u"Quit", nullptr, nullptr},
    {"import_failed", u"Week File Not Imported", nullptr, nullptr},
    {"week_file_unreadable", u"“%@” could not be read. Check that the file is still there and that you may open it.",
     nullptr, nullptr},
    {"week_file_too_large",
     u"“%@” is too large to be a week file. A week file holds the notes and the picture of one week.", nullptr,
     nullptr},
    {"week_file_not_a_week_file", u"“%@” is not a week file. It may be damaged, empty or another kind of file.",
     nullptr, nullptr},
    {"week_file_without_date", u"“%@” has no valid date, so there is no week to put it in.", nullptr, nullptr},
    {"week_already_has_card",
     u"This year already has a card for week %d. Delete that card first to import this week in its place.", nullptr,
     nullptr},
    {"import_not_saved", u"The week from “%@” could not be saved. Nothing was changed.", nullptr, nullptr},
    {"card_not_added", u"Card Not Added", nullptr, nullptr},
    {"week_card_unreadable",
     u"Week %d already has a card file that cannot be read, so no new card was made. Nothing was changed.", nullptr,
     nullptr},
    {"card_not_saved", u"The card for week %d could not be saved. Nothing was changed.", nullptr, nullptr},
    {"picture_cannot_be_used", u"This Picture Cannot Be Used", nullptr, nullptr},
    {"picture_not_readable",
     u"“%@” is not a picture Plenwick can read. Pictures in JPEG, PNG, GIF, BMP, TIFF or WebP format work; HEIC "
     u"pictures have to be converted to JPEG first.",
     nullptr, nullptr},
    {"image_files", u"Images", nullptr, nullptr},
    {"week_files", u"Week Files", nullptr, nullptr},
    {"all_files", u"All Files", nullptr, nullptr},
    {"exporting_year", u"Exporting Year...", nullptr, nullptr},
    {"year_not_exported",
     u"The year could not be exported. Check that there is room on the disk and that you may write to the chosen "
     u"folder.",
     nullptr, nullptr},
    {"year_not_changed", u"Year Not Changed", nullptr, nullptr},
    {"year_change_week_clash", u"Two cards would fall in week %d of the new year, so the year was not changed.",
     nullptr, nullptr},
    {"confirm_email_to_sign_in",
     u"Account created. Confirm your email address with the link we sent you, then sign in.", nullptr, nullptr},
    {"make_shared_failed", u"The year could not be shared. Check your connection and try again.",
     u"Året kunne ikke deles. Tjek din forbindelse, og prøv igen.",
     u"No s'ha pogut compartir l'any. Comprova la connexió i torna-ho a provar."},
    {"share_status_unknown", u"Status unknown", u"Status ukendt", u"Estat desconegut"},
    {"copy_share_code", u"Copy Share Code", u"Kopiér delingskode", u"Copia el codi de compartició"},
    {"share_code", u"Share code", u"Delingskode", u"Codi de compartició"},
    {"add_card", u"Add Card", u"Tilføj kort", u"Afegeix una targeta"},
    {"notes", u"Notes", u"Noter", u"Notes"},
};

// Only called with a non-null pointer; the caller tests `fixed` first.
QString text(const char16_t *utf16)
{
    return QString::fromUtf16(utf16);
}

// "%@" or "%d", in order of appearance.
QStringList placeholders(const QString &text)
{
    // Static, so it is compiled once. It matches exactly the two-character forms, so "%1" or "%n"
    // in a text is not counted as a placeholder.
    static const QRegularExpression pattern(QStringLiteral("%[@d]"));
    QStringList found;
    // globalMatch yields non-overlapping matches from left to right; for example "%@ then %d"
    // gives {"%@", "%d"}.
    for (auto it = pattern.globalMatch(text); it.hasNext();)
        found << it.next().captured();
    return found;
}

// Passed to every built-in table so the website text can be checked to end with a known host,
// separate from the product's configured one.
const QString testHost = QStringLiteral("cards.example.org");

} // namespace

// Each test function builds its own LocalizationManager on m_settings, so the language always
// starts from whatever that fresh file holds.
class LocalizationTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first init(); every test after it depends on what it sets up.
    void initTestCase() { PlenwickTest::pinEnvironment(); }

    // A new directory and settings file for each test function, so the stored language key starts
    // absent every time.
    void init()
    {
        m_dir = PlenwickTest::makeTempDir();
        m_settings = std::make_unique<QSettings>(m_dir->filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    }

    // The shared pointer is cleared first because a test can install a manager that lives on its
    // own stack. The settings object goes before its directory, since its file lives inside it.
    void cleanup()
    {
        LocalizationManager::setSharedForTesting(nullptr);
        m_settings.reset();
        m_dir.reset();
    }

    // Checks both directions of the raw name mapping: each key's raw name is the row's, and no two
    // keys share one.
    void rawNamesMapOneToOne()
    {
        // Checked first so the loops here and in the table test never index past the end of
        // fixedRows.
        QCOMPARE(int(std::size(fixedRows)), translationKeyCount);
        QSet<QString> rawNames;
        for (int index = 0; index < translationKeyCount; ++index) {
            const auto key = static_cast<TranslationKey>(index);
            const QString raw = QString::fromLatin1(fixedRows[index].rawKey);
            QCOMPARE(translationKeyRawValue(key), raw);
            rawNames.insert(raw);
        }
        // No two keys share a raw name.
        QCOMPARE(rawNames.size(), translationKeyCount);
    }

    // The order of allCases() matters: monthNames indexes its expected names by this position.
    void languageCodes()
    {
        QCOMPARE(SupportedLanguages::allCases(),
                 (QList<SupportedLanguage>{SupportedLanguage::English, SupportedLanguage::Danish,
                                           SupportedLanguage::Catalan}));
        QCOMPARE(SupportedLanguages::rawValue(SupportedLanguage::Catalan), QStringLiteral("ca"));
        QCOMPARE(SupportedLanguages::fromRawValue(QStringLiteral("da")), std::optional(SupportedLanguage::Danish));
        // Parsing is exact: other case, surrounding spaces, the empty string, unsupported codes
        // and three-letter codes all give nullopt.
        for (const char *unknown : {"EN", "en ", " da", "", "fr", "eng"})
            QCOMPARE(SupportedLanguages::fromRawValue(QString::fromLatin1(unknown)), std::nullopt);
    }

    // The column picks both the table under test and the FixedRow field it is compared with.
    void tablesAreCompleteAndKeepTheFixedTexts_data()
    {
        QTest::addColumn<int>("column");
        QTest::newRow("English") << 0;
        QTest::newRow("Danish") << 1;
        QTest::newRow("Catalan") << 2;
    }

    void tablesAreCompleteAndKeepTheFixedTexts()
    {
        QFETCH(int, column);
        // Always built, because every table's placeholders and ellipsis are compared with the
        // English source text.
        const TranslationTable english = BuiltInTranslations::english(testHost);
        const TranslationTable table = column == 0 ? english
            : column == 1                          ? BuiltInTranslations::danish(testHost)
                                                   : BuiltInTranslations::catalan(testHost);
        // Together with count(key) == 1 for every key below, this means the table holds each key
        // once and nothing else.
        QCOMPARE(int(table.size()), translationKeyCount);

        QSet<QString> seen;
        for (int index = 0; index < translationKeyCount; ++index) {
            const auto key = static_cast<TranslationKey>(index);
            const FixedRow &row = fixedRows[index];
            const QString raw = QString::fromLatin1(row.rawKey);
            QVERIFY2(table.count(key) == 1, qPrintable(raw));
            // QVERIFY2 returns from the test on failure, so at() only runs for a key the table
            // holds.
            const QString translated = table.at(key);
            const QString source = english.at(key);
            // Text made only of spaces counts as empty.
            QVERIFY2(!translated.trimmed().isEmpty(), qPrintable(raw));

            // A nullptr entry means the translators chose the text, so only the generic checks
            // below apply.
            const char16_t *fixed = column == 0 ? row.english : column == 1 ? row.danish : row.catalan;
            if (fixed)
                QCOMPARE(translated, text(fixed));

            // Same single placeholder as the English text, and the same ellipsis
            // written as three ASCII dots.
            QCOMPARE(placeholders(translated), placeholders(source));
            // Since the lists must be equal, this also limits every translation to at most one
            // placeholder; "Last synced: %@" gives {"%@"}.
            QVERIFY2(placeholders(source).size() <= 1, qPrintable(raw));
            // If the English ends in "...", as "Saving..." does, the translation must too, and the
            // reverse also holds.
            QCOMPARE(translated.endsWith(QStringLiteral("...")), source.endsWith(QStringLiteral("...")));
            // Blocks the single ellipsis character U+2026, which would pass the endsWith check
            // above unnoticed.
            QVERIFY2(!translated.contains(QChar(0x2026)), qPrintable(raw));
            seen.insert(translated);
        }
        // The website link names the configured host.
        QVERIFY(table.at(TranslationKey::visitWebsite).endsWith(QLatin1Char(' ') + testHost));
        // Checked for every language, since these texts have no fixed row.
        QVERIFY(table.at(TranslationKey::madeWithLove).contains(QStringLiteral("❤️")));
        // The English myYear and lastSynced texts are also pinned in fixedRows. These checks state
        // the placeholder kinds that the localizedString overloads for numbers and strings rely
        // on.
        if (column == 0) {
            QCOMPARE(placeholders(english.at(TranslationKey::myYear)), QStringList{QStringLiteral("%d")});
            QCOMPARE(placeholders(english.at(TranslationKey::lastSynced)), QStringList{QStringLiteral("%@")});
        }
    }

    // Unlike the table test, this one uses the product's real host. A manager built without tables
    // uses the built-in ones for that host, and here it is English because nothing is stored.
    void builtInTablesNameTheConfiguredWebsite()
    {
        const QUrl url = ProductInfo::websiteUrl();
        QVERIFY(url.isValid());
        QVERIFY(!url.host().isEmpty());
        QCOMPARE(ProductInfo::websiteHost(), url.host());
        LocalizationManager manager(m_settings.get());
        QCOMPARE(manager.localizedString(TranslationKey::visitWebsite), QStringLiteral("Visit ") + url.host());
    }

    // Only an exact lowercase code selects a language. Upper case, unknown codes, the empty string
    // and a trailing space all start in English.
    void startLanguageFollowsTheStoredChoice_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("addNewYear");
        QTest::newRow("nothing stored") << QVariant() << QStringLiteral("Add New Year");
        QTest::newRow("en") << QVariant(QStringLiteral("en")) << QStringLiteral("Add New Year");
        QTest::newRow("da") << QVariant(QStringLiteral("da")) << QStringLiteral("Tilføj Nyt År");
        QTest::newRow("ca") << QVariant(QStringLiteral("ca")) << QStringLiteral("Afegeix un Any Nou");
        QTest::newRow("upper case") << QVariant(QStringLiteral("EN")) << QStringLiteral("Add New Year");
        QTest::newRow("upper case da") << QVariant(QStringLiteral("DA")) << QStringLiteral("Add New Year");
        QTest::newRow("other language") << QVariant(QStringLiteral("fr")) << QStringLiteral("Add New Year");
        QTest::newRow("empty") << QVariant(QString()) << QStringLiteral("Add New Year");
        QTest::newRow("trailing space") << QVariant(QStringLiteral("da ")) << QStringLiteral("Add New Year");
    }

    void startLanguageFollowsTheStoredChoice()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, addNewYear);
        // An invalid QVariant leaves the key absent, which differs from the "empty" row that
        // stores an empty string.
        if (stored.isValid())
            m_settings->setValue(LocalizationManager::selectedLanguageKey, stored);

        LocalizationManager manager(m_settings.get());
        QCOMPARE(manager.localizedString(TranslationKey::addNewYear), addNewYear);
        // Starting never rewrites what was stored.
        QCOMPARE(m_settings->value(LocalizationManager::selectedLanguageKey), stored);
    }

    // Stores the choice as its raw code and emits currentLanguageChanged on every call, even when
    // the language does not change.
    void setLanguagePersistsAndAlwaysAnnounces()
    {
        {
            LocalizationManager manager(m_settings.get());
            QSignalSpy spy(&manager, &LocalizationManager::currentLanguageChanged);
            manager.setLanguage(SupportedLanguage::Catalan);
            QCOMPARE(manager.currentLanguage(), SupportedLanguage::Catalan);
            QCOMPARE(manager.property("currentLanguage").value<SupportedLanguage>(), SupportedLanguage::Catalan);
            // A separate QSettings on the same file, reading the literal key name, ties
            // selectedLanguageKey to the spelling "selectedLanguage".
            QCOMPARE(QSettings(m_settings->fileName(), QSettings::IniFormat).value(QStringLiteral("selectedLanguage")),
                     QVariant(QStringLiteral("ca")));

            // The same language again: announced again and written again.
            m_settings->setValue(LocalizationManager::selectedLanguageKey, QStringLiteral("xx"));
            manager.setLanguage(SupportedLanguage::Catalan);
            // Two emissions, although the second call did not change the language.
            QCOMPARE(spy.count(), 2);
            QCOMPARE(spy.at(1).at(0).value<SupportedLanguage>(), SupportedLanguage::Catalan);
            QCOMPARE(m_settings->value(LocalizationManager::selectedLanguageKey), QVariant(QStringLiteral("ca")));
        }
        // The next start is in Catalan.
        QSettings reopened(m_settings->fileName(), QSettings::IniFormat);
        // A new manager on a reopened file stands in for the next start; it must read "ca" back
        // and start in Catalan.
        LocalizationManager restarted(&reopened);
        QCOMPARE(restarted.currentLanguage(), SupportedLanguage::Catalan);
        QCOMPARE(restarted.localizedString(TranslationKey::settings), QStringLiteral("Configuració"));
    }

    // Lookup goes to the current language's table, then to English, then to the key's raw name.
    void lookupFallsBackToEnglishThenToTheRawName()
    {
        TranslationTables tables;
        tables[SupportedLanguage::English] = {{TranslationKey::week, QStringLiteral("Week")},
                                              {TranslationKey::year, QStringLiteral("Year")}};
        tables[SupportedLanguage::Danish] = {{TranslationKey::week, QStringLiteral("Uge")}};
        // No Catalan table at all.
        LocalizationManager manager(m_settings.get(), tables);

        manager.setLanguage(SupportedLanguage::Danish);
        QCOMPARE(manager.localizedString(TranslationKey::week), QStringLiteral("Uge"));
        QCOMPARE(manager.localizedString(TranslationKey::year), QStringLiteral("Year"));
        // Missing from both the Danish and the English table, so the raw name is returned.
        QCOMPARE(manager.localizedString(TranslationKey::addNewYear), QStringLiteral("add_new_year"));
        // The raw name has no placeholder, so the argument 2025 leaves it unchanged.
        QCOMPARE(manager.localizedString(TranslationKey::myYear, 2025), QStringLiteral("my_year"));

        manager.setLanguage(SupportedLanguage::Catalan);
        // With no Catalan table at all, every lookup starts in English.
        QCOMPARE(manager.localizedString(TranslationKey::week), QStringLiteral("Week"));
        // Month names come from the same tables; English here lacks "january", so the raw name
        // comes back.
        QCOMPARE(manager.monthName(1), QStringLiteral("january"));
    }

    // Months are 1-based. Anything outside 1 to 12 gives a null QString in every language instead
    // of a raw name.
    void monthNames_data()
    {
        QTest::addColumn<int>("month");
        QTest::addColumn<QStringList>("names"); // English, Danish, Catalan
        QTest::newRow("0") << 0 << QStringList{QString(), QString(), QString()};
        QTest::newRow("13") << 13 << QStringList{QString(), QString(), QString()};
        QTest::newRow("-1") << -1 << QStringList{QString(), QString(), QString()};
        QTest::newRow("1") << 1
                           << QStringList{QStringLiteral("January"), QStringLiteral("Januar"), QStringLiteral("Gener")};
        QTest::newRow("5") << 5 << QStringList{QStringLiteral("May"), QStringLiteral("Maj"), QStringLiteral("Maig")};
        QTest::newRow("12") << 12
                            << QStringList{QStringLiteral("December"), QStringLiteral("December"),
                                           QStringLiteral("Desembre")};
    }

    void monthNames()
    {
        QFETCH(int, month);
        QFETCH(QStringList, names);
        LocalizationManager manager(m_settings.get());
        const QList<SupportedLanguage> languages = SupportedLanguages::allCases();
        // names is ordered English, Danish, Catalan, which matches allCases() as checked in
        // languageCodes.
        for (int i = 0; i < languages.size(); ++i) {
            manager.setLanguage(languages.at(i));
            QCOMPARE(manager.monthName(month), names.at(i));
        }
    }

    // Under a German default locale, 1234567 would be written with group separators if the number
    // were formatted by locale. The expected texts show plain digits.
    void placeholdersAreFilledLiterally()
    {
        // A locale that groups digits must not change how numbers are written.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        LocalizationManager manager(m_settings.get());
        QCOMPARE(manager.localizedString(TranslationKey::myYear, 2025), QStringLiteral("My 2025 Year"));
        QCOMPARE(manager.localizedString(TranslationKey::downloadWeek, 7), QStringLiteral("Download Week 7"));

        manager.setLanguage(SupportedLanguage::Catalan);
        QCOMPARE(manager.localizedString(TranslationKey::myYear, 2025), QStringLiteral("El Meu Any 2025"));
        QCOMPARE(manager.localizedString(TranslationKey::myYear, 1234567), QStringLiteral("El Meu Any 1234567"));

        manager.setLanguage(SupportedLanguage::Danish);
        // The argument contains placeholder-like sequences; only the template's single %@ is
        // replaced, once, and the argument's own text is not scanned again.
        const QString hostile = QStringLiteral("50%@ %1 %d %n");
        QCOMPARE(manager.localizedString(TranslationKey::failedToJoinCode, hostile),
                 QStringLiteral("Delingskode '50%@ %1 %d %n' ikke fundet. Tjek koden og prøv igen."));
        // An empty argument replaces the placeholder with nothing, which leaves the two spaces
        // around it side by side.
        QCOMPARE(manager.localizedString(TranslationKey::joinedButSyncFailed, QString()),
                 QStringLiteral("Deltog i  men synkronisering fejlede. Prøv manuel synkronisering."));
        // A text without a placeholder stays as it is.
        QCOMPARE(manager.localizedString(TranslationKey::week, QStringLiteral("x")), QStringLiteral("Uge"));
        // Sets the default locale back so later test functions do not format numbers in German.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // bindTexts runs the callback once at once, then again on each setLanguage while the owner
    // exists, including repeated calls with the same language.
    void boundTextsFollowTheLanguageWhileTheirOwnerLives()
    {
        LocalizationManager manager(m_settings.get());
        // The callback reaches the manager only through shared(), so this manager has to be
        // installed first; cleanup() clears it again.
        LocalizationManager::setSharedForTesting(&manager);
        QCOMPARE(LocalizationManager::shared(), &manager);

        auto owner = std::make_unique<QObject>();
        QStringList shown;
        LocalizationManager::bindTexts(
            owner.get(), [&] { shown << LocalizationManager::shared()->localizedString(TranslationKey::settings); });
        QCOMPARE(shown, QStringList{QStringLiteral("Settings")});

        manager.setLanguage(SupportedLanguage::Danish);
        manager.setLanguage(SupportedLanguage::Danish);
        QCOMPARE(shown,
                 (QStringList{QStringLiteral("Settings"), QStringLiteral("Indstillinger"),
                              QStringLiteral("Indstillinger")}));

        // After the owner is destroyed, language changes no longer reach the callback, so `shown`
        // stays at three entries.
        owner.reset();
        manager.setLanguage(SupportedLanguage::Catalan);
        QCOMPARE(shown.size(), 3);
    }

private:
    // Holds the settings file for one test function; created in init() and removed in cleanup().
    std::unique_ptr<QTemporaryDir> m_dir;
    // Declared after m_dir, so the default destruction order also removes the settings object
    // before its directory.
    std::unique_ptr<QSettings> m_settings;
};

// Runs the tests under a QCoreApplication with no GUI, which QSignalSpy and the signal-driven
// bindings need.
QTEST_GUILESS_MAIN(LocalizationTest)
#include "tst_localization.moc"

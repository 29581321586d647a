/*
 * Holds the built-in English, Danish and Catalan texts as compile-time rows and turns them into
 * lookup tables at run time. Each row pairs a TranslationKey with UTF-8 text. build() decodes the
 * rows and puts the website host into the one row that carries the {host} marker. all() builds the
 * three tables with one host and keys them by language. A compile-time check keeps each table's
 * rows in key order, and "%d" and "%@" stay in the texts for LocalizationManager::fillPlaceholder
 * to fill later.
 */
#include "TranslationTables.h"

#include "ProductInfo.h"

#include <array>

namespace {

// One compile-time entry of a language table: the key it translates and a pointer to its text. The
// arrays keep only the pointer, so the text must be a literal with static storage.
struct Row
{
    // Its enum value must equal the row's position in the array; inKeyOrder checks this.
    TranslationKey key;
    const char *text;  // UTF-8
};

using Rows = std::array<Row, translationKeyCount>;
using K = TranslationKey;

// Stands for the website's host in the link label; filled when a table is built.
constexpr char hostMarker[] = "{host}";

// The English texts, which LocalizationManager also uses whenever the current language's table
// lacks a key. fillPlaceholder treats "%d" and "%@" alike and replaces the first one it finds with
// the argument given to localizedString, number or text. Each text here holds at most one of them.
// "{host}" in visitWebsite is not such a placeholder: build() fills it before any lookup.
constexpr Rows englishRows = {{
    {K::week, "Week"},
    {K::year, "Year"},
    {K::untitled, "Untitled"},
    {K::settings, "Settings"},
    {K::done, "Done"},
    {K::cancel, "Cancel"},
    {K::delete_, "Delete"},
    {K::rename, "Rename"},
    {K::share, "Share"},
    {K::save, "Save"},
    {K::create, "Create"},
    {K::addNewYear, "Add New Year"},
    {K::newYearName, "New Year Name"},
    {K::enterYearName, "Enter a name for your new year:"},
    {K::removeYear, "Delete Year"},
    {K::renameYear, "Rename Year"},
    {K::shareYear, "Share Year"},
    {K::createFirstYear, "Create First Year"},
    {K::myYear, "My %d Year"},
    {K::addFirstCard, "Add First Card"},
    {K::noCardsYet, "No cards yet."},
    {K::whatMadeSpecial, "What made this week special?"},
    {K::uploadImage, "Upload Image"},
    {K::saveImage, "Save Image"},
    {K::removeImage, "Remove Image"},
    {K::downloadWeek, "Download Week %d"},
    {K::deleteWeek, "Delete Week %d"},
    {K::deleteCard, "Delete Card?"},
    {K::deleteCardMessage, "Are you sure you want to delete this postcard? This cannot be undone."},
    {K::january, "January"},
    {K::february, "February"},
    {K::march, "March"},
    {K::april, "April"},
    {K::may, "May"},
    {K::june, "June"},
    {K::july, "July"},
    {K::august, "August"},
    {K::september, "September"},
    {K::october, "October"},
    {K::november, "November"},
    {K::december, "December"},
    {K::general, "General"},
    {K::language, "Language"},
    {K::sharingSync, "Sharing & Sync"},
    {K::about, "About"},
    {K::account, "Account"},
    {K::signedIn, "Signed In"},
    {K::notSignedIn, "Not Signed In"},
    {K::signIn, "Sign In"},
    {K::signUp, "Sign Up"},
    {K::signInToShare, "Sign In to Share"},
    {K::signOut, "Sign Out"},
    {K::shareYourYears, "Share Your Years"},
    {K::syncFromCloud, "Sync From Cloud"},
    {K::joinSharedYear, "Join Shared Year"},
    {K::makeShared, "Make Shared"},
    {K::showCode, "Show Code"},
    {K::enterShareCode, "Enter share code"},
    {K::join, "Join"},
    {K::syncSharedTimelines, "Sync Shared Timelines"},
    {K::signedInAs, "Signed in as"},
    {K::noYearsToShare, "No years to share yet."},
    {K::shared, "Shared"},
    {K::localOnly, "Local only"},
    {K::signInToShareMessage, "Sign in to share your years with others or join shared years."},
    {K::timelinesLocalMessage, "Your timelines start as local files. Click 'Make Shared' to sync a timeline to the cloud for collaboration."},
    {K::downloadSharedTimelines, "Download shared timelines from other devices or collaborators."},
    {K::automaticSyncEnabled, "Automatic sync is enabled. Your shared timelines sync when the app starts and after signing in."},
    {K::lastSynced, "Last synced: %@"},
    {K::syncOnStartup, "Syncs automatically on startup"},
    {K::syncNow, "Sync Now"},
    {K::signedInSuccessfully, "Signed in successfully. You can now share timelines!"},
    {K::signedOutSuccessfully, "Signed out successfully"},
    {K::syncSuccessfully, "Successfully synced shared timelines!"},
    {K::syncFailed, "Failed to sync shared timelines. Please check your connection and try again."},
    {K::successfullyJoined, "Successfully joined"},
    {K::failedToJoin, "Failed to join timeline"},
    {K::selectLanguageInterface, "Select your preferred language for the interface"},
    {K::version, "Version 1.0"},
    {K::visitWebsite, "Visit {host}"},
    {K::madeWithLove, "Made with ❤️ by the Plenwick team"},
    {K::appDescription, "The app that helps you curate 52 weeks of memories into a beautifully designed deck of 52 cards."},
    {K::exportYear, "Export Year"},
    {K::fillAllWeeks, "Fill out all 52 weeks to export your year as a deck of cards"},
    {K::learnMore, "Learn more"},
    {K::congratulations, "Congratulations! Your year of memories is ready to become a beautiful deck of cards that you can hold, play, and share."},
    {K::orderPhysicalDeck, "Order your physical deck"},
    {K::loadingYears, "Loading Years..."},
    {K::loadingCards, "Loading Cards for %@..."},
    {K::saving, "Saving..."},
    {K::syncing, "Syncing..."},
    {K::noYearSelectedError, "Error: No year selected to add a card to."},
    {K::noYearsAvailable, "No Years"},
    {K::email, "Email"},
    {K::password, "Password"},
    {K::continueAsGuest, "Continue as Guest"},
    {K::alreadyHaveAccount, "Already have an account? Sign In"},
    {K::needAccount, "Need an account? Sign Up"},
    {K::uploadWeekFile, "Upload Week File..."},
    {K::downloadCurrentWeek, "Download Current Week..."},
    {K::successfullyJoinedTimeline, "Successfully joined %@! Syncing..."},
    {K::failedToJoinCode, "Share code '%@' not found. Please check the code and try again."},
    {K::syncingTimeline, "Successfully joined and synced %@!"},
    {K::joinedButSyncFailed, "Joined %@ but sync failed. Try manual sync."},
    {K::failedToJoinTimeline, "Failed to join timeline: %@"},
    {K::ok, "OK"},
    {K::confirmEmailToSignIn, "Account created. Confirm your email address with the link we sent you, then sign in."},
}};

// Danish texts for the same keys in the same order as englishRows. A placeholder may sit anywhere,
// since fillPlaceholder finds it by scanning: "Mit %d År" with 7 becomes "Mit 7 År". Letters such
// as "æ", "ø" and "å" are why the rows are decoded as UTF-8.
constexpr Rows danishRows = {{
    {K::week, "Uge"},
    {K::year, "År"},
    {K::untitled, "Unavngivet"},
    {K::settings, "Indstillinger"},
    {K::done, "Færdig"},
    {K::cancel, "Annuller"},
    {K::delete_, "Slet"},
    {K::rename, "Omdøb"},
    {K::share, "Del"},
    {K::save, "Gem"},
    {K::create, "Opret"},
    {K::addNewYear, "Tilføj Nyt År"},
    {K::newYearName, "Navn på Nyt År"},
    {K::enterYearName, "Indtast et navn til dit nye år:"},
    {K::removeYear, "Slet År"},
    {K::renameYear, "Omdøb År"},
    {K::shareYear, "Del År"},
    {K::createFirstYear, "Opret Første År"},
    {K::myYear, "Mit %d År"},
    {K::addFirstCard, "Tilføj Første Kort"},
    {K::noCardsYet, "Ingen kort endnu."},
    {K::whatMadeSpecial, "Hvad gjorde denne uge særlig?"},
    {K::uploadImage, "Upload Billede"},
    {K::saveImage, "Gem Billede"},
    {K::removeImage, "Fjern Billede"},
    {K::downloadWeek, "Download Uge %d"},
    {K::deleteWeek, "Slet Uge %d"},
    {K::deleteCard, "Slet Kort?"},
    {K::deleteCardMessage, "Er du sikker på, at du vil slette dette postkort? Det kan ikke fortrydes."},
    {K::january, "Januar"},
    {K::february, "Februar"},
    {K::march, "Marts"},
    {K::april, "April"},
    {K::may, "Maj"},
    {K::june, "Juni"},
    {K::july, "Juli"},
    {K::august, "August"},
    {K::september, "September"},
    {K::october, "Oktober"},
    {K::november, "November"},
    {K::december, "December"},
    {K::general, "Generelt"},
    {K::language, "Sprog"},
    {K::sharingSync, "Deling & Synkronisering"},
    {K::about, "Om"},
    {K::account, "Konto"},
    {K::signedIn, "Logget Ind"},
    {K::notSignedIn, "Ikke Logget Ind"},
    {K::signIn, "Log Ind"},
    {K::signUp, "Opret Konto"},
    {K::signInToShare, "Log Ind for at Dele"},
    {K::signOut, "Log Ud"},
    {K::shareYourYears, "Del Dine År"},
    {K::syncFromCloud, "Synkroniser fra Skyen"},
    {K::joinSharedYear, "Deltag i et Delt År"},
    {K::makeShared, "Aktivér Deling"},
    {K::showCode, "Vis Kode"},
    {K::enterShareCode, "Indtast delingskode"},
    {K::join, "Deltag"},
    {K::syncSharedTimelines, "Synkroniser Delte Tidslinjer"},
    {K::signedInAs, "Logget ind som"},
    {K::noYearsToShare, "Ingen år at dele endnu."},
    {K::shared, "Delt"},
    {K::localOnly, "Kun lokalt"},
    {K::signInToShareMessage, "Log ind for at dele dine år med andre eller deltage i delte år."},
    {K::timelinesLocalMessage, "Dine tidslinjer starter som lokale filer. Klik på 'Aktivér Deling' for at synkronisere en tidslinje til skyen og samarbejde med andre."},
    {K::downloadSharedTimelines, "Download delte tidslinjer fra andre enheder eller samarbejdspartnere."},
    {K::automaticSyncEnabled, "Automatisk synkronisering er slået til. Dine delte tidslinjer synkroniseres, når appen starter, og når du logger ind."},
    {K::lastSynced, "Sidst synkroniseret: %@"},
    {K::syncOnStartup, "Synkroniserer automatisk ved opstart"},
    {K::syncNow, "Synkroniser Nu"},
    {K::signedInSuccessfully, "Du er logget ind. Nu kan du dele tidslinjer!"},
    {K::signedOutSuccessfully, "Du er logget ud"},
    {K::syncSuccessfully, "De delte tidslinjer er synkroniseret!"},
    {K::syncFailed, "Kunne ikke synkronisere de delte tidslinjer. Tjek din forbindelse, og prøv igen."},
    {K::successfullyJoined, "Deltog succesfuldt"},
    {K::failedToJoin, "Kunne ikke deltage i tidslinje"},
    {K::selectLanguageInterface, "Vælg dit foretrukne sprog til brugerfladen"},
    {K::version, "Version 1.0"},
    {K::visitWebsite, "Besøg {host}"},
    {K::madeWithLove, "Lavet med ❤️ af Plenwick-holdet"},
    {K::appDescription, "Appen, der hjælper dig med at samle 52 ugers minder i et smukt designet kortspil med 52 kort."},
    {K::exportYear, "Eksportér År"},
    {K::fillAllWeeks, "Udfyld alle 52 uger for at eksportere dit år som et kortspil"},
    {K::learnMore, "Læs mere"},
    {K::congratulations, "Tillykke! Dit år med minder er klar til at blive et smukt kortspil, som du kan holde i hånden, spille med og dele."},
    {K::orderPhysicalDeck, "Bestil dit fysiske kortspil"},
    {K::loadingYears, "Indlæser År..."},
    {K::loadingCards, "Indlæser Kort for %@..."},
    {K::saving, "Gemmer..."},
    {K::syncing, "Synkroniserer..."},
    {K::noYearSelectedError, "Fejl: Der er ikke valgt et år at tilføje kortet til."},
    {K::noYearsAvailable, "Ingen År"},
    {K::email, "E-mail"},
    {K::password, "Adgangskode"},
    {K::continueAsGuest, "Fortsæt som Gæst"},
    {K::alreadyHaveAccount, "Har du allerede en konto? Log Ind"},
    {K::needAccount, "Har du ikke en konto? Opret Konto"},
    {K::uploadWeekFile, "Upload Ugefil..."},
    {K::downloadCurrentWeek, "Download Aktuel Uge..."},
    {K::successfullyJoinedTimeline, "Deltog succesfuldt i %@! Synkroniserer..."},
    {K::failedToJoinCode, "Delingskode '%@' ikke fundet. Tjek koden og prøv igen."},
    {K::syncingTimeline, "Deltog succesfuldt og synkroniserede %@!"},
    {K::joinedButSyncFailed, "Deltog i %@ men synkronisering fejlede. Prøv manuel synkronisering."},
    {K::failedToJoinTimeline, "Kunne ikke deltage i tidslinje: %@"},
    {K::ok, "OK"},
    {K::confirmEmailToSignIn, "Kontoen er oprettet. Bekræft din e-mailadresse med linket, vi har sendt dig, og log derefter ind."},
}};

// Catalan texts, same keys and order. Here the year's placeholder comes last, "El Meu Any %d"
// against "My %d Year", which the scanning fill handles without any change to callers. The single
// quotes around "%@" in the share-code text stay in place around the filled code.
constexpr Rows catalanRows = {{
    {K::week, "Setmana"},
    {K::year, "Any"},
    {K::untitled, "Sense títol"},
    {K::settings, "Configuració"},
    {K::done, "Fet"},
    {K::cancel, "Cancel·la"},
    {K::delete_, "Elimina"},
    {K::rename, "Canvia el nom"},
    {K::share, "Comparteix"},
    {K::save, "Desa"},
    {K::create, "Crea"},
    {K::addNewYear, "Afegeix un Any Nou"},
    {K::newYearName, "Nom de l'Any Nou"},
    {K::enterYearName, "Introdueix un nom per al teu any nou:"},
    {K::removeYear, "Elimina l'Any"},
    {K::renameYear, "Canvia el Nom de l'Any"},
    {K::shareYear, "Comparteix l'Any"},
    {K::createFirstYear, "Crea el Primer Any"},
    {K::myYear, "El Meu Any %d"},
    {K::addFirstCard, "Afegeix la Primera Carta"},
    {K::noCardsYet, "Encara no hi ha cartes."},
    {K::whatMadeSpecial, "Què ha fet especial aquesta setmana?"},
    {K::uploadImage, "Puja una Imatge"},
    {K::saveImage, "Desa la Imatge"},
    {K::removeImage, "Treu la Imatge"},
    {K::downloadWeek, "Descarrega Setmana %d"},
    {K::deleteWeek, "Elimina Setmana %d"},
    {K::deleteCard, "Eliminar la Carta?"},
    {K::deleteCardMessage, "Segur que vols eliminar aquesta postal? Aquesta acció no es pot desfer."},
    {K::january, "Gener"},
    {K::february, "Febrer"},
    {K::march, "Març"},
    {K::april, "Abril"},
    {K::may, "Maig"},
    {K::june, "Juny"},
    {K::july, "Juliol"},
    {K::august, "Agost"},
    {K::september, "Setembre"},
    {K::october, "Octubre"},
    {K::november, "Novembre"},
    {K::december, "Desembre"},
    {K::general, "General"},
    {K::language, "Idioma"},
    {K::sharingSync, "Compartició i Sincronització"},
    {K::about, "Quant a"},
    {K::account, "Compte"},
    {K::signedIn, "Sessió Iniciada"},
    {K::notSignedIn, "Sessió No Iniciada"},
    {K::signIn, "Inicia la Sessió"},
    {K::signUp, "Registra't"},
    {K::signInToShare, "Inicia la Sessió per Compartir"},
    {K::signOut, "Tanca la Sessió"},
    {K::shareYourYears, "Comparteix els Teus Anys"},
    {K::syncFromCloud, "Sincronitza des del Núvol"},
    {K::joinSharedYear, "Uneix-te a un Any Compartit"},
    {K::makeShared, "Activa la Compartició"},
    {K::showCode, "Mostra el Codi"},
    {K::enterShareCode, "Introdueix el codi de compartició"},
    {K::join, "Uneix-te"},
    {K::syncSharedTimelines, "Sincronitza les Línies de Temps Compartides"},
    {K::signedInAs, "Sessió iniciada com a"},
    {K::noYearsToShare, "Encara no hi ha anys per compartir."},
    {K::shared, "Compartit"},
    {K::localOnly, "Només local"},
    {K::signInToShareMessage, "Inicia la sessió per compartir els teus anys amb altres persones o per unir-te a anys compartits."},
    {K::timelinesLocalMessage, "Les teves línies de temps comencen com a fitxers locals. Fes clic a 'Activa la Compartició' per sincronitzar una línia de temps amb el núvol i col·laborar amb altres persones."},
    {K::downloadSharedTimelines, "Descarrega línies de temps compartides d'altres dispositius o col·laboradors."},
    {K::automaticSyncEnabled, "La sincronització automàtica està activada. Les teves línies de temps compartides se sincronitzen quan s'inicia l'aplicació i després d'iniciar la sessió."},
    {K::lastSynced, "Última sincronització: %@"},
    {K::syncOnStartup, "Se sincronitza automàticament en iniciar"},
    {K::syncNow, "Sincronitza Ara"},
    {K::signedInSuccessfully, "Has iniciat la sessió correctament. Ara pots compartir línies de temps!"},
    {K::signedOutSuccessfully, "Has tancat la sessió correctament"},
    {K::syncSuccessfully, "Les línies de temps compartides s'han sincronitzat correctament!"},
    {K::syncFailed, "No s'han pogut sincronitzar les línies de temps compartides. Comprova la connexió i torna-ho a provar."},
    {K::successfullyJoined, "T'has unit amb èxit"},
    {K::failedToJoin, "Error en unir-se a la línia de temps"},
    {K::selectLanguageInterface, "Selecciona el teu idioma preferit per a la interfície"},
    {K::version, "Versió 1.0"},
    {K::visitWebsite, "Visita {host}"},
    {K::madeWithLove, "Fet amb ❤️ per l'equip de Plenwick"},
    {K::appDescription, "L'aplicació que t'ajuda a recollir 52 setmanes de records en una baralla de 52 cartes amb un disseny preciós."},
    {K::exportYear, "Exporta l'Any"},
    {K::fillAllWeeks, "Omple les 52 setmanes per exportar el teu any com una baralla de cartes"},
    {K::learnMore, "Més informació"},
    {K::congratulations, "Felicitats! El teu any de records ja està a punt per convertir-se en una baralla de cartes preciosa per tenir a les mans, jugar i compartir."},
    {K::orderPhysicalDeck, "Encarrega la teva baralla física"},
    {K::loadingYears, "Carregant Anys..."},
    {K::loadingCards, "Carregant Cartes per %@..."},
    {K::saving, "Desant..."},
    {K::syncing, "Sincronitzant..."},
    {K::noYearSelectedError, "Error: No s'ha seleccionat cap any on afegir la carta."},
    {K::noYearsAvailable, "Sense Anys"},
    {K::email, "Correu electrònic"},
    {K::password, "Contrasenya"},
    {K::continueAsGuest, "Continua com a Convidat"},
    {K::alreadyHaveAccount, "Ja tens un compte? Inicia la Sessió"},
    {K::needAccount, "Necessites un compte? Registra't"},
    {K::uploadWeekFile, "Puja un Fitxer de Setmana..."},
    {K::downloadCurrentWeek, "Descarrega la Setmana Actual..."},
    {K::successfullyJoinedTimeline, "T'has unit amb èxit a %@! Sincronitzant..."},
    {K::failedToJoinCode, "Codi de compartició '%@' no trobat. Comprova el codi i torna-ho a provar."},
    {K::syncingTimeline, "T'has unit amb èxit i sincronitzat %@!"},
    {K::joinedButSyncFailed, "T'has unit a %@ però la sincronització ha fallat. Prova la sincronització manual."},
    {K::failedToJoinTimeline, "Error en unir-se a la línia de temps: %@"},
    {K::ok, "D'acord"},
    {K::confirmEmailToSignIn, "S'ha creat el compte. Confirma la teva adreça de correu electrònic amb l'enllaç que t'hem enviat i després inicia la sessió."},
}};

// The rows are kept in key order so a reader can compare the languages line by line.
constexpr bool inKeyOrder(const Rows &rows)
{
    // Compares each row's key with its position: row 0 must hold week, row 1 year and row 2
    // untitled, following the enum's order, which is also the order of rawNames.
    for (int index = 0; index < translationKeyCount; ++index) {
        // Casting the key to int gives its position in the enum, and one mismatch fails the whole
        // table.
        if (static_cast<int>(rows[static_cast<size_t>(index)].key) != index)
            return false;
    }
    // Reached only when each of the translationKeyCount positions held its own key.
    return true;
}

// Evaluated by the compiler, so a row out of place stops the build. build() keys entries by
// row.key, not by position, so order alone never changes a lookup. The check also means that no
// key appears twice in one table.
static_assert(inKeyOrder(englishRows) && inKeyOrder(danishRows) && inKeyOrder(catalanRows),
              "table rows must follow the key order");

// Turns one language's compile-time rows into a runtime table from key to text, with websiteHost
// put into the website row.
TranslationTable build(const Rows &rows, const QString &websiteHost)
{
    // A fresh table per call, so tables built with different hosts never share entries.
    TranslationTable table;
    // One entry per row, so the table is sized once before filling.
    table.reserve(rows.size());
    // Rows are read in key order, but the order has no effect on the result, since each entry is
    // keyed by its own row's key.
    for (const Row &row : rows) {
        // Decoded as UTF-8, which keeps letters such as "ø" and "à" and the heart emoji in the
        // credit line whole; Latin-1 decoding would split each into several wrong characters.
        QString text = QString::fromUtf8(row.text);
        // Only the website row gets the host: "Visit {host}" with host "example.org" becomes
        // "Visit example.org". A "{host}" in any other row would stay as written.
        if (row.key == TranslationKey::visitWebsite)
            text.replace(QLatin1String(hostMarker), websiteHost);
        // The decoded text is moved in, not copied; the row itself is untouched, so each build
        // starts again from the marker.
        table.emplace(row.key, std::move(text));
    }
    return table;
}

} // namespace

namespace BuiltInTranslations {

// Each call builds a new table. The host comes from the caller, so a table can be built with any
// host rather than the build setting's.
TranslationTable english(const QString &websiteHost)
{
    // Gives the same table all() builds for English when websiteHost equals
    // ProductInfo::websiteHost().
    return build(englishRows, websiteHost);
}

TranslationTable danish(const QString &websiteHost)
{
    // Danish counterpart of english(); the host goes into "Besøg {host}".
    return build(danishRows, websiteHost);
}

TranslationTable catalan(const QString &websiteHost)
{
    // Catalan counterpart; the host goes into "Visita {host}".
    return build(catalanRows, websiteHost);
}

// The default tables for LocalizationManager's constructor: all three languages, built with the
// one host read from the build setting.
TranslationTables all()
{
    // Read once and shared by the three tables, so each language's website row names the same
    // host.
    const QString host = ProductInfo::websiteHost();
    TranslationTables tables;
    // Keyed by language. LocalizationManager looks up its current language here first and English
    // second, so the English table is the one every lookup can fall back on.
    tables.emplace(SupportedLanguage::English, english(host));
    tables.emplace(SupportedLanguage::Danish, danish(host));
    tables.emplace(SupportedLanguage::Catalan, catalan(host));
    return tables;
}

} // namespace BuiltInTranslations

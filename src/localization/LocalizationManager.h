#pragma once

#include "SupportedLanguage.h"
#include "TranslationKey.h"
#include "TranslationTables.h"

#include <QLatin1String>
#include <QObject>
#include <QString>
#include <functional>

class QSettings;

// The one holder of the interface language and of every user-visible text.
//
// Views never cache a translated text: they set their texts inside a function
// passed to bindTexts(), which runs it at once and again after every language
// change, so a change shows everywhere without reopening anything.
class LocalizationManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(SupportedLanguage currentLanguage READ currentLanguage NOTIFY currentLanguageChanged)

public:
    // The settings key that keeps the chosen language ("en", "da" or "ca").
    static constexpr QLatin1String selectedLanguageKey{"selectedLanguage"};

    // Reads the stored choice from `settings` (not owned; must outlive this object).
    // A stored value other than "en", "da" or "ca" leaves English and is left as it is.
    explicit LocalizationManager(QSettings *settings, TranslationTables tables = BuiltInTranslations::all(),
                                 QObject *parent = nullptr);

    // The process-wide instance, made on first use with the user's settings.
    static LocalizationManager *shared();
    // Tests: makes `manager` the instance that shared() returns (nullptr restores
    // the process-wide one). The caller keeps ownership.
    static void setSharedForTesting(LocalizationManager *manager);

    // Runs `apply` now and again after every language change of shared(), for as
    // long as `context` lives. Every widget that shows translated text uses this.
    static void bindTexts(QObject *context, std::function<void()> apply);

    SupportedLanguage currentLanguage() const { return m_currentLanguage; }

    // Makes `language` current, announces it (also when it already was current)
    // and stores its code under "selectedLanguage".
    void setLanguage(SupportedLanguage language);

    // The key's text in the current language, else in English, else its raw name.
    // Placeholders are left unfilled.
    QString localizedString(TranslationKey key) const;
    // The same, with the text's one placeholder filled with `textArgument`,
    // inserted literally.
    QString localizedString(TranslationKey key, const QString &textArgument) const;
    // The same, with the text's one placeholder filled with `numberArgument` in
    // plain decimal digits ("2025", never "2,025").
    QString localizedString(TranslationKey key, qint64 numberArgument) const;

    // "January" to "December" in the current language for 1 to 12; empty otherwise.
    QString monthName(int month) const;

    // Replaces the first placeholder ("%@" or "%d") of `format` with `value`. The
    // value is inserted as it stands and never read as a format itself.
    static QString fillPlaceholder(const QString &format, const QString &value);

signals:
    void currentLanguageChanged(SupportedLanguage language);

private:
    QSettings *m_settings;
    TranslationTables m_translations;
    SupportedLanguage m_currentLanguage = SupportedLanguage::English;
};

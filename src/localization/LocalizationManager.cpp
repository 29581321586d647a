/*
 * Holds the interface language and looks texts up in per-language tables. The constructor reads
 * the stored choice, and setLanguage() signals and stores a new one. localizedString() falls back
 * from the current language to English and then to the raw name. shared() returns a test override
 * if one is set, else one lazily made instance. bindTexts() ties a view's text setter to that
 * instance's signal.
 */
#include "LocalizationManager.h"

#include "Preferences.h"

#include <QPointer>
#include <QSettings>

namespace {

// A QPointer, so a test manager that has been destroyed reads as null and shared() falls back to
// the process instance.
QPointer<LocalizationManager> &sharedOverride()
{
    static QPointer<LocalizationManager> manager;
    return manager;
}

} // namespace

LocalizationManager::LocalizationManager(QSettings *settings, TranslationTables tables, QObject *parent)
    : QObject(parent), m_settings(settings), m_translations(std::move(tables))
{
    if (!m_settings)
        return;
    const QVariant stored = m_settings->value(selectedLanguageKey);
    if (!stored.isValid())
        return;
    if (const auto language = SupportedLanguages::fromRawValue(stored.toString()))
        m_currentLanguage = *language;
}

LocalizationManager *LocalizationManager::shared()
{
    if (LocalizationManager *manager = sharedOverride().data())
        return manager;
    // Made once, thread-safely, and kept until the process ends.
    static LocalizationManager *const instance = [] {
        QSettings *settings = Preferences::open().release();
        auto *manager = new LocalizationManager(settings);
        // Parented to the manager, so the settings live as long as the instance, as the
        // constructor requires.
        settings->setParent(manager);
        return manager;
    }();
    return instance;
}

void LocalizationManager::setSharedForTesting(LocalizationManager *manager)
{
    sharedOverride() = manager;
}

void LocalizationManager::bindTexts(QObject *context, std::function<void()> apply)
{
    Q_ASSERT(context);
    Q_ASSERT(apply);
    apply();
    // Connected to whichever instance shared() gives now; with the context as receiver, the
    // connection ends when the context is destroyed.
    connect(shared(), &LocalizationManager::currentLanguageChanged, context, [apply = std::move(apply)] { apply(); });
}

void LocalizationManager::setLanguage(SupportedLanguage language)
{
    m_currentLanguage = language;
    // Listeners run before the choice is written to the settings.
    emit currentLanguageChanged(language);
    if (m_settings) {
        m_settings->setValue(selectedLanguageKey, SupportedLanguages::rawValue(language));
        m_settings->sync();
    }
}

QString LocalizationManager::localizedString(TranslationKey key) const
{
    for (SupportedLanguage language : {m_currentLanguage, SupportedLanguage::English}) {
        const auto table = m_translations.find(language);
        if (table == m_translations.end())
            continue;
        const auto text = table->second.find(key);
        if (text != table->second.end())
            return text->second;
    }
    return translationKeyRawValue(key);
}

QString LocalizationManager::localizedString(TranslationKey key, const QString &textArgument) const
{
    return fillPlaceholder(localizedString(key), textArgument);
}

QString LocalizationManager::localizedString(TranslationKey key, qint64 numberArgument) const
{
    return fillPlaceholder(localizedString(key), QString::number(numberArgument));
}

QString LocalizationManager::monthName(int month) const
{
    if (month < 1 || month > 12)
        return QString();
    // Relies on january to december being consecutive keys: month 3 gives january + 2, which is
    // march.
    return localizedString(static_cast<TranslationKey>(static_cast<int>(TranslationKey::january) + month - 1));
}

QString LocalizationManager::fillPlaceholder(const QString &format, const QString &value)
{
    // The bound keeps index + 1 inside the text, so a lone '%' at the end is left alone; "Mit %d
    // År" with "7" becomes "Mit 7 År".
    for (qsizetype index = 0; index + 1 < format.size(); ++index) {
        if (format.at(index) != u'%')
            continue;
        const QChar kind = format.at(index + 1);
        if (kind == u'@' || kind == u'd') {
            QString filled = format;
            filled.replace(index, 2, value);
            return filled;
        }
    }
    return format;
}

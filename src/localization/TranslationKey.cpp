/*
 * Maps each TranslationKey to its snake_case raw name and back. The forward lookup indexes
 * rawNames by the key's enum value, so the array's order must match the enum's. The reverse lookup
 * uses a hash built from the same array on first use. Both lookups therefore rest on the one
 * array.
 */
#include "TranslationKey.h"

#include <QHash>
#include <array>

namespace {

// Raw names in key order.
constexpr std::array<const char *, translationKeyCount> rawNames = {
    "week",
    "year",
    "untitled",
    "settings",
    "done",
    "cancel",
    "delete",
    "rename",
    "share",
    "save",
    "create",
    "add_new_year",
    "new_year_name",
    "enter_year_name",
    "remove_year",
    "rename_year",
    "share_year",
    "create_first_year",
    "my_year",
    "add_first_card",
    "no_cards_yet",
    "what_made_special",
    "upload_image",
    "save_image",
    "remove_image",
    "download_week",
    "delete_week",
    "delete_card",
    "delete_card_message",
    "january",
    "february",
    "march",
    "april",
    "may",
    "june",
    "july",
    "august",
    "september",
    "october",
    "november",
    "december",
    "general",
    "language",
    "sharing_sync",
    "about",
    "account",
    "signed_in",
    "not_signed_in",
    "sign_in",
    "sign_up",
    "sign_in_to_share",
    "sign_out",
    "share_your_years",
    "sync_from_cloud",
    "join_shared_year",
    "make_shared",
    "show_code",
    "enter_share_code",
    "join",
    "sync_shared_timelines",
    "signed_in_as",
    "no_years_to_share",
    "shared",
    "local_only",
    "sign_in_to_share_message",
    "timelines_local_message",
    "download_shared_timelines",
    "automatic_sync_enabled",
    "last_synced",
    "sync_on_startup",
    "sync_now",
    "signed_in_successfully",
    "signed_out_successfully",
    "sync_successfully",
    "sync_failed",
    "successfully_joined",
    "failed_to_join",
    "select_language_interface",
    "version",
    "visit_website",
    "made_with_love",
    "app_description",
    "export_year",
    "fill_all_weeks",
    "learn_more",
    "congratulations",
    "order_physical_deck",
    "loading_years",
    "loading_cards",
    "saving",
    "syncing",
    "no_year_selected_error",
    "no_years_available",
    "email",
    "password",
    "continue_as_guest",
    "already_have_account",
    "need_account",
    "upload_week_file",
    "download_current_week",
    "successfully_joined_timeline",
    "failed_to_join_code",
    "syncing_timeline",
    "joined_but_sync_failed",
    "failed_to_join_timeline",
    "ok",
    "quit",
    "import_failed",
    "week_file_unreadable",
    "week_file_too_large",
    "week_file_not_a_week_file",
    "week_file_without_date",
    "week_already_has_card",
    "import_not_saved",
    "card_not_added",
    "week_card_unreadable",
    "card_not_saved",
    "picture_cannot_be_used",
    "picture_not_readable",
    "image_files",
    "week_files",
    "all_files",
    "exporting_year",
    "year_not_exported",
    "year_not_changed",
    "year_change_week_clash",
    "confirm_email_to_sign_in",
    "make_shared_failed",
    "share_status_unknown",
    "copy_share_code",
    "share_code",
    "add_card",
    "notes",
};

// The array's size already equals translationKeyCount; this check also ties that count to notes
// being the last key. A key added after notes needs its raw name and this check moved to it.
static_assert(static_cast<int>(TranslationKey::notes) + 1 == translationKeyCount,
              "every key needs exactly one raw name");

} // namespace

QString translationKeyRawValue(TranslationKey key)
{
    const int index = static_cast<int>(key);
    // An out-of-range value cast to TranslationKey gives an empty string instead of reading past
    // the array.
    if (index < 0 || index >= translationKeyCount)
        return QString();
    // The names are ASCII, so Latin-1 decoding is exact.
    return QString::fromLatin1(rawNames[static_cast<size_t>(index)]);
}

std::optional<TranslationKey> translationKeyFromRawValue(const QString &raw)
{
    // A function-local static, built once on the first call with thread-safe initialisation; index
    // i maps back to key i, so "add_new_year" gives addNewYear.
    static const QHash<QString, TranslationKey> byRawName = [] {
        QHash<QString, TranslationKey> map;
        for (int index = 0; index < translationKeyCount; ++index)
            map.insert(QString::fromLatin1(rawNames[static_cast<size_t>(index)]), static_cast<TranslationKey>(index));
        return map;
    }();
    // The match is exact and case-sensitive: "Week" or " week" gives nothing.
    const auto found = byRawName.constFind(raw);
    if (found == byRawName.constEnd())
        return std::nullopt;
    return found.value();
}

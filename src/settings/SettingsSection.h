#pragma once

#include <QString>

class QBoxLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

// The building blocks the settings window's tabs share: labels that show plain
// text, the framed section box and the symbol-and-title header of a section.
namespace SettingsSection {

enum class Tone { Primary, Secondary };

// A plain-text label (outside texts are never read as markup) in `pixelSize`.
QLabel *label(QWidget *parent, int pixelSize, int weight = 400, Tone tone = Tone::Primary);
// A group box without title; `content` receives its stack (leading-aligned, spacing 12).
QGroupBox *box(QWidget *parent, QVBoxLayout **content);
// Symbol and title in one row; the title label is returned for its text.
QLabel *addHeader(QBoxLayout *layout, QWidget *parent, const QString &symbol);
// A push button that Return never presses.
QPushButton *button(QWidget *parent, const QString &symbol = {});
// Draws a button as the prominent action of its section: filled with the
// accent colour, white title.
void makeProminent(QPushButton *button);
// Sets a button's title, doubling "&" so it shows as it stands.
void setButtonText(QPushButton *button, const QString &text);
// Gives a label a colour by name ("red", "green") or back the default.
void setColor(QLabel *label, const char *color);

} // namespace SettingsSection

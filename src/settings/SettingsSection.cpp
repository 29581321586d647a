/*
 * Builds the small widgets the settings tabs share: plain-text labels with a set size, weight and
 * tone, untitled section boxes with their inner stack, symbol headers, and buttons that Return
 * does not press, plus helpers for colour and button titles. Each maker parents its widget to the
 * given parent and returns it.
 */
#include "SettingsSection.h"

#include "PlainText.h"
#include "SymbolIcons.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace SettingsSection {

QLabel *label(QWidget *parent, int pixelSize, int weight, Tone tone)
{
    auto *made = new QLabel(parent);
    made->setTextFormat(Qt::PlainText);
    made->setTextInteractionFlags(Qt::NoTextInteraction);
    QFont font = made->font();
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    made->setFont(font);
    // The secondary tone reuses the palette's placeholder colour as the text colour, so it follows
    // the platform's palette at creation.
    if (tone == Tone::Secondary) {
        QPalette palette = made->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
        made->setPalette(palette);
    }
    return made;
}

QGroupBox *box(QWidget *parent, QVBoxLayout **content)
{
    auto *group = new QGroupBox(parent);
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    // The content pointer must point to writable storage. The layout handed back has the group box
    // itself as its parent widget.
    layout->setAlignment(Qt::AlignTop);
    *content = layout;
    return group;
}

QLabel *addHeader(QBoxLayout *layout, QWidget *parent, const QString &symbol)
{
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    auto *icon = new QLabel(parent);
    // The symbol is drawn at 22 pixels in the parent's text colour as it is at creation. A later
    // palette change does not redraw it.
    icon->setPixmap(SymbolIcons::pixmap(symbol, 22, parent->palette().color(QPalette::WindowText)));
    QLabel *title = label(parent, 13, 700);
    row->addWidget(icon);
    row->addWidget(title);
    row->addStretch(1);
    layout->addLayout(row);
    return title;
}

QPushButton *button(QWidget *parent, const QString &symbol)
{
    auto *made = new QPushButton(parent);
    // The button is neither auto-default nor default, so Return in the dialog never triggers it.
    made->setAutoDefault(false);
    made->setDefault(false);
    if (!symbol.isEmpty())
        made->setIcon(SymbolIcons::icon(symbol, Qt::black));
    return made;
}

void makeProminent(QPushButton *button)
{
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: #007AFF; color: white; border: none; border-radius: 6px; padding: 5px 14px; }"
        "QPushButton:hover { background: #0A6CE0; }"
        "QPushButton:pressed { background: #0058C2; }"
        "QPushButton:disabled { background: rgba(0, 122, 255, 90); color: rgba(255, 255, 255, 200); }"
        "QPushButton:focus { outline: none; border: 2px solid rgba(0, 122, 255, 110); }"));
}

void setButtonText(QPushButton *button, const QString &text)
{
    button->setText(escapeMnemonic(text));
}

void setColor(QLabel *label, const char *color)
{
    QPalette palette = label->palette();
    // A null name restores the application's default text colour.
    palette.setColor(QPalette::WindowText,
                     color ? QColor(QLatin1String(color)) : QPalette().color(QPalette::WindowText));
    label->setPalette(palette);
}

} // namespace SettingsSection

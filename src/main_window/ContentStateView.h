#pragma once

#include "PassThroughWidget.h"

class QLabel;
class QProgressBar;
class QPushButton;

// What the content shows besides the cards: the loading indicators, the text
// while years exist but none is selected yet, the welcome view (no years at all)
// and the empty view of a year without cards. Each is centred over the content
// scene; in the cards state nothing is shown and the scene is uncovered.
//
// A page is built the first time it shows: most starts go straight to the cards
// and never show one, and building them would delay the first window.
class ContentStateView : public PassThroughWidget
{
    Q_OBJECT

public:
    enum class State { LoadingYears, LoadingCards, EmptyCards, Cards, NoYearSelected, Welcome };
    Q_ENUM(State)

    explicit ContentStateView(QWidget *parent = nullptr);

    // yearName fills the loading text of a year's cards.
    void setState(State state, const QString &yearName = QString());

signals:
    void createFirstYearClicked();
    void signInToShareClicked();
    void addFirstCardClicked();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QString textFor(State state) const;
    void applyTexts();
    void showPagesFor(State state);
    // Builds the page `state` shows unless it is built; whether it built it.
    bool buildPageFor(State state);
    void buildLoadingPage();
    void buildNoYearText();
    void buildWelcomePage();
    void buildEmptyPage();
    void showLogo();
    void layoutPages();

    State m_state = State::LoadingYears;
    QString m_yearName;

    QWidget *m_loadingPage = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_loadingLabel = nullptr;
    QLabel *m_noYearText = nullptr;
    QWidget *m_welcomePage = nullptr;
    QLabel *m_logo = nullptr;
    QPushButton *m_createFirstYear = nullptr;
    QPushButton *m_signInToShare = nullptr;
    QWidget *m_emptyPage = nullptr;
    QLabel *m_noCardsText = nullptr;
    QPushButton *m_addFirstCard = nullptr;
};

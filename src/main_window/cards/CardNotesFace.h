#pragma once

#include "CardFaceItem.h"

#include <QString>

// The notes face: the week label, the week's date range and the notes. The card
// in front edits its notes in the stack's one live editor, laid over notesArea()
// (it covers the painted text); every other card shows the text painted here.
class CardNotesFace : public CardFaceItem
{
    Q_OBJECT

public:
    explicit CardNotesFace(QGraphicsItem *parent = nullptr);

    void setHeader(const QString &weekLabel, const QString &dateRange);
    void setNotesText(const QString &text);
    QString notesText() const { return m_notesText; }
    // The live editor lies on the face and shows the text itself.
    void setEditorAttached(bool attached);
    bool isEditorAttached() const { return m_editorAttached; }

    // Where the notes are, in item coordinates.
    QRectF notesArea() const;
    QString weekLabel() const { return m_weekLabel; }
    QString dateRange() const { return m_dateRange; }

signals:
    void tapped();

protected:
    ContentPainter contentPainter() const override;
    void mousePressEvent(QGraphicsSceneMouseEvent *event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent *event) override;

private:
    double headerHeight() const;

    QString m_weekLabel;
    QString m_dateRange;
    QString m_notesText;
    bool m_editorAttached = false;
};

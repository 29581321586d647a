/*
 * Draws a fixed set of named single-colour symbols. Each glyph function builds a QPainterPath in a
 * 24 by 24 design box from strokes turned into outlines and combined with boolean path operations.
 * symbolTable builds every path once, on first use. paint scales the chosen path into a rectangle
 * and fills it with one colour; pixmap and icon wrap paint. icon goes through SymbolIconEngine,
 * which repaints the path at whatever size QIcon asks for and fades it when disabled.
 */
#include "SymbolIcons.h"

#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QTransform>
#include <cmath>
#include <functional>

// Every symbol is one filled outline in a 24 x 24 design box. Strokes are turned
// into outlines with QPainterPathStroker so that filled variants can cut their
// glyph out of a disc or a square with plain path subtraction.

namespace {

constexpr qreal kDesignSize = 24.0;

QPainterPath stroked(const QPainterPath &path, qreal width, Qt::PenCapStyle cap = Qt::RoundCap)
{
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(cap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // simplified() removes the self-overlaps of a stroke, where round joins cover each other, so
    // later unions and subtractions and the odd-even fill of the result all see one outline.
    return stroker.createStroke(path).simplified();
}

QPainterPath polyline(std::initializer_list<QPointF> points)
{
    QPainterPath path;
    bool first = true;
    for (const QPointF &p : points) {
        if (first)
            path.moveTo(p);
        else
            path.lineTo(p);
        first = false;
    }
    return path;
}

QPainterPath circle(QPointF centre, qreal radius)
{
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

QPainterPath roundedRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

QPainterPath ring(QPointF centre, qreal radius, qreal width)
{
    // Stroking a circle gives an annulus reaching width/2 inside and outside the radius: radius
    // 9.8 with width 1.6 spans 9.0 to 10.6.
    return stroked(circle(centre, radius), width);
}

const QPointF kCentre(12, 12);

// --- glyphs ---------------------------------------------------------------

QPainterPath plusGlyph()
{
    QPainterPath path = polyline({{12, 4}, {12, 20}});
    path.addPath(polyline({{4, 12}, {20, 12}}));
    return stroked(path, 2.8);
}

QPainterPath chevronDownGlyph()
{
    return stroked(polyline({{5, 8.5}, {12, 15.5}, {19, 8.5}}), 2.4);
}

QPainterPath checkmarkLine(qreal scale = 1.0)
{
    // Scales about the box centre, so the mark shrinks in place: with 0.72 the point (6, 12.5)
    // moves to (7.68, 12.36).
    const QTransform t = QTransform().translate(12, 12).scale(scale, scale).translate(-12, -12);
    return t.map(polyline({{6, 12.5}, {10.2, 16.6}, {18, 7.4}}));
}

QPainterPath xmarkLines(qreal half)
{
    // half is the distance from the centre along each axis: 6.5 gives diagonals from (5.5, 5.5) to
    // (18.5, 18.5).
    QPainterPath path = polyline({{12 - half, 12 - half}, {12 + half, 12 + half}});
    path.addPath(polyline({{12 + half, 12 - half}, {12 - half, 12 + half}}));
    return path;
}

QPainterPath discWithCutout(const QPainterPath &glyph)
{
    // The disc spans 1.5 to 22.5 on both axes; the glyph is cut out of it so the background shows
    // through.
    return circle(kCentre, 10.5).subtracted(glyph);
}

QPainterPath ringAround(const QPainterPath &glyph)
{
    return ring(kCentre, 9.8, 1.6).united(glyph);
}

// Landscape picture: frame, hills and a sun.
QPainterPath pictureGlyph(const QRectF &frame, qreal lineWidth)
{
    QPainterPath path = stroked(roundedRect(frame, 2.4), lineWidth);
    const qreal l = frame.left(), t = frame.top(), w = frame.width(), h = frame.height();
    QPainterPath hills;
    hills.moveTo(l + w * 0.14, t + h * 0.80);
    hills.lineTo(l + w * 0.40, t + h * 0.45);
    hills.lineTo(l + w * 0.58, t + h * 0.66);
    hills.lineTo(l + w * 0.70, t + h * 0.54);
    hills.lineTo(l + w * 0.86, t + h * 0.80);
    hills.closeSubpath();
    // Uniting the hills with their own 0.8-wide stroke grows them by 0.4 on every side and rounds
    // their corners.
    path = path.united(hills.united(stroked(hills, 0.8)));
    // The sun's radius is a tenth of the frame height: the photo frame, height 15, gives radius
    // 1.5 centred at (16.18, 8.7).
    path = path.united(circle({l + w * 0.72, t + h * 0.28}, h * 0.10));
    return path;
}

QPainterPath photoGlyph()
{
    return pictureGlyph(QRectF(2.5, 4.5, 19, 15), 1.6);
}

QPainterPath photoOnRectangleAngledGlyph()
{
    const QRectF front(6.5, 8, 15.5, 12.5);
    QPainterPath back = roundedRect(QRectF(2, 3.5, 15, 12), 2.2);
    // The back card is tilted by 10 degrees about (9.5, 9.5) before its outline is stroked.
    back = QTransform().translate(9.5, 9.5).rotate(-10).translate(-9.5, -9.5).map(back);
    QPainterPath backLine = stroked(back, 1.5);
    QPainterPath frontArea = roundedRect(front.adjusted(-1.6, -1.6, 1.6, 1.6), 3.4);
    // The front frame enlarged by 1.6 on every side is removed from the back outline, leaving a
    // background gap between the two frames.
    return backLine.subtracted(frontArea).united(pictureGlyph(front, 1.5));
}

QPainterPath arrowPath(bool down, qreal top, qreal bottom)
{
    QPainterPath path = polyline({{12, top}, {12, bottom}});
    // The arrow head's arms end 3.8 units back from the tip, on either side of the shaft.
    if (down)
        path.addPath(polyline({{8.2, bottom - 3.8}, {12, bottom}, {15.8, bottom - 3.8}}));
    else
        path.addPath(polyline({{8.2, top + 3.8}, {12, top}, {15.8, top + 3.8}}));
    return path;
}

QPainterPath trayGlyph()
{
    return stroked(polyline({{8.5, 9.5}, {5.5, 9.5}, {5.5, 21}, {18.5, 21}, {18.5, 9.5}, {15.5, 9.5}}), 1.6);
}

QPainterPath squareAndArrowGlyph(bool down, bool filled)
{
    const QPainterPath arrow = down ? arrowPath(true, 2.0, 15.0) : arrowPath(false, 2.0, 15.0);
    const QPainterPath arrowShape = stroked(arrow, 1.8);
    if (!filled)
        return trayGlyph().subtracted(stroked(arrow, 4.2)).united(arrowShape);
    QPainterPath box = roundedRect(QRectF(4.5, 9, 15, 12.5), 2.6);
    // In the filled variant the 4.4-wide cut leaves a gap of 1.3 between the solid arrow and the
    // solid box.
    return box.subtracted(stroked(arrow, 4.4)).united(arrowShape);
}

QPainterPath headAndShoulders(QPointF head, qreal headRadius, qreal left, qreal right, qreal shoulderTop, qreal bottom)
{
    QPainterPath path = circle(head, headRadius);
    QPainterPath body;
    const qreal mid = (left + right) / 2;
    body.moveTo(left, bottom);
    // Each cubic runs between a bottom corner and the shoulder midpoint, with control points
    // pulled 30% of the width towards the middle to round the shoulders.
    body.cubicTo(left, shoulderTop + 2, mid - (right - left) * 0.3, shoulderTop, mid, shoulderTop);
    body.cubicTo(mid + (right - left) * 0.3, shoulderTop, right, shoulderTop + 2, right, bottom);
    body.closeSubpath();
    path.addPath(body);
    // simplified() merges head and body into one outline where they overlap.
    return path.simplified();
}

QPainterPath personGlyph(bool filled)
{
    const QPainterPath shape = headAndShoulders({12, 7.5}, 4, 4.5, 19.5, 13.8, 21);
    return filled ? shape : stroked(shape, 1.6);
}

QPainterPath personCircleGlyph(bool filled)
{
    const QPainterPath inside = circle(kCentre, 8.6);
    // Clipping to radius 8.6 keeps the lower body inside the circle instead of running past it.
    const QPainterPath person = headAndShoulders({12, 9.5}, 3.3, 6, 18, 15.2, 22).intersected(inside);
    if (filled)
        return circle(kCentre, 10.5).subtracted(person);
    return ring(kCentre, 9.8, 1.5).united(stroked(person, 1.5).intersected(circle(kCentre, 9.8)));
}

QPainterPath personTwoGlyph(bool filled)
{
    const QPainterPath front = headAndShoulders({9, 8}, 3.6, 2, 16, 14, 20.5);
    const QPainterPath back = headAndShoulders({16.5, 7}, 3.0, 12.5, 22.5, 12.5, 18.5);
    if (filled) {
        // The front figure grown by 1.5 on every side cuts the back figure, so a background gap
        // separates the two.
        const QPainterPath gap = front.united(stroked(front, 3.0));
        return back.subtracted(gap).united(front);
    }
    const QPainterPath frontLine = stroked(front, 1.5);
    return stroked(back, 1.5).subtracted(front.united(stroked(front, 3.0))).united(frontLine);
}

QPainterPath docOnDocGlyph(bool filled)
{
    const QPainterPath back = roundedRect(QRectF(4, 2.5, 11.5, 14.5), 2.2);
    const QPainterPath front = roundedRect(QRectF(8.5, 7, 11.5, 14.5), 2.2);
    // The same cut as for two people, here leaving a gap of 1.6 between the two pages.
    const QPainterPath gap = front.united(stroked(front, 3.2));
    if (filled)
        return back.subtracted(gap).united(front);
    return stroked(back, 1.5).subtracted(gap).united(stroked(front, 1.5));
}

QPainterPath keyFillGlyph()
{
    QPainterPath path = circle({7.5, 12}, 5.2);
    path.addRect(QRectF(11, 10.7, 11, 2.6));
    path.addRect(QRectF(16.2, 12.5, 2, 3.6));
    path.addRect(QRectF(19.6, 12.5, 2, 2.8));
    // simplified() first merges the bow, shaft and two teeth into one outline; then the hole is
    // cut into the bow.
    return path.simplified().subtracted(circle({6.2, 12}, 1.7));
}

QPainterPath cloudShape()
{
    QPainterPath path = circle({7.6, 14.2}, 4.4);
    path = path.united(circle({12.8, 10.6}, 5.8));
    path = path.united(circle({17.6, 14.6}, 3.8));
    // The rectangle fills the base between the three circles so the cloud's bottom edge is flat.
    path = path.united(roundedRect(QRectF(7.6, 12.5, 10, 6.1), 0.5));
    return path;
}

QPainterPath icloudGlyph(int arrow) // 0 none, 1 up, -1 down
{
    QPainterPath line = stroked(cloudShape(), 1.5);
    if (arrow == 0)
        return line;
    // Any negative value draws a down arrow; any other non-zero value draws an up arrow.
    const QPainterPath path = arrowPath(arrow < 0, 10.0, 21.5);
    const QPainterPath gap = stroked(path, 4.2);
    // The cloud outline is cut 1.3 units wider than the arrow on each side where the two cross.
    return line.subtracted(gap).united(stroked(path, 1.6));
}

QPainterPath gearOutline()
{
    QPainterPath gear = circle(kCentre, 7.4);
    for (int i = 0; i < 8; ++i) {
        QPainterPath tooth = roundedRect(QRectF(-1.9, -10.6, 3.8, 5), 0.9);
        // Each tooth is rotated about the origin and then moved to the centre; it spans radius 5.6
        // to 10.6, so it overlaps the 7.4 body and sticks out by 3.2.
        gear = gear.united(QTransform().translate(12, 12).rotate(i * 45.0).map(tooth));
    }
    return gear;
}

QPainterPath gearshapeGlyph(bool filled)
{
    if (filled)
        return gearOutline().subtracted(circle(kCentre, 3.2));
    return stroked(gearOutline(), 1.5).united(ring(kCentre, 3.0, 1.5));
}

QPainterPath infoMark()
{
    QPainterPath path = circle({12, 7.4}, 1.4);
    // Flat caps keep the stem and serif ends square instead of rounded.
    path.addPath(stroked(polyline({{12, 10.6}, {12, 17.2}}), 2.2, Qt::FlatCap));
    path.addPath(stroked(polyline({{10.4, 10.8}, {12.6, 10.8}}), 1.4, Qt::FlatCap));
    path.addPath(stroked(polyline({{10.2, 17.2}, {13.8, 17.2}}), 1.4, Qt::FlatCap));
    return path.simplified();
}

QPainterPath trashGlyph()
{
    // Lid, handle, tapered body and two inner ribs are each stroked and united into one outline.
    QPainterPath path = stroked(polyline({{3.8, 6}, {20.2, 6}}), 1.6);
    path = path.united(stroked(polyline({{9, 6}, {9, 3.4}, {15, 3.4}, {15, 6}}), 1.6));
    path = path.united(stroked(polyline({{6, 6}, {7.1, 20.6}, {16.9, 20.6}, {18, 6}}), 1.6));
    path = path.united(stroked(polyline({{10, 9.6}, {10.2, 17}}), 1.4));
    path = path.united(stroked(polyline({{14, 9.6}, {13.8, 17}}), 1.4));
    return path;
}

QPainterPath ellipsisGlyph()
{
    // Three dots 7 units apart on the horizontal centre line.
    QPainterPath path = circle({5, 12}, 1.9);
    path.addPath(circle({12, 12}, 1.9));
    path.addPath(circle({19, 12}, 1.9));
    return path;
}

using Builder = std::function<QPainterPath()>;

const QHash<QString, QPainterPath> &symbolTable()
{
    // Built once; the paths are read-only afterwards, so any thread may read them.
    static const QHash<QString, QPainterPath> table = [] {
        // A repeated name would replace the earlier entry when the hash is filled.
        const QList<QPair<QString, Builder>> builders = {
            {"plus", plusGlyph},
            {"chevron.down", chevronDownGlyph},
            {"checkmark", [] { return stroked(checkmarkLine(), 2.4); }},
            {"checkmark.circle", [] { return ringAround(stroked(checkmarkLine(0.72), 2.0)); }},
            {"checkmark.circle.fill", [] { return discWithCutout(stroked(checkmarkLine(0.72), 2.2)); }},
            {"xmark", [] { return stroked(xmarkLines(6.5), 2.4); }},
            {"xmark.circle", [] { return ringAround(stroked(xmarkLines(3.6), 2.0)); }},
            {"xmark.circle.fill", [] { return discWithCutout(stroked(xmarkLines(3.8), 2.2)); }},
            {"photo", photoGlyph},
            {"photo.on.rectangle.angled", photoOnRectangleAngledGlyph},
            {"square.and.arrow.down", [] { return squareAndArrowGlyph(true, false); }},
            {"square.and.arrow.down.fill", [] { return squareAndArrowGlyph(true, true); }},
            {"square.and.arrow.up", [] { return squareAndArrowGlyph(false, false); }},
            {"square.and.arrow.up.fill", [] { return squareAndArrowGlyph(false, true); }},
            {"person", [] { return personGlyph(false); }},
            {"person.fill", [] { return personGlyph(true); }},
            {"person.circle", [] { return personCircleGlyph(false); }},
            {"person.circle.fill", [] { return personCircleGlyph(true); }},
            {"person.2", [] { return personTwoGlyph(false); }},
            {"person.2.fill", [] { return personTwoGlyph(true); }},
            {"doc.on.doc", [] { return docOnDocGlyph(false); }},
            {"doc.on.doc.fill", [] { return docOnDocGlyph(true); }},
            {"key.fill", keyFillGlyph},
            {"icloud", [] { return icloudGlyph(0); }},
            {"icloud.and.arrow.up", [] { return icloudGlyph(1); }},
            {"icloud.and.arrow.down", [] { return icloudGlyph(-1); }},
            {"gearshape", [] { return gearshapeGlyph(false); }},
            {"gearshape.fill", [] { return gearshapeGlyph(true); }},
            {"info.circle", [] { return ring(kCentre, 9.8, 1.5).united(infoMark()); }},
            {"info.circle.fill", [] { return circle(kCentre, 10.5).subtracted(infoMark()); }},
            {"trash", trashGlyph},
            {"ellipsis", ellipsisGlyph},
        };
        QHash<QString, QPainterPath> result;
        // Each builder's path keeps its own fill rule: subtraction results mark
        // their holes with it.
        for (const auto &[name, build] : builders)
            result.insert(name, build());
        return result;
    }();
    return table;
}

class SymbolIconEngine : public QIconEngine
{
public:
    SymbolIconEngine(QString name, QColor color) : m_name(std::move(name)), m_color(std::move(color)) { }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor color = m_color;
        // Disabled icons keep their hue at 35% of the alpha, so an opaque colour becomes alpha
        // 0.35; other modes and both states draw the same.
        if (mode == QIcon::Disabled)
            color.setAlphaF(color.alphaF() * 0.35);
        SymbolIcons::paint(*painter, m_name, rect, color);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        // Plain pixmap requests are painted at ratio 1.
        return scaledPixmap(size, mode, state, 1.0);
    }

    // QIcon hands over the size in device pixels together with the ratio.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        {
            QPainter painter(&pixmap);
            // Painting fills the full device-pixel rectangle; the ratio is set only afterwards, so
            // the pixmap then reports its logical size.
            paint(&painter, QRect(QPoint(), pixmap.size()), mode, state);
        }
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }

    // The copy carries the same name and colour; QIcon manages its lifetime.
    QIconEngine *clone() const override { return new SymbolIconEngine(m_name, m_color); }
    QString key() const override { return QStringLiteral("PlenwickSymbol"); }
    QString iconName() override { return m_name; }

private:
    QString m_name;
    QColor m_color;
};

} // namespace

namespace SymbolIcons {

bool has(const QString &name)
{
    return symbolTable().contains(name);
}

void paint(QPainter &painter, const QString &name, const QRectF &rect, const QColor &color)
{
    const auto &table = symbolTable();
    const auto it = table.constFind(name);
    // Unknown names and empty rectangles draw nothing.
    if (it == table.cend() || rect.isEmpty())
        return;
    // Square symbol, centred in the rectangle and scaled to its shorter side.
    const qreal side = std::min(rect.width(), rect.height());
    const qreal scale = side / kDesignSize;
    // Example: a 48 by 32 rectangle at the origin gives side 32, scale 32/24 ≈ 1.33 and origin (8,
    // 0).
    const QPointF origin = rect.center() - QPointF(side / 2, side / 2);
    // save and restore hand the painter back to the caller with its pen, brush and transform
    // unchanged.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.translate(origin);
    painter.scale(scale, scale);
    painter.drawPath(*it);
    painter.restore();
}

QPixmap pixmap(const QString &name, int logicalSize, const QColor &color, qreal devicePixelRatio)
{
    // An unknown name, a non-positive size or a non-positive ratio gives a null pixmap.
    if (!has(name) || logicalSize <= 0 || devicePixelRatio <= 0)
        return QPixmap();
    // Example: 16 logical pixels at ratio 1.5 give a 24-pixel square that still reports 16 logical
    // pixels.
    const int pixels = qRound(logicalSize * devicePixelRatio);
    QPixmap result(pixels, pixels);
    result.fill(Qt::transparent);
    {
        QPainter painter(&result);
        paint(painter, name, QRectF(0, 0, pixels, pixels), color);
    }
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

QIcon icon(const QString &name, const QColor &color)
{
    // Unknown names give a null icon; otherwise QIcon takes ownership of the new engine.
    if (!has(name))
        return QIcon();
    return QIcon(new SymbolIconEngine(name, color));
}

} // namespace SymbolIcons

/*
 * Turns symbol names into vector paths and paints them in one colour at the size asked for. A
 * table maps each name to a function that builds its shape from a few path helpers. Drawing looks
 * the name up, builds the shape anew on each call and scales it from the grid into the caller's
 * box. The list of names is read from the same table, so a new entry is at once drawable and
 * listed.
 */
#include "Quillet/Primitives/Symbol.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <algorithm>
#include <functional>
#include <map>

namespace Kit {
namespace {

// Each symbol is drawn on a 24 × 24 grid: `line` paths are stroked with round caps, `fill` paths filled
// (odd-even, so inner shapes cut holes).
struct Shape {
    // Stroked with no brush, so closed outlines kept here stay hollow.
    QPainterPath line;
    // Painted after `line`, in the same colour and without a pen.
    QPainterPath fill;
};

// The first point has to be a move: a new path starts at the origin, so a line there would add a
// segment from (0, 0). The path stays open unless the caller closes it.
QPainterPath polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& pt : points) {
        if (first) path.moveTo(pt);
        else path.lineTo(pt);
        first = false;
    }
    return path;
}

QPainterPath circle(qreal cx, qreal cy, qreal r) {
    QPainterPath path;
    path.addEllipse(QPointF(cx, cy), r, r);
    return path;
}

QPainterPath rounded(qreal x, qreal y, qreal w, qreal h, qreal r) {
    QPainterPath path;
    path.addRoundedRect(QRectF(x, y, w, h), r, r);
    return path;
}

// A stroked line as an area, so a filled symbol can cut it out.
QPainterPath asArea(const QPainterPath& line, qreal width) {
    QPainterPathStroker stroker;
    // The width is in grid units, so the cut-out scales with the symbol; the minimum line width in
    // drawSymbol() does not reach it.
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(line);
}

QPainterPath checkLine() { return polyline({{7.5, 12.5}, {10.8, 15.8}, {16.8, 8.6}}); }

// A bar 2.2 wide centred on x = 12, with a dot below. The two must not overlap, since odd-even
// filling would leave the shared part empty: with (8.5, 15, 18) the bar ends at 15 and the dot
// starts at 18 - 1.4 = 16.6.
QPainterPath exclamation(qreal top, qreal bottom, qreal dotY) {
    QPainterPath path = rounded(10.9, top, 2.2, bottom - top, 1.1);
    path.addEllipse(QPointF(12, dotY), 1.4, 1.4);
    return path;
}

// The dot is on top here: it ends at 7.3 + 1.4 = 8.7, clear of the bar that starts at 10.5.
QPainterPath infoMark() {
    QPainterPath path = rounded(10.9, 10.5, 2.2, 7.5, 1.1);
    path.addEllipse(QPointF(12, 7.3), 1.4, 1.4);
    return path;
}

QPainterPath lockShackle() {
    QPainterPath path;
    path.moveTo(8, 11);
    path.lineTo(8, 8);
    // A sweep of -180 from 180 degrees runs clockwise over the top, from (8, 8) through (12, 4) to
    // (16, 8), so it joins both legs without a break.
    path.arcTo(QRectF(8, 4, 8, 8), 180, -180);
    path.lineTo(16, 11);
    return path;
}

QPainterPath cloudOutline() {
    // The parts are united because stroking them as separate subpaths would also draw the arcs
    // inside the cloud. The rectangle ends at y = 19, as do the outer circles (14.5 + 4.5 and 15 +
    // 4), which gives a flat base.
    QPainterPath path = circle(8, 14.5, 4.5);
    path = path.united(circle(13, 11, 6));
    path = path.united(circle(17.5, 15, 4));
    path = path.united(rounded(8, 13, 9.5, 6, 0));
    return path.simplified();
}

const std::map<QString, std::function<Shape()>>& table() {
    // Built once, on the first call. The values are functions, so filling the table builds no
    // paths.
    static const std::map<QString, std::function<Shape()>> symbols = {
        {"house",
         [] {
             QPainterPath line = polyline({{3, 11.5}, {12, 3.5}, {21, 11.5}});
             line.addPath(polyline({{5.5, 10}, {5.5, 20.5}, {18.5, 20.5}, {18.5, 10}}));
             line.addPath(polyline({{10, 20.5}, {10, 15}, {14, 15}, {14, 20.5}}));
             return Shape{line, {}};
         }},
        {"character.book.closed",
         [] {
             QPainterPath line = rounded(5, 3, 14, 18, 2);
             line.addPath(polyline({{8.5, 3}, {8.5, 21}}));
             line.addPath(polyline({{11.5, 8}, {16, 8}}));
             return Shape{line, {}};
         }},
        {"text.insert",
         [] {
             QPainterPath line = rounded(3, 4, 18, 16, 2.5);
             line.addPath(polyline({{7, 9}, {17, 9}}));
             line.addPath(polyline({{7, 13}, {13, 13}}));
             line.addPath(polyline({{16, 11.5}, {16, 16.5}}));
             return Shape{line, {}};
         }},
        {"textformat",
         [] {
             QPainterPath line = polyline({{2.5, 19.5}, {8.5, 4.5}, {14.5, 19.5}});
             line.addPath(polyline({{4.8, 14}, {12.2, 14}}));
             line.addPath(circle(18, 16.5, 3));
             // The stem touches the bowl's right edge, at 18 + 3 = 21.
             line.addPath(polyline({{21, 12.5}, {21, 19.5}}));
             return Shape{line, {}};
         }},
        {"gearshape",
         [] {
             QPainterPath gear;
             const int teeth = 8;
             for (int i = 0; i < teeth * 4; ++i) {
                 // Each tooth takes four points: those with i % 4 of 0 or 1 lie on the outer
                 // radius, 2 or 3 on the inner. The 32 points are 11.25 degrees apart, and the
                 // half step puts the first two at -5.625 and 5.625 degrees, centring a tooth on
                 // the horizontal axis.
                 const qreal angle = (i - 0.5) * M_PI * 2 / (teeth * 4);
                 const qreal r = (i % 4 < 2) ? 9.5 : 7.2;
                 const QPointF pt(12 + r * std::cos(angle), 12 + r * std::sin(angle));
                 if (i == 0) gear.moveTo(pt);
                 else gear.lineTo(pt);
             }
             gear.closeSubpath();
             gear.addPath(circle(12, 12, 3));
             return Shape{gear, {}};
         }},
        {"doc.on.doc",
         [] {
             QPainterPath line = rounded(4, 7.5, 12, 14, 2);
             // The back sheet is left open where the front one hides it: it starts on the front
             // sheet's top edge, y = 7.5, and ends on its right edge, x = 4 + 12 = 16.
             line.addPath(polyline({{8, 7.5}, {8, 3.5}, {20, 3.5}, {20, 17.5}, {16, 17.5}}));
             return Shape{line, {}};
         }},
        {"trash",
         [] {
             QPainterPath line = polyline({{3.5, 6}, {20.5, 6}});
             line.addPath(polyline({{9, 6}, {9, 3}, {15, 3}, {15, 6}}));
             line.addPath(polyline({{6, 6}, {7, 21}, {17, 21}, {18, 6}}));
             line.addPath(polyline({{10, 10}, {10, 17}}));
             line.addPath(polyline({{14, 10}, {14, 17}}));
             return Shape{line, {}};
         }},
        {"arrow.uturn.backward",
         [] {
             QPainterPath line = polyline({{8.5, 3.5}, {4, 8}, {8.5, 12.5}});
             QPainterPath turn;
             turn.moveTo(4, 8);
             turn.lineTo(14.5, 8);
             turn.cubicTo(21.5, 8, 21.5, 20, 14.5, 20);
             turn.lineTo(9, 20);
             line.addPath(turn);
             return Shape{line, {}};
         }},
        {"xmark",
         [] {
             QPainterPath line = polyline({{6, 6}, {18, 18}});
             line.addPath(polyline({{18, 6}, {6, 18}}));
             return Shape{line, {}};
         }},
        {"stop.fill", [] { return Shape{{}, rounded(5.5, 5.5, 13, 13, 2.5)}; }},
        {"exclamationmark.triangle.fill",
         [] {
             QPainterPath fill = polyline({{12, 2.5}, {22.5, 21}, {1.5, 21}});
             fill.closeSubpath();
             // Lies wholly inside the triangle, so odd-even filling turns it into a hole.
             fill.addPath(exclamation(8.5, 15, 18));
             return Shape{{}, fill};
         }},
        {"exclamationmark.circle",
         [] { return Shape{circle(12, 12, 9.5), exclamation(6.5, 13.5, 16.8)}; }},
        {"info.circle.fill",
         [] {
             QPainterPath fill = circle(12, 12, 10.5);
             fill.addPath(infoMark());
             return Shape{{}, fill};
         }},
        {"info.circle", [] { return Shape{circle(12, 12, 9.5), infoMark()}; }},
        {"checkmark.circle.fill",
         [] { return Shape{{}, circle(12, 12, 10.5).subtracted(asArea(checkLine(), 2.2))}; }},
        {"checkmark", [] { return Shape{polyline({{4.5, 12.5}, {9.5, 17.5}, {19.5, 6.5}}), {}}; }},
        {"lock.fill", [] { return Shape{lockShackle(), rounded(5, 10.5, 14, 11, 2.5)}; }},
        {"lock",
         [] {
             QPainterPath line = lockShackle();
             line.addPath(rounded(5, 11, 14, 10, 2.5));
             return Shape{line, {}};
         }},
        {"cloud", [] { return Shape{cloudOutline(), {}}; }},
        {"pencil",
         [] {
             QPainterPath line = polyline({{15.5, 4.5}, {19.5, 8.5}, {8.5, 19.5}, {4, 20}, {4.5, 15.5}});
             line.closeSubpath();
             line.addPath(polyline({{13, 7}, {17, 11}}));
             return Shape{line, {}};
         }},
        {"waveform",
         [] {
             QPainterPath line;
             const qreal heights[] = {5, 11, 17, 9, 13, 4};
             // The count must match the entries in `heights`. Bars stand centred on y = 12, from x
             // = 3 to 3 + 5 * 3.6 = 21.
             for (int i = 0; i < 6; ++i) {
                 const qreal x = 3 + i * 3.6;
                 line.addPath(polyline({{x, 12 - heights[i] / 2}, {x, 12 + heights[i] / 2}}));
             }
             return Shape{line, {}};
         }},
        {"magnifyingglass",
         [] {
             QPainterPath line = circle(10, 10, 6.5);
             // The handle starts just outside the lens, whose edge on this diagonal is at about 10
             // + 6.5 * 0.707 = 14.6.
             line.addPath(polyline({{14.8, 14.8}, {20.5, 20.5}}));
             return Shape{line, {}};
         }},
        {"arrow.up.right",
         [] {
             QPainterPath line = polyline({{6.5, 17.5}, {17, 7}});
             line.addPath(polyline({{8.5, 7}, {17, 7}, {17, 15.5}}));
             return Shape{line, {}};
         }},
        {"wand.and.stars",
         [] {
             QPainterPath line = polyline({{4, 20}, {15, 9}});
             for (QPointF c : {QPointF(18.5, 5), QPointF(19.5, 14), QPointF(10, 4.5)}) {
                 line.addPath(polyline({{c.x() - 2, c.y()}, {c.x() + 2, c.y()}}));
                 line.addPath(polyline({{c.x(), c.y() - 2}, {c.x(), c.y() + 2}}));
             }
             return Shape{line, {}};
         }},
        {"plus",
         [] {
             QPainterPath line = polyline({{12, 5}, {12, 19}});
             line.addPath(polyline({{5, 12}, {19, 12}}));
             return Shape{line, {}};
         }},
        {"mic",
         [] {
             QPainterPath line = rounded(8.5, 3, 7, 12, 3.5);
             QPainterPath cup;
             cup.moveTo(5.5, 11);
             // The curve's lowest point is at (11 + 3 * 19.5 + 3 * 19.5 + 11) / 8, about 17.4,
             // where the stand below begins.
             cup.cubicTo(5.5, 19.5, 18.5, 19.5, 18.5, 11);
             line.addPath(cup);
             line.addPath(polyline({{12, 17.5}, {12, 21}}));
             return Shape{line, {}};
         }},
        {"keyboard",
         [] {
             QPainterPath line = rounded(2.5, 6, 19, 12, 2.5);
             QPainterPath keys;
             for (int row = 0; row < 2; ++row)
                 for (int col = 0; col < 5; ++col) keys.addEllipse(QPointF(6 + col * 3, 9.5 + row * 3), 0.9, 0.9);
             // The second row of keys ends at 12.5 + 0.9 = 13.4, so this bar does not overlap it.
             keys.addRoundedRect(QRectF(8, 14.3, 8, 1.6), 0.8, 0.8);
             return Shape{line, keys};
         }},
    };
    return symbols;
}

}  // namespace

bool drawSymbol(QPainter& p, const QString& name, const QRectF& box, const QColor& color, qreal minLine) {
    const auto& symbols = table();
    const auto it = symbols.find(name);
    // An unknown name returns before the painter is touched, so the caller can tell that nothing
    // was drawn.
    if (it == symbols.end()) return false;
    const Shape shape = it->second();
    // The shorter side sets the scale, which keeps the proportions, and the symbol is centred: a
    // box 40 by 20 gives a side of 20, starting 10 in from the left.
    const qreal side = std::min(box.width(), box.height());
    const qreal scale = side / 24.0;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    p.scale(scale, scale);
    if (!shape.line.isEmpty()) {
        // At small sizes the line would fade out: keep it at least minLine pixels wide.
        QPen pen(color, std::max(1.9, minLine / scale), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        // The pen is scaled with the grid, hence the division: at a side of 12 the scale is 0.5,
        // so a minLine of 1.5 becomes 3 units, which wins over 1.9.
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape.line);
    }
    if (!shape.fill.isEmpty()) {
        QPainterPath fill = shape.fill;
        // A mark inside an outline stays empty whichever way the two paths run; a winding count
        // would fill it where they run the same way.
        fill.setFillRule(Qt::OddEvenFill);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPath(fill);
    }
    p.restore();
    return true;
}

QStringList symbolNames() {
    QStringList names;
    // The map is ordered by key, so the names come out sorted.
    for (const auto& [name, _] : table()) names << name;
    return names;
}

}  // namespace Kit

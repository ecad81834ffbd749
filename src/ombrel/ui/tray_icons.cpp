/*
 * Paints the tray icon in code and pairs each look with a tooltip. `draw_tray_look` sets up a
 * transparent square and a painter scaled to a 64-unit grid, then layers the small helpers on it,
 * so a later one covers an earlier one. `tray_look_icon` repeats that for each panel size and
 * bundles the results into one icon. Most helpers leave their pen and brush set on the shared
 * painter, so each helper must set its own before it draws.
 */
#include "ombrel/ui/tray_icons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

namespace ombrel::ui {

namespace {

// The glyph and ring colour that stands out on the panel, and the panel's own tone.
QColor ink(Panel panel) {
    return panel == Panel::Light ? QColor(0x30, 0x30, 0x30) : QColor(0xee, 0xee, 0xee);
}

const QColor RECORDING_RED(0xd3, 0x2f, 0x2f);
const QColor WORKING_BLUE(0x1e, 0x78, 0xd7);
const QColor ERROR_ORANGE(0xef, 0x6c, 0x00);

// Everything is drawn on a 64-unit grid that the painter scales to the requested size.
void draw_microphone(QPainter& p, const QColor& colour, qreal scale = 1.0) {
    // Scaling happens around the centre (32, 32), so a smaller microphone stays centred: at 0.72
    // the capsule top moves from 8 to 32 - 24 * 0.72 = 14.72. The save and restore keep this scale
    // away from the badge drawn afterwards.
    p.save();
    p.translate(32, 32);
    p.scale(scale, scale);
    p.translate(-32, -32);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(24, 8, 16, 30), 8, 8);
    QPen pen(colour, 4, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock;
    // starting at 180 and turning 180 more gives the lower half, which ends at y = 46 where the
    // stem begins.
    p.drawArc(QRectF(16, 14, 32, 32), 180 * 16, 180 * 16);  // the holder below the capsule
    p.drawLine(QPointF(32, 46), QPointF(32, 53));
    p.drawLine(QPointF(23, 55), QPointF(41, 55));
    p.restore();
}

// A filled disc with a ring in the panel's ink, so that it stands out on either panel.
void draw_disc(QPainter& p, const QColor& fill, Panel panel) {
    p.setPen(QPen(ink(panel), 3));
    p.setBrush(fill);
    // The circle spans 3 to 61 and the ring adds 1.5 on each side, so it reaches 62.5 and is not
    // clipped at 64.
    p.drawEllipse(QRectF(3, 3, 58, 58));
}

void draw_padlock_badge(QPainter& p, Panel panel) {
    // A badge at the lower right in the panel's ink, the padlock cut out in the panel's tone.
    const QColor badge = ink(panel);
    const QColor cut = panel == Panel::Light ? QColor(Qt::white) : QColor(0x20, 0x20, 0x20);
    // The outline in the panel's tone separates the badge from the disc beneath it.
    p.setPen(QPen(cut, 2));
    p.setBrush(badge);
    p.drawEllipse(QRectF(36, 36, 27, 27));
    p.setPen(QPen(cut, 3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Start 0 and a half turn give the upper half; its ends lie at y = 46, the top edge of the
    // padlock's body.
    p.drawArc(QRectF(44, 40, 11, 12), 0, 180 * 16);  // the shackle
    p.setPen(Qt::NoPen);
    p.setBrush(cut);
    p.drawRoundedRect(QRectF(42, 46, 15, 11), 2, 2);
}

void draw_ellipsis(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    for (qreal x : {18.0, 32.0, 46.0}) {
        p.drawEllipse(QPointF(x, 32), 5, 5);
    }
}

void draw_warning(QPainter& p, Panel panel) {
    QPainterPath triangle;
    triangle.moveTo(32, 5);
    triangle.lineTo(61, 57);
    triangle.lineTo(3, 57);
    triangle.closeSubpath();
    p.setPen(QPen(ink(panel), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(ERROR_ORANGE);
    p.drawPath(triangle);
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(32, 22), QPointF(32, 39));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(32, 48), 3.5, 3.5);
}

}  // namespace

QImage draw_tray_look(TrayLook look, Panel panel, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it must be cleared before painting.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // At 22 pixels the factor is about 0.34, which turns the 3-unit ring into a line about one
    // pixel wide.
    p.scale(size / 64.0, size / 64.0);
    switch (look) {
        case TrayLook::Idle:
            draw_microphone(p, ink(panel));
            break;
        case TrayLook::Recording:
            draw_disc(p, RECORDING_RED, panel);
            draw_microphone(p, Qt::white, 0.72);
            break;
        case TrayLook::Locked:
            draw_disc(p, RECORDING_RED, panel);
            draw_microphone(p, Qt::white, 0.72);
            draw_padlock_badge(p, panel);
            break;
        case TrayLook::Transcribing:
            draw_disc(p, WORKING_BLUE, panel);
            draw_ellipsis(p);
            break;
        case TrayLook::Error:
            draw_warning(p, panel);
            break;
    }
    return image;
}

QIcon tray_look_icon(TrayLook look, Panel panel) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        // Each size is drawn afresh rather than scaled down from one bitmap.
        icon.addPixmap(QPixmap::fromImage(draw_tray_look(look, panel, size)));
    }
    return icon;
}

Panel current_panel() {
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    // Lightness runs from 0 to 255; a window colour of 127 still counts as dark, 128 as light.
    return window.lightness() < 128 ? Panel::Dark : Panel::Light;
}

QString tray_look_tooltip(TrayLook look) {
    switch (look) {
        case TrayLook::Idle:
            return QString::fromUtf8("Ombrel — Ready");
        case TrayLook::Recording:
            return QString::fromUtf8("Ombrel — Recording");
        case TrayLook::Locked:
            return QString::fromUtf8("Ombrel — Recording (locked)");
        case TrayLook::Transcribing:
            return QString::fromUtf8("Ombrel — Transcribing");
        case TrayLook::Error:
            return QString::fromUtf8("Ombrel — Dictation failed");
    }
    // Reached only by a value outside the enumeration, as every look returns above.
    return QString::fromUtf8("Ombrel");
}

}  // namespace ombrel::ui

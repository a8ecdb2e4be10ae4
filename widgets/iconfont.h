// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QFont>
#include <QMap>
#include <QPixmap>
#include <QString>

// Font Awesome 4.7, embedded as ":/fonts/fontawesome-4.7.0.ttf", and the
// names of the icons the widgets use.
namespace IconFont {

QString resourcePath();
// The icon font; adds it to the application's fonts on first use (needs a
// QGuiApplication).
QFont font(int pixelSize = 14);
// Icon name -> code point, for example "eye" -> 0xf06e.
const QMap<QString, char16_t> &codePoints();
// The one-character text that shows the icon in font(); empty for an
// unknown name.
QString text(const QString &name);
QPixmap pixmap(const QString &name, int size, const QColor &color = Qt::black);

} // namespace IconFont

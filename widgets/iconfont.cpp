// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/iconfont.h"

#include <QFontDatabase>
#include <QPainter>

namespace IconFont {

QString resourcePath()
{
    return QStringLiteral(":/fonts/fontawesome-4.7.0.ttf");
}

QFont font(int pixelSize)
{
    // The static local is initialised once, on the first call, so the font file is registered with
    // the application only once.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(resourcePath());
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        // If registration fails the family list is empty, and a fixed family name is used instead.
        return families.isEmpty() ? QStringLiteral("FontAwesome") : families.first();
    }();
    QFont result(family);
    // Uses a pixel size rather than a point size, so pixmap() can match the glyph to the image's
    // side.
    result.setPixelSize(pixelSize);
    return result;
}

const QMap<QString, char16_t> &codePoints()
{
    // Built once on first use; lookups are exact and case-sensitive.
    static const QMap<QString, char16_t> points{
        {"angle-double-down", 0xf103}, {"angle-double-up", 0xf102}, {"angle-down", 0xf107},
        {"angle-up", 0xf106},          {"check", 0xf00c},           {"cog", 0xf013},
        {"copy", 0xf0c5},              {"eye", 0xf06e},             {"eye-slash", 0xf070},
        {"folder-open", 0xf07c},       {"minus", 0xf068},           {"paint-brush", 0xf1fc},
        {"paste", 0xf0ea},             {"plus", 0xf067},            {"search-minus", 0xf010},
        {"search-plus", 0xf00e},       {"times", 0xf00d},           {"arrows-alt", 0xf0b2},
        {"play", 0xf04b},              {"stop", 0xf04d},            {"floppy-o", 0xf0c7},
        {"undo", 0xf0e2},              {"repeat", 0xf01e},          {"file-o", 0xf016},
        {"scissors", 0xf0c4},          {"picture-o", 0xf03e},       {"table", 0xf0ce},
        {"file-text-o", 0xf0f6},
    };
    return points;
}

QString text(const QString &name)
{
    const auto it = codePoints().constFind(name);
    // Each code point fits in one UTF-16 unit, so a single QChar holds the glyph; an unknown name
    // gives an empty string.
    return it == codePoints().cend() ? QString() : QString(QChar(it.value()));
}

QPixmap pixmap(const QString &name, int size, const QColor &color)
{
    // Square image whose side equals the font's pixel size, with the glyph centred in it.
    QPixmap image(size, size);
    // A new QPixmap's contents are undefined, so it is cleared to transparent first and only the
    // glyph is drawn.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(font(size));
    painter.setPen(color);
    painter.drawText(image.rect(), Qt::AlignCenter, text(name));
    return image;
}

} // namespace IconFont

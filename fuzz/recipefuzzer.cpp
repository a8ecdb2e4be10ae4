// SPDX-License-Identifier: BSD-3-Clause
// Reads the input as a recipe file, as chemtk run and the window both read
// one: its size and JSON (a syntax error's line and column), its check (what
// it may hold, its limits, the places of its nodes on the canvas) and its
// files, confined to its folder and then not. Whatever it holds, reading ends
// with the recipe or an InputError, within work bounded by its size, and
// nothing is written.

#include "engine/inputerror.h"
#include "engine/recipe.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <unistd.h>

namespace {

QString folder()
{
    static const QString path = [] {
        const QString dir =
            QDir::tempPath() + QStringLiteral("/chemtk-recipefuzzer-%1").arg(getpid());
        QDir().mkpath(dir + QStringLiteral("/recipes"));
        return dir + QStringLiteral("/recipes");
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "recipefuzzer";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = new QCoreApplication(argc, argv);
    (void)application;

    const QString path = folder() + QStringLiteral("/recipe.json");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    const Recipe::Bad bad = [&](const QString &what) {
        return InputError(QStringLiteral("%1: %2").arg(path, what).toStdString());
    };
    try {
        const QJsonObject recipe = Recipe::read(path);
        Recipe::check(recipe, bad);
        const QDir base(folder());
        try {
            Recipe::files(recipe, base, false, bad);
        } catch (const InputError &) {
        }
        Recipe::files(recipe, base, true, bad,
                      {QDir(folder()).filePath(QStringLiteral("chosen.csv"))});
    } catch (const InputError &) {
    }
    return 0;
}

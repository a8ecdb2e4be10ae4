// SPDX-License-Identifier: BSD-3-Clause
#include "framework/settings.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSettings, "chemtk.settings", QtInfoMsg)

namespace {

constexpr unsigned InvalidLevel = 2;

} // namespace

const QStringList &Settings::accessLevels()
{
    // Built once, thread-safely, on first use.
    static const QStringList levels = [] {
        QStringList names;
        const QStringList parts = QStringLiteral("Basic, Advanced").split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &part : parts)
            names.append(part.trimmed());
        return names;
    }();
    return levels;
}

QString Settings::groupKey(unsigned level, const QString &prefix)
{
    const QString name = level >= InvalidLevel ? QStringLiteral("-invalid-") : accessLevels().at(int(level));
    return prefix + QLatin1Char('/') + name;
}

Settings::Property Settings::readProperty(const QString &prefix)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return readPropertyLocked(prefix);
}

Settings::Property Settings::readPropertyLocked(const QString &prefix)
{
    QVariantMap fields;
    unsigned level = InvalidLevel;
    const QStringList keys = allKeys();
    for (const QString &key : keys) {
        if (!key.startsWith(prefix))
            continue;
        if (key.midRef(prefix.size()).count(QLatin1Char('/')) > 2)
            continue;
        const QString field = key.section(QLatin1Char('/'), -1);
        fields.insert(field, value(key));

        const int found = accessLevels().indexOf(key.section(QLatin1Char('/'), -2, -2));
        const unsigned keyLevel = found < 0 ? InvalidLevel : unsigned(found);
        if (level == InvalidLevel)
            level = keyLevel;
        if (level != keyLevel)
            qCDebug(lcSettings) << "Some of the properties has the same prepex, but different "
                                   "access levels. One of them is: "
                                << key << "with prepex" << prefix;
    }
    return {fields, level};
}

void Settings::registerProperty(unsigned level, const QString &prefix, const QVariantMap &defaults)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const Property existing = readPropertyLocked(prefix);
    const QString group = groupKey(level, prefix);
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
        if (!existing.first.value(it.key()).isNull())
            continue;
        setValue(group + QLatin1Char('/') + it.key(), it.value());
    }
}

void Settings::registerDirectory(unsigned level, const QString &prefix, const QString &title,
                                 const QString &defaultDirectory)
{
    registerProperty(level, prefix,
                     {{QStringLiteral("type"), QStringLiteral("directory")},
                      {QStringLiteral("value"), defaultDirectory},
                      {QStringLiteral("title"), title}});
}

QVariant Settings::propertyValue(const QString &prefix)
{
    return readProperty(prefix).first.value(QStringLiteral("value"));
}

void Settings::subscribe(const QString &key, Callback callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_subscriptions[key].append(std::move(callback));
}

void Settings::notify(const QString &key, const QVariant &value)
{
    // A copy: a callback may subscribe further callbacks, and runs unlocked.
    QVector<Callback> callbacks;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        callbacks = m_subscriptions.value(key);
    }
    for (const Callback &callback : callbacks)
        callback(value);
}

void Settings::setPropertyValue(const QString &prefix, const QVariant &value)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const unsigned level = readPropertyLocked(prefix).second;
        setValue(groupKey(level == InvalidLevel ? 0 : level, prefix) + QStringLiteral("/value"), value);
    }
    notify(prefix, value);
}

// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "framework/dicontainer.h"

#include <QMap>
#include <QPair>
#include <QSettings>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include <functional>
#include <mutex>

// The settings store shared by the host and the library, bound as
// "class Settings".
//
// Every property is a group of fields stored under
// prefix + "/" + level name + "/" + field, where the level is "Basic" or
// "Advanced"; the fields in use are "value", "title" and "type".
//
// Its own operations below may be called from any thread: they are
// serialised by a lock of the object (the matrix cache may first read its
// directory on a worker thread). The inherited QSettings operations are not,
// and belong to the thread that owns the object. Callbacks run without the
// lock held, on the thread that changed the value.
class Settings : public QSettings
{
    Q_OBJECT

public:
    using Callback = std::function<void(const QVariant &)>;
    // A property read back: its fields and its level (0, 1, or 2 for none).
    using Property = QPair<QVariantMap, unsigned>;

    using QSettings::QSettings;

    // "Basic", "Advanced".
    static const QStringList &accessLevels();
    // prefix + "/" + the level's name ("-invalid-" for level 2).
    static QString groupKey(unsigned level, const QString &prefix);

    // Every field stored under prefix, whatever its level. The level reported
    // is the first valid one met; mixed levels are logged at debug level.
    Property readProperty(const QString &prefix);
    // Writes each default under level whose field holds no value yet, at any
    // level: a stored value always wins.
    void registerProperty(unsigned level, const QString &prefix, const QVariantMap &defaults);
    void registerDirectory(unsigned level, const QString &prefix, const QString &title,
                           const QString &defaultDirectory);
    // The "value" field, or a null variant.
    QVariant propertyValue(const QString &prefix);

    // Adds a callback for key; subscriptions are never removed. Whoever changes
    // the value calls notify(), or setPropertyValue() does it.
    void subscribe(const QString &key, Callback callback);
    // Calls every callback subscribed to key, in subscription order.
    void notify(const QString &key, const QVariant &value);
    // Stores value as the property's "value" field (at the level it is
    // registered at, "Basic" when it is not registered) and notifies.
    void setPropertyValue(const QString &prefix, const QVariant &value);

private:
    Property readPropertyLocked(const QString &prefix);

    QMap<QString, QVector<Callback>> m_subscriptions;
    std::recursive_mutex m_mutex;
};

DI_INTERFACE(Settings)

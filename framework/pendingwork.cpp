// SPDX-License-Identifier: BSD-3-Clause
#include "framework/pendingwork.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

namespace PendingWork {

namespace {

std::atomic<int> pending{0};

void end()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application) {
        --pending;
        return;
    }
    // Posted events of one thread are delivered in the order they were
    // posted: this comes after every output the task emitted.
    QMetaObject::invokeMethod(application, [] { --pending; }, Qt::QueuedConnection);
}

} // namespace

Token begin()
{
    ++pending;
    return Token(nullptr, [](void *) { end(); });
}

int count()
{
    return pending.load();
}

} // namespace PendingWork

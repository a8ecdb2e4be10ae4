// SPDX-License-Identifier: BSD-3-Clause
#include "framework/commonnode.h"

#include "data/matrix.h"
#include "data/matrixcache.h"
#include "data/spectrumnames.h"
#include "framework/computationaborted.h"
#include "framework/dicontainer.h"
#include "framework/pendingwork.h"
#include "framework/runnable.h"

#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

constexpr qint64 ProgressInterval = 500000; // 50 ms in 100 ns ticks

qint64 now()
{
    using Ticks = std::chrono::duration<qint64, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

struct CommonNode::RunState
{
    std::mutex mutex; // held by a task for as long as it runs
    bool alive = true;
};

CommonNode::CommonNode()
    : m_lastProgressTime(now())
    , m_runState(std::make_shared<RunState>())
{
}

CommonNode::~CommonNode()
{
    finishRuns();
}

bool CommonNode::processEvents(bool nothrow)
{
    if (m_running.load() && !m_disabled.load())
        return true;
    if (nothrow)
        return false;
    throw new ComputationAborted;
}

void CommonNode::setComputationProgress(double p)
{
    const qint64 current = now();
    if (p != 1.0 && p != 0.0 && current - m_lastProgressTime <= ProgressInterval)
        return;
    m_lastProgressTime = current;
    Node::setComputationProgress(p);
}

void CommonNode::updateGuessedHeaders()
{
}

void CommonNode::requireIntact(const Matrix &m)
{
    if (m.isNull())
        return;
    const QString damage = m->damage();
    if (!damage.isEmpty())
        throw std::runtime_error(QStringLiteral("The dataset %1 can not be used: %2")
                                     .arg(m->metadataFileName(), damage)
                                     .toStdString());
}

QString CommonNode::spectrumName(const Matrix &dataset, quint64 row) const
{
    const QString preferred = SpectrumIds::of(dependencyInjector());
    return SpectrumNames::described(dataset, row, SpectrumNames::column(dataset->metadata(), preferred));
}

void CommonNode::requireFinite(const Matrix &dataset, const float *rows, quint64 first, quint64 count,
                               quint64 d) const
{
    // The exponent bits all set: an integer test that vectorises, where
    // std::isfinite over every value does not.
    std::uint32_t notFinite = 0;
    for (quint64 i = 0; i < count * d; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, rows + i, sizeof bits);
        notFinite |= std::uint32_t((bits & 0x7f800000u) == 0x7f800000u);
    }
    if (!notFinite)
        return;
    const quint64 at = quint64(std::find_if(rows, rows + count * d, [](float v) { return !std::isfinite(v); }) - rows);
    throw std::runtime_error(QStringLiteral("The input holds a value that is not a finite number (%1, wavelength %2).")
                                 .arg(spectrumName(dataset, first + at / d))
                                 .arg(at % d + 1)
                                 .toStdString());
}

MatrixCache *CommonNode::cache()
{
    if (!dependencyInjector())
        throw std::runtime_error("DIContainer not set.");
    return dependencyInjector()->get<MatrixCache>();
}

QVariantMap CommonNode::intProperty(const QString &name, const QString &title, qint64 value,
                                    qint64 min, qint64 max)
{
    return {{QStringLiteral("name"), name},
            {QStringLiteral("title"), title},
            {QStringLiteral("value"), value},
            {QStringLiteral("min"), min},
            {QStringLiteral("max"), max}};
}

QVariantMap CommonNode::textProperty(const QString &name, const QString &title, const QString &value,
                                     const QStringList &choices)
{
    QVariantMap property{{QStringLiteral("name"), name},
                         {QStringLiteral("title"), title},
                         {QStringLiteral("type"), QStringLiteral("text")},
                         {QStringLiteral("value"), value}};
    if (!choices.isEmpty())
        property.insert(QStringLiteral("choices"), choices);
    return property;
}

QVariantMap CommonNode::caption(const QString &title)
{
    return {{QStringLiteral("name"), QStringLiteral("")}, {QStringLiteral("title"), title}};
}

QVariantMap CommonNode::portInfo(const QString &name, const QString &description)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("description"), description}};
}

void CommonNode::startRun(std::function<void()> task)
{
    const std::shared_ptr<RunState> state = m_runState;
    // Ends (on the main thread, behind the task's outputs) when the runnable
    // is gone, run or not.
    PendingWork::Token work = PendingWork::begin();
    auto *runnable = new Runnable(
        [state, work, task = std::move(task)] {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->alive)
                task();
        },
        true);
    QThreadPool::globalInstance()->start(runnable, 0);
}

void CommonNode::finishRuns()
{
    stopComputation();
    std::lock_guard<std::mutex> lock(m_runState->mutex);
    m_runState->alive = false;
}

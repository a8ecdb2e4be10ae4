// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "libsgraph/node.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class Matrix;
class MatrixCache;

// Common base of the toolkit's nodes: cancellation checks, progress throttled
// to one update per 50 ms, access to the matrix cache, the descriptor maps of
// port groups, and the runner that carries a computation onto Qt's global
// thread pool.
class CommonNode : public libsgraph::Node
{
    Q_OBJECT

public:
    CommonNode();
    ~CommonNode() override;

    // True while the computation may go on (running and not disabled).
    // Otherwise false with nothrow, else throws a new ComputationAborted.
    bool processEvents(bool nothrow = false) override;
    // 0.0 and 1.0 always pass; values in between at most once per 50 ms.
    void setComputationProgress(double p) override;

    // Re-announces the headers the node's outputs will have; a node calls it
    // whenever a property or an input header that shapes them changes.
    virtual void updateGuessedHeaders();

    // The MatrixCache service of the node's container. Throws
    // std::runtime_error "DIContainer not set." without a container, and the
    // container's own failures when the service is missing.
    MatrixCache *cache();

    // Throws std::runtime_error naming the dataset's metadata file when its
    // files cannot hold what its counts claim (see DataFile::damage): called
    // on every input before its counts size anything.
    static void requireIntact(const Matrix &m);

    // "spectrum 7 (s7)": how messages name a row of dataset, by the
    // identifier column the host chose (SpectrumIds) or the rule of
    // SpectrumNames.
    QString spectrumName(const Matrix &dataset, quint64 row) const;

    // Throws std::runtime_error naming the spectrum and the wavelength of the
    // first value among rows (count rows of d intensities from row first of
    // dataset) that is not a finite number: a spectrum with such a value has
    // no score, no prediction and no class, and is refused, not passed on.
    void requireFinite(const Matrix &dataset, const float *rows, quint64 first, quint64 count, quint64 d) const;

    // Descriptor maps for PortGroup entries.
    static QVariantMap intProperty(const QString &name, const QString &title, qint64 value,
                                   qint64 min, qint64 max);
    // A parameter given as text; choices, when there are any, are the values
    // it takes.
    static QVariantMap textProperty(const QString &name, const QString &title, const QString &value,
                                    const QStringList &choices = {});
    static QVariantMap caption(const QString &title);
    static QVariantMap portInfo(const QString &name, const QString &description);

protected:
    // Runs task on QThreadPool::globalInstance() with priority 0. Runs of one
    // node never overlap: a task waits for the one before it to end. A task
    // that has not started by the time the node is destroyed never runs.
    void startRun(std::function<void()> task);
    // Stops the computation and waits for a running task to end. Nodes whose
    // tasks use their own members call it first thing in their destructor.
    void finishRuns();

private:
    struct RunState;

    // In 100 ns ticks of the system clock since 1970.
    qint64 m_lastProgressTime;
    std::shared_ptr<RunState> m_runState;
};

// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "framework/commonnode.h"

#include <functional>
#include <mutex>

// A node fitted on training spectra ("1input(Matrix)") and, when its
// parameters ask for one, judged on a test set ("1inputTest(Matrix)"): it
// runs once both have come (the training spectra alone when no test set is
// asked for), with the inputs and parameters as they were together.
class TrainingTestNode : public CommonNode
{
    Q_OBJECT

public:
    void computationStarted() override;

public Q_SLOTS:
    void input(Matrix m);
    void inputTest(Matrix m);

protected:
    // Both called with m_mutex held. Whether the parameters ask for a test
    // set, and the run for these inputs (taking a copy of the parameters).
    virtual bool testNeeded() const = 0;
    virtual std::function<void()> runFor(const Matrix &training, const Matrix &test) = 0;

    // Guards the inputs, and the parameters the subclass keeps.
    mutable std::mutex m_mutex;

private:
    void startWhenReady();

    Matrix m_training, m_test;
};

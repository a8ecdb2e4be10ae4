// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "libsgraph/iiterateable.h"

// A collection whose items are generated from parameters.
template <class T>
class ISequenceGenerator : public IIterateableConst<T>
{
public:
    virtual ~ISequenceGenerator() = default;
};

// A generator over a value range [start, end].
template <class T>
class SequenceGeneratorNumericValues : public ISequenceGenerator<T>
{
public:
    virtual T rangeStart() const { return m_start; }
    virtual void setRangeStart(T start) { m_start = start; }
    virtual T rangeEnd() const { return m_end; }
    virtual void setRangeEnd(T end) { m_end = end; }
    virtual void generate() = 0;

protected:
    T m_start{};
    T m_end{};
};

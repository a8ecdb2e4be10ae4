// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QtGlobal>

// Read-only indexed collection.
//
// Deliberately without a virtual destructor: collections are never deleted
// through this interface.
template <class T>
class IIterateable
{
public:
    virtual qint64 count() const = 0;
    // A copy of item index; the caller guarantees 0 <= index < count().
    virtual T at(int index) const = 0;
    virtual const T &emptyItem() const = 0;

protected:
    ~IIterateable() = default;
};

// An IIterateable that keeps one default-constructed item of its own, handed out
// by emptyItem() where a caller needs "no item".
template <class T>
class IIterateableConst : public IIterateable<T>
{
public:
    const T &emptyItem() const override { return m_emptyItem; }

protected:
    ~IIterateableConst() = default;

private:
    T m_emptyItem{};
};

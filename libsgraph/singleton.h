// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "libsgraph/noncopyable.h"

// Process-wide single instance of T, created on the first call to instance()
// (thread-safe initialisation) and destroyed when the library is unloaded.
//
// T declares Singleton<T> a friend so that its constructor can stay private.
// A class whose instance must be unique across shared objects instantiates
// Singleton<T> explicitly in its own .cpp file and declares the instantiation
// extern in its header.
template <class T>
class Singleton : private NonCopyable
{
public:
    static T &instance();

protected:
    Singleton() = default;
    ~Singleton() = default;
};

template <class T>
T &Singleton<T>::instance()
{
    static T object;
    return object;
}

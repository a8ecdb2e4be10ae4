// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Base for classes whose instances must never be copied or assigned.
class NonCopyable
{
public:
    NonCopyable(const NonCopyable &) = delete;
    NonCopyable &operator=(const NonCopyable &) = delete;

protected:
    NonCopyable() = default;
    ~NonCopyable() = default;
};

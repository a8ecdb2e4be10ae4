// SPDX-License-Identifier: BSD-3-Clause
#include "framework/dicontainer.h"

#include <stdexcept>

DIContainer::Entry &DIContainer::entry(std::string key, bool create)
{
    auto it = m_entries.find(key);
    if (it != m_entries.end())
        return it->second;
    if (!create)
        throw std::runtime_error("No interface '" + key + "' was registered.");
    m_entries.emplace(key, Entry{this, nullptr});
    it = m_entries.find(key);
    if (it == m_entries.end())
        throw std::runtime_error("Can not insert interface '" + key + "'.");
    return it->second;
}

void *DIContainer::service(const Entry &entry) const
{
    if (!entry.service)
        throw std::logic_error("No service.");
    return entry.service;
}

// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <map>
#include <string>

// The host's service container.
//
// Services are bound under interface keys spelled as the compiler spells a
// class type: "class MatrixCache", "class Settings", "class IUserInteractor".
// The container neither creates nor destroys services. It has no lock: the
// host finishes binding before any computation starts, and the map does not
// change while computations run.
class DIContainer
{
public:
    struct Entry
    {
        DIContainer *container = nullptr; // the owning container
        void *service = nullptr;          // not owned; null while none is bound
    };

    DIContainer() = default;
    DIContainer(const DIContainer &) = delete;
    DIContainer &operator=(const DIContainer &) = delete;

    // The entry for key. When the key is unknown, throws std::runtime_error
    // ("No interface '<key>' was registered.") unless create is set, in which
    // case an empty entry is inserted and returned.
    Entry &entry(std::string key, bool create);

    // The entry's service; throws std::logic_error ("No service.") when none is
    // bound. The container is unchanged by every failure.
    void *service(const Entry &entry) const;

    // Typed lookup of interface T, declared with DI_INTERFACE(T). Never inserts.
    template <class T>
    T *get();

    // Binds service under T's key, replacing an earlier binding. For hosts.
    template <class T>
    void bind(T *service);

private:
    std::map<std::string, Entry> m_entries;
};

// The key under which interface T is bound; specialised by DI_INTERFACE.
template <class T>
struct DIInterfaceKey;

#define DI_INTERFACE(T)                                                                            \
    template <>                                                                                    \
    struct DIInterfaceKey<T>                                                                       \
    {                                                                                              \
        static std::string key() { return "class " #T; }                                           \
    };

template <class T>
T *DIContainer::get()
{
    return static_cast<T *>(service(entry(DIInterfaceKey<T>::key(), false)));
}

template <class T>
void DIContainer::bind(T *service)
{
    entry(DIInterfaceKey<T>::key(), true).service = service;
}

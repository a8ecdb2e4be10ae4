// SPDX-License-Identifier: BSD-3-Clause
#include "data/scopedmapping.h"

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void ScopedMapping::prepareForWriting(quint64 count) const
{
    if (!m_data || count == 0)
        return;
    const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr begin = quintptr(m_data) & ~(page - 1);
    const quintptr end = quintptr(m_data + count);
    // Only a hint: older kernels refuse it, and the writes fault as usual.
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
}

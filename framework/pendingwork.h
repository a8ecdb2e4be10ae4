// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

// Work handed to the thread pool whose results have not all reached the main
// thread. A task's outputs travel as queued calls; a run has ended only when
// they have been delivered (and have started no further work), which no
// count of busy threads can tell: a task served from the cache may start,
// finish and post its outputs while the main thread is still busy with the
// calls of the one before.
namespace PendingWork {

// A piece of work taken on now. Destroying the token, on whatever thread,
// queues its end on the main thread behind everything that thread has posted
// so far, so the end is counted after the task's outputs are delivered.
using Token = std::shared_ptr<void>;
Token begin();

// Work begun whose end has not yet been delivered.
int count();

} // namespace PendingWork

// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <stdexcept>

// Ctrl-C (SIGINT), SIGTERM and SIGHUP for the whole command. The handler only
// records the signal, so none of them ends the process between two steps that
// belong together: the event loop of a computation learns of it through a pipe,
// the writers of files by asking between blocks. A command that was stopped
// rolls back what it staged and exits with 128 + the signal number.
namespace Interrupt {

// Thrown where work notices the signal; what() is the message for the user.
class Interrupted : public std::runtime_error
{
public:
    explicit Interrupted(int signal);
    int signal() const { return m_signal; }

private:
    int m_signal;
};

// Installs the handlers; called once, before any work.
void install();
// The signal that arrived, or 0.
int received();
// A descriptor that becomes readable when a signal arrives (for a
// QSocketNotifier); reading it is the reader's business.
int descriptor();
// Throws Interrupted when a signal arrived.
void check();

} // namespace Interrupt

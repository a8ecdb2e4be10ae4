// SPDX-License-Identifier: BSD-3-Clause
#include "engine/interrupt.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace Interrupt {

namespace {

int pipeEnds[2] = {-1, -1};
std::atomic<int> receivedSignal{0};

void onSignal(int number)
{
    int expected = 0;
    receivedSignal.compare_exchange_strong(expected, number);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
}

} // namespace

Interrupted::Interrupted(int signal)
    : std::runtime_error(signal == SIGINT ? "Interrupted; nothing was written."
                                          : "Terminated; nothing was written."),
      m_signal(signal)
{
}

void install()
{
    if (pipeEnds[0] >= 0)
        return;
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(number, &action, nullptr);
}

int received()
{
    return receivedSignal.load();
}

int descriptor()
{
    return pipeEnds[0];
}

void check()
{
    if (const int number = received())
        throw Interrupted(number);
}

} // namespace Interrupt

// uKX_Nats_Thread.h - the names of the broker mode's own threads.
//
// Rule: every thread the library or the service starts names itself first
// thing, so that top -H, ps -L, gdb and perf tell an operator or a library
// author which one spins or waits. The kernel keeps 15 bytes of a name; a
// longer one is cut there, never refused. libnats's own threads keep the
// name of the process.

#pragma once

#include <pthread.h>

#include <string>

namespace kx_nats {

inline void NameThisThread(std::string aName) noexcept
{
    constexpr size_t KMaxName = 15;
    if (aName.size() > KMaxName)
        aName.resize(KMaxName);
    pthread_setname_np(pthread_self(), aName.c_str());
}

} // namespace kx_nats

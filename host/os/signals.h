// signals.h: signal handling armed by System.openConsole. Stop signals become calls of the
// script function System.control(name) on a delivery context of its own, made by a delivery thread (never
// from the handler itself); SIGSEGV writes a crash report and ends the process with status 1;
// SIGCHLD collects ended children that no System.exec call waits for (process.h).
#pragma once

namespace rk2 {

// Installs every handler (SIGCHLD included) and starts the delivery thread once.
void armSignals();

// Installs the SIGCHLD handler alone: all other signals blocked while it runs, interrupted
// system calls restarted. armSignals does this too.
void armChildReaper();

// After a fork that the process continues in (System.daemonize): the child has only the
// forking thread, so the delivery thread is started again when signals were armed.
void restartSignalDelivery();

}  // namespace rk2

// signals.h: signal handling armed by System.openConsole. Stop signals become calls of the
// script function System.control(name) on the root context, made by a delivery thread (never
// from the handler itself); SIGSEGV writes a crash report and ends the process with status 1.
#pragma once

namespace rk2 {

void armSignals();

}  // namespace rk2

// crash_report.h: the crash report file written on a fatal fault.
#pragma once

#include "runtime.h"

namespace rk2 {

// Nothing is written while zero.
extern volatile unsigned char report_exception;

// Writes core_dump_<YYYYmmdd_HHMMSS>.log in the working directory naming `text`, `code` and
// the innermost script position of `cx`; writes nothing when no frame has a script.
void mjsReportCoreExceptionContext(Context* cx, const char* text, unsigned code);

}  // namespace rk2

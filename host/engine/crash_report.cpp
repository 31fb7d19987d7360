// crash_report.cpp: crash report files (see crash_report.h). Runs on the crash path, so it
// touches the engine only when this thread holds the heap or can take it at once.
#include "crash_report.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "bytestring.h"

namespace rk2 {

volatile unsigned char report_exception = 1;


void mjsReportCoreExceptionContext(Context* cx, const char* text, unsigned code) {
  if (!report_exception || !cx || !acquireHeapForCrash()) return;
  report_exception = 0;  // a fault while reporting must not recurse
  std::string file;
  int line = 0;
  if (!innermostScriptFrame(cx->ctx, &file, &line)) return;
  char name[64];
  std::time_t now = std::time(nullptr);
  struct tm tmNow {};
  localtime_r(&now, &tmNow);
  std::strftime(name, sizeof name, "core_dump_%Y%m%d_%H%M%S.log", &tmNow);
  FILE* f = std::fopen(name, "w");
  if (!f) return;
  std::fprintf(f, "Core exception (0x%08X) in '%s' from '%s' -> %d\n", code, text, file.c_str(), line);
  std::fprintf(f, "from (0x%08X)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&name) & 0xFFFFFFFFu));
  std::fclose(f);
}

}  // namespace rk2

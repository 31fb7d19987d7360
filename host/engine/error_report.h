// error_report.h: the error reporter. Uncaught errors of outermost evaluations are written to
// standard output as a location line, the offending source line and a dashed caret line;
// warnings carry a "warning: " or "warning (strict): " prefix in front of the next line.
#pragma once

#include <duktape.h>

#include <string>

namespace rk2 {

struct ErrorReport {
  std::string filename;     // empty when unknown
  int lineno = 0;           // 0 when unknown
  std::string linebuf;      // the offending source line, empty when unknown
  int tokenOffset = -1;     // position of the offending token within linebuf, -1 when unknown
  bool warning = false;
  bool strict = false;
};

// The reporter's exact text for `message` and `report` (null report: message and line end).
std::string formatErrorReport(const std::string& message, const ErrorReport* report);

// Marks the compile error at `idx` (from compiling `source`, as bytes) with the offending
// source line and token position, so that whoever reports it later can show them.
void annotateSyntaxError(duk_context* ctx, duk_idx_t idx, const std::string& source);

// Writes the report of the uncaught value at `idx` of an outermost evaluation under `fileName`
// to standard output.
void reportUncaught(duk_context* ctx, duk_idx_t idx, const char* fileName);

// Column of the token that makes `source` fail to compile on line `line` (1-based), found by
// compiling ever longer prefixes of that line; -1 when it cannot be told.
int syntaxErrorColumn(duk_context* ctx, const std::string& source, int line);

}  // namespace rk2

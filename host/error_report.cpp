// error_report.cpp: formatting and printing of script error reports (see error_report.h).
#include "error_report.h"

#include <cstdio>
#include <cstring>

#include "bytestring.h"

namespace rk2 {

std::string formatErrorReport(const std::string& message, const ErrorReport* report) {
  std::string out;
  if (!report) return message + "\n";
  if (!report->filename.empty() && report->lineno != 0) {
    out += report->filename + ":" + std::to_string(report->lineno) + " " + message + "\n";
  }
  if (!report->linebuf.empty() && report->tokenOffset >= 0) {
    const std::string& line = report->linebuf;
    out += line;
    if (line.back() != '\n') out += "\n";
    int column = 0;
    int limit = std::min<int>(report->tokenOffset, static_cast<int>(line.size()));
    for (int i = 0; i < limit; i++) {
      if (line[i] == '\t') {
        int next = (column + 8) & ~7;
        out.append(static_cast<size_t>(next - column), '-');
        column = next;
      } else {
        out += '-';
        column++;
      }
    }
    out += "^\n";
  }
  if (report->warning) {
    out += "warning";
    if (report->strict) out += " (strict)";
    out += ": ";
  }
  return out;
}

namespace {

// Line `line` (1-based) of `source` without its line end; empty when out of range.
std::string sourceLine(const std::string& source, int line, size_t* start) {
  size_t pos = 0;
  for (int i = 1; i < line; i++) {
    pos = source.find('\n', pos);
    if (pos == std::string::npos) return "";
    pos++;
  }
  size_t end = source.find('\n', pos);
  if (end == std::string::npos) end = source.size();
  *start = pos;
  return source.substr(pos, end - pos);
}

// Compiles `text`; returns 0 when it compiles, else the error's line number, with `atEnd`
// telling whether the engine reported running out of input.
int compileLine(duk_context* ctx, const std::string& text, bool* atEnd) {
  pushBytes(ctx, text);
  duk_push_string(ctx, "probe");
  int rc = duk_pcompile(ctx, DUK_COMPILE_EVAL);
  int line = 0;
  *atEnd = false;
  if (rc != 0) {
    duk_get_prop_string(ctx, -1, "lineNumber");
    line = duk_get_int_default(ctx, -1, 0);
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "message");
    const char* m = duk_get_string(ctx, -1);
    *atEnd = m && std::strstr(m, "end of input");
    duk_pop(ctx);
  }
  duk_pop(ctx);
  return rc != 0 ? (line ? line : -1) : 0;
}

}  // namespace

int syntaxErrorColumn(duk_context* ctx, const std::string& source, int line) {
  size_t start = 0;
  std::string text = sourceLine(source, line, &start);
  if (text.empty()) return -1;
  // The smallest prefix ending inside line `line` that fails on that line (not for want of
  // input) ends one character after the start of the offending token. Failing that way is
  // monotonic in the prefix length, so a binary search finds it.
  auto failsHere = [&](size_t n) {
    bool atEnd = false;
    return compileLine(ctx, source.substr(0, start + n), &atEnd) == line && !atEnd;
  };
  if (!failsHere(text.size())) return -1;
  size_t lo = 1, hi = text.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (failsHere(mid)) hi = mid; else lo = mid + 1;
  }
  return static_cast<int>(lo - 1);
}

void reportUncaught(duk_context* ctx, duk_idx_t idx, const char* fileName, const std::string& source) {
  idx = duk_normalize_index(ctx, idx);
  ErrorReport report;
  bool isError = duk_is_error(ctx, idx);
  if (isError) {
    duk_get_prop_string(ctx, idx, "lineNumber");
    report.lineno = duk_get_int_default(ctx, -1, 0);
    duk_pop(ctx);
    duk_get_prop_string(ctx, idx, "fileName");
    if (duk_is_string(ctx, -1)) report.filename = getBytes(ctx, -1);
    duk_pop(ctx);
  }
  if (report.filename.empty()) report.filename = fileName;
  duk_dup(ctx, idx);
  std::string message = duk_safe_to_string(ctx, -1);
  message = internalToBytes(message.data(), message.size());
  duk_pop(ctx);
  if (!isError) message = "uncaught exception: " + message;

  bool syntax = false;
  if (isError) {
    duk_get_prop_string(ctx, idx, "name");
    const char* name = duk_get_string(ctx, -1);
    syntax = name && std::strcmp(name, "SyntaxError") == 0;
    duk_pop(ctx);
  }
  // Only a compile error of the text evaluated here can point into it.
  if (syntax && report.lineno > 0 && report.filename == fileName) {
    int column = syntaxErrorColumn(ctx, source, report.lineno);
    if (column >= 0) {
      size_t start = 0;
      report.linebuf = sourceLine(source, report.lineno, &start);
      report.tokenOffset = column;
    }
  }
  std::string text = formatErrorReport(message, &report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace rk2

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

// Compiles `text`; returns 0 when it compiles, else the error's line number (-1 when
// unknown) with its message, less the " (line N...)" the engine appends, in `message`.
int compileProbe(duk_context* ctx, const std::string& text, std::string* message) {
  pushBytes(ctx, text);
  duk_push_string(ctx, "probe");
  int rc = duk_pcompile(ctx, DUK_COMPILE_EVAL);
  int line = 0;
  if (rc != 0) {
    duk_get_prop_string(ctx, -1, "lineNumber");
    line = duk_get_int_default(ctx, -1, 0);
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "message");
    const char* m = duk_get_string(ctx, -1);
    *message = m ? m : "";
    size_t cut = message->rfind(" (line ");
    if (cut != std::string::npos) message->resize(cut);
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
  std::string expected;
  if (compileProbe(ctx, source, &expected) != line) return -1;
  // Compile the source cut after n characters of the line, followed by a tail that keeps the
  // engine's one-token lookahead off the end of the input. The smallest n that fails on this
  // line with the same message ends one character into the offending token; failing that way
  // is (near enough) monotonic in n, so a binary search finds it.
  auto failsHere = [&](size_t n) {
    std::string message;
    return compileProbe(ctx, source.substr(0, start + n) + "\n;x", &message) == line && message == expected;
  };
  if (!failsHere(text.size())) return -1;
  size_t lo = 1, hi = text.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (failsHere(mid)) hi = mid; else lo = mid + 1;
  }
  return static_cast<int>(lo - 1);
}

#define RK2_LINEBUF DUK_HIDDEN_SYMBOL("linebuf")
#define RK2_TOKEN DUK_HIDDEN_SYMBOL("tokenOffset")

void annotateSyntaxError(duk_context* ctx, duk_idx_t idx, const std::string& source) {
  idx = duk_normalize_index(ctx, idx);
  if (!duk_is_error(ctx, idx)) return;
  duk_get_prop_string(ctx, idx, "lineNumber");
  int line = duk_get_int_default(ctx, -1, 0);
  duk_pop(ctx);
  if (line <= 0) return;
  int column = syntaxErrorColumn(ctx, source, line);
  if (column < 0) return;
  size_t start = 0;
  pushBytes(ctx, sourceLine(source, line, &start));
  duk_put_prop_string(ctx, idx, RK2_LINEBUF);
  duk_push_int(ctx, column);
  duk_put_prop_string(ctx, idx, RK2_TOKEN);
}

void reportUncaught(duk_context* ctx, duk_idx_t idx, const char* fileName) {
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
    duk_get_prop_string(ctx, idx, RK2_LINEBUF);
    if (duk_is_string(ctx, -1)) report.linebuf = getBytes(ctx, -1);
    duk_pop(ctx);
    duk_get_prop_string(ctx, idx, RK2_TOKEN);
    report.tokenOffset = duk_get_int_default(ctx, -1, -1);
    duk_pop(ctx);
  }
  if (report.filename.empty()) report.filename = fileName;
  duk_dup(ctx, idx);
  const char* text = duk_safe_to_string(ctx, -1);
  std::string message = internalToBytes(text, std::strlen(text));
  duk_pop(ctx);
  if (!isError) message = "uncaught exception: " + message;
  // A thrown value that is not an error object carries no position: report the bare message.
  std::string out = formatErrorReport(message, isError ? &report : nullptr);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace rk2

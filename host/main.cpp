// main.cpp: host entry. Fixes the working directory to the executable's directory, creates the
// runtime, registers the built-in objects, defines argv and envp and evaluates the start-up
// script, which loads the application from the package appended to this executable.
#include <malloc.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bytestring.h"
#include "exe_path.h"
#include "file_class.h"
#include "mutex_class.h"
#include "queue_class.h"
#include "runtime.h"
#include "system_object.h"
#include "uneval.h"

namespace rk2 {
extern const char* const kStartupScript;
}

namespace {

using namespace rk2;

constexpr duk_uint_t kReadOnlyEnumerable = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_ENUMERABLE |
                                           DUK_DEFPROP_CLEAR_WRITABLE | DUK_DEFPROP_FORCE;
constexpr duk_uint_t kHidden = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_ENUMERABLE |
                               DUK_DEFPROP_SET_WRITABLE | DUK_DEFPROP_SET_CONFIGURABLE;

// Defines `argv` (and `envp` when given) on the global object.
void defineStartupGlobals(duk_context* ctx, int argc, char** argv, char** envp) {
  duk_push_global_object(ctx);  // [ global ]
  duk_push_string(ctx, "argv");
  duk_push_array(ctx);  // [ global "argv" array ]
  for (int i = 0; i < argc; i++) {
    duk_push_int(ctx, i);
    pushBytes(ctx, argv[i], std::strlen(argv[i]));
    duk_def_prop(ctx, -3, kReadOnlyEnumerable);
  }
  duk_def_prop(ctx, -3, kHidden);
  if (envp) {
    duk_push_string(ctx, "envp");
    duk_push_object(ctx);  // [ global "envp" obj ]
    for (char** e = envp; *e; e++) {
      const char* eq = std::strchr(*e, '=');
      if (!eq) continue;
      std::string name(*e, static_cast<size_t>(eq - *e));
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      pushBytes(ctx, name);
      pushBytes(ctx, eq + 1, std::strlen(eq + 1));
      duk_def_prop(ctx, -3, kReadOnlyEnumerable);
    }
    duk_def_prop(ctx, -3, kHidden);
  }
  duk_pop(ctx);
}

int run(int argc, char** argv, char** envp) {
  if (!initJSRunTime()) return 1;
  Context* root = rootContext();
  beginRequest(root);
  registerSystem(root);
  registerMutex(root);
  registerQueue(root);
  registerFile(root);
  registerUneval(root->ctx);
  defineStartupGlobals(root->ctx, argc, argv, envp);
  // An error the start-up script did not handle is reported and fails the process.
  int status = evaluateReported(root, "startupScript", kStartupScript) ? 0 : 1;
  endRequest(root);
  if (liveContexts() > 1) {
    // Script threads may be asleep inside natives: tearing the heap down under them would
    // crash them when they wake. The process ends here all the same.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  destroyJSRunTime();
  return status;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  // Script threads allocate under the one heap lock, so per-thread malloc arenas buy no
  // parallelism; with the default (8 per core) a room of 2,000 supervised UPSs kept about 50 MB
  // of free chunks scattered over 16 arenas (bench/README.md, snmp_scale_bench). Two are enough
  // for the native waits that run outside the lock.
  mallopt(M_ARENA_MAX, 2);
  char cwd[rk2::kPathMax];
  if (!getcwd(cwd, sizeof cwd)) {
    std::perror("rk2: getcwd");
    return 1;
  }
  rk2::ExePath exe = rk2::locateExecutable(argc > 0 ? argv[0] : "rk2", cwd, rk2::runningExecutable());
  if (exe.full.size() >= rk2::kPathMax) {
    std::fprintf(stderr, "rk2: executable path too long\n");
    return 1;
  }
  if (!exe.dir.empty() && chdir(exe.dir.c_str()) != 0) {
    std::fprintf(stderr, "rk2: cannot change to directory '%s'\n", exe.dir.c_str());
    return 1;
  }
  std::string argv0 = exe.full;
  if (argc > 0) argv[0] = argv0.data();
  int rc = run(argc, argv, envp);
  std::fflush(nullptr);
  return rc;
}

// system_object.h: the built-in `System` object (process, console, evaluation, sleeping).
#pragma once

#include <duktape.h>

namespace rk2 {

// Defines the global `System` object with its natives: [ ... ] -> [ ... ].
void registerSystem(duk_context* ctx);

}  // namespace rk2

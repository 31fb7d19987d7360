// uneval.cpp: placeholder, being written.
#include "uneval.h"
namespace rk2 {
std::string unevalValue(duk_context* ctx, duk_idx_t idx) { return duk_safe_to_string(ctx, idx); }
void registerUneval(duk_context*) {}
}  // namespace rk2

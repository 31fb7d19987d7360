// literal_reader.cpp: placeholder, being written.
#include "literal_reader.h"
namespace rk2 {
bool pushLiteral(duk_context*, const std::string&, std::string* error) { *error = "not yet"; return false; }
}  // namespace rk2

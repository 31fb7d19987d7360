// afs_reader.cpp: placeholder, being written.
#include "file_class.h"
namespace rk2 {
const NativeSpec kFileAfsMethods[] = {{nullptr, nullptr}};
}  // namespace rk2

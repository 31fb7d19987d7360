// file_fs.cpp: placeholder, being written.
#include "file_class.h"
namespace rk2 {
const NativeSpec kFileFsStatics[] = {{nullptr, nullptr}};
}  // namespace rk2

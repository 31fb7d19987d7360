// file_codec.cpp: placeholder, being written.
#include "file_class.h"
namespace rk2 {
const NativeSpec kFileCodecStatics[] = {{nullptr, nullptr}};
}  // namespace rk2

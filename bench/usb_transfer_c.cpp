// usb_transfer_c.cpp: the C++ side of usb_bench.sh: control transfers per second made directly
// through libusb (run against the stand-in libusb of tests/sim/usb, LD_LIBRARY_PATH set by the
// script) on the first device of the model, the same GET_DESCRIPTOR request the script side
// sends. Prints "c <transfers per second> <count>" for the best of `rounds` rounds.
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  libusb_context* ctx = nullptr;
  libusb_device** list = nullptr;
  if (libusb_init(&ctx) != 0 || libusb_get_device_list(ctx, &list) < 1) {
    std::fprintf(stderr, "usb_transfer_c: no device (is the stand-in on LD_LIBRARY_PATH?)\n");
    return 1;
  }
  libusb_device_handle* h = nullptr;
  if (libusb_open(list[0], &h) != 0 || libusb_claim_interface(h, 0) != 0) return 1;
  unsigned char buf[64];
  double best = 0;
  for (int r = 0; r < rounds; r++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++)
      if (libusb_control_transfer(h, 0x80, 6, 0x0100, 0, buf, 18, 1000) != 18) return 2;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (count / s > best) best = count / s;
  }
  std::printf("c %.0f %d\n", best, count);
  libusb_release_interface(h, 0);
  libusb_close(h);
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return 0;
}

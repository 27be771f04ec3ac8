// libFuzzer target: frames into the module's downstream hook (client frames on
// the hooked WLAN interfaces and the port), through the devices' real
// receive path; the world and the input format are in dp_world.h.
#include "dp_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dpfuzz::run(dpfuzz::feed_records<false>, data, size);
  return 0;
}

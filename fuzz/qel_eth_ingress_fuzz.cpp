// libFuzzer target: frames into the module's upstream hook (gateway frames on
// eth0, outer reassembly included), through the devices' real
// receive path; the world and the input format are in dp_world.h.
#include "dp_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dpfuzz::run(dpfuzz::feed_records<true>, data, size);
  return 0;
}

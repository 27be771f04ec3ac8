// libFuzzer target: outer IPv4 reassembly on the upstream. Sequences of
// fragments of tunnel datagrams (and of a datagram to the AP itself) go
// through eth0's real receive path into the module's upstream hook, with the
// clock stepping between them, so that queues complete, overlap, collide on
// ids, and time out part way; what completes is decapsulated and delivered.
// The world and the checks are in dp_world.h, the input in reasm_input.h.
#include "dp_world.h"
#include "reasm_input.h"

namespace {

void feed_fragments(dpfuzz::world &w, const uint8_t *data, size_t size) {
  if (size < 1) return;
  const reasm::fr::bytes whole = reasm::datagram(data[0]);
  for (size_t off = 1; off + 4 <= size && off <= 4 * reasm::max_pieces; off += 4) {
    reasm::piece p{data[off], data[off + 1], data[off + 2], data[off + 3]};
    if (unsigned long step = reasm::steps[(p.flags >> 4) & 7]) w.h.advance(step);
    // What completes is taken away by the reset after the input.
    w.h.rx(*w.up, reasm::fragment(whole, p), {.cpu = (p.flags >> 3) & 1});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  dpfuzz::run(feed_fragments, data, size);
  return 0;
}

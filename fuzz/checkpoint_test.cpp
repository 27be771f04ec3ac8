// The fuzz world's checkpoint finds what the cheaper reset between inputs
// would let through, and the runner names the input that left it behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "dp_world.h"
#include "kern/percpu.h"
#include "kern/slab.h"

namespace {

// Byte 0 of an input: 1 leaks memory, 2 a device reference, 3 per-CPU
// memory; bit 4: the records go downstream; the rest are frame records.
std::vector<void *> leaked_mem;
void __percpu *leaked_pcpu;
struct net_device *leaked_ref;

// The leak is chosen by the whole of byte 0 but the direction by bit 4 alone, so 0x10 feeds the
// client devices without leaking, and 1 to 3 feed eth0. feed_records gets the input from byte 1
// on, where the first selector sits.
void leaky_feed(dpfuzz::world &w, const uint8_t *data, size_t size) {
  if (size < 1) return;
  if (data[0] == 1) leaked_mem.push_back(kmalloc(64, GFP_KERNEL));
  if (data[0] == 2) dev_hold(leaked_ref = w.up);
  if (data[0] == 3) leaked_pcpu = __alloc_percpu(16, 8);
  if (data[0] & 0x10) dpfuzz::feed_records<false>(w, data + 1, size - 1);
  else dpfuzz::feed_records<true>(w, data + 1, size - 1);
}

// Undoes whatever leaky_feed left and clears the globals, so a call after a clean input does
// nothing. free_percpu accepts a null pointer; the device reference is dropped only if one was
// taken.
void release() {
  for (void *p : leaked_mem) kfree(p);
  leaked_mem.clear();
  free_percpu(leaked_pcpu);
  leaked_pcpu = nullptr;
  if (leaked_ref) dev_put(leaked_ref);
  leaked_ref = nullptr;
}

// Given to the runner in place of dpfuzz::finding, which would abort the process: a test can catch
// this and read the message.
[[noreturn]] void throw_finding(const char *what) { throw std::runtime_error(what); }

namespace fr = dpfuzz::fr;

// Separate from the world's own w.gw and connected to no device: it only builds outer frames, with
// the MAC and IP of the world's gateway.
sim::gateway &gateway() {
  static sim::gateway gw({.mac = dpfuzz::GW_MAC, .ip = dpfuzz::GW});
  gw.set_peer(dpfuzz::UP_MAC, dpfuzz::AP_IP);
  return gw;
}

fr::bytes udp(fr::mac_t dst, fr::mac_t src, size_t n = 40) {
  return fr::eth(dst, src).ipv4(fr::ip4("10.0.0.2"), fr::ip4("10.0.0.1")).udp(2, 1).payload(n).build();
}

// One record behind the kind byte: an 82-byte frame (14 + 20 + 8 + 40) for selector 4 gives the
// kind, then 04 00 52 in hex, then the frame.
std::vector<uint8_t> input(uint8_t kind, uint8_t sel, const fr::bytes &f) {
  std::vector<uint8_t> in{kind, sel, (uint8_t)(f.size() >> 8), (uint8_t)f.size()};
  in.insert(in.end(), f.begin(), f.end());
  return in;
}

// A SoftGRE frame from the gateway to the first client.
std::vector<uint8_t> with_frame(uint8_t kind) {
  return input(kind, 0, gateway().softgre(udp(dpfuzz::ifaces[0].mac, fr::mac("02:00:00:00:01:ff")), 20u));
}

TEST(FuzzCheckpoint, ResetLeavesTheStartingState) {
  dpfuzz::world w(leaky_feed);
  auto pieces = sim::gateway::fragment(
      gateway().softgre(udp(dpfuzz::ifaces[0].mac, fr::mac("02:00:00:00:01:ff"), 1400), 20u, {.id = 3}), 800);
  // Each case disturbs something else the reset must restore: a client's record, the number of
  // records, the reassembly queues. Selector 4 is eth2, on VLAN 20 like the first client's
  // wlan0-v20; selector 1 is wlan0-v30.
  const struct {
    const char *what;
    std::vector<uint8_t> in;
  } cases[] = {
      {"the first client roams onto the port",
       input(0x10, 4, udp(fr::mac("02:00:00:00:01:ff"), dpfuzz::ifaces[0].mac))},
      {"a new client on the VXLAN interface",
       input(0x10, 1, udp(fr::mac("02:00:00:00:01:ff"), fr::mac("02:00:00:00:02:01")))},
      {"a first fragment only", input(0, 0, pieces[0])},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    w.input(c.in.data(), c.in.size());
    EXPECT_EQ(kern::host::ipfrag_queues(), 0);
    // The count rules out extra entries, the lookups below rule out missing or moved ones; neither
    // check would do alone.
    EXPECT_EQ(atomic_read(&qel_ctx.mac_table.nelems), (int)dpfuzz::n_ifaces);
    rcu_read_lock();
    for (size_t i = 0; i < dpfuzz::n_ifaces; i++) {
      u16 vlan = 0;
      EXPECT_EQ(qel_mac_lookup(dpfuzz::ifaces[i].mac.data(), &vlan), w.devs[i]) << dpfuzz::ifaces[i].name;
      EXPECT_EQ(vlan, dpfuzz::ifaces[i].vlan);
    }
    rcu_read_unlock();
  }
  EXPECT_EQ(w.checkpoint(), nullptr);
}

TEST(FuzzCheckpoint, FindsWhatAnInputLeftBehind) {
  dpfuzz::world w(leaky_feed);
  const struct {
    uint8_t kind;
    const char *found;  // nullptr: clean
  } cases[] = {
      {0, nullptr},
      {1, "memory left allocated at a checkpoint"},
      {2, "device references left at a checkpoint"},
      {3, "per-CPU memory left allocated at a checkpoint"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    auto in = with_frame(c.kind);
    w.input(in.data(), in.size());
    const char *found = w.checkpoint();
    if (c.found) EXPECT_STREQ(found, c.found);
    else EXPECT_EQ(found, nullptr);
    // checkpoint() keeps its baseline, so memory still held from kind 1 would be reported again in
    // the later cases and, being compared first, would mask what they leave.
    release();
    EXPECT_EQ(w.checkpoint(), nullptr) << "once released, nothing is left";
  }
}

TEST(FuzzCheckpoint, NamesTheInputThatLeftIt) {
  auto dir = std::filesystem::temp_directory_path() / ("qel_ck_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto old = std::filesystem::current_path();
  // The culprit file is read from dir below, so the runner has to work there. The change holds for
  // the whole process and is undone at the end.
  std::filesystem::current_path(dir);
  dpfuzz::world w(leaky_feed);
  fuzzck::runner r(w, 8, throw_finding);
  // A clean window first: the next one starts afresh.
  for (int i = 0; i < 8; i++) {
    auto in = with_frame(0);
    r.input(in.data(), in.size());
  }
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 0; i < 8; i++) inputs.push_back(with_frame(0));
  inputs[5] = with_frame(1);
  // One byte is too short for another 3-byte record header, so feed_records ignores it: the input
  // acts as before, but its bytes differ from the other seven.
  inputs[5].push_back(0xaa);  // unlike any other
  std::string found;
  try {
    for (auto &in : inputs) r.input(in.data(), in.size());
  } catch (const std::runtime_error &e) {
    found = e.what();
  }
  EXPECT_EQ(found, "memory left allocated at a checkpoint");
  std::ifstream f(dir / "checkpoint-culprit", std::ios::binary);
  std::vector<uint8_t> culprit((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(culprit, inputs[5]);
  // Only kind 1 adds to leaked_mem, so its size counts the runs of inputs[5]; replays of clean
  // inputs would not show here.
  EXPECT_EQ(leaked_mem.size(), 2u) << "once in the window, once alone";
  release();
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

}  // namespace

// pcap files of captures and the tshark dissection check: the file layout
// byte for byte, clean frames of every kind the builder makes pass, and each
// kind of damage is flagged on exactly its frame.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kern/jiffies.h"
#include "pcap_check.h"
#include "sim/frame.h"
#include "sim/pcap.h"

namespace {

namespace fr = sim::frame;
using fr::ip4;
using fr::mac;

const fr::mac_t kA = mac("02:00:00:00:00:aa");
const fr::mac_t kB = mac("02:00:00:00:00:bb");

fr::bytes inner() {
  return fr::eth(mac("02:00:00:00:00:01"), mac("02:00:00:00:00:02"))
      .vlan(10)
      .ipv4(ip4("10.20.0.2"), ip4("10.20.0.1"), {.id = 1})
      .icmp_echo(1, 1)
      .payload(4)
      .build();
}
fr::builder outer() { return fr::eth(kB, kA).ipv4(ip4("192.0.2.2"), ip4("192.0.2.1"), {.id = 9, .df = true}); }

TEST(Pcap, FileLayout) {
  std::vector<sim::pcap::frame> frames = {{{1, 2, 3}, INITIAL_JIFFIES}, {{4, 5}, INITIAL_JIFFIES + 250}};
  auto b = sim::pcap::serialize(frames);
  const fr::bytes want = {
      0xd4, 0xc3, 0xb2, 0xa1, 2,    0,    4,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0,  // file header
      0,    0,    0,    0,    0,    0,    0,    0, 3, 0, 0, 0, 3, 0, 0, 0, 1,    2,    3,                 // t = 0
      2,    0,    0,    0,    0x20, 0xa1, 0x07, 0, 2, 0, 0, 0, 2, 0, 0, 0, 4,    5,                       // t = 2.5 s
  };
  EXPECT_EQ(b, want);

  char path[] = "/tmp/qel_pcap_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(sim::pcap::write(path, frames), "");
  FILE *f = fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  fr::bytes back(want.size() + 1);
  size_t n = fread(back.data(), 1, back.size(), f);
  fclose(f);
  unlink(path);
  back.resize(n);
  EXPECT_EQ(back, want);

  EXPECT_NE(sim::pcap::write("/nonexistent-dir/x.pcap", frames), "");
  EXPECT_NE(sim::pcap::write(path, {{fr::bytes(70000), 0}}), "");
}

TEST(PcapDissect, CleanFramesPass) {
  QTEST_REQUIRE_TSHARK();
  const auto v6a = fr::ip6("2001:db8::1"), v6b = fr::ip6("2001:db8::2");
  const fr::bytes in = inner();
  const fr::bytes quote(in.begin() + 18, in.begin() + 18 + 28);  // quoted IPv4 header + 8 bytes
  std::vector<fr::bytes> frames = {
      outer().gre({.key = 1000}).raw(inner()),
      outer().gre().raw(inner()),
      outer().udp(49152, 4789, {.csum = 0}).vxlan(5000).raw(inner()),
      outer().udp(49152, 4789).vxlan(5000).raw(inner()),
      outer().udp(49152, 6081).geneve(10).raw(inner()),
      fr::eth(kB, kA).vlan(20).ipv4(ip4("10.0.0.1"), ip4("10.0.0.2")).tcp(1000, 80, {.seq = 5}).payload(100),
      fr::eth(kB, kA).ipv6(v6a, v6b).udp(40000, 40001).payload(12),
      fr::eth(kB, kA).ipv6(v6a, v6b).icmp6(128, 0, 0x00010001).payload(8),
      fr::eth(fr::broadcast_mac, kA).arp_request(kA, ip4("192.0.2.2"), ip4("192.0.2.1")).pad_to(60),
      fr::eth(kB, kA).arp_reply(kB, ip4("192.0.2.1"), kA, ip4("192.0.2.2")).pad_to(60),
      fr::eth(kB, kA).ipv4(ip4("192.0.2.1"), ip4("10.20.0.2")).icmp_frag_needed(1454).raw(quote),
  };
  EXPECT_TRUE(qtest::dissects_clean(frames));
}

// Frame numbers (1-based) that the check flagged.
std::set<int> flagged(const std::string &problems) {
  std::set<int> s;
  std::istringstream in(problems);
  std::string line;
  while (std::getline(in, line)) {
    size_t bar = line.find('|');
    if (bar != std::string::npos && bar > 0) s.insert(std::stoi(line.substr(0, bar)));
  }
  return s;
}

TEST(PcapDissect, DamageIsFlaggedOnItsFrame) {
  QTEST_REQUIRE_TSHARK();
  struct row {
    const char *name;
    fr::bytes f;
    bool bad;
  };
  fr::bytes bad_inner = inner();
  bad_inner[18 + 10] ^= 0xff;  // inner IPv4 checksum
  fr::bytes truncated = outer().gre({.key = 1000}).raw(inner());
  truncated.resize(14 + 20 + 6);  // cut inside the key
  fr::bytes short_ip = fr::eth(kB, kA).ipv4(1, 2).udp(1, 2).payload(40);
  short_ip.resize(short_ip.size() - 10);
  // A TCP segment whose sum is 0xffff, so that its checksum is 0x0000: the
  // first payload word takes the checksum computed with that word zero. The
  // field may then hold 0x0000 or its one's-complement twin 0xffff, which
  // the kernel writes when it completes a checksum; any other value is bad.
  const size_t tcp_sum_at = 14 + 20 + 16, first_word = 14 + 20 + 20;
  fr::bytes sum_zero = fr::eth(kB, kA).ipv4(1, 2).tcp(1, 2).payload(fr::bytes(8, 0));
  sum_zero[first_word] = sum_zero[tcp_sum_at];
  sum_zero[first_word + 1] = sum_zero[tcp_sum_at + 1];
  sum_zero[tcp_sum_at] = sum_zero[tcp_sum_at + 1] = 0x00;
  // An ICMP error quotes the start of the datagram it answers: the quoted
  // TCP segment is cut short, so its checksum cannot be checked.
  fr::bytes segment = fr::eth(kA, kB).ipv4(2, 1, {.df = true}).tcp(1, 2).payload(1446);
  fr::bytes quote(segment.begin() + 14, segment.begin() + 14 + 548);
  fr::bytes frag_needed = fr::eth(kB, kA).ipv4(1, 2).icmp_frag_needed(1450).raw(quote);
  fr::bytes sum_zero_twin = sum_zero, sum_zero_wrong = sum_zero;
  sum_zero_twin[tcp_sum_at] = sum_zero_twin[tcp_sum_at + 1] = 0xff;
  sum_zero_wrong[tcp_sum_at + 1] = 0x01;
  std::vector<row> rows = {
      {"good gre", outer().gre({.key = 1000}).raw(inner()), false},
      {"bad outer ip csum", outer().gre({.key = 1000}).raw(inner()), true},
      {"bad inner ip csum", outer().udp(49152, 4789, {.csum = 0}).vxlan(5000).raw(bad_inner), true},
      {"truncated gre", truncated, true},
      {"good vxlan", outer().udp(49152, 4789).vxlan(5000).raw(inner()), false},
      {"bad udp csum geneve", outer().udp(49152, 6081, {.csum = 0x1234}).geneve(6000).raw(inner()), true},
      {"bad tcp csum", fr::eth(kB, kA).ipv4(1, 2).tcp(1, 2, {.csum = 0x1234}).payload(8), true},
      {"bad icmp csum", fr::eth(kB, kA).ipv4(1, 2).icmp(8, 0, 0, {.csum = 0x1234}).payload(8), true},
      {"ip total length beyond frame", short_ip, true},
      {"good geneve", outer().udp(49152, 6081).geneve(6000).raw(inner()), false},
      {"tcp checksum 0x0000", sum_zero, false},
      {"tcp checksum 0xffff for 0x0000", sum_zero_twin, false},
      {"tcp checksum 0x0001 for 0x0000", sum_zero_wrong, true},
      {"fragmentation needed quoting a cut tcp segment", frag_needed, false},
      {"fragmentation needed with a bad icmp csum",
       fr::eth(kB, kA).ipv4(1, 2).icmp(3, 4, 1450, {.csum = 0x1234}).raw(quote), true},
  };
  rows[1].f[14 + 10] ^= 0x01;
  std::vector<fr::bytes> frames;
  std::set<int> want;
  for (size_t i = 0; i < rows.size(); i++) {
    frames.push_back(rows[i].f);
    if (rows[i].bad) want.insert(static_cast<int>(i) + 1);
  }
  auto d = sim::pcap::check(frames);
  ASSERT_TRUE(d.ran) << d.problems;
  EXPECT_EQ(d.frames, static_cast<int>(rows.size()));
  EXPECT_EQ(flagged(d.problems), want) << d.problems;
  auto helper = qtest::dissects_clean(frames);
  EXPECT_FALSE(helper);
  // Each kept capture is named in its report; remove them.
  for (std::string report : {d.problems, std::string(helper.message())}) {
    size_t at = report.find("(capture kept in ");
    ASSERT_NE(at, std::string::npos) << report;
    std::string kept = report.substr(at + 17, report.find(')', at) - at - 17);
    EXPECT_EQ(unlink(kept.c_str()), 0) << kept;
  }
}

TEST(PcapDissect, UnreadableFileIsNotClean) {
  QTEST_REQUIRE_TSHARK();
  auto d = sim::pcap::check_file("/nonexistent-dir/none.pcap");
  EXPECT_FALSE(d.ran);
  EXPECT_FALSE(d.clean());
}

}  // namespace

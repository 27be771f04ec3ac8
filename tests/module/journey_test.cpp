// A client frame's whole journey: into the client interface, through the
// module, out of the upstream interface over the wire to the scripted
// gateway, which takes the tunnel apart; the gateway's answer comes back in
// over the same wire's far end and reaches the client. One test per
// encapsulation, each read top to bottom.
#include "datapath_fixture.h"

namespace {

using namespace dp;

constexpr mac_t SERVER = mac("02:00:00:00:99:01");  // behind the gateway
constexpr u32 CLIENT_IP = ip4("10.20.0.5");
constexpr u32 SERVER_IP = ip4("10.99.0.1");

bytes request() { return fr::eth(SERVER, A).ipv4(CLIENT_IP, SERVER_IP, {.id = 1}).udp(40000, 53).payload(64).build(); }
bytes answer() { return fr::eth(A, SERVER).ipv4(SERVER_IP, CLIENT_IP, {.id = 2}).udp(53, 40000).payload(200).build(); }

class journey : public world {
 protected:
  void softgre_round_trip() {
    tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
    upstream();

    // The client on wlan0-v20 asks the server behind the gateway.
    rx(w0, request());

    // The gateway got it through the tunnel: keyed 20, tagged with VLAN 20,
    // from the AP's address.
    ASSERT_EQ(gw.decapsulated().size(), 1u);
    sim::gateway::inner_frame in = gw.pop();
    EXPECT_EQ(in.kind, sim::gateway::encap::softgre);
    EXPECT_EQ(in.key, std::optional<u32>(20));
    EXPECT_EQ(in.vlan, std::optional<u16>(VLAN));
    EXPECT_EQ(in.frame, tagged(request(), VLAN));
    EXPECT_EQ(in.outer.src, AP_IP);
    EXPECT_EQ(in.eth_src, UP_MAC);

    // The server answers; the gateway tunnels it back with the same key.
    rx(up, gw.softgre(answer(), 20));

    // The client gets the answer, as the server sent it.
    EXPECT_EQ(sent(w0), std::vector<bytes>{answer()});
    EXPECT_TRUE(sent(w1).empty());
    EXPECT_TRUE(accepted(up).empty());
    EXPECT_EQ(module_counters().tx_pkts, 1u);
  }
};

TEST_F(journey, softgre) { softgre_round_trip(); }

// With the host kernel owning the AP's addresses the journey is the same:
// kern resolves the gateway itself, and encapsulation and decapsulation do
// not go through local delivery.
TEST_F(journey, softgre_with_the_host_kernel_owning_the_local_addresses) {
  kern::host::set_host_stack_owns_local(true);
  softgre_round_trip();
  kern::host::set_host_stack_owns_local(false);
}

TEST_F(journey, vxlan) {
  tunnel(VLAN, QEL_ENCAP_VXLAN, QEL_LS_ON, 5020);
  upstream();

  rx(w0, request());

  ASSERT_EQ(gw.decapsulated().size(), 1u);
  sim::gateway::inner_frame in = gw.pop();
  EXPECT_EQ(in.kind, sim::gateway::encap::vxlan);
  EXPECT_EQ(in.vni, 5020u);
  EXPECT_EQ(in.udp_dport, 4789);
  EXPECT_EQ(in.frame, request()) << "the VNI names the VLAN";

  // The answer comes back from the VXLAN port to the port the AP chose.
  rx(up, gw.vxlan(answer(), 5020, 4789));

  EXPECT_EQ(sent(w0), std::vector<bytes>{answer()});
  EXPECT_TRUE(accepted(up).empty());
}

TEST_F(journey, geneve) {
  tunnel(VLAN, QEL_ENCAP_GENEVE, QEL_LS_ON, 5020);
  upstream();

  rx(w0, request());

  ASSERT_EQ(gw.decapsulated().size(), 1u);
  sim::gateway::inner_frame in = gw.pop();
  EXPECT_EQ(in.kind, sim::gateway::encap::geneve);
  EXPECT_EQ(in.vni, 5020u);
  EXPECT_EQ(in.udp_dport, 6081);
  EXPECT_EQ(in.frame, request()) << "the VNI names the VLAN";

  rx(up, gw.geneve(answer(), 5020, in.udp_sport));

  EXPECT_EQ(sent(w0), std::vector<bytes>{answer()});
  EXPECT_TRUE(accepted(up).empty());
}

TEST_F(journey, vlan_mode) {
  tunnel(VLAN, QEL_ENCAP_VLAN);
  upstream();

  rx(w0, request());

  // On the upstream link the frame is simply tagged with VLAN 20.
  ASSERT_EQ(gw.decapsulated().size(), 1u);
  sim::gateway::inner_frame in = gw.pop();
  EXPECT_EQ(in.kind, sim::gateway::encap::dot1q);
  EXPECT_EQ(in.vlan, std::optional<u16>(VLAN));

  // The answer comes back tagged the same way and reaches the client untagged.
  rx(up, tagged(answer(), VLAN));

  EXPECT_EQ(sent(w0), std::vector<bytes>{answer()});
  EXPECT_TRUE(accepted(up).empty());
  EXPECT_EQ(module_counters().hook_pkts, 1u);
}

// Two clients of the VLAN on different radios talk directly; the gateway
// sees neither the answer nor the question once both are known.
TEST_F(journey, local_switching_between_two_radios) {
  tunnel(VLAN, QEL_ENCAP_SOFTGRE, QEL_LS_ON, 20);
  upstream();

  bytes hello = udp_frame(B, A, 100);
  rx(w0, hello);  // B unknown yet: to the gateway
  EXPECT_EQ(gw.decapsulated().size(), 1u);
  gw.decapsulated().clear();

  bytes reply = udp_frame(A, B, 100);
  rx(w1, reply);  // A was learned on wlan0-v20: switched locally
  EXPECT_EQ(sent(w0), std::vector<bytes>{reply});
  rx(w0, hello);  // and now B is known too
  EXPECT_EQ(sent(w1), std::vector<bytes>{hello});
  EXPECT_TRUE(gw.decapsulated().empty());
  EXPECT_EQ(module_counters().ls_pkts, 2u);
}

}  // namespace

// The module loaded, and an agent talking to its family through the real
// generic netlink core: requests as bytes on host sockets, replies parsed
// from the bytes that came back.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/host.h"
#include "qel_vyna.h"
#include "qtest.h"
#include "sim/netlink.h"

namespace qgenl {

using sim::nl::bytes;
using sim::nl::message;
using sim::nl::msg;

// Every message of every datagram the request brought back.
inline std::vector<message> ask(kern::host::netlink_socket &s, const bytes &req) {
  EXPECT_GT(s.send(req), 0);
  bool whole = false;
  std::vector<message> all = sim::nl::parse_each(s.recv_all(), &whole);
  EXPECT_TRUE(whole) << "a reply that is no whole message";
  return all;
}

// The family id, as an agent resolves it: the controller, by name.
inline u16 resolve(kern::host::netlink_socket &s) {
  auto r = ask(s, msg(GENL_ID_CTRL).seq(1).genl(CTRL_CMD_GETFAMILY).str(CTRL_ATTR_FAMILY_NAME, QEL_GENL_NAME));
  if (r.size() != 1 || r[0].is_error()) return 0;
  auto id = r[0].find(CTRL_ATTR_FAMILY_ID);
  return id ? id->u16() : 0;
}

class loaded : public qtest::loaded {
 protected:
  kern::host::netlink_socket admin{};
  kern::host::netlink_socket user{kern::host::netlink_opts{.portid = 0, .net_admin = false}};
  u16 id = 0;

  void SetUp() override {
    qtest::loaded::SetUp();
    id = resolve(admin);
    ASSERT_NE(id, 0);
  }

  // A request of the family, with an acknowledgement asked for.
  msg req(u8 cmd, u32 seq = 7) const { return msg(id).seq(seq).ack().genl(cmd); }

  // The error of the one acknowledgement a request brings back.
  int call(kern::host::netlink_socket &s, const bytes &r) {
    auto replies = ask(s, r);
    if (replies.size() != 1 || !replies[0].is_error()) {
      ADD_FAILURE() << "expected one acknowledgement, got " << replies.size() << " messages";
      return 1;
    }
    return replies[0].error();
  }
  int call(const bytes &r) { return call(admin, r); }

  // The lines logged while fn ran, without the "qel_vyna: " prefix, with
  // their level in front ("4 text").
  template <class F>
  std::vector<std::string> logged(F fn) {
    h.log_clear();
    fn();
    std::vector<std::string> out;
    for (const auto &l : h.log()) {
      std::string t = l.text;
      if (t.rfind("qel_vyna: ", 0) == 0) t = t.substr(10);
      out.push_back(std::to_string(l.level) + " " + t);
    }
    return out;
  }
};

}  // namespace qgenl

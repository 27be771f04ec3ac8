// One request datagram through a host netlink socket, for the fuzz targets:
// every answer must parse as whole netlink, a dump must end within
// `max_parts` answers and none may be left running when the socket closes.
#pragma once
#include <vector>

#include "kern/host.h"
#include "sim/netlink.h"

inline void nl_exchange(const kern::host::netlink_opts &o, const std::vector<unsigned char> &datagram, int max_parts,
                        void (*finding)(const char *)) {
  kern::host::netlink_socket s(o);
  s.send(datagram);
  std::vector<unsigned char> d;
  int parts = 0;
  while (s.recv(&d)) {
    bool whole = false;
    sim::nl::parse(d, &whole);
    if (!whole) finding("an answer that is no whole netlink");
    if (++parts > max_parts) finding("a dump that does not end");
  }
  if (s.dump_running()) finding("a dump left running");
}

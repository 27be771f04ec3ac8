// The netdevice core as the module relies on it: the notifier chain and its
// replays, registration (names, indices, vetoes), lookups and references,
// unregistration (kill lists, the todo, held references), alias, MTU, flags,
// and the simulator's device API on top.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kern/etherdevice.h"
#include "kern/host.h"
#include "kern/netdevice.h"
#include "kern/netfilter.h"
#include "kern/notifier.h"
#include "kern/rcupdate.h"
#include "kern/rtnetlink.h"
#include "kern/slab.h"
#include "qtest.h"

namespace {

// Names an event for failure messages. An event without a case, such as the NETDEV_REBOOT one test
// sends by hand, prints as "?", so a new event under test needs a line here to be readable in a
// mismatch.
const char *event_name(unsigned long e) {
  switch (e) {
    case NETDEV_UP: return "UP";
    case NETDEV_DOWN: return "DOWN";
    case NETDEV_CHANGE: return "CHANGE";
    case NETDEV_REGISTER: return "REGISTER";
    case NETDEV_UNREGISTER: return "UNREGISTER";
    case NETDEV_CHANGEMTU: return "CHANGEMTU";
    case NETDEV_GOING_DOWN: return "GOING_DOWN";
    case NETDEV_PRE_UP: return "PRE_UP";
    case NETDEV_PRECHANGEMTU: return "PRECHANGEMTU";
    case NETDEV_CHANGENAME: return "CHANGENAME";
    case NETDEV_CHANGEADDR: return "CHANGEADDR";
    case NETDEV_PRE_CHANGEADDR: return "PRE_CHANGEADDR";
    default: return "?";
  }
}

// One event as a notifier saw it; `listed`: the device could be found by
// name at that moment.
struct event {
  unsigned long what;
  std::string dev;
  // The default lets expected lists leave this field out: {NETDEV_UP, "a"} means listed, and a
  // test spells out false where the device must already be off the list.
  bool listed = true;
  bool operator==(const event &o) const { return what == o.what && dev == o.dev && listed == o.listed; }
};
// gtest finds this operator by argument-dependent lookup when it prints an event, so a list that
// differs reads like "UNREGISTER(a, unlisted)" instead of raw bytes.
[[maybe_unused]] std::ostream &operator<<(std::ostream &os, const event &e) {
  return os << event_name(e.what) << "(" << e.dev << (e.listed ? "" : ", unlisted") << ")";
}

// A netdevice notifier that records what it hears, checks that every event
// arrives under RTNL, and can veto one event (for one device, or any).
class recorder {
 public:
  // Fills in the block but does not register it; reg() does that. Since self points at this object
  // and the chain will hold the address of blk_.nb, a recorder must not be copied or moved once
  // built. Tests that need several keep them behind unique_ptr.
  explicit recorder(int priority = 0) {
    blk_.nb.notifier_call = &recorder::call;
    blk_.nb.priority = priority;
    blk_.self = this;
  }
  // A registered recorder takes itself off the chain, which replays down and unregister events for
  // the devices that still exist. Those calls arrive here before the members are destroyed, but
  // whatever `hook` or `order` refers to must outlive the recorder, so declare it earlier.
  ~recorder() {
    if (registered_) unregister_netdevice_notifier(&blk_.nb);
  }
  // Takes RTNL itself: the replay it causes passes the RTNL check in call() though the tests hold
  // no lock here. The flag is set on success alone; a refused notifier is not on the chain, and a
  // second reg() that gets -EEXIST leaves the flag true from the first.
  int reg() {
    int err = register_netdevice_notifier(&blk_.nb);
    if (!err) registered_ = true;
    return err;
  }
  int unreg() {
    int err = unregister_netdevice_notifier(&blk_.nb);
    if (!err) registered_ = false;
    return err;
  }
  // Holds a single veto: a second call replaces the first. An empty dev matches any device.
  // veto(0, 0) disarms it, because netdevice events are numbered from 1 and so none equals 0.
  void veto(unsigned long what, int err, std::string dev = "") {
    veto_what_ = what;
    veto_err_ = err;
    veto_dev_ = std::move(dev);
  }
  // Only these events are recorded (all when empty).
  void only(std::vector<unsigned long> whats) { only_ = std::move(whats); }
  struct notifier_block *nb() {
    return &blk_.nb;
  }

  std::vector<event> events;
  std::vector<u32> ext_mtu;                   // NETDEV_CHANGEMTU: the old MTU passed along
  std::vector<unsigned int> mtu_at;           // NETDEV_CHANGEMTU: dev->mtu at the time
  std::vector<unsigned int> flags_changed;    // NETDEV_CHANGE
  std::vector<std::string> *order = nullptr;  // shared call log across recorders
  std::string tag;
  int ret = NOTIFY_DONE;                                         // returned when not vetoing
  std::function<void(unsigned long, struct net_device *)> hook;  // runs first

 private:
  // Gives container_of a plain struct to work on. recorder itself has non-trivial members and
  // mixed access, so going straight from nb to recorder would take offsetof on a type that is not
  // standard layout; the step through self avoids that.
  struct block {
    struct notifier_block nb;
    recorder *self;
  };

  // The order inside matters to the tests: hook first, then recording, then the shared call log,
  // then the veto. A vetoed event is therefore still in `events`, and `only` filters what is
  // recorded but neither the call log nor the veto.
  static int call(struct notifier_block *nb, unsigned long what, void *ptr) {
    recorder *r = container_of(nb, block, nb)->self;
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    // ASSERT_TRUE leaves its function with a bare return, which does not compile in one that
    // returns int, hence the lambda. On failure the test is marked failed and the callback carries
    // on.
    [&] { ASSERT_TRUE(rtnl_held_by_me()) << event_name(what) << " for " << dev->name << " outside RTNL"; }();
    if (r->hook) r->hook(what, dev);
    bool wanted = r->only_.empty();
    for (auto w : r->only_) wanted |= w == what;
    if (wanted) {
      // Comparing the pointer, not just finding the name, means a different device that had taken
      // the same name would not count as listed.
      r->events.push_back({what, dev->name, __dev_get_by_name(&init_net, dev->name) == dev});
      if (what == NETDEV_CHANGEMTU) {
        // ptr may be read as the extended info for NETDEV_CHANGEMTU alone. Other events pass a
        // different structure, so this cast must stay inside the check; the same holds for the
        // change info of NETDEV_CHANGE.
        r->ext_mtu.push_back(static_cast<struct netdev_notifier_info_ext *>(ptr)->ext.mtu);
        r->mtu_at.push_back(dev->mtu);
      }
      if (what == NETDEV_CHANGE)
        r->flags_changed.push_back(static_cast<struct netdev_notifier_change_info *>(ptr)->flags_changed);
    }
    if (r->order) r->order->push_back(r->tag);
    // An errno turned into a return value carries the stop bit, so notifiers behind this one are
    // not called. A recorder that has to see an event someone vetoes needs a higher priority than
    // the one that vetoes.
    if (what == r->veto_what_ && (r->veto_dev_.empty() || r->veto_dev_ == dev->name))
      return notifier_from_errno(r->veto_err_);
    return r->ret;
  }

  block blk_{};
  bool registered_ = false;
  unsigned long veto_what_ = 0;
  int veto_err_ = 0;
  std::string veto_dev_;
  std::vector<unsigned long> only_;
};

// Each test gets its own host. As a fixture member, h is destroyed after the locals of the test
// body, so recorders unregister while the host still exists.
class netdev : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};

  static void set_down(struct net_device &d) {
    kern::rtnl_guard g;
    dev_close(&d);
  }
};

// A host whose kernel-world failures are collected, for the cases that
// expect one.
class netdev_failures : public ::testing::Test {
 protected:
  // Declared before h on purpose of lifetime: members are destroyed in reverse order, so a failure
  // reported while the host is torn down still finds a live vector.
  std::vector<std::string> failures;
  // The options need a callback that captures this, so they are built by a lambda called on the
  // spot. Failures land in the vector instead of failing the test, and each test has to check it.
  sim::host h{[this] {
    sim::host_opts o;
    o.on_failure = [this](const std::string &what) { failures.push_back(what); };
    return o;
  }()};
};

sim::dev_opts with_mtu(unsigned int mtu) {
  sim::dev_opts o;
  o.mtu = mtu;
  return o;
}

// A device the test registers itself through the kernel API.
struct net_device *new_dev(const char *name) {
  // The caller owns the result and must call free_netdev, unless it sets needs_free_netdev and the
  // device gets registered. EXPECT_NE does not stop the test, so null can be returned.
  struct net_device *d = alloc_netdev(0, name, NET_NAME_USER, ether_setup);
  EXPECT_NE(d, nullptr);
  return d;
}

// ---------------------------------------------------------------- notifiers

TEST_F(netdev, notifier_registration_replays_existing_devices_to_that_notifier_only) {
  h.add_dev("wlan0");
  h.add_bridge("br0");
  // add_dev brings a device up, so eth1 is closed again to show that the replay sends NETDEV_UP
  // for running devices only.
  set_down(h.add_dev("eth1"));

  recorder first;
  ASSERT_EQ(first.reg(), 0);
  EXPECT_EQ(first.events, (std::vector<event>{{NETDEV_REGISTER, "wlan0"},
                                              {NETDEV_UP, "wlan0"},
                                              {NETDEV_REGISTER, "br0"},
                                              {NETDEV_UP, "br0"},
                                              {NETDEV_REGISTER, "eth1"}}));
  first.events.clear();

  recorder second;
  ASSERT_EQ(second.reg(), 0);
  // Two events each for wlan0 and br0, which are up, and one for eth1, which is down: 2 + 2 + 1.
  EXPECT_EQ(second.events.size(), 5u);
  EXPECT_TRUE(first.events.empty()) << "replay reached an earlier notifier";

  second.events.clear();
  ASSERT_EQ(second.unreg(), 0);
  // Leaving the chain replays the way down, three events for a running device and one for eth1.
  // Here NETDEV_UNREGISTER has listed = true, unlike a real removal, because the devices stay
  // registered.
  EXPECT_EQ(second.events, (std::vector<event>{{NETDEV_GOING_DOWN, "wlan0"},
                                               {NETDEV_DOWN, "wlan0"},
                                               {NETDEV_UNREGISTER, "wlan0"},
                                               {NETDEV_GOING_DOWN, "br0"},
                                               {NETDEV_DOWN, "br0"},
                                               {NETDEV_UNREGISTER, "br0"},
                                               {NETDEV_UNREGISTER, "eth1"}}));
  EXPECT_TRUE(first.events.empty());
  // The devices themselves are untouched by a replay.
  EXPECT_EQ(h.dev_names(), (std::vector<std::string>{"wlan0", "br0", "eth1"}));
  EXPECT_TRUE(netif_running(h.dev("wlan0")));
}

TEST_F(netdev, register_and_unregister_order_seen_by_a_notifier) {
  recorder r;
  ASSERT_EQ(r.reg(), 0);
  EXPECT_TRUE(r.events.empty());
  h.add_dev("a");
  h.add_dev("b");
  h.del_dev("a");
  // Closing b first splits its removal in two: GOING_DOWN and DOWN come from this call, and
  // del_dev then adds just NETDEV_UNREGISTER.
  set_down(*h.dev("b"));
  h.del_dev("b");
  // The device is findable from NETDEV_REGISTER on, and already off the list
  // (past a grace period) when NETDEV_UNREGISTER arrives.
  EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_REGISTER, "a"},
                                          {NETDEV_UP, "a"},
                                          {NETDEV_REGISTER, "b"},
                                          {NETDEV_UP, "b"},
                                          {NETDEV_GOING_DOWN, "a"},
                                          {NETDEV_DOWN, "a"},
                                          {NETDEV_UNREGISTER, "a", false},
                                          {NETDEV_GOING_DOWN, "b"},
                                          {NETDEV_DOWN, "b"},
                                          {NETDEV_UNREGISTER, "b", false}}));
  r.events.clear();
  ASSERT_EQ(r.unreg(), 0);
  EXPECT_TRUE(r.events.empty());
}

TEST_F(netdev, chain_runs_by_priority_and_stops_on_stop_mask) {
  // Must be declared before the recorders. Two of them are still registered at the end of the
  // test, and their destructors replay events for wlan0 that push into this vector.
  std::vector<std::string> order;
  recorder low(0), high_a(10), high_b(10);
  for (auto [r, tag] : {std::pair{&low, "low"}, std::pair{&high_a, "high_a"}, std::pair{&high_b, "high_b"}}) {
    r->order = &order;
    r->tag = tag;
  }
  // The lowest priority registers first, so the expected order cannot come from registration
  // order. high_a and high_b share priority 10, and between those two registration order does
  // decide.
  ASSERT_EQ(low.reg(), 0);
  ASSERT_EQ(high_a.reg(), 0);
  ASSERT_EQ(high_b.reg(), 0);
  EXPECT_EQ(high_a.reg(), -EEXIST);
  struct net_device &d = h.add_dev("wlan0");

  {
    kern::rtnl_guard g;
    order.clear();
    EXPECT_EQ(call_netdevice_notifiers(NETDEV_REBOOT, &d), NOTIFY_DONE);
    EXPECT_EQ(order, (std::vector<std::string>{"high_a", "high_b", "low"}));

    // NOTIFY_STOP ends the chain without being an error. high_a has already run by then, and low,
    // behind high_b, is not reached.
    high_b.ret = NOTIFY_STOP;
    order.clear();
    EXPECT_EQ(call_netdevice_notifiers(NETDEV_REBOOT, &d), NOTIFY_STOP);
    EXPECT_EQ(order, (std::vector<std::string>{"high_a", "high_b"}));
  }
  ASSERT_EQ(high_b.unreg(), 0);
  EXPECT_EQ(high_b.unreg(), -ENOENT);
}

TEST(notifier_errno, round_trips_through_the_return_value) {
  // In Linux's encoding an errno is subtracted from NOTIFY_OK (1) and the stop bit 0x8000 is
  // added: -EPERM gives 1 + 1 = 2, so 0x8002, and back 1 - 2 = -1. The largest errno, 4095, gives
  // 0x1000, which still stays clear of the stop bit.
  for (int err : {-EPERM, -ENOMEM, -EBUSY, -EINVAL, -4095}) {
    SCOPED_TRACE(err);
    int ret = notifier_from_errno(err);
    EXPECT_TRUE(ret & NOTIFY_STOP_MASK);
    EXPECT_EQ(notifier_to_errno(ret), err);
  }
  for (int ret : {NOTIFY_DONE, NOTIFY_OK, NOTIFY_STOP, notifier_from_errno(0)}) EXPECT_EQ(notifier_to_errno(ret), 0);
  EXPECT_NE(notifier_to_errno(NOTIFY_BAD), 0);
}

TEST_F(netdev, veto_during_replay_rolls_back_and_leaves_the_chain) {
  h.add_dev("a");
  h.add_dev("b");
  h.add_dev("c");
  recorder r;
  r.veto(NETDEV_REGISTER, -ENOMEM, "b");
  EXPECT_EQ(r.reg(), -ENOMEM);
  // Replay goes a, b, c. The refusal at b undoes a, which had been fully announced; b itself gets
  // no NETDEV_UNREGISTER, and c is never mentioned.
  EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_REGISTER, "a"},
                                          {NETDEV_UP, "a"},
                                          {NETDEV_REGISTER, "b"},
                                          {NETDEV_GOING_DOWN, "a"},
                                          {NETDEV_DOWN, "a"},
                                          {NETDEV_UNREGISTER, "a"}}));
  r.events.clear();
  h.add_dev("d");
  EXPECT_TRUE(r.events.empty()) << "a refused notifier stayed on the chain";
  EXPECT_EQ(r.unreg(), -ENOENT);
}

TEST_F(netdev, veto_of_register_unregisters_the_device_and_the_caller_frees_it) {
  // v has priority -1 so that r, at 0, hears NETDEV_REGISTER before v stops the chain. With the
  // order reversed r would record an unregistration without its registration.
  recorder r, v(-1);
  ASSERT_EQ(r.reg(), 0);
  v.veto(NETDEV_REGISTER, -EPERM, "bad");
  ASSERT_EQ(v.reg(), 0);

  struct net_device *d = new_dev("bad");
  ASSERT_NE(d, nullptr);
  // Set to show that a failed registration clears it. Otherwise the core would free the device as
  // well, and the free_netdev below, which the caller owes after an error, would free it twice.
  d->needs_free_netdev = true;
  rtnl_lock();
  EXPECT_EQ(register_netdevice(d), -EPERM);
  EXPECT_FALSE(d->needs_free_netdev);
  EXPECT_EQ(__dev_get_by_name(&init_net, "bad"), nullptr);
  // Unregistration finishes when RTNL is released, so inside the section the state is still
  // UNREGISTERING. The second half of the test uses register_netdev, which locks and unlocks by
  // itself, and therefore sees UNREGISTERED on return.
  EXPECT_EQ(d->reg_state, NETREG_UNREGISTERING);
  free_netdev(d);  // still inside the section: the todo frees it
  rtnl_unlock();
  EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_REGISTER, "bad"}, {NETDEV_UNREGISTER, "bad", false}}));

  // Freed after the section instead.
  struct net_device *d2 = new_dev("bad");
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(register_netdev(d2), -EPERM);
  EXPECT_EQ(d2->reg_state, NETREG_UNREGISTERED);
  free_netdev(d2);
  EXPECT_TRUE(h.dev_names().empty());
}

// ---------------------------------------------------------------- registration

TEST_F(netdev, register_refuses_invalid_and_duplicate_names) {
  h.add_dev("wlan0");
  struct row {
    const char *name;
    int err;
  };
  // A percent sign is accepted only as part of a single %d, which rules out "x%s", "x%d%d" and
  // "x%". The last row is well formed but taken by the device added above.
  const row rows[] = {
      {"", -EINVAL},     {".", -EINVAL},   {"..", -EINVAL},    {"a/b", -EINVAL}, {"a:b", -EINVAL},   {"a b", -EINVAL},
      {"a\tb", -EINVAL}, {"x%s", -EINVAL}, {"x%d%d", -EINVAL}, {"x%", -EINVAL},  {"wlan0", -EEXIST},
  };
  recorder r;
  ASSERT_EQ(r.reg(), 0);
  r.events.clear();
  for (const row &c : rows) {
    SCOPED_TRACE(std::string("name \"") + c.name + "\"");
    struct net_device *d = new_dev(c.name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(register_netdev(d), c.err);
    // A refusal this early leaves the device as if registration had never been tried, so
    // free_netdev can release it at once with no unregistration to wait for.
    EXPECT_EQ(d->reg_state, NETREG_UNINITIALIZED);
    free_netdev(d);
  }
  // A name that fills IFNAMSIZ has no terminator: alloc refuses it, and so
  // does registration of a device whose name was written over.
  EXPECT_EQ(alloc_netdev(0, "0123456789abcdef", NET_NAME_USER, ether_setup), nullptr);
  struct net_device *d = new_dev("x");
  memcpy(d->name, "0123456789abcdef", IFNAMSIZ);
  EXPECT_EQ(register_netdev(d), -EINVAL);
  free_netdev(d);
  EXPECT_TRUE(r.events.empty()) << "a refused device reached the notifiers";
  EXPECT_EQ(h.dev_names(), (std::vector<std::string>{"wlan0"}));

  // The longest valid name, and a device registered twice.
  d = new_dev("0123456789abcde");
  ASSERT_EQ(register_netdev(d), 0);
  // Refused because the device is already registered; the first registration stays intact, which
  // is why a normal unregister follows.
  EXPECT_EQ(register_netdev(d), -EINVAL);
  unregister_netdev(d);
  EXPECT_EQ(d->reg_state, NETREG_UNREGISTERED);
  free_netdev(d);
}

// A rename moves the device to its new name for every lookup and tells the
// notifiers; a refused name changes nothing, and a veto puts the old name
// back (announced again).
TEST_F(netdev, rename_moves_the_name_and_a_veto_puts_it_back) {
  struct net_device &a = h.add_dev("wlan0");
  h.add_dev("eth0");
  recorder r;
  r.only({NETDEV_CHANGENAME});
  ASSERT_EQ(r.reg(), 0);
  // Declared after r, so RTNL is released before r's destructor runs. That destructor unregisters
  // the notifier, which takes RTNL itself.
  kern::rtnl_guard g;
  ASSERT_EQ(dev_open(&a, nullptr), 0);
  EXPECT_EQ(dev_change_name(&a, "guest0"), -EBUSY) << "a device that is up keeps its name";
  dev_close(&a);
  struct row {
    const char *name;
    int err;
  };
  // The last row renames wlan0 to its own name: it succeeds but counts as no change, so it too
  // must stay silent.
  for (const row &c : {row{"eth0", -EEXIST}, row{"a/b", -EINVAL}, row{"", -EINVAL}, row{"0123456789abcdef", -EINVAL},
                       row{"wlan0", 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dev_change_name(&a, c.name), c.err);
    EXPECT_STREQ(a.name, "wlan0");
  }
  EXPECT_TRUE(r.events.empty()) << "a rename that changed nothing was announced";

  ASSERT_EQ(dev_change_name(&a, "guest0"), 0);
  EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_CHANGENAME, "guest0"}})) << "announced under the new name, listed";
  EXPECT_EQ(__dev_get_by_name(&init_net, "guest0"), &a);
  EXPECT_EQ(__dev_get_by_name(&init_net, "wlan0"), nullptr);

  r.events.clear();
  // The veto is tied to the name "x1". Undoing the rename sends a second NETDEV_CHANGENAME, by
  // then under "guest0", which the veto does not match.
  r.veto(NETDEV_CHANGENAME, -EBUSY, "x1");
  EXPECT_EQ(dev_change_name(&a, "x1"), -EBUSY);
  EXPECT_STREQ(a.name, "guest0");
  EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_CHANGENAME, "x1"}, {NETDEV_CHANGENAME, "guest0"}}));
  EXPECT_EQ(__dev_get_by_name(&init_net, "x1"), nullptr);
  EXPECT_EQ(__dev_get_by_name(&init_net, "guest0"), &a);
}

TEST_F(netdev, percent_d_takes_the_lowest_free_unit) {
  h.add_dev("dummy1");
  std::vector<struct net_device *> devs;
  // dummy1 is taken, so the free units from below are 0, 2 and 3: the gap is filled first and the
  // used unit skipped.
  for (const char *want : {"dummy0", "dummy2", "dummy3"}) {
    struct net_device *d = new_dev("dummy%d");
    ASSERT_EQ(register_netdev(d), 0);
    EXPECT_STREQ(d->name, want);
    devs.push_back(d);
  }
  struct net_device *eth = alloc_etherdev(0);
  ASSERT_EQ(register_netdev(eth), 0);
  EXPECT_STREQ(eth->name, "eth0");
  devs.push_back(eth);
  // "abcdefghijklm%d" has room for two digits: a hundred units, then none.
  for (int i = 0; i < 100; i++) {
    // Thirteen letters plus two digits make 15 characters, the most that fits in IFNAMSIZ with its
    // terminator. Units 0 to 99 fit; unit 100 would need a sixteenth, so the next registration
    // gets -ENFILE.
    struct net_device *d = new_dev("abcdefghijklm%d");
    ASSERT_EQ(register_netdev(d), 0);
    devs.push_back(d);
  }
  EXPECT_STREQ(devs.back()->name, "abcdefghijklm99");
  struct net_device *full = new_dev("abcdefghijklm%d");
  EXPECT_EQ(register_netdev(full), -ENFILE);
  free_netdev(full);

  rtnl_lock();
  LIST_HEAD(kill);
  // Queueing only collects the devices; the batch call below unregisters them together. None has
  // needs_free_netdev set, so the test still owns them and frees them after rtnl_unlock has
  // completed the unregistration.
  for (auto *d : devs) unregister_netdevice_queue(d, &kill);
  unregister_netdevice_many(&kill);
  rtnl_unlock();
  for (auto *d : devs) free_netdev(d);
}

TEST_F(netdev, ifindex_is_unique_increasing_and_honours_a_request) {
  struct net_device &a = h.add_dev("a");
  struct net_device &b = h.add_dev("b");
  EXPECT_EQ(a.ifindex, 1);
  EXPECT_EQ(b.ifindex, 2);
  h.del_dev(b);
  EXPECT_EQ(h.add_dev("c").ifindex, 3) << "an index was reused";

  struct net_device *asked = new_dev("asked");
  // An index set before registration is a request; zero, as for the other devices, means the core
  // picks one.
  asked->ifindex = 10;
  asked->needs_free_netdev = true;
  ASSERT_EQ(register_netdev(asked), 0);
  EXPECT_EQ(asked->ifindex, 10);
  struct row {
    int ifindex;
    int err;
  };
  // 10 is held by "asked" and 1 by a, so both are busy; a negative index is invalid whoever holds
  // what.
  for (const row &c : {row{10, -EBUSY}, row{1, -EBUSY}, row{-1, -EINVAL}}) {
    SCOPED_TRACE(c.ifindex);
    struct net_device *d = new_dev("clash");
    d->ifindex = c.ifindex;
    EXPECT_EQ(register_netdev(d), c.err);
    free_netdev(d);
  }
  // The counter goes on from 3. Neither the requested 10 nor the three refused registrations moved
  // it.
  EXPECT_EQ(h.add_dev("d").ifindex, 4);

  kern::rtnl_guard g;
  EXPECT_EQ(__dev_get_by_index(&init_net, 10), asked);
  EXPECT_EQ(__dev_get_by_index(&init_net, 2), nullptr);
  kern::rcu_guard r;
  EXPECT_EQ(dev_get_by_index_rcu(&init_net, 1), &a);
  EXPECT_EQ(dev_get_by_index_rcu(&init_net, 0), nullptr);
}

// ---------------------------------------------------------------- lookups and references

TEST_F(netdev, lookups_find_registered_devices_and_compare_ifnamsiz_bytes) {
  struct net_device &a = h.add_dev("abcdefghijklmno");  // IFNAMSIZ - 1 characters
  struct net_device &b = h.add_dev("b");
  struct row {
    const char *name;
    struct net_device *want;
  };
  // The comparison covers the terminator. The stored name has 15 characters and a zero in the
  // sixteenth byte, where "abcdefghijklmnop" has 'p' and "abcdefghijklmnoXYZ" has 'X', so longer
  // names are not cut down to a match.
  const row rows[] = {
      {"abcdefghijklmno", &a},
      {"b", &b},
      {"abcdefghijklmn", nullptr},
      {"abcdefghijklmnoXYZ", nullptr},
      {"abcdefghijklmnop", nullptr},
      {"", nullptr},
      {"c", nullptr},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    {
      kern::rtnl_guard g;
      EXPECT_EQ(__dev_get_by_name(&init_net, c.name), c.want);
    }
    {
      kern::rcu_guard g;
      EXPECT_EQ(dev_get_by_name_rcu(&init_net, c.name), c.want);
    }
  }
  std::vector<struct net_device *> walk, walk_rcu;
  struct net_device *d;
  {
    kern::rtnl_guard g;
    for_each_netdev(&init_net, d) walk.push_back(d);
  }
  {
    kern::rcu_guard g;
    for_each_netdev_rcu(&init_net, d) walk_rcu.push_back(d);
  }
  EXPECT_EQ(walk, (std::vector<struct net_device *>{&a, &b}));
  EXPECT_EQ(walk_rcu, walk);
}

TEST_F(netdev, referencing_lookups_take_a_reference_the_caller_drops) {
  struct net_device &d = h.add_dev("wlan0");
  EXPECT_EQ(netdev_refcnt_read(&d), 1);  // the device's own
  struct net_device *by_name = dev_get_by_name(&init_net, "wlan0");
  ASSERT_EQ(by_name, &d);
  EXPECT_EQ(netdev_refcnt_read(&d), 2);
  struct net_device *by_index = dev_get_by_index(&init_net, d.ifindex);
  ASSERT_EQ(by_index, &d);
  EXPECT_EQ(netdev_refcnt_read(&d), 3);
  // A lookup that finds nothing takes no reference, so there is nothing to drop for these two.
  EXPECT_EQ(dev_get_by_name(&init_net, "wlan1"), nullptr);
  EXPECT_EQ(dev_get_by_index(&init_net, d.ifindex + 1), nullptr);
  dev_put(by_name);
  dev_put(by_index);
  // Null is accepted by both calls and changes no count: the drop from 3 to 1 comes from the two
  // real puts above.
  dev_put(nullptr);
  dev_hold(nullptr);
  EXPECT_EQ(netdev_refcnt_read(&d), 1);
  h.del_dev(d);  // balanced: no failure (qtest's handler would fail the test)
  EXPECT_EQ(h.dev("wlan0"), nullptr);
}

TEST_F(netdev_failures, unregistering_a_held_device_reports_instead_of_hanging) {
  struct net_device &d = h.add_dev("wlan0");
  dev_hold(&d);
  dev_hold(&d);
  // Returns in spite of the two references, because this host is not in waiting mode. The report
  // counts the test's two holds and leaves out the device's own reference.
  h.del_dev(d);
  ASSERT_EQ(failures, (std::vector<std::string>{"unregister_netdevice: wlan0 still has 2 references"}));
  // Not freed under the holder: still readable, off the list, finished.
  EXPECT_EQ(d.reg_state, NETREG_UNREGISTERED);
  EXPECT_STREQ(d.name, "wlan0");
  EXPECT_EQ(h.dev("wlan0"), nullptr);
  // Returns how many unregistered devices are still held. It is 1 until both references are
  // dropped, and the call after that frees the device and returns 0, so d must not be touched from
  // then on.
  EXPECT_EQ(kern::host::netdev_reap_stuck(), 1);
  dev_put(&d);
  dev_put(&d);
  EXPECT_EQ(kern::host::netdev_reap_stuck(), 0);  // freed now (ASan checks)
  EXPECT_EQ(failures.size(), 1u);
}

// The todo lets deferred frees run before it counts references.
TEST_F(netdev_failures, a_reference_dropped_by_an_rcu_callback_is_not_a_leak) {
  struct holder {
    struct rcu_head rcu;
    struct net_device *dev;
  };
  struct net_device &d = h.add_dev("wlan0");
  auto *x = static_cast<holder *>(kzalloc(sizeof(holder), GFP_KERNEL));
  ASSERT_NE(x, nullptr);
  x->dev = &d;
  // Taken before the callback is queued, and owned by it: the callback drops the reference and
  // frees the holder after a grace period, so the test does neither.
  dev_hold(&d);
  call_rcu(&x->rcu, [](struct rcu_head *head) {
    holder *hd = container_of(head, holder, rcu);
    dev_put(hd->dev);
    kfree(hd);
  });
  h.del_dev(d);
  // front() on an empty vector would be undefined, but gtest evaluates the streamed message only
  // when the check fails, and then there is an element.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(netdev_failures, unbalanced_put_and_bad_deletes_are_reported) {
  struct net_device &d = h.add_dev("wlan0");
  dev_put(&d);
  ASSERT_EQ(failures, (std::vector<std::string>{"dev_put: wlan0: reference count underflow"}));
  // The excess put is reported and not applied, so the device keeps its own reference and the
  // later del_dev works without a further failure.
  EXPECT_EQ(netdev_refcnt_read(&d), 1);
  failures.clear();
  h.del_dev("nosuch");
  EXPECT_EQ(failures, (std::vector<std::string>{"del_dev: no device nosuch"}));
  failures.clear();
  h.del_dev("wlan0");
  EXPECT_TRUE(failures.empty());
}

// Linux-host mode: the todo waits until the holder lets go.
TEST_F(netdev, waiting_mode_blocks_until_the_last_reference_goes) {
  // Switches a setting outside the fixture, so it must be put back at the end; otherwise a later
  // test that leaves a reference would hang instead of reporting it.
  kern::host::set_unregister_waits(true);
  struct net_device &d = h.add_dev("wlan0");
  std::latch unregistering(1);
  bool signalled = false;
  recorder r;
  r.only({NETDEV_UNREGISTER});
  r.hook = [&](unsigned long what, struct net_device *) {
    // NETDEV_UNREGISTER may be repeated while the wait goes on, and counting a std::latch below
    // zero is undefined, so the flag lets the first one through alone. The check after the join
    // looks at front() for the same reason.
    if (what == NETDEV_UNREGISTER && !signalled) {
      signalled = true;
      unregistering.count_down();
    }
  };
  ASSERT_EQ(r.reg(), 0);
  dev_hold(&d);
  // Holds back until the event shows that unregistration has begun. Dropping the reference earlier
  // could leave nothing to wait for, and the test would pass without blocking once.
  std::thread holder([&] {
    unregistering.wait();
    dev_put(&d);
  });
  h.del_dev(d);  // returns once the holder has dropped its reference
  holder.join();
  EXPECT_EQ(r.events.front(), (event{NETDEV_UNREGISTER, "wlan0", false}));
  EXPECT_EQ(h.dev("wlan0"), nullptr);
  kern::host::set_unregister_waits(false);
}

// ---------------------------------------------------------------- kill lists

TEST_F(netdev, kill_list_built_by_dellink_unregisters_in_one_batch) {
  h.add_bridge("qelbr0", {.alias = "ours"});
  h.add_bridge("qelbr1", {.alias = "ours"});
  // A bridge whose link ops have no dellink is skipped by the loop below and must survive it.
  // wlan0 and bare drop out earlier, as they are no bridges.
  h.add_bridge("qelbr2", {.alias = "ours", .dellink = false});
  h.add_dev("wlan0");
  struct net_device *bare = new_dev("bare");  // no link ops at all
  bare->needs_free_netdev = true;
  ASSERT_EQ(register_netdev(bare), 0);

  recorder r;
  ASSERT_EQ(r.reg(), 0);
  r.events.clear();
  LIST_HEAD(kill);
  rtnl_lock();
  struct net_device *d;
  for_each_netdev(&init_net, d) {
    if (!netif_is_bridge_master(d) || !d->rtnl_link_ops || !d->rtnl_link_ops->dellink) continue;
    // dellink just queues the device on the list. It stays on the device list until
    // unregister_netdevice_many runs, so the walk can safely step on from it.
    d->rtnl_link_ops->dellink(d, &kill);
  }
  unregister_netdevice_many(&kill);
  EXPECT_TRUE(list_empty(&kill));
  rtnl_unlock();

  // A batch goes through the devices phase by phase: both GOING_DOWN, then both DOWN, then the
  // unregistrations. One at a time, qelbr0 would be finished before qelbr1 started.
  EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_GOING_DOWN, "qelbr0"},
                                          {NETDEV_GOING_DOWN, "qelbr1"},
                                          {NETDEV_DOWN, "qelbr0"},
                                          {NETDEV_DOWN, "qelbr1"},
                                          {NETDEV_UNREGISTER, "qelbr0", false},
                                          {NETDEV_UNREGISTER, "qelbr1", false}}));
  EXPECT_EQ(h.dev_names(), (std::vector<std::string>{"qelbr2", "wlan0", "bare"}));

  // An empty list, and a never-registered device on one, change nothing.
  r.events.clear();
  struct net_device *loose = new_dev("loose");
  rtnl_lock();
  unregister_netdevice_many(&kill);
  // Put on the list by hand, since the device was never registered. The batch call must take it
  // off again and leave it alone, so that free_netdev can release it.
  list_add(&loose->unreg_list, &kill);
  unregister_netdevice_many(&kill);
  EXPECT_TRUE(list_empty(&kill));
  rtnl_unlock();
  free_netdev(loose);
  EXPECT_TRUE(r.events.empty());
}

TEST_F(netdev, unregistering_from_a_notifier_of_the_same_device_is_ignored) {
  struct net_device &d = h.add_dev("wlan0");
  recorder r;
  r.hook = [](unsigned long what, struct net_device *dev) {
    // Both events arrive when the device has already left the registered state, so each nested
    // call is refused with a log line. That makes the two lines counted at the end.
    if (what == NETDEV_GOING_DOWN || what == NETDEV_UNREGISTER) unregister_netdevice(dev);
  };
  ASSERT_EQ(r.reg(), 0);
  h.del_dev(d);
  EXPECT_TRUE(h.dev_names().empty());
  EXPECT_EQ(h.log_count("is not registered"), 2u);
}

// ---------------------------------------------------------------- alias, bridge, MTU, flags

TEST_F(netdev, alias_is_read_under_rcu_and_replaced_whole) {
  struct net_device &d = h.add_dev("wlan0", {.alias = "uplink"});
  char buf[IFALIASZ];
  EXPECT_EQ(dev_get_alias(&d, buf, sizeof(buf)), 6);
  EXPECT_STREQ(buf, "uplink");
  {
    // A reader on a CPU holds the old alias while a control thread (this
    // one, under RTNL) replaces it.
    const struct dev_ifalias *old = nullptr;
    std::string seen_old;
    // Two latches fix the order: the reader has picked up the old alias before it is replaced, and
    // copies its text only afterwards, still inside its read section. found also publishes `old`
    // to this thread, which merely compares it with null.
    std::latch found{1}, replaced{1};
    std::thread reader([&] {
      kern::host::thread_scope as_cpu(1);
      kern::rcu_guard g;
      old = rcu_dereference(d.ifalias);
      found.count_down();
      replaced.wait();
      // The replaced alias lives until this read section ends.
      if (old) seen_old = old->ifalias;
    });
    found.wait();
    EXPECT_NE(old, nullptr);
    // Must return without waiting for the reader, which sits in its read section until `replaced`
    // is counted down; a wait for a grace period here would deadlock. The old alias is therefore
    // freed later.
    h.set_alias(d, "downlink");
    replaced.count_down();
    reader.join();
    EXPECT_EQ(seen_old, "uplink");
    kern::rcu_guard g;
    EXPECT_STREQ(rcu_dereference(d.ifalias)->ifalias, "downlink");
  }
  EXPECT_EQ(dev_set_alias(&d, "x", 1), 1);
  // IFALIASZ counts the terminator, so a text of exactly that many characters is one too long.
  std::string too_long(IFALIASZ, 'a');
  EXPECT_EQ(dev_set_alias(&d, too_long.data(), too_long.size()), -EINVAL);
  h.fail_next(sim::fault::alloc_kernel);
  // The new alias could not be allocated, and the old one must remain: the read below still gives
  // "x". Length 0 further down removes the alias and leaves a null pointer.
  EXPECT_EQ(dev_set_alias(&d, "y", 1), -ENOMEM);
  EXPECT_EQ(dev_get_alias(&d, buf, sizeof(buf)), 1);
  EXPECT_STREQ(buf, "x");
  EXPECT_EQ(dev_set_alias(&d, "", 0), 0);
  kern::rcu_guard g;
  EXPECT_EQ(rcu_dereference(d.ifalias), nullptr);
}

TEST_F(netdev, bridges_are_bridge_masters_with_their_link_kind) {
  struct row {
    bool bridge;
    bool dellink;
    const char *kind;
  };
  int n = 0;
  for (const row &c :
       {row{true, true, "bridge"}, row{true, false, "bridge"}, row{false, true, "sim"}, row{false, false, "sim"}}) {
    SCOPED_TRACE(n);
    std::string name = "dev" + std::to_string(n++);
    sim::dev_opts o;
    o.dellink = c.dellink;
    struct net_device &d = c.bridge ? h.add_bridge(name, o) : h.add_dev(name, o);
    EXPECT_EQ(netif_is_bridge_master(&d), c.bridge);
    ASSERT_NE(d.rtnl_link_ops, nullptr);
    EXPECT_STREQ(d.rtnl_link_ops->kind, c.kind);
    EXPECT_EQ(d.rtnl_link_ops->dellink != nullptr, c.dellink);
    EXPECT_TRUE(d.needs_free_netdev);
    EXPECT_TRUE(netif_running(&d));
  }
}

TEST_F(netdev, set_mtu_validates_then_sends_changemtu_with_the_old_value) {
  struct net_device &d = h.add_dev("wlan0", with_mtu(1500));
  recorder r;
  r.only({NETDEV_CHANGEMTU});
  ASSERT_EQ(r.reg(), 0);
  struct row {
    unsigned int mtu;
    int err;
    unsigned int after;
    bool event;
  };
  // Limits are tested on both sides: 67 and 65536 fail, 68 and 65535 pass. The second 1400
  // succeeds without an event, and 0x80000000 would turn negative if it passed through an int.
  const row rows[] = {
      {1400, 0, 1400, true},   {1400, 0, 1400, false},         {67, -EINVAL, 1400, false},           {68, 0, 68, true},
      {65535, 0, 65535, true}, {65536, -EINVAL, 65535, false}, {0x80000000u, -EINVAL, 65535, false},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.mtu);
    unsigned int before = d.mtu;
    r.events.clear();
    r.ext_mtu.clear();
    r.mtu_at.clear();
    EXPECT_EQ(h.set_mtu(d, c.mtu), c.err);
    EXPECT_EQ(d.mtu, c.after);
    if (c.event) {
      EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_CHANGEMTU, "wlan0"}}));
      EXPECT_EQ(r.ext_mtu, (std::vector<u32>{before}));
      // dev->mtu already holds the new value when the event arrives, which is why the old one has
      // to travel in the extended info.
      EXPECT_EQ(r.mtu_at, (std::vector<unsigned int>{c.mtu}));
    } else {
      EXPECT_TRUE(r.events.empty());
    }
  }
}

TEST_F(netdev, a_vetoed_mtu_change_is_undone) {
  struct net_device &d = h.add_dev("wlan0", with_mtu(1500));
  recorder r;
  r.only({NETDEV_CHANGEMTU});
  ASSERT_EQ(r.reg(), 0);

  recorder pre;
  // Refusing the pre-event stops the change before dev->mtu is written, so no NETDEV_CHANGEMTU
  // follows and there is nothing to undo.
  pre.veto(NETDEV_PRECHANGEMTU, -EOPNOTSUPP);
  ASSERT_EQ(pre.reg(), 0);
  EXPECT_EQ(h.set_mtu(d, 1400), -EOPNOTSUPP);
  EXPECT_EQ(d.mtu, 1500u);
  EXPECT_TRUE(r.events.empty());
  ASSERT_EQ(pre.unreg(), 0);

  // Priority -1 puts it behind r, which then hears both the change and the undo. post answers the
  // undo with -EBUSY too, and the old MTU is restored all the same.
  recorder post(-1);
  post.veto(NETDEV_CHANGEMTU, -EBUSY);
  ASSERT_EQ(post.reg(), 0);
  EXPECT_EQ(h.set_mtu(d, 1400), -EBUSY);
  EXPECT_EQ(d.mtu, 1500u);
  // The change and its undo, each announced with the MTU it replaced.
  EXPECT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.ext_mtu, (std::vector<u32>{1500, 1400}));
  EXPECT_EQ(r.mtu_at, (std::vector<unsigned int>{1400, 1500}));
}

TEST_F(netdev, flags_changes_go_through_open_and_close) {
  struct net_device &d = h.add_dev("wlan0");
  recorder r;
  ASSERT_EQ(r.reg(), 0);
  r.events.clear();
  kern::rtnl_guard g;
  unsigned int up = dev_get_flags(&d);
  ASSERT_TRUE(up & IFF_UP);

  EXPECT_EQ(dev_change_flags(&d, up & ~IFF_UP, nullptr), 0);
  EXPECT_FALSE(netif_running(&d));
  EXPECT_EQ(dev_change_flags(&d, up & ~IFF_UP, nullptr), 0);  // already down
  EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_GOING_DOWN, "wlan0"}, {NETDEV_DOWN, "wlan0"}}));

  r.events.clear();
  // The refused attempt still leaves a NETDEV_PRE_UP in the list. With the veto disarmed the
  // second attempt adds PRE_UP and UP, which makes the three events expected below.
  r.veto(NETDEV_PRE_UP, -ENETDOWN);
  EXPECT_EQ(dev_change_flags(&d, up, nullptr), -ENETDOWN);
  EXPECT_FALSE(netif_running(&d));
  r.veto(0, 0);
  EXPECT_EQ(dev_change_flags(&d, up, nullptr), 0);
  EXPECT_TRUE(netif_running(&d));
  EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_PRE_UP, "wlan0"}, {NETDEV_PRE_UP, "wlan0"}, {NETDEV_UP, "wlan0"}}));

  r.events.clear();
  EXPECT_EQ(dev_change_flags(&d, up | IFF_PROMISC, nullptr), 0);
  EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_CHANGE, "wlan0"}}));
  // flags_changed is not cleared at any point in this test, so a single entry also proves that
  // turning IFF_UP off and on sent no NETDEV_CHANGE.
  EXPECT_EQ(r.flags_changed, (std::vector<unsigned int>{IFF_PROMISC}));
  EXPECT_TRUE(dev_get_flags(&d) & IFF_PROMISC);
}

// ---------------------------------------------------------------- the simulator's API

TEST_F(netdev, sim_devices_carry_their_options) {
  const std::array<u8, 6> mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  sim::dev_opts o = with_mtu(9000);
  o.mac = mac;
  struct net_device &fixed = h.add_dev("wlan0", o);
  struct net_device &r1 = h.add_dev("wlan1");
  struct net_device &r2 = h.add_dev("wlan2");
  EXPECT_EQ(fixed.mtu, 9000u);
  EXPECT_TRUE(ether_addr_equal(fixed.dev_addr, mac.data()));
  EXPECT_EQ(fixed.addr_len, ETH_ALEN);
  EXPECT_EQ(fixed.ifalias, nullptr);
  for (auto *d : {&r1, &r2}) {
    EXPECT_TRUE(is_valid_ether_addr(d->dev_addr));
    EXPECT_TRUE(is_local_ether_addr(d->dev_addr));
  }
  // Without a mac option each device gets an address of its own: unicast, locally administered and
  // different from its neighbour's.
  EXPECT_FALSE(ether_addr_equal(r1.dev_addr, r2.dev_addr));
  EXPECT_EQ(h.dev("wlan1"), &r1);
  EXPECT_EQ(h.dev("wlan9"), nullptr);
  EXPECT_EQ(h.dev_names(), (std::vector<std::string>{"wlan0", "wlan1", "wlan2"}));
  h.del_dev("wlan1");
  EXPECT_EQ(h.dev_names(), (std::vector<std::string>{"wlan0", "wlan2"}));

  // Making a device does not use up a fault meant for the module.
  h.fail_next(sim::fault::alloc_kernel);
  sim::dev_opts aliased;
  aliased.alias = "a";
  h.add_dev("wlan3", aliased);
  h.set_alias(*h.dev("wlan3"), "b");
  // The fault armed above is still there after add_dev and set_alias, both of which set an alias,
  // and hits this allocation. A direct dev_set_alias call, as in the alias test, would have used
  // it up.
  EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
}

// ---------------------------------------------------------------- a host's mirror

// What the host kernel already did is applied whatever a notifier says:
// every pre-event and every event of the change is vetoed here (by
// notifiers behind the recorder), and each change still lands, announced
// once with the kernel's events, asking no pre-event and never rolled back.
TEST_F(netdev, forced_changes_fire_the_kernel_events_and_take_no_veto) {
  const std::array<u8, 6> mac2 = {0x02, 0x99, 0, 0, 0, 0x02};
  // `apply` makes one forced change and is run twice per row: the first call must produce exactly
  // `events`, the second, with the value already in place, none. `check` runs without RTNL, so it
  // takes the lock itself where it needs it.
  struct row {
    const char *what;
    bool start_up;
    std::function<int(struct net_device &)> apply;
    std::vector<event> events;
    std::function<void(struct net_device &)> check;
  };
  const row rows[] = {
      {"mtu, beyond the device's range",
       true,
       [](struct net_device &d) { return kern::host::dev_force_mtu(&d, 70000); },
       {{NETDEV_CHANGEMTU, "wlan0"}},
       [](struct net_device &d) { EXPECT_EQ(d.mtu, 70000u); }},
      {"up",
       false,
       [](struct net_device &d) { return kern::host::dev_force_up(&d, true); },
       {{NETDEV_UP, "wlan0"}},
       [](struct net_device &d) { EXPECT_TRUE(netif_running(&d)); }},
      {"down",
       true,
       [](struct net_device &d) { return kern::host::dev_force_up(&d, false); },
       {{NETDEV_GOING_DOWN, "wlan0"}, {NETDEV_DOWN, "wlan0"}},
       [](struct net_device &d) { EXPECT_FALSE(netif_running(&d)); }},
      {"name, while up",
       true,
       [](struct net_device &d) { return kern::host::dev_force_name(&d, "guest0"); },
       {{NETDEV_CHANGENAME, "guest0"}},
       [](struct net_device &d) {
         EXPECT_STREQ(d.name, "guest0");
         kern::rtnl_guard g;
         EXPECT_EQ(__dev_get_by_name(&init_net, "guest0"), &d);
         EXPECT_EQ(__dev_get_by_name(&init_net, "wlan0"), nullptr);
       }},
      {"address",
       true,
       [&](struct net_device &d) { return kern::host::dev_force_addr(&d, mac2.data(), mac2.size()); },
       {{NETDEV_CHANGEADDR, "wlan0"}},
       [&](struct net_device &d) { EXPECT_TRUE(ether_addr_equal(d.dev_addr, mac2.data())); }},
      {"carrier off, up",
       true,
       [](struct net_device &d) { return kern::host::dev_force_carrier(&d, false); },
       {{NETDEV_CHANGE, "wlan0"}},
       [](struct net_device &d) {
         EXPECT_FALSE(netif_carrier_ok(&d));
         EXPECT_FALSE(d.flags & IFF_RUNNING);
       }},
      {"carrier off, down: no event",
       false,
       [](struct net_device &d) { return kern::host::dev_force_carrier(&d, false); },
       {},
       [](struct net_device &d) { EXPECT_FALSE(netif_carrier_ok(&d)); }},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    sim::dev_opts o;
    o.up = c.start_up;
    o.mac = {0x02, 0x99, 0, 0, 0, 0x01};
    struct net_device &d = h.add_dev("wlan0", o);
    // Pointers keep each recorder at a fixed address. The chain holds the address of its block and
    // self points back at it, so a vector of recorders that grew would break both.
    std::vector<std::unique_ptr<recorder>> vetoes;
    for (unsigned long e : {NETDEV_PRECHANGEMTU, NETDEV_CHANGEMTU, NETDEV_PRE_UP, NETDEV_UP, NETDEV_GOING_DOWN,
                            NETDEV_DOWN, NETDEV_CHANGENAME, NETDEV_PRE_CHANGEADDR, NETDEV_CHANGEADDR, NETDEV_CHANGE}) {
      vetoes.push_back(std::make_unique<recorder>(-10));
      vetoes.back()->veto(e, -EPERM);
      // The veto is armed before this call, so for a device that is up the replayed NETDEV_UP is
      // already answered with -EPERM. Registration succeeds anyway: an error there does not refuse
      // the notifier, as one for NETDEV_REGISTER does.
      ASSERT_EQ(vetoes.back()->reg(), 0);
    }
    recorder r(10);  // before the vetoes: a veto stops the chain
    ASSERT_EQ(r.reg(), 0);
    r.events.clear();
    ASSERT_EQ(c.apply(d), 0);
    EXPECT_EQ(r.events, c.events);
    // A carrier change comes as NETDEV_CHANGE with no flag bits marked as changed, though
    // IFF_RUNNING goes away with the carrier.
    for (unsigned int changed : r.flags_changed) EXPECT_EQ(changed, 0u);
    c.check(d);
    r.events.clear();
    ASSERT_EQ(c.apply(d), 0);
    EXPECT_TRUE(r.events.empty()) << "the same value again was announced";
    ASSERT_EQ(r.unreg(), 0);
    for (auto &v : vetoes) ASSERT_EQ(v->unreg(), 0);
    // Deletes by reference, since one row has renamed the device. It has to be gone before the
    // next row adds a new wlan0.
    h.del_dev(d);
  }
}

TEST_F(netdev, carrier_comes_back_with_one_change_event) {
  struct net_device &d = h.add_dev("wlan0");
  recorder r;
  r.only({NETDEV_CHANGE});
  ASSERT_EQ(r.reg(), 0);
  ASSERT_EQ(kern::host::dev_force_carrier(&d, false), 0);
  ASSERT_EQ(kern::host::dev_force_carrier(&d, true), 0);
  EXPECT_TRUE(netif_carrier_ok(&d));
  EXPECT_TRUE(d.flags & IFF_RUNNING);
  EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_CHANGE, "wlan0"}, {NETDEV_CHANGE, "wlan0"}}));
}

TEST_F(netdev, forced_changes_refuse_what_no_kernel_could_hold) {
  struct net_device &d = h.add_dev("wlan0", with_mtu(1500));
  h.add_dev("eth0");
  struct net_device *unlisted = new_dev("ghost0");
  // One byte longer than an Ethernet address, for the wrong-length row. The row with the
  // unregistered device passes ETH_ALEN, so there the length cannot be what is refused.
  const u8 mac[ETH_ALEN + 1] = {0x02, 1, 2, 3, 4, 5, 6};
  struct row {
    const char *what;
    std::function<int()> apply;
    int err;
  };
  const row rows[] = {
      {"name held by another device", [&] { return kern::host::dev_force_name(&d, "eth0"); }, -EEXIST},
      {"invalid name", [&] { return kern::host::dev_force_name(&d, "a b"); }, -EINVAL},
      {"name too long", [&] { return kern::host::dev_force_name(&d, "0123456789abcdef"); }, -EINVAL},
      {"address of another length", [&] { return kern::host::dev_force_addr(&d, mac, sizeof(mac)); }, -EINVAL},
      {"mtu, unregistered", [&] { return kern::host::dev_force_mtu(unlisted, 1400); }, -ENODEV},
      {"up, unregistered", [&] { return kern::host::dev_force_up(unlisted, true); }, -ENODEV},
      {"name, unregistered", [&] { return kern::host::dev_force_name(unlisted, "ghost1"); }, -ENODEV},
      {"address, unregistered", [&] { return kern::host::dev_force_addr(unlisted, mac, ETH_ALEN); }, -ENODEV},
      {"carrier, unregistered", [&] { return kern::host::dev_force_carrier(unlisted, false); }, -ENODEV},
  };
  recorder r;
  ASSERT_EQ(r.reg(), 0);
  r.events.clear();
  const std::vector<u8> addr(d.dev_addr, d.dev_addr + ETH_ALEN);
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.apply(), c.err);
  }
  EXPECT_TRUE(r.events.empty());
  EXPECT_STREQ(d.name, "wlan0");
  EXPECT_EQ(std::vector<u8>(d.dev_addr, d.dev_addr + ETH_ALEN), addr);
  EXPECT_STREQ(unlisted->name, "ghost0");
  // 1500 comes from ether_setup; together with the name and the flags it shows that the -ENODEV
  // calls left the device as it was allocated.
  EXPECT_EQ(unlisted->mtu, 1500u);
  EXPECT_FALSE(unlisted->flags & IFF_UP);
  free_netdev(unlisted);
}

// `ip link add` makes a device down; the host may give its index.
TEST_F(netdev, sim_devices_register_down_and_with_the_hosts_index) {
  recorder r;
  ASSERT_EQ(r.reg(), 0);
  sim::dev_opts o;
  o.up = false;
  o.ifindex = 7;
  struct net_device &d = h.add_dev("veth0", o);
  EXPECT_EQ(r.events, (std::vector<event>{{NETDEV_REGISTER, "veth0"}}));
  EXPECT_FALSE(netif_running(&d));
  EXPECT_EQ(d.ifindex, 7);
  // The host's index 7 does not move the counter, and no other device has drawn from it, so veth1
  // gets 1.
  EXPECT_EQ(h.add_dev("veth1").ifindex, 1) << "the next index is the counter's, not the host's after it";
}

// Stands in the ops as a valid function to register. The test that uses it receives no frames, so
// its verdict has no effect.
unsigned int nf_test_hook(void *, struct sk_buff *, const struct nf_hook_state *) { return NF_ACCEPT; }

// The host hears of every ingress hook that comes and goes, once netfilter
// has let go of its lock (the observer may look at the device's hooks) and,
// for a removal, once no packet runs the hook.
TEST_F(netdev, the_hook_observer_hears_each_hook_registered_and_removed) {
  struct net_device &a = h.add_dev("wlan0");
  struct net_device &b = h.add_dev("eth0");
  struct seen {
    std::string dev;
    bool registered;
    unsigned int hooks;
    bool operator==(const seen &) const = default;
  };
  std::vector<seen> calls;
  // Captures `calls` by reference, so it must be taken away before the test ends. It reads the
  // hook array under RCU; a device with no hooks left has a null array, recorded as 0.
  kern::host::set_hook_observer([&](struct net_device *dev, bool registered) {
    kern::rcu_guard g;
    const struct nf_hook_entries *e = rcu_dereference(dev->nf_hooks_ingress);
    calls.push_back({dev->name, registered, e ? e->num_hook_entries : 0u});
  });
  auto ops_on = [](struct net_device &dev, int prio) {
    struct nf_hook_ops o = {};
    o.hook = nf_test_hook;
    o.dev = &dev;
    o.pf = NFPROTO_NETDEV;
    o.hooknum = NF_NETDEV_INGRESS;
    o.priority = prio;
    return o;
  };
  struct nf_hook_ops a1 = ops_on(a, 0), a2 = ops_on(a, 1), b1 = ops_on(b, 0);
  ASSERT_EQ(nf_register_net_hook(&init_net, &a1), 0);
  ASSERT_EQ(nf_register_net_hook(&init_net, &a2), 0);
  ASSERT_EQ(nf_register_net_hook(&init_net, &b1), 0);
  // Neither this duplicate nor the bad hook number below reaches the observer, so the expected
  // list has no entry for them.
  EXPECT_EQ(nf_register_net_hook(&init_net, &a1), -EEXIST);
  struct nf_hook_ops bad = ops_on(a, 0);
  bad.hooknum = 1;
  EXPECT_EQ(nf_register_net_hook(&init_net, &bad), -EINVAL);
  nf_unregister_net_hook(&init_net, &a1);
  nf_unregister_net_hook(&init_net, &b1);
  // A removal that cannot allocate the shrunk array still removes the hook.
  struct nf_hook_ops a3 = ops_on(a, 2);
  ASSERT_EQ(nf_register_net_hook(&init_net, &a3), 0);
  h.fail_next(sim::fault::alloc_kernel);
  // With the allocation refused, the old array stays in place with both its slots, so the observer
  // reads 2 here, where the removal of a1 gave 1.
  nf_unregister_net_hook(&init_net, &a2);
  EXPECT_EQ(calls, (std::vector<seen>{{"wlan0", true, 1},
                                      {"wlan0", true, 2},
                                      {"eth0", true, 1},
                                      {"wlan0", false, 1},
                                      {"eth0", false, 0},
                                      {"wlan0", true, 2},
                                      {"wlan0", false, 2}}));
  kern::host::set_hook_observer({});
  nf_unregister_net_hook(&init_net, &a3);
  EXPECT_EQ(calls.size(), 7u) << "an observer that was taken away was called";
}

TEST(ether_addr, classification) {
  struct row {
    // Valid means usable as a device's own address: neither multicast nor all zero. Multicast is
    // the lowest bit of the first byte, so broadcast, starting with 0xff, counts as multicast too
    // and is not valid.
    std::array<u8, 6> a;
    bool multicast, valid, broadcast;
  };
  const row rows[] = {
      {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, false, true, false},
      {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, true, false, false},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true, false, true},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false, false, false},
  };
  for (const row &c : rows) {
    EXPECT_EQ(is_multicast_ether_addr(c.a.data()), c.multicast);
    EXPECT_EQ(is_valid_ether_addr(c.a.data()), c.valid);
    EXPECT_EQ(is_broadcast_ether_addr(c.a.data()), c.broadcast);
  }
  u8 b[ETH_ALEN];
  eth_broadcast_addr(b);
  EXPECT_TRUE(ether_addr_equal(b, rows[2].a.data()));
  EXPECT_FALSE(ether_addr_equal(b, rows[0].a.data()));
}

// ---------------------------------------------------------------- concurrency

// RCU readers walk, look up and hold devices while the control thread keeps
// registering and unregistering them (the todo waits for their references).
TEST_F(netdev, readers_race_registration_and_unregistration) {
  // The readers hold real references for short moments, so unregistration has to wait for them; in
  // reporting mode such a hold could be taken for a leak.
  kern::host::set_unregister_waits(true);
  h.add_dev("stable", {.alias = "keep"});
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};
  auto reader = [&](int cpu) {
    kern::host::thread_scope as_cpu(cpu);
    while (!stop.load()) {
      {
        kern::rcu_guard g;
        struct net_device *d;
        for_each_netdev_rcu(&init_net, d) {
          if (d->name[0] == 'c') seen.fetch_add(1, std::memory_order_relaxed);
          const struct dev_ifalias *a = rcu_dereference(d->ifalias);
          // Each alias set in this test has at least one character, so an empty text would mean a
          // reader saw one before it was filled in.
          if (a && a->ifalias[0] == '\0') ADD_FAILURE();
        }
      }
      struct net_device *c = dev_get_by_name(&init_net, "churn");
      if (c) {
        // Held: cannot be freed under us, whatever its state.
        EXPECT_STREQ(c->name, "churn");
        // At least the device's own reference and this reader's; the other reader may add a third,
        // so the exact number cannot be checked.
        EXPECT_GE(netdev_refcnt_read(c), 2);
        // Without this del_dev in the main loop would wait forever, since the host is in waiting
        // mode.
        dev_put(c);
      }
    }
  };
  std::thread r1(reader, 1), r2(reader, 2);
  for (int i = 0; i < 100; i++) {
    struct net_device &c = h.add_dev("churn", {.alias = "a" + std::to_string(i)});
    h.set_alias(c, "b" + std::to_string(i));
    h.del_dev(c);
  }
  // The readers use locals of this test by reference, so both must be joined before it ends.
  // Waiting mode is switched off only after that, when no reader can hold a device any more.
  stop.store(true);
  r1.join();
  r2.join();
  EXPECT_EQ(h.dev_names(), (std::vector<std::string>{"stable"}));
  kern::host::set_unregister_waits(false);
}

}  // namespace

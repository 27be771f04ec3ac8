// MAC table maintenance: forgetting a client of a BSS, the BSS name rule,
// removal by device, flush, and recording an entry's hardware state.
#include <gtest/gtest.h>

#include <string>

#include "mac_fixture.h"

namespace {

using namespace mactest;

// Checks how records leave the MAC table and how a hardware state is stored in one. Tests on this
// fixture fill the table through table::learn, call the function under test, then compare
// snapshots, lookups and the record count. They never advance the virtual clock, so no aging pass
// removes a record in between. The rows of a case table share one MAC table, so what an earlier
// row leaves behind is still there for the later ones. The BSS name rule needs no table and runs
// without a host.
class maint : public table {};

TEST_F(maint, forget_removes_a_mac_only_from_an_interface_of_the_bss) {
  net_device *wlan0 = &h.add_dev("wlan0");
  net_device *wlan1 = &h.add_dev("wlan1");
  h.log_clear();
  struct {
    const char *what;
    net_device *learned_on;  // NULL: not in the table
    const char *bss;
    int result;
  } cases[] = {
      {"a VLAN interface of the BSS", a, "wlan0", 0},
      {"the BSS interface itself", wlan0, "wlan0", 0},
      {"another BSS", wlan1, "wlan0", -EEXIST},
      {"another BSS with the BSS as a prefix", b, "wlan1-v2", -EEXIST},
      {"a MAC not in the table", nullptr, "wlan0", -ENOENT},
      {"an empty BSS name", a, "", -EINVAL},
      {"a BSS name of 16 characters", a, "wlan0-v20abcdefg", -EINVAL},
      {"a BSS name of 15 characters", a, "wlan0-v20abcdef", -EEXIST},
  };
  unsigned int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    mac_t m = mac(++n);
    if (c.learned_on) table::learn(m, c.learned_on);
    // Taken after the learn, because refused rows leave their records behind: a successful forget
    // must lower the count by exactly one, whatever has piled up.
    const int before = count();
    EXPECT_EQ(qel_mac_forget(m.data(), c.bss), c.result);
    if (c.result == 0) {
      EXPECT_FALSE(entry(m));
      EXPECT_EQ(count(), before - 1);
    } else {
      // For the row that learned nothing, learned_on is NULL, which is also what a lookup returns
      // on a miss.
      EXPECT_EQ(qel_mac_lookup(m.data(), nullptr), c.learned_on);
      EXPECT_EQ(count(), before);
    }
  }
  // The first row already removed mac(1), so -EINVAL rather than -ENOENT shows that a missing name
  // is refused before the table is consulted.
  EXPECT_EQ(qel_mac_forget(mac(1).data(), nullptr), -EINVAL);
  EXPECT_TRUE(h.log().empty()) << "forget logs nothing of its own";
}

TEST(mac_on_bss, names_of_the_bss) {
  struct {
    const char *name;
    bool on;
  } cases[] = {
      {"wlan0", true},
      {"wlan0-v1", true},
      {"wlan0-v10", true},
      {"wlan0-v007", true},
      {"wlan0-v4094", true},
      {"wlan01", false},
      {"wlan0-1", false},
      {"wlan0-v", false},
      {"wlan0-v0", false},
      {"wlan0-v4095", false},
      {"wlan0-vx", false},
      {"wlan0-v1x", false},
      {"wlan0-v-1", false},
      {"wlan0-v+1", false},
      {"wlan", false},
      {"wlan1", false},
      {"wlan0-v99999999999", false},
  };
  // 5 is the length of "wlan0". The suffix must be "-v" and a decimal number from 1 to 4094;
  // leading zeros pass, as in "wlan0-v007", but signs and trailing characters do not.
  for (auto &c : cases) EXPECT_EQ(qel_mac_on_bss(c.name, "wlan0", 5), c.on) << c.name;
}

TEST_F(maint, remove_by_dev_leaves_every_other_interface_alone) {
  table::learn(mac(1), a);
  // A different VLAN on the same interface: removal goes by device alone, so this record must go
  // too.
  table::learn(mac(2), a, 30);
  table::learn(mac(3), b);
  table::learn(mac(4), a);
  table::learn(mac(4), b);  // moved away before the removal
  qel_mac_remove_by_dev(a);
  EXPECT_FALSE(entry(mac(1)));
  EXPECT_FALSE(entry(mac(2)));
  EXPECT_EQ(qel_mac_lookup(mac(3).data(), nullptr), b);
  EXPECT_EQ(qel_mac_lookup(mac(4).data(), nullptr), b);
  EXPECT_EQ(count(), 2);

  // NULL matches no record here; it does not mean "any device" as it does for
  // qel_mac_set_hw_state.
  qel_mac_remove_by_dev(nullptr);
  EXPECT_EQ(count(), 2);
  qel_mac_remove_by_dev(a);  // nothing left of it
  EXPECT_EQ(count(), 2);
}

TEST_F(maint, flush_empties_the_table_and_incarnations_keep_counting) {
  for (unsigned int i = 0; i < 100; i++) table::learn(mac(i), i % 2 ? a : b);
  ASSERT_EQ(count(), 100);
  qel_mac_flush();
  EXPECT_EQ(count(), 0);
  for (unsigned int i = 0; i < 100; i++) ASSERT_EQ(qel_mac_lookup(mac(i).data(), nullptr), nullptr);
  table::learn(mac(0), a);
  // The 100 learns above took incarnations 1 to 100, and the flush does not reset the counter, so
  // a relearned MAC cannot be mistaken for its earlier record.
  EXPECT_EQ(entry(mac(0))->incarnation, 101u);
  qel_mac_flush();
  qel_mac_flush();  // an empty table is fine too
  EXPECT_EQ(count(), 0);
}

TEST_F(maint, hw_state_is_recorded_only_for_the_matching_entry) {
  table::learn(mac(1), a, 20);
  struct {
    mac_t m;
    u16 vlan;
    net_device *dev;  // NULL: any device
    u8 state;
    u8 expect;  // mac(1)'s state afterwards
  } cases[] = {
      {mac(1), 20, a, QEL_MAC_HW_ACTIVE, QEL_MAC_HW_ACTIVE}, {mac(1), 20, nullptr, QEL_MAC_HW_FULL, QEL_MAC_HW_FULL},
      {mac(1), 20, b, QEL_MAC_HW_FAILED, QEL_MAC_HW_FULL},   {mac(1), 30, a, QEL_MAC_HW_FAILED, QEL_MAC_HW_FULL},
      {mac(2), 20, a, QEL_MAC_HW_FAILED, QEL_MAC_HW_FULL},
  };
  // Row order matters: the first two rows match and leave FULL, then each mismatch (device, VLAN,
  // MAC) tries FAILED, so a wrong write would show.
  for (auto &c : cases) {
    qel_mac_set_hw_state(c.m.data(), c.vlan, c.dev, c.state);
    EXPECT_EQ(entry(mac(1))->hw_state, c.expect) << "state " << int(c.state) << " vlan " << c.vlan;
  }
  // Setting a state for an unknown MAC must not create a record.
  EXPECT_FALSE(entry(mac(2)));
  // Handing a VLAN's entries to the seam again changes nothing here.
  qel_mac_resync_ppe(20, false);
  qel_mac_resync_ppe(20, true);
  EXPECT_EQ(entry(mac(1))->hw_state, QEL_MAC_HW_FULL);
  EXPECT_EQ(count(), 1);
}

}  // namespace

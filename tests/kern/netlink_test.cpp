// Netlink messages in socket buffers: every put checks the room first and
// fails with -EMSGSIZE leaving the buffer as it was, cancel trims back to
// the message, 64-bit payloads get their pad where the platform needs it,
// and liberal parsing relaxes exactly what strict validation refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kern/genetlink.h"
#include "kern/host.h"
#include "kern/host_test.h"
#include "qtest.h"
#include "sim/netlink.h"

namespace {

using sim::nl::bytes;

// The id and version set here reappear in the expected wire bytes, as message type 0x1234 and genl
// version 5, so a change must be made in both places.
struct genl_family fam_for_put() {
  // Zeroing leaves the family without a user header, so a message takes 16 + 4 = 20 bytes before
  // its first attribute.
  struct genl_family f {};
  f.id = 0x1234;
  f.version = 5;
  return f;
}

// A buffer with exactly room bytes of tailroom.
struct sk_buff *with_room(int room) {
  // The allocator may round the size up, so the surplus is measured and reserved as headroom
  // rather than assumed to be 64.
  struct sk_buff *skb = alloc_skb((unsigned int)room + 64, GFP_KERNEL);
  skb_reserve(skb, skb_tailroom(skb) - room);
  return skb;
}

// Copies from data, not from the start of the allocation, so headroom reserved by with_room stays
// out of the comparison.
bytes contents(const struct sk_buff *skb) { return bytes(skb->data, skb->data + skb->len); }

class netlink : public ::testing::Test {
 protected:
  sim::host h{qtest::opts()};
  // The alignment switch is set through a static call and not through h, so it is put back here
  // lest a later test inherit it.
  void TearDown() override { kern::host::set_nla_align_64bit(false); }
};

TEST_F(netlink, every_put_fails_with_emsgsize_when_one_byte_is_missing_and_leaves_the_buffer) {
  // Static storage lets the genlmsg_put lambda below use fam without capturing it.
  static struct genl_family fam = fam_for_put();
  u64 big = 0x0102030405060708ull;
  using A = sim::nl::attrs;
  struct {
    const char *what;
    // Counts header, payload and padding to 4 bytes: "(none)" takes 4 + 7 with its NUL = 11,
    // rounded up to 12.
    int need;
    std::function<int(struct sk_buff *)> put;  // 0 or -EMSGSIZE
    bytes wire;                                // what a successful put wrote
  } cases[] = {
      {"nla_put_u8", 8, [](struct sk_buff *s) { return nla_put_u8(s, 3, 0xab); }, A().u8(3, 0xab).data()},
      {"nla_put_u16", 8, [](struct sk_buff *s) { return nla_put_u16(s, 3, 0xabcd); }, A().u16(3, 0xabcd).data()},
      {"nla_put_u32", 8, [](struct sk_buff *s) { return nla_put_u32(s, 3, 7); }, A().u32(3, 7).data()},
      {"nla_put_string", 12, [](struct sk_buff *s) { return nla_put_string(s, 1, "(none)"); },
       A().str(1, "(none)").data()},
      {"nla_put of 6 bytes", 12, [](struct sk_buff *s) { return nla_put(s, 2, 6, "\x02\x11\x22\x33\x44\x55"); },
       A().raw(2, "\x02\x11\x22\x33\x44\x55", 6).data()},
      {"nla_put_flag", 4, [](struct sk_buff *s) { return nla_put_flag(s, 4); }, A().flag(4).data()},
      {"nla_put_64bit", 12, [big](struct sk_buff *s) { return nla_put_u64_64bit(s, 7, big, 0); },
       A().u64(7, big).data()},
      {"nlmsg_put", 20, [](struct sk_buff *s) { return nlmsg_put(s, 1, 2, 0x20, 4, NLM_F_MULTI) ? 0 : -EMSGSIZE; },
       sim::nl::msg(0x20, NLM_F_MULTI).pid(1).seq(2).append("\0\0\0\0", 4).build()},
      {"genlmsg_put", 20,
       [](struct sk_buff *s) {
         void *hdr = genlmsg_put(s, 9, 10, &fam, 0, 1);
         if (!hdr) return -EMSGSIZE;
         genlmsg_end(s, hdr);
         return 0;
       },
       sim::nl::msg(0x1234, 0).pid(9).seq(10).genl(1, 5).build()},
      {"nla_nest_start", 4, [](struct sk_buff *s) { return nla_nest_start(s, 5) ? 0 : -EMSGSIZE; },
       A().nest(5, A()).data()},
  };
  for (auto &c : cases) {
    // One byte short is the sharpest case: at 19 bytes genlmsg_put has room for the 16-byte
    // netlink header but not for the 4-byte genl header behind it.
    struct sk_buff *tight = with_room(c.need - 1);
    EXPECT_EQ(c.put(tight), -EMSGSIZE) << c.what;
    EXPECT_EQ(tight->len, 0u) << c.what;
    kfree_skb(tight);
    struct sk_buff *fits = with_room(c.need);
    EXPECT_EQ(c.put(fits), 0) << c.what;
    EXPECT_EQ(contents(fits), c.wire) << c.what;
    // Zero tailroom proves that need is exact, so the failure above came from the single missing
    // byte.
    EXPECT_EQ(skb_tailroom(fits), 0) << c.what;
    kfree_skb(fits);
  }
}

TEST_F(netlink, a_cancelled_message_leaves_the_messages_before_it_intact) {
  static struct genl_family fam = fam_for_put();
  struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  // nlmsg_new takes a payload size and adds the netlink header itself, which brings the default
  // size back up to NLMSG_GOODSIZE.
  EXPECT_GE(skb_tailroom(skb), (int)NLMSG_GOODSIZE);
  // With 60 bytes, two messages of 16 + 4 + 8 = 28 fit and 4 bytes remain, too few for the string,
  // which needs 4 + 22 rounded up to 28.
  skb_reserve(skb, skb_tailroom(skb) - 60);
  void *first = genlmsg_put(skb, 1, 1, &fam, NLM_F_MULTI, 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(nla_put_u32(skb, 3, 1), 0);
  // Attributes do not update the length in the message header; genlmsg_end writes it, so it must
  // run before the snapshot is taken.
  genlmsg_end(skb, first);
  bytes before = contents(skb);  // 28 bytes
  void *second = genlmsg_put(skb, 1, 1, &fam, NLM_F_MULTI, 2);
  ASSERT_TRUE(second);
  ASSERT_EQ(nla_put_u32(skb, 3, 2), 0);
  EXPECT_EQ(nla_put_string(skb, 1, "too long for the rest"), -EMSGSIZE);
  // Takes the pointer genlmsg_put returned and trims from the start of that message's netlink
  // header, dropping the u32 already added as well.
  genlmsg_cancel(skb, second);
  EXPECT_EQ(contents(skb), before);
  EXPECT_EQ(before, sim::nl::msg(0x1234, NLM_F_MULTI).pid(1).seq(1).genl(2, 5).u32(3, 1).build());
  // The room freed by the cancel is usable again.
  EXPECT_EQ(nla_put_u32(skb, 9, 9), 0);
  kfree_skb(skb);
}

// Where 64-bit payloads must be aligned, a pad attribute (its type as
// given) goes first exactly when the payload would otherwise be misaligned;
// the target pads nothing.
TEST_F(netlink, sixty_four_bit_payloads_get_a_pad_attribute_only_where_needed) {
  // The attribute header is 4 bytes. From offset 0 the payload would land at 4, so a 4-byte pad
  // moves it to 8; after a flag the header sits at 4 and the payload is at 8 already. The pad is a
  // bare header of type 0, hence flag(0) in the expected bytes.
  struct {
    const char *what;
    bool align;
    bool flag_first;  // a 4-byte attribute first moves the tail off 8-byte alignment
    bytes wire;
  } cases[] = {
      {"target: aligned tail", false, false, sim::nl::attrs().u64(7, 42).data()},
      {"target: misaligned tail", false, true, sim::nl::attrs().flag(4).u64(7, 42).data()},
      {"aligning platform: aligned tail gets a pad", true, false, sim::nl::attrs().flag(0).u64(7, 42).data()},
      {"aligning platform: misaligned tail needs none", true, true, sim::nl::attrs().flag(4).u64(7, 42).data()},
  };
  for (auto &c : cases) {
    kern::host::set_nla_align_64bit(c.align);
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    // The cases assume an aligned start; from an address 4 bytes off, the padded and unpadded rows
    // would swap.
    ASSERT_EQ((unsigned long)skb->data % 8, 0u);
    if (c.flag_first) {
      ASSERT_EQ(nla_put_flag(skb, 4), 0);
    }
    ASSERT_EQ(nla_put_u64_64bit(skb, 7, 42, 0), 0) << c.what;
    EXPECT_EQ(contents(skb), c.wire) << c.what;
    if (c.align) {
      // The u64 was put last, so its payload is the final 8 bytes before the tail.
      EXPECT_EQ((unsigned long)(skb_tail_pointer(skb) - 8) % 8, 0u) << c.what;
    }
    kfree_skb(skb);
  }
}

TEST_F(netlink, liberal_parsing_relaxes_what_strict_validation_refuses) {
  // Indexed by attribute type, 0 to 3. Entry 3 stays zeroed, which strict validation treats as
  // having no policy.
  struct nla_policy pol[4] = {};
  pol[1] = {NLA_U32, 0, 0, nullptr};
  // The 3 is the longest string accepted, not counting its NUL, so "abcd" is refused in both
  // modes.
  pol[2] = {NLA_NUL_STRING, 0, 3, nullptr};
  using A = sim::nl::attrs;
  struct {
    const char *what;
    bytes attrs;
    int strict, liberal;
  } cases[] = {
      {"type above maxtype", A().u32(9, 1).data(), -EINVAL, 0},
      {"type 0", A().u32(0, 1).data(), -EINVAL, 0},
      {"no policy entry", A().u32(3, 1).data(), -EINVAL, 0},
      {"u32 of 8 bytes", A().u64(1, 1).data(), -EINVAL, 0},
      {"u32 of 2 bytes: too short for any parse", A().u16(1, 1).data(), -EINVAL, -EINVAL},
      {"trailing bytes", A().u32(1, 1).append("\x01\x02", 2).data(), -EINVAL, 0},
      {"string of 4 characters", A().str(2, "abcd").data(), -EINVAL, -EINVAL},
      {"flagged nested u32", A().raw(1 | NLA_F_NESTED, "\0\0\0\0", 4).data(), -EINVAL, 0},
  };
  for (auto &c : cases) {
    // One slot for each type from 0 to maxtype 3; only the return codes are checked.
    struct nlattr *tb[4];
    auto *head = (const struct nlattr *)c.attrs.data();
    EXPECT_EQ(__nla_parse(tb, 3, head, (int)c.attrs.size(), pol, NL_VALIDATE_STRICT, nullptr), c.strict) << c.what;
    EXPECT_EQ(__nla_parse(tb, 3, head, (int)c.attrs.size(), pol, NL_VALIDATE_LIBERAL, nullptr), c.liberal) << c.what;
  }
}

TEST_F(netlink, string_helpers_stop_at_the_nul_and_at_the_buffer) {
  // The explicit length 10 keeps the embedded NUL and the junk after it, which a plain literal
  // would lose.
  bytes a = sim::nl::attrs().chars(1, std::string("wlan0\0junk", 10)).data();
  bytes b = sim::nl::attrs().str(1, "a-very-long-interface-name").data();
  char buf[16];
  EXPECT_EQ(nla_strscpy(buf, (const struct nlattr *)a.data(), sizeof(buf)), 5);
  EXPECT_STREQ(buf, "wlan0");
  // Truncation is reported as an error, yet buf still receives the first 15 characters and a NUL.
  EXPECT_EQ(nla_strscpy(buf, (const struct nlattr *)b.data(), sizeof(buf)), -E2BIG);
  EXPECT_STREQ(buf, "a-very-long-int");
  EXPECT_EQ(nla_strcmp((const struct nlattr *)b.data(), "a-very-long-interface-name"), 0);
  // A matching prefix is not equality.
  EXPECT_NE(nla_strcmp((const struct nlattr *)b.data(), "a-very"), 0);
  u8 mac[6] = {};
  bytes m = sim::nl::attrs().raw(2, "\x01\x02\x03", 3).data();
  // The copy is limited by the 3-byte payload, not the 6 bytes asked for, and the return value is
  // the count copied.
  EXPECT_EQ(nla_memcpy(mac, (const struct nlattr *)m.data(), 6), 3);
  EXPECT_EQ(bytes(mac, mac + 6), (bytes{1, 2, 3, 0, 0, 0}));
}

}  // namespace

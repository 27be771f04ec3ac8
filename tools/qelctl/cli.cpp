// The command line, parsed as iproute2 parses its own: the object first,
// then the action, then keyword-value pairs in any order; every word may
// be abbreviated to a prefix, the first candidate in the listed order wins
// (as `ip` takes "a" for "add" before "addr...").
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "qel_host_uapi.h"
#include "qel_vyna_uapi.h"
#include "qelctl.h"

namespace qelctl {

namespace {

// An empty word abbreviates nothing. Otherwise it must equal the start of the keyword: "tun" fits
// "tunnel", while "tunnels" does not, because compare() then has a keyword shorter than the word.
bool matches(const std::string &word, const char *keyword) {
  return !word.empty() && std::string(keyword).compare(0, word.size(), word) == 0;
}

// The first keyword that word abbreviates, or -1.
int pick(const std::string &word, std::initializer_list<const char *> keywords) {
  // The index returned is what callers switch on, so each list must stay in step with its case
  // numbers. An ambiguous word is not an error: with {"vxlan", "softgre", "geneve", "vlan",
  // "none"}, "v" gives 0 and only "vl" reaches 3.
  int i = 0;
  for (const char *k : keywords) {
    if (matches(word, k)) return i;
    i++;
  }
  return -1;
}

// Never returns, and callers rely on it: after a failed pick() the -1 must not reach the code
// below, where it may index an array.
[[noreturn]] void usage(const std::string &object, const std::string &what) {
  throw usage_error(what + " (try \"qelctl " + (object.empty() ? "" : object + " ") + "help\")");
}

// A cursor over one command line. It refers to the caller's vector, which must outlive it and stay
// unchanged, as must the references next() hands out. After next(), w[at - 1] is the word just
// taken, which the error messages quote.
struct words {
  const std::vector<std::string> &w;
  size_t at;
  std::string object;
  bool more() const { return at < w.size(); }
  const std::string &peek() const { return w[at]; }
  // The argument names what was expected and is used only in the error. The end check comes first,
  // so w[at] is never read past the last word.
  const std::string &next(const char *what) {
    if (!more()) usage(object, std::string("missing ") + what);
    return w[at++];
  }
  // Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. Trailing text shows in
  // *end and overflow in errno, which must be cleared first because success leaves it alone. A
  // minus sign is refused by hand, since strtoull would wrap "-1" to a huge value. Both bounds are
  // inclusive.
  uint64_t number(const char *what, uint64_t lo, uint64_t hi) {
    const std::string &s = next(what);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (s.empty() || *end || errno || s[0] == '-' || v < lo || v > hi)
      usage(object,
            "\"" + s + "\" is not a valid " + what + " (" + std::to_string(lo) + ".." + std::to_string(hi) + ")");
    return v;
  }
  uint32_t ipv4(const char *what) {
    const std::string &s = next(what);
    struct in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) usage(object, "\"" + s + "\" is not an IPv4 address");
    return ntohl(a.s_addr);
  }
  // At most 15 characters, which leaves room for the terminating zero in a 16-byte interface name.
  // Never returns an empty string, so callers can use empty for "not given".
  std::string ifname(const char *what) {
    const std::string &s = next(what);
    if (s.empty() || s.size() >= 16 || s.find_first_of("/ \t") != std::string::npos)
      usage(object, "\"" + s + "\" is not an interface name");
    return s;
  }
  // Exact words only: an abbreviation such as "o" would fit both.
  bool on_off(const char *what) {
    const std::string &s = next(what);
    if (s == "on") return true;
    if (s == "off") return false;
    usage(object, std::string(what) + " takes on or off, not \"" + s + "\"");
  }
  // Called once the last expected word is taken; without it, extra words would be dropped silently
  // and the command would run anyway.
  void end() {
    if (more()) usage(object, "unexpected \"" + peek() + "\"");
  }
};

// The numeric builders do not check that the value fits the attribute's width; callers bound it
// first through number(), or pass a constant or a bool.
attr a8(uint16_t t, uint64_t v) { return {attr::u8, t, v, {}}; }
attr a16(uint16_t t, uint64_t v) { return {attr::u16, t, v, {}}; }
attr a32(uint16_t t, uint64_t v) { return {attr::u32, t, v, {}}; }
attr astr(uint16_t t, const std::string &s) { return {attr::strz, t, 0, s}; }

// A request that alters something: never a dump, and with the last flag set, where read() leaves
// it clear.
command change(const std::string &name, uint8_t cmd, std::vector<attr> attrs, family fam = family::vyna) {
  command c;
  c.what = op::change;
  c.name = name;
  c.req = {fam, cmd, false, true, std::move(attrs)};
  return c;
}

// Starts with no attributes. Callers that need one, such as a parameter name or a procfs path,
// append it to the returned request.
command read(op what, const std::string &name, uint8_t cmd, bool dump, family fam = family::vyna) {
  command c;
  c.what = what;
  c.name = name;
  c.req = {fam, cmd, dump, false, {}};
  return c;
}

// Peeks without taking the word, and wants it in full: "port h" is an unknown action, not a
// request for help.
bool is_help(const words &w) { return w.more() && w.peek() == "help"; }

command help_of(const std::string &object) {
  command c;
  c.what = op::help;
  c.name = "help";
  c.text = help(object);
  return c;
}

command tunnel(words &w) {
  // With no action the default is show. The -1 case can arise only when a word is present, so the
  // peek() in the error is valid.
  int act = w.more() ? pick(w.peek(), {"show", "list", "add", "delete", "help"}) : 0;
  if (act < 0) usage(w.object, "unknown action \"" + w.peek() + "\"");
  // Nothing to step over when the action was left out.
  if (w.more()) w.at++;
  if (act == 4) return help_of("tunnel");
  if (act <= 1) {
    command c = read(op::tunnels, "tunnel show", QEL_CMD_LIST_TUNNELS, true);
    while (w.more()) {
      // The filter is kept in the command, not added to the request's attributes. If vlan is
      // repeated, the last one counts.
      if (pick(w.next("keyword"), {"vlan"}) != 0) usage(w.object, "unexpected \"" + w.w[w.at - 1] + "\"");
      c.vlan = (uint16_t)w.number("VLAN id", 1, 4094);
    }
    return c;
  }
  // For add and delete the VLAN has a fixed place, straight after the action; the keyword pairs in
  // free order begin only after the encapsulation.
  if (!w.more() || pick(w.next("vlan"), {"vlan"}) != 0) usage(w.object, "expected \"vlan N\"");
  uint16_t vlan = (uint16_t)w.number("VLAN id", 1, 4094);
  if (act == 3) {
    w.end();
    return change("tunnel del", QEL_CMD_DEL_TUNNEL, {a16(QEL_ATTR_VLAN_ID, vlan)});
  }
  // Same order as the words given to pick() below, whose index selects the constant: "geneve" is
  // 2, hence QEL_ENCAP_GENEVE. Change both lists together.
  static const unsigned encaps[] = {QEL_ENCAP_VXLAN, QEL_ENCAP_SOFTGRE, QEL_ENCAP_GENEVE, QEL_ENCAP_VLAN,
                                    QEL_ENCAP_NONE};
  const std::string &e = w.next("encapsulation (vxlan, softgre, geneve, vlan, none)");
  int ei = pick(e, {"vxlan", "softgre", "geneve", "vlan", "none"});
  if (ei < 0) usage(w.object, "unknown encapsulation \"" + e + "\" (vxlan, softgre, geneve, vlan, none)");
  unsigned encap = encaps[ei];
  std::vector<attr> attrs = {a16(QEL_ATTR_VLAN_ID, vlan), a8(QEL_ATTR_ENCAP_TYPE, encap)};
  bool remote = false;
  while (w.more()) {
    const std::string &k = w.next("keyword");
    // "local" stands before "ls" and "local-switch", so "l" up to "local" means the outer source
    // address; the switch setting needs "ls" or at least "local-".
    switch (pick(k, {"remote", "local", "vni", "key", "dstport", "ls", "local-switch"})) {
      case 0:
        attrs.push_back(a32(QEL_ATTR_REMOTE_IP, w.ipv4("remote address")));
        remote = true;
        break;
      case 1: attrs.push_back(a32(QEL_ATTR_LOCAL_IP, w.ipv4("local address"))); break;
      case 2:
      // "vni" and "key" are two spellings of one attribute.
      case 3: attrs.push_back(a32(QEL_ATTR_TUNNEL_KEY, w.number("key", 0, 0xffffffffu))); break;
      case 4: attrs.push_back(a16(QEL_ATTR_DST_PORT, w.number("UDP port", 1, 65535))); break;
      case 5:
      // Sent only when given, and as QEL_LS_ON or QEL_LS_OFF, unlike the default in set(), which
      // goes out as plain 1 or 0.
      case 6: attrs.push_back(a8(QEL_ATTR_LOCAL_SWITCH, w.on_off("ls") ? QEL_LS_ON : QEL_LS_OFF)); break;
      default: usage(w.object, "unexpected \"" + k + "\"");
    }
  }
  // This depends on the numeric order of the constants: QEL_ENCAP_VXLAN and everything above it
  // needs a remote, so a new encapsulation's value decides whether it does too. Checked after the
  // loop because remote may come anywhere among the pairs.
  if (!remote && encap >= QEL_ENCAP_VXLAN)
    usage(w.object, std::string(encap_name(encap)) + " needs \"remote ADDRESS\"");
  return change("tunnel add", QEL_CMD_ADD_TUNNEL, std::move(attrs));
}

command mac(words &w) {
  int act = w.more() ? pick(w.peek(), {"show", "list", "flush", "delete", "help"}) : 0;
  if (act < 0) usage(w.object, "unknown action \"" + w.peek() + "\"");
  if (w.more()) w.at++;
  if (act == 4) return help_of("mac");
  if (act == 2) {
    w.end();
    return change("mac flush", QEL_CMD_FLUSH_MACS, {});
  }
  if (act <= 1) {
    // Both filters may be given together, in either order, and travel in the command rather than
    // in the request.
    command c = read(op::macs, "mac show", QEL_CMD_DUMP_MACS, true);
    while (w.more()) {
      const std::string &k = w.next("keyword");
      switch (pick(k, {"vlan", "dev"})) {
        case 0: c.vlan = (uint16_t)w.number("VLAN id", 1, 4094); break;
        case 1: c.dev = w.ifname("interface name"); break;
        default: usage(w.object, "unexpected \"" + k + "\"");
      }
    }
    return c;
  }
  const std::string &m = w.next("MAC address");
  unsigned b[6];
  char tail;
  // The seventh conversion exists to fail: text after the address would fill tail and make the
  // count 7. The length check refuses single digits, as in "2:0:0:0:0:1", which scans as six
  // numbers but has only 11 characters.
  if (sscanf(m.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6 ||
      m.size() != 17)
    usage(w.object, "\"" + m + "\" is not a MAC address (xx:xx:xx:xx:xx:xx)");
  // Six raw bytes, not text. Any of them may be zero, so the length has to come from the string's
  // size; the attribute is therefore sent as bin, not strz.
  std::string six;
  for (unsigned x : b) six.push_back((char)x);
  if (!w.more() || pick(w.next("dev"), {"dev"}) != 0) usage(w.object, "expected \"dev NAME\" after the address");
  std::string dev = w.ifname("interface name");
  w.end();
  return change("mac del", QEL_CMD_DEL_MAC, {{attr::bin, QEL_ATTR_MAC_ADDR, 0, six}, astr(QEL_ATTR_WLAN_IFNAME, dev)});
}

command port(words &w) {
  if (is_help(w)) return help_of("port");
  // Unlike tunnel and mac, there is no default: a missing action is an error.
  int act = pick(w.next("action (add, del)"), {"add", "delete"});
  if (act < 0) usage(w.object, "unknown action \"" + w.w[w.at - 1] + "\"");
  std::string dev;
  // Starts unset so that a missing VLAN can be told from a given one; only add insists on it,
  // after the loop, since the pairs come in any order.
  std::optional<uint16_t> vlan;
  while (w.more()) {
    const std::string &k = w.next("keyword");
    switch (pick(k, {"dev", "vlan"})) {
      case 0: dev = w.ifname("interface name"); break;
      case 1: vlan = (uint16_t)w.number("VLAN id", 1, 4094); break;
      default: usage(w.object, "unexpected \"" + k + "\"");
    }
  }
  if (dev.empty()) usage(w.object, "needs \"dev NAME\"");
  if (act == 1) return change("port del", QEL_CMD_DEL_PORT, {astr(QEL_ATTR_PORT_IFNAME, dev)});
  if (!vlan) usage(w.object, "needs \"vlan N\"");
  return change("port add", QEL_CMD_ADD_PORT, {astr(QEL_ATTR_PORT_IFNAME, dev), a16(QEL_ATTR_VLAN_ID, *vlan)});
}

command set(words &w) {
  if (is_help(w)) return help_of("set");
  int what =
      pick(w.next("setting (upstream, timeout, mtu, local-switch)"), {"upstream", "timeout", "mtu", "local-switch"});
  command c;
  switch (what) {
    case 0: c = change("set upstream", QEL_CMD_SET_ETH, {astr(QEL_ATTR_ETH_IFNAME, w.ifname("interface name"))}); break;
    case 1:
      c = change("set timeout", QEL_CMD_SET_TIMEOUT,
                 {a32(QEL_ATTR_MAC_TIMEOUT, w.number("timeout in seconds", 1, 0xffffffffu / 1000))});
      break;
    case 2: c = change("set mtu", QEL_CMD_SET_TUNNEL_MTU, {a32(QEL_ATTR_TUNNEL_MTU, w.number("MTU", 0, 65535))}); break;
    case 3: {
      c = change("set local-switch", QEL_CMD_SET_LOCAL_SWITCH,
                 {a8(QEL_ATTR_LOCAL_SWITCH_DEFAULT, w.on_off("local-switch"))});
      // max-age may only follow the on or off word. Left out, its attribute is not sent at all.
      if (w.more()) {
        if (pick(w.next("max-age"), {"max-age"}) != 0) usage(w.object, "unexpected \"" + w.w[w.at - 1] + "\"");
        c.req.attrs.push_back(a32(QEL_ATTR_LOCAL_SW_MAX_AGE, w.number("max-age in seconds", 1, 3600)));
      }
      break;
    }
    default: usage(w.object, "unknown setting \"" + w.w[w.at - 1] + "\"");
  }
  // Shared by every setting, so a trailing word is refused whichever case ran.
  w.end();
  return c;
}

command diag(words &w) {
  if (is_help(w)) return help_of("diag");
  int act = pick(w.next("action (create, destroy)"), {"create", "destroy"});
  if (act < 0) usage(w.object, "unknown action \"" + w.w[w.at - 1] + "\"");
  uint16_t vlan = (uint16_t)w.number("VLAN id", 1, 4094);
  w.end();
  // act is 0 for create and 1 for destroy, following the order of the pick() list.
  return change(act ? "diag destroy" : "diag create", act ? QEL_CMD_DESTROY_DIAG : QEL_CMD_CREATE_DIAG,
                {a16(QEL_ATTR_VLAN_ID, vlan)});
}

command param(words &w) {
  // "s" means show; set needs at least "se".
  int act = w.more() ? pick(w.peek(), {"show", "list", "get", "set", "help"}) : 0;
  if (act < 0) usage(w.object, "unknown action \"" + w.peek() + "\"");
  if (w.more()) w.at++;
  if (act == 4) return help_of("param");
  if (act <= 1) {
    w.end();
    return read(op::params, "param show", QEL_HOST_CMD_PARAM_LIST, true, family::host);
  }
  std::string name = w.next("parameter name");
  if (name.empty() || name.size() > 63) usage(w.object, "\"" + name + "\" is not a parameter name");
  if (act == 2) {
    w.end();
    command c = read(op::param, "param get", QEL_HOST_CMD_PARAM_GET, false, family::host);
    c.req.attrs.push_back(astr(QEL_HOST_A_PARAM_NAME, name));
    return c;
  }
  // Not checked here, and it may be empty: a quoted "" in a batch line arrives as an empty word.
  std::string value = w.next("value");
  w.end();
  return change("param set", QEL_HOST_CMD_PARAM_SET,
                {astr(QEL_HOST_A_PARAM_NAME, name), astr(QEL_HOST_A_PARAM_VALUE, value)}, family::host);
}

}  // namespace

std::vector<std::string> parse_options(const std::vector<std::string> &argv, options *o) {
  size_t i = 0;
  // Options end at the first word without a leading dash; a lone "-" ends them too. What follows
  // is returned untouched for parse().
  for (; i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-'; i++) {
    // One dash or two are equal, so -json and --json both give "json". A bare "--" leaves an empty
    // word, which matches nothing and is reported as unknown.
    std::string a = argv[i].substr(argv[i][1] == '-' ? 2 : 1);
    switch (pick(a, {"json", "pretty", "stats", "statistics", "batch", "force", "socket", "help"})) {
      case 0: o->json = true; break;
      case 1: o->pretty = true; break;
      // Listed before "socket", so "-s" is stats and the socket needs at least "-so".
      case 2:
      case 3: o->stats = true; break;
      case 4:
        // Steps onto the option's value; the loop's own i++ then moves past it.
        if (++i == argv.size()) usage("", "-b needs a FILE");
        o->batch = argv[i];
        break;
      case 5: o->force = true; break;
      case 6:
        if (++i == argv.size() || argv[i].empty() || argv[i].size() > 100) usage("", "-socket needs a NAME");
        o->socket = argv[i];
        break;
      // Drops the remaining words, so help is shown in place of any command that followed.
      case 7: return {"help"};
      default: usage("", "unknown option \"" + argv[i] + "\"");
    }
  }
  return {argv.begin() + (long)i, argv.end()};
}

command parse(const std::vector<std::string> &line) {
  // The order sets both the case numbers below and who wins a short word: "s" is status, "se" set,
  // "sa" save; "p" is port, "pr" proc, "pa" param; "d" is diag, "dm" dmesg.
  static const char *const objects[] = {"status", "tunnel", "mac",   "port", "set", "diag",
                                        "proc",   "param",  "dmesg", "save", "help"};
  if (line.empty()) return help_of("");
  int obj = pick(line[0], {objects[0], objects[1], objects[2], objects[3], objects[4], objects[5], objects[6],
                           objects[7], objects[8], objects[9], objects[10]});
  if (obj < 0) usage("", "unknown object \"" + line[0] + "\"");
  // Starts at 1, past the object, and carries its full name, so errors say "tunnel" even when "t"
  // was typed.
  words w{line, 1, objects[obj]};
  // tunnel, mac and param are left out because they list help among their actions, where it can be
  // abbreviated; help itself takes an object as its next word.
  if (obj != 10 && obj != 1 && obj != 2 && obj != 7 && is_help(w)) return help_of(objects[obj]);
  switch (obj) {
    case 0: {
      w.end();
      return read(op::status, "status", QEL_CMD_GET_STATUS, false);
    }
    case 1: return tunnel(w);
    case 2: return mac(w);
    case 3: return port(w);
    case 4: return set(w);
    case 5: return diag(w);
    case 6: {
      // The module's file, or another of the daemon's procfs (the ports'
      // counters: net/qel_vynad); the daemon judges the path.
      command c = read(op::proc, "proc", QEL_HOST_CMD_PROC_READ, true, family::host);
      c.path = w.more() ? w.next("path") : "net/qel_vyna";
      w.end();
      if (c.path.empty() || c.path.size() > 255) usage("proc", "\"" + c.path + "\" is not a procfs path");
      // The path is kept in the command as well as sent in the request.
      c.req.attrs.push_back(astr(QEL_HOST_A_PROC_PATH, c.path));
      return c;
    }
    case 7: return param(w);
    case 8: {
      command c = read(op::dmesg, "dmesg", QEL_HOST_CMD_LOG_READ, true, family::host);
      while (w.more()) {
        const std::string &k = w.next("option");
        // These are compared in full, not as prefixes like the keywords elsewhere.
        if (k == "-w" || k == "--follow") c.follow = true;
        else usage(w.object, "unexpected \"" + k + "\"");
      }
      return c;
    }
    case 9: {
      w.end();
      // Only the operation and its name are set; no request is built here.
      command c;
      c.what = op::save;
      c.name = "save";
      return c;
    }
    default: return help_of(w.more() ? w.next("object") : "");
  }
}

std::vector<std::string> split_line(const std::string &line) {
  std::vector<std::string> out;
  std::string cur;
  // in_word is tracked apart from cur so that "" still yields an empty word.
  bool in_word = false, quoted = false;
  for (char ch : line) {
    if (quoted) {
      // A closing quote ends the quoting but not the word, so a"b c"d is the single word ab cd.
      // Inside quotes blanks and # are literal, and there is no escape character.
      if (ch == '"') quoted = false;
      else cur.push_back(ch);
      continue;
    }
    // A # starts a comment only between words: eth#1 stays whole. A blank or comment-only line
    // gives an empty vector.
    if (ch == '#' && !in_word) break;
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
    } else if (ch == '"') {
      quoted = in_word = true;
    } else {
      cur.push_back(ch);
      in_word = true;
    }
  }
  // Checked before the last word is added, so a half-quoted line is refused rather than run with a
  // guessed ending.
  if (quoted) throw usage_error("unterminated quote");
  if (in_word) out.push_back(cur);
  return out;
}

std::string help(const std::string &object) {
  struct entry {
    const char *object, *text;
  };
  // In the same relative order as the objects in parse(), so an abbreviation picks the same object
  // in "help s" as in "s".
  static const entry entries[] = {
      {"status", "qelctl status\n"},
      {"tunnel",
       "qelctl tunnel show [vlan N]\n"
       "qelctl tunnel add vlan N { vxlan | geneve } remote ADDR [vni K] [local ADDR] [dstport P] [ls on|off]\n"
       "qelctl tunnel add vlan N softgre remote ADDR [key K] [local ADDR] [ls on|off]\n"
       "qelctl tunnel add vlan N { vlan | none } [remote ADDR] [key K] [ls on|off]\n"
       "qelctl tunnel del vlan N\n"},
      {"mac",
       "qelctl mac show [vlan N] [dev NAME]\n"
       "qelctl mac flush\n"
       "qelctl mac del MAC dev NAME\n"},
      {"port",
       "qelctl port add dev NAME vlan N\n"
       "qelctl port del dev NAME\n"},
      {"set",
       "qelctl set upstream NAME\n"
       "qelctl set timeout SECONDS\n"
       "qelctl set mtu MTU\n"
       "qelctl set local-switch on|off [max-age SECONDS]\n"},
      {"diag", "qelctl diag { create | destroy } VLAN\n"},
      {"proc", "qelctl proc [PATH]   (default net/qel_vyna; net/qel_vynad: the ports' counters)\n"},
      {"param",
       "qelctl param show\n"
       "qelctl param get NAME\n"
       "qelctl param set NAME VALUE\n"},
      {"dmesg", "qelctl dmesg [-w]\n"},
      {"save", "qelctl save\n"},
  };
  // An object gives its own usage, found by prefix; an empty one gives the general text followed
  // by every entry.
  if (!object.empty()) {
    for (const entry &e : entries)
      if (matches(object, e.object)) return std::string("Usage: ") + e.text;
    usage("", "unknown object \"" + object + "\"");
  }
  std::string all =
      "Usage: qelctl [OPTIONS] OBJECT { COMMAND | help }\n"
      "       qelctl [OPTIONS] -b FILE [-force]\n"
      "OPTIONS: -j[son] -p[retty] -s[tats] -socket NAME\n\n";
  for (const entry &e : entries) all += e.text;
  return all;
}

}  // namespace qelctl

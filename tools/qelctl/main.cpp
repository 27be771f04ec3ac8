// qelctl: the control socket, the error path and batch files around the
// parser and printers of qelctl.h.
//
// An answer ends with the acknowledgement or error of a change, NLMSG_DONE
// of a dump, or the one reply of a read; a datagram that does not come
// within the answer limit ends it with "no answer" (never a hang).
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "qel_host_uapi.h"
#include "qel_vyna_uapi.h"
#include "qelctl.h"

namespace {

using namespace qelctl;

// Each wait in ask gets this limit afresh, so a long dump may take longer in all as long as its
// datagrams keep coming.
constexpr int answer_limit_ms = 10000;

void err_line(const std::string &s) { fprintf(stderr, "qelctl: %s\n", s.c_str()); }

// One connection to the daemon, opened by the first command that needs it and kept for the rest of
// a batch, along with the family ids and the log position. Every exchange goes through ask, which
// gets the family id, sends the request and collects replies until the answer ends. The destructor
// closes the socket.
class session {
 public:
  explicit session(const options &o) : o_(o) {}
  ~session() {
    if (fd_ >= 0) close(fd_);
  }

  // 0, or 1 after saying why.
  int run(const command &c) {
    if (c.what == op::help) {
      fputs(c.text.c_str(), stdout);
      return 0;
    }
    // Help is printed above this, so it works without a daemon. After a failed connect fd_ is -1
    // again, and the next command of a forced batch tries once more.
    if (!connected() && !connect_daemon()) return 1;
    // These three hold exchanges of their own; the operations left are one request whose replies
    // become JSON first and text from that.
    switch (c.what) {
      case op::change: return change(c);
      case op::save: return save();
      case op::dmesg: return dmesg(c);
      default: break;
    }
    std::vector<reply> rs;
    if (!ask(c.req, &rs, c.name)) return 1;
    // The pointers reach into rs, so rs must not grow from here on.
    std::vector<const reply *> data;
    for (const reply &r : rs)
      if (!r.is_error && !r.is_done) data.push_back(&r);
    json out;
    std::string text;
    switch (c.what) {
      case op::status:
        if (data.size() != 1) return bad_answer(c.name);
        out = status_json(*data[0], o_.stats);
        text = status_text(out);
        break;
      case op::tunnels:
        out = json::array();
        // The filter looks at the attribute and not at the JSON, because tunnel_json writes 0 for
        // a missing VLAN id: a reply without one matches no filter, not even 0.
        for (const reply *r : data)
          if (!c.vlan || (r->find(QEL_ATTR_VLAN_ID) && r->find(QEL_ATTR_VLAN_ID)->num() == *c.vlan))
            out.push_back(tunnel_json(*r, o_.stats));
        text = tunnels_text(out);
        break;
      case op::macs:
        out = json::array();
        for (const reply *r : data) {
          json m = mac_json(*r);
          if ((!c.vlan || m["vlan"] == *c.vlan) && (c.dev.empty() || m["dev"] == c.dev)) out.push_back(m);
        }
        text = macs_text(out);
        break;
      case op::proc: {
        std::string file = proc_text(data);
        out = {{"path", c.path}, {"text", file}};
        text = file;
        break;
      }
      case op::params:
        out = json::array();
        for (const reply *r : data) out.push_back(param_json(*r));
        text = params_text(out);
        break;
      case op::param:
        if (data.size() != 1) return bad_answer(c.name);
        out = param_json(*data[0]);
        text = out["value"].get<std::string>() + "\n";
        break;
      default: return bad_answer(c.name);
    }
    // The flush puts the output out before any message that a later batch line writes to the
    // unbuffered stderr.
    fputs(o_.json ? dump(out, o_.pretty).c_str() : text.c_str(), stdout);
    fflush(stdout);
    return 0;
  }

 private:
  bool connected() const { return fd_ >= 0; }

  bool connect_daemon() {
    // SEQPACKET keeps message boundaries, so one recv in ask returns one datagram for decode to
    // take apart.
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The name is in the abstract namespace: the first byte of sun_path stays NUL and the name
    // starts at the second.
    memcpy(sa.sun_path + 1, o_.socket.data(), o_.socket.size());
    // An abstract name is as long as the address length says, with no closing NUL, so passing the
    // size of the whole structure would name another socket. For "qel_vyna" the length is 2 + 1 +
    // 8 = 11.
    socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + o_.socket.size());
    if (fd_ < 0 || ::connect(fd_, (struct sockaddr *)&sa, len) != 0) {
      // Kept at once, because building the message and closing the socket may change errno.
      int e = errno;
      err_line("cannot reach qel_vynad at @" + o_.socket + ": " + strerror(e) +
               (e == ECONNREFUSED || e == ENOENT ? " (is qel_vynad running? -socket NAME names another)" : ""));
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }

  // Family ids are looked up by name once and cached in vyna_ or host_, where 0 means not known
  // yet, so a failed lookup is tried again at the next use. The lookup itself goes through ask,
  // which calls back here, but for the controller's fixed id, so the recursion ends after one
  // step.
  uint16_t id_of(family f) {
    if (f == family::ctrl) return GENL_ID_CTRL;
    uint16_t &id = f == family::vyna ? vyna_ : host_;
    if (id) return id;
    const char *name = f == family::vyna ? QEL_GENL_NAME : QEL_HOST_GENL_NAME;
    request r{family::ctrl, CTRL_CMD_GETFAMILY, false, false, {{attr::strz, CTRL_ATTR_FAMILY_NAME, 0, name}}};
    std::vector<reply> rs;
    if (!ask(r, &rs, "family lookup", true)) return 0;
    for (const reply &m : rs)
      if (const rattr *a = m.find(CTRL_ATTR_FAMILY_ID)) id = (uint16_t)a->num();
    if (!id) err_line(std::string("qel_vynad at @") + o_.socket + " does not offer the family \"" + name + "\"");
    return id;
  }

  // Sends r and gathers its answer. false after saying why: no family, a
  // broken or missing answer, or (unless quiet) an error in it.
  bool ask(const request &r, std::vector<reply> *out, const std::string &what, bool quiet = false) {
    uint16_t id = id_of(r.fam);
    if (!id) return false;
    // A fresh number for each request keeps a late answer to an earlier one from ending this one.
    uint32_t seq = ++seq_;
    bytes b = encode(r, id, seq);
    if (send(fd_, b.data(), b.size(), MSG_NOSIGNAL) != (ssize_t)b.size()) {
      err_line(what + ": cannot send to qel_vynad: " + strerror(errno));
      return false;
    }
    bytes buf(1 << 17);
    for (;;) {
      struct pollfd p = {fd_, POLLIN, 0};
      int n;
      do n = poll(&p, 1, answer_limit_ms);
      while (n < 0 && errno == EINTR);
      // Only a closed connection leaves got at 0; a timeout or a failed poll makes it -1.
      ssize_t got = n > 0 ? recv(fd_, buf.data(), buf.size(), 0) : -1;
      if (got <= 0) {
        err_line(what + ": no answer from qel_vynad at @" + o_.socket +
                 (got == 0 ? " (it closed the connection)" : ""));
        return false;
      }
      // out gathers the messages of all datagrams, and only those just added are searched for the
      // end.
      size_t first = out->size();
      if (!decode(buf.data(), (size_t)got, out)) return bad_answer(what);
      for (size_t i = first; i < out->size(); i++) {
        const reply &m = (*out)[i];
        if (m.seq != seq) continue;
        // Error 0 means success here: an acknowledgement, or a dump that ended well. Otherwise the
        // value is a negative errno, hence the minus for strerror.
        if (m.is_error || m.is_done) {
          if (m.error && !quiet) err_line(what + ": " + strerror(-m.error));
          return m.error == 0;
        }
        // A plain read is answered by its first message, while a dump waits on for NLMSG_DONE and
        // a change for its acknowledgement.
        if (!r.dump && !r.ack) return true;
      }
    }
  }

  int bad_answer(const std::string &what) {
    err_line(what + ": an answer qelctl cannot read");
    return 1;
  }

  // Joins the pieces of the file in the order they came. The raw bytes are taken rather than
  // str(), which would stop at a NUL.
  static std::string proc_text(const std::vector<const reply *> &data) {
    std::string file;
    for (const reply *r : data)
      if (const rattr *d = r->find(QEL_HOST_A_PROC_DATA)) file.append(d->data.begin(), d->data.end());
    return file;
  }

  // The log lines from log_next_ on; advances it past them.
  std::vector<json> log_since(bool quiet) {
    std::vector<json> lines;
    request r{family::host, QEL_HOST_CMD_LOG_READ, true, false, {{attr::u64, QEL_HOST_A_LOG_SEQ, log_next_, {}}}};
    std::vector<reply> rs;
    if (!ask(r, &rs, "dmesg", quiet)) return lines;
    for (const reply &m : rs) {
      if (m.is_error || m.is_done || !m.find(QEL_HOST_A_LOG_SEQ)) continue;
      lines.push_back(log_json(m));
      log_next_ = m.find(QEL_HOST_A_LOG_SEQ)->num() + 1;
    }
    return lines;
  }

  // A change: the log ring's end first, so that an error can be told with
  // the module's own words for it (the lines logged while it ran).
  int change(const command &c) {
    // The lines are dropped; what counts is that log_next_ moves past them, so that the second
    // read below returns only what was logged since.
    log_since(true);
    std::vector<reply> rs;
    if (ask(c.req, &rs, c.name, true)) return 0;
    const reply *ack = nullptr;
    for (const reply &m : rs)
      if (m.is_error) ack = &m;
    if (!ack) return 1;  // no answer: already said
    err_line(c.name + ": " + strerror(-ack->error));
    // The module's lines name it already ("qel_vyna: ...").
    for (const json &l : log_since(true)) fprintf(stderr, "%s\n", l["text"].get<std::string>().c_str());
    return 1;
  }

  int dmesg(const command &c) {
    // Starts from the beginning even when an earlier change in the batch has moved log_next_ on.
    log_next_ = 0;
    json all = json::array();
    for (;;) {
      std::vector<json> lines = log_since(false);
      if (!connected()) return 1;
      for (json &l : lines) {
        // With JSON a follower prints one compact object per line, since an array without an end
        // could not be closed; otherwise the lines are collected into one array.
        if (o_.json && !c.follow) all.push_back(l);
        else fputs(o_.json ? dump(l, false).c_str() : log_text(json::array({l})).c_str(), stdout);
      }
      // Without this, a follower writing into a pipe would hold its lines back until the buffer
      // filled.
      fflush(stdout);
      if (!c.follow) break;
      // The ring has no events: a follower asks again.
      struct timespec t = {0, 250 * 1000 * 1000};
      nanosleep(&t, nullptr);
    }
    if (o_.json && !c.follow) fputs(dump(all, o_.pretty).c_str(), stdout);
    return 0;
  }

  // All three answers are gathered before anything is printed, so a failed request leaves stdout
  // empty rather than with half a configuration.
  int save() {
    std::vector<reply> st, tu, pr;
    command proc = parse({"proc"});
    if (!ask(request{family::vyna, QEL_CMD_GET_STATUS, false, false, {}}, &st, "save") ||
        !ask(request{family::vyna, QEL_CMD_LIST_TUNNELS, true, false, {}}, &tu, "save") || !ask(proc.req, &pr, "save"))
      return 1;
    if (st.empty() || st[0].is_error) return bad_answer("save");
    json tunnels = json::array();
    std::vector<const reply *> pd;
    for (const reply &r : tu)
      if (!r.is_done && !r.is_error) tunnels.push_back(tunnel_json(r, false));
    for (const reply &r : pr)
      if (!r.is_done && !r.is_error) pd.push_back(&r);
    fputs(save_text(status_json(st[0], false), tunnels, proc_text(pd)).c_str(), stdout);
    return 0;
  }

  options o_;
  int fd_ = -1;
  uint32_t seq_ = 0;
  uint16_t vyna_ = 0, host_ = 0;
  uint64_t log_next_ = 0;
};

int batch(session &s, const options &o) {
  std::ifstream file;
  std::istream *in = &std::cin;
  if (o.batch != "-") {
    file.open(o.batch);
    if (!file) {
      err_line("cannot read " + o.batch + ": " + strerror(errno));
      return 1;
    }
    in = &file;
  }
  std::string line;
  int rc = 0;
  // Blank and comment lines are counted too, so the number in the failure message is the line's
  // place in the file.
  for (int no = 1; std::getline(*in, line); no++) {
    int r;
    // Caught line by line, so that force can carry on after a usage error as after any other
    // failure.
    try {
      std::vector<std::string> words = split_line(line);
      if (words.empty()) continue;
      r = s.run(parse(words));
    } catch (const usage_error &e) {
      err_line(e.what());
      r = 2;
    }
    if (r) {
      err_line("command failed " + o.batch + ":" + std::to_string(no));
      if (!rc) rc = r;
      if (!o.force) break;
    }
  }
  return rc;
}

}  // namespace

// Exits with 2 for a usage error and otherwise with the status of the command or batch. Batch
// lines have their usage errors caught in batch, so the handler here gets those of the options and
// of a single command.
int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  options o;
  std::vector<std::string> words;
  try {
    words = parse_options(std::vector<std::string>(argv + 1, argv + argc), &o);
    if (!o.batch.empty()) {
      if (!words.empty()) throw usage_error("-b FILE takes no command besides");
      session s(o);
      return batch(s, o);
    }
    command c = parse(words);
    session s(o);
    return s.run(c);
  } catch (const usage_error &e) {
    err_line(e.what());
    return 2;
  }
}

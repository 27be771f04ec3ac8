// How the module's fuzz targets keep a world across inputs. A fresh world
// per input (a load, a configuration, a grace period or two to prove that
// nothing was left behind) costs milliseconds; the targets instead give their
// world a cheap reset after every input (what the input changed put back:
// the MAC table, reassembly queues, the configuration) and run the full
// checkpoint (every byte the inputs allocated gone, device references and
// per-CPU memory as at the baseline, no work left pending) every `every`
// inputs and when the process exits.
//
// A checkpoint that fails names the input that left something behind: the
// inputs since the last clean checkpoint are replayed one at a time, each
// followed by a checkpoint, and the first that fails again is written to
// `checkpoint-culprit` in the working directory (a crash file libFuzzer
// writes names the last input, which is only where it was noticed). Run
// alone, that file fails the checkpoint at exit. Without a culprit (only the
// sequence leaves it) the whole window is written, checkpoint-window-NNNN.
//
// QEL_FUZZ_CHECKPOINT_EVERY=N in the environment overrides `every` (the
// replay tests use 1: a checkpoint after each seed, as a fresh world did).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kern/host.h"

namespace fuzzck {

using finding_fn = void (*)(const char *what);

struct world_ops {
  // One input, then the cheap reset.
  virtual void input(const uint8_t *data, size_t size) = 0;
  // The full checkpoint: nullptr when clean, else what was found. Leaves the
  // world ready for the next input either way.
  virtual const char *checkpoint() = 0;
  // The world as it is now (after a failed checkpoint) becomes the baseline.
  virtual void rebase() = 0;

 protected:
  ~world_ops() = default;
};

class runner {
 public:
  runner(world_ops &w, size_t every, finding_fn finding) : w_(w), finding_(finding), every_(every) {
    if (const char *e = getenv("QEL_FUZZ_CHECKPOINT_EVERY")) {
      long n = strtol(e, nullptr, 10);
      if (n > 0) every_ = (size_t)n;
    }
  }

  void input(const uint8_t *data, size_t size) {
    keep(data, size);
    w_.input(data, size);
    if (count() >= every_) check();
  }

  // The checkpoint at exit; nothing to do when no input ran since the last.
  void finish() {
    if (count()) check();
  }

  size_t every() const { return every_; }

 private:
  static void write(const std::string &path, const std::vector<uint8_t> &bytes) {
    if (FILE *f = fopen(path.c_str(), "wb")) {
      fwrite(bytes.data(), 1, bytes.size(), f);
      fclose(f);
    }
  }

  // The inputs since the last checkpoint, end to end in one buffer that
  // grows to its working size and stays: libFuzzer counts mallocs against
  // frees around an input and runs a full leak scan when they differ.
  void keep(const uint8_t *data, size_t size) {
    if (ends_.capacity() < every_) ends_.reserve(every_);
    bytes_.insert(bytes_.end(), data, data + size);
    ends_.push_back(bytes_.size());
  }
  size_t count() const { return ends_.size(); }
  std::vector<uint8_t> kept(size_t i) const {
    size_t from = i ? ends_[i - 1] : 0;
    return std::vector<uint8_t>(bytes_.begin() + (long)from, bytes_.begin() + (long)ends_[i]);
  }

  void check() {
    const char *what = w_.checkpoint();
    if (!what) {
      bytes_.clear();
      ends_.clear();
      return;
    }
    size_t n = count();
    fprintf(stderr, "checkpoint: %s after %zu inputs; replaying each alone\n", what, n);
    w_.rebase();
    for (size_t i = 0; i < n; i++) {
      std::vector<uint8_t> in = kept(i);
      w_.input(in.data(), in.size());
      if (const char *again = w_.checkpoint()) {
        write("checkpoint-culprit", in);
        fprintf(stderr, "checkpoint: input %zu of %zu (%zu bytes) alone: %s; written to checkpoint-culprit\n", i + 1, n,
                in.size(), again);
        finding_(again);
      }
    }
    char name[64];
    for (size_t i = 0; i < n; i++) {
      snprintf(name, sizeof(name), "checkpoint-window-%04zu", i);
      write(name, kept(i));
    }
    fprintf(stderr, "checkpoint: no input alone; the %zu inputs are checkpoint-window-*\n", n);
    finding_(what);
  }

  world_ops &w_;
  finding_fn finding_;
  size_t every_;
  std::vector<uint8_t> bytes_;
  std::vector<size_t> ends_;
};

// The target's runner for the life of the process, with its checkpoint at
// exit (libFuzzer leaves through exit() when its time or runs are up, the
// replay driver by returning from main). By then the main thread's RCU
// registration has ended with its thread-local state, so the last
// checkpoint runs on a control thread of its own.
inline runner &make_runner(world_ops &w, size_t every, finding_fn finding) {
  static runner *r = nullptr;
  if (!r) {
    r = new runner(w, every, finding);
    atexit([] {
      std::thread([] {
        kern::host::thread_scope control;
        r->finish();
      }).join();
    });
  }
  return *r;
}

}  // namespace fuzzck

// libFuzzer counts mallocs and frees around each input and, when more were
// allocated than freed, runs the input again under a full LeakSanitizer scan
// (tens of milliseconds each; a thousand times before it gives up). Here
// frees are deferred past a grace period to liburcu's thread, so nearly
// every input that changes something looks like a leak. The checkpoint
// above is the exact test instead; LeakSanitizer still runs at exit. An
// explicit -detect_leaks= on the command line wins. The replay driver does
// not call this.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  for (int i = 1; i < *argc; i++)
    if (std::string((*argv)[i]).rfind("-detect_leaks=", 0) == 0) return 0;
  static std::vector<char *> args;
  static char flag[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  // After the program's name: libFuzzer takes flags anywhere before "--".
  args.insert(args.begin() + 1, flag);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

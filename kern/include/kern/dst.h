// The route attached to a socket buffer, as the buffer layer sees it: an
// opaque entry it can take and give back a reference on. The route layer
// defines struct dst_entry and these two operations.
#pragma once

struct dst_entry;

// Drops one reference (NULL is allowed); the last one frees the entry.
void dst_release(struct dst_entry *dst);
// Takes one more reference and returns dst (NULL is allowed).
struct dst_entry *dst_clone(struct dst_entry *dst);

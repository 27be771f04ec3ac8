/* The qel_host generic netlink family: what qel_vynad itself offers besides
 * the module's family, shared with agents. Resolve the id with the
 * controller (CTRL_CMD_GETFAMILY, name QEL_HOST_GENL_NAME) like any family.
 * C-compatible; no kernel-world includes. Every string attribute is sent
 * with its terminating NUL.
 */
#ifndef QEL_HOST_UAPI_H
#define QEL_HOST_UAPI_H

#define QEL_HOST_GENL_NAME "qel_host"
#define QEL_HOST_GENL_VERSION 1

enum qel_host_cmd {
  QEL_HOST_CMD_UNSPEC = 0,
  /* Dump. Request: PROC_PATH. Reply: messages of PROC_OFFSET + PROC_DATA,
	 * in order, together the whole file as one read saw it. A path that is
	 * absolute or holds a ".." component: -EINVAL; no such file: -ENOENT;
	 * a directory: -EISDIR (as the ack of the request). */
  QEL_HOST_CMD_PROC_READ = 1,
  /* Do. Request: PARAM_NAME. Reply: PARAM_NAME + PARAM_VALUE. Errors of
	 * the parameter read as the ack: -ENOENT unknown, -EACCES unreadable. */
  QEL_HOST_CMD_PARAM_GET = 2,
  /* Do, needs CAP_NET_ADMIN (GENL_ADMIN_PERM). Request: PARAM_NAME +
	 * PARAM_VALUE. The ack carries the parameter's set result: 0, -ENOENT
	 * unknown, -EACCES read-only, or the set operation's error (-EINVAL). */
  QEL_HOST_CMD_PARAM_SET = 3,
  /* Dump. Request: nothing. Reply: one message of PARAM_NAME +
	 * PARAM_VALUE per readable parameter, in registration order. */
  QEL_HOST_CMD_PARAM_LIST = 4,
  /* Dump. Request: LOG_SEQ (optional, default 0): the first sequence
	 * number wanted. Reply: one message per kernel log line from there on
	 * (LOG_SEQ, LOG_LEVEL, LOG_TEXT), in sequence order. A follower asks
	 * again from the last LOG_SEQ + 1; a first LOG_SEQ above the one asked
	 * for means the lines between have left the ring. */
  QEL_HOST_CMD_LOG_READ = 5,
};

enum qel_host_attr {
  QEL_HOST_A_UNSPEC = 0,
  QEL_HOST_A_PROC_PATH = 1,   /* string: path under /proc ("net/qel_vyna") */
  QEL_HOST_A_PROC_OFFSET = 2, /* u32: byte offset of PROC_DATA in the file */
  QEL_HOST_A_PROC_DATA = 3,   /* binary: bytes of the file (no NUL added) */
  QEL_HOST_A_PARAM_NAME = 4,  /* string: parameter name, at most 63 chars */
  QEL_HOST_A_PARAM_VALUE = 5, /* string: value as the parameter file reads
				     * (trailing newline removed) or takes,
				     * at most 4095 chars */
  QEL_HOST_A_LOG_SEQ = 6,     /* u64: sequence number of a log line */
  QEL_HOST_A_LOG_LEVEL = 7,   /* u32: its printk level (0 emerg .. 7 debug) */
  QEL_HOST_A_LOG_TEXT = 8,    /* string: its text, without the newline */
  QEL_HOST_A_PAD = 9,         /* padding for 64-bit attributes */
  __QEL_HOST_A_MAX,
};
#define QEL_HOST_A_MAX (__QEL_HOST_A_MAX - 1)

#endif /* QEL_HOST_UAPI_H */

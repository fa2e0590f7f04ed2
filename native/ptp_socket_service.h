/* The local service that hands the server its four PTP multicast sockets: the socket path, the
 * request and reply layout shared by the daemon and the client, the socket table both sides
 * follow, and the client calls. Requests and replies are single SOCK_SEQPACKET messages of 16
 * bytes in network byte order; a successful reply carries the four descriptors in one
 * SCM_RIGHTS message, in socket order. Plain C; nothing here keeps state. */
#ifndef TOLVANE_NATIVE_PTP_SOCKET_SERVICE_H
#define TOLVANE_NATIVE_PTP_SOCKET_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct msghdr;

/* Where the service listens (systemd's socket unit creates it, root's, mode 0660). */
#define PTP_SOCKET_SERVICE_PATH "/run/tolvane-monitor/ptp-sockets.sock"

/* Message layout: 8 bytes of magic, then one 64-bit big-endian word (version or status). */
#define PTP_SOCKET_MAGIC_BYTES 8
#define PTP_SOCKET_MESSAGE_BYTES 16
#define PTP_SOCKET_REQUEST_MAGIC "TOLVPTPQ"
#define PTP_SOCKET_REPLY_MAGIC "TOLVPTPR"
#define PTP_SOCKET_PROTOCOL_VERSION 1u

/* The client waits this long for the reply after sending its request. */
#define PTP_SOCKET_REPLY_WAIT_MS 1500
/* The daemon's receive and send time-outs on a connection. */
#define PTP_SOCKET_DAEMON_TIMEOUT_MS 1000

/* The four sockets in socket order: primary event, primary general, peer event, peer
 * general. */
#define PTP_SOCKET_COUNT 4
#define PTP_PRIMARY_GROUP "224.0.1.129"
#define PTP_PEER_GROUP "224.0.0.107"
#define PTP_EVENT_PORT 319
#define PTP_GENERAL_PORT 320

/* The group of socket `index` (0 to 3) as dotted-quad text. */
static inline const char* ptp_socket_group_text(unsigned index) {
  return index < 2 ? PTP_PRIMARY_GROUP : PTP_PEER_GROUP;
}
/* The UDP port of socket `index` (0 to 3): 319 for even indexes, 320 for odd ones. */
static inline uint16_t ptp_socket_port(unsigned index) {
  return (index % 2) == 0 ? PTP_EVENT_PORT : PTP_GENERAL_PORT;
}

/* A request: the request magic and the protocol version. */
struct ptp_socket_request {
  char magic[PTP_SOCKET_MAGIC_BYTES];
  uint64_t version;
};

/* A reply: the reply magic and the status, 0 or a positive errno value. */
struct ptp_socket_reply {
  char magic[PTP_SOCKET_MAGIC_BYTES];
  int64_t status;
};

/* Writes the 16 bytes of a message into `out`. */
void ptp_socket_encode_request(const struct ptp_socket_request* request,
                               uint8_t out[PTP_SOCKET_MESSAGE_BYTES]);
void ptp_socket_encode_reply(const struct ptp_socket_reply* reply,
                             uint8_t out[PTP_SOCKET_MESSAGE_BYTES]);

/* Reads a message of `length` bytes. Returns 0 when it is exactly 16 bytes and carries the
 * expected magic, EPROTO otherwise; the version or status itself is left to the caller. */
int ptp_socket_decode_request(const uint8_t* bytes, size_t length, struct ptp_socket_request* out);
int ptp_socket_decode_reply(const uint8_t* bytes, size_t length, struct ptp_socket_reply* out);

/* Asks the service at PTP_SOCKET_SERVICE_PATH for the four sockets. Returns 0 with four valid
 * close-on-exec descriptors in `descriptors` (the caller owns them), or a status with all four
 * set to -1: EACCES when the socket or its directory is not root's alone, the listener is not
 * root's or the connect is refused for permissions; ENOTCONN when there is no service, the
 * connection fails or ends without a reply; ETIMEDOUT when no reply came within 1.5 s; EPROTO
 * for a malformed reply; any other positive value is the daemon's own status. Blocks at most
 * the reply wait. */
int32_t request_ptp_sockets(int32_t descriptors[PTP_SOCKET_COUNT]);

/* The same with the service at `path`. */
int32_t request_ptp_sockets_at(const char* path, int32_t descriptors[PTP_SOCKET_COUNT]);

/* Reads one received reply: `reply` as filled by recvmsg (its flags and control data) and the
 * `length` recvmsg returned. Every descriptor that arrived is either handed over in
 * `descriptors` (status 0) or closed; all four slots are -1 on any other status. */
int32_t read_ptp_socket_reply(const struct msghdr* reply, size_t length,
                              int32_t descriptors[PTP_SOCKET_COUNT]);

/* Closes every descriptor of the four that is not negative and sets each to -1. */
void close_ptp_descriptors(int32_t descriptors[PTP_SOCKET_COUNT]);

#ifdef __cplusplus
}
#endif

#endif

/* The PTP socket daemon: the only privileged part of the system. It opens the four UDP sockets
 * bound to the PTP multicast groups on the reserved ports 319 and 320 and hands them to the
 * server over a local SOCK_SEQPACKET connection; the server finishes them itself. It answers
 * one request per connection, and only to root or a member of its group; it receives no PTP
 * traffic, binds no interface, joins no group, writes no files and prints nothing.
 *
 *   tolvane-ptp-sockets [--group NAME|GID]                 socket activation: fd 3
 *   tolvane-ptp-sockets [--group NAME|GID] --listen PATH   its own listener (tests)
 *
 * Under systemd (Accept=yes) fd 3 is one accepted connection; a listening fd 3 or --listen
 * serves every connection it accepts in a child process of its own. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "ptp_socket_service.h"

#define DEFAULT_GROUP "tolvane-monitor"
#define LISTEN_FD 3
#define LISTEN_BACKLOG 8
/* Descriptors a request may carry before the kernel cuts the rest off (and closes them). */
#define REQUEST_DESCRIPTOR_ROOM 16
/* Supplementary groups of a peer read without allocating; more are read into the heap. */
#define PEER_GROUP_ROOM 64

/* Closes the sockets opened so far; keeps errno. */
static void close_opened(int* fds, int count) {
  const int saved = errno;
  for (int i = 0; i < count; ++i) close(fds[i]);
  errno = saved;
}

/* Opens the four sockets of the table in order, each bound to its group and port. Returns 0
 * with the four in `fds`, or the error number of the first failing call with none open. */
static int open_ptp_sockets(int fds[PTP_SOCKET_COUNT]) {
  for (int i = 0; i < PTP_SOCKET_COUNT; ++i) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(ptp_socket_port((unsigned)i));
    if (inet_pton(AF_INET, ptp_socket_group_text((unsigned)i), &address.sin_addr) != 1) {
      close_opened(fds, i);
      return EINVAL;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
      const int error = errno;
      close_opened(fds, i);
      return error;
    }
    const int one = 1;
    /* Address and port reuse let several sets, the server's own sockets and a PTP daemon of
     * the host share the ports. Bound to the group itself, each socket gets that group only. */
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        bind(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
      const int error = errno;
      close(fd);
      close_opened(fds, i);
      return error;
    }
    fds[i] = fd;
  }
  return 0;
}

/* Whether the peer is root or a member of the group: its credentials, then its supplementary
 * groups. Anything that cannot be read refuses. */
static int peer_is_allowed(int connection, gid_t group) {
  struct ucred peer;
  socklen_t length = sizeof peer;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer)
    return 0;
  if (peer.uid == 0 || peer.gid == group) return 1;
  gid_t room[PEER_GROUP_ROOM];
  gid_t* groups = room;
  length = sizeof room;
  if (getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups, &length) != 0) {
    /* ERANGE leaves the size needed in `length`. */
    if (errno != ERANGE || length == 0 || (groups = malloc(length)) == NULL) return 0;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups, &length) != 0) length = 0;
  }
  int allowed = 0;
  for (size_t i = 0; i < length / sizeof(gid_t); ++i) {
    if (groups[i] == group) allowed = 1;
  }
  if (groups != room) free(groups);
  return allowed;
}

/* Receives one request. Returns 1 with the request's status decided in `status` (0 when it is
 * well-formed), 0 when the connection ended or timed out first. Descriptors the request
 * carried are closed and make it malformed. */
static int receive_request(int connection, int* status) {
  uint8_t bytes[PTP_SOCKET_MESSAGE_BYTES + 1];
  union {
    struct cmsghdr align;
    unsigned char bytes[CMSG_SPACE(REQUEST_DESCRIPTOR_ROOM * sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  struct iovec data = {bytes, sizeof bytes};
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  ssize_t received;
  do {
    received = recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return 0;

  int carried = 0;
  for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != NULL;
       header = CMSG_NXTHDR(&message, header)) {
    carried = 1;
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < count; ++k) {
      int fd;
      memcpy(&fd, CMSG_DATA(header) + k * sizeof(int), sizeof fd);
      close(fd);
    }
  }
  /* An empty message without control data is the end of the connection. */
  if (received == 0 && !carried && (message.msg_flags & MSG_CTRUNC) == 0) return 0;

  struct ptp_socket_request request;
  if (carried || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      ptp_socket_decode_request(bytes, (size_t)received, &request) != 0 ||
      request.version != PTP_SOCKET_PROTOCOL_VERSION)
    *status = EPROTO;
  else
    *status = 0;
  return 1;
}

/* Sends the reply, with the four descriptors when the status is 0. */
static void send_reply(int connection, int status, const int fds[PTP_SOCKET_COUNT]) {
  const struct ptp_socket_reply reply = {PTP_SOCKET_REPLY_MAGIC, status};
  uint8_t bytes[PTP_SOCKET_MESSAGE_BYTES];
  ptp_socket_encode_reply(&reply, bytes);
  union {
    struct cmsghdr align;
    unsigned char bytes[CMSG_SPACE(PTP_SOCKET_COUNT * sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  struct iovec data = {bytes, sizeof bytes};
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (status == 0) {
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(PTP_SOCKET_COUNT * sizeof(int));
    memcpy(CMSG_DATA(header), fds, PTP_SOCKET_COUNT * sizeof(int));
  }
  ssize_t sent;
  do {
    sent = sendmsg(connection, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
}

/* Answers the one request of a connection, then waits for its end: a second request gets no
 * reply and ends the connection as well. */
static void serve_connection(int connection, gid_t group) {
  const struct timeval timeout = {PTP_SOCKET_DAEMON_TIMEOUT_MS / 1000,
                                  (PTP_SOCKET_DAEMON_TIMEOUT_MS % 1000) * 1000};
  if (setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
    return;
  int status = 0;
  if (!receive_request(connection, &status)) return;
  int fds[PTP_SOCKET_COUNT] = {-1, -1, -1, -1};
  if (!peer_is_allowed(connection, group))
    status = EACCES;
  else if (status == 0)
    status = open_ptp_sockets(fds);
  send_reply(connection, status, fds);
  /* The reply holds its own references; the daemon's copies go now. */
  if (status == 0) close_opened(fds, PTP_SOCKET_COUNT);
  int ignored = 0;
  (void)receive_request(connection, &ignored);
}

/* Accepts connections for ever, each served by a child process of its own. */
static int serve_listener(int listener, gid_t group) {
  /* Children are reaped by the kernel. */
  signal(SIGCHLD, SIG_IGN);
  for (;;) {
    const int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM)
        continue;
      return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(listener);
      serve_connection(connection, group);
      _exit(0);
    }
    close(connection);
  }
}

/* Binds the listener at `path`: root's, mode 0660, in the group, as the socket unit makes it.
 * The directory must not be setgid, or the file takes the directory's group. */
static int open_listener(const char* path, gid_t group) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) return -1;
  strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  /* The file is made with its group and mode, never changed by path afterwards: a name
   * swapped in between could point anywhere. */
  const mode_t previous_mask = umask(0117);
  const int previous_group = setfsgid(group);
  const int bound = bind(fd, (const struct sockaddr*)&address, sizeof address);
  setfsgid((gid_t)previous_group);
  umask(previous_mask);
  if (bound != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* The group given by name or number. */
static int resolve_group(const char* text, gid_t* out) {
  char* end = NULL;
  errno = 0;
  const unsigned long number = strtoul(text, &end, 10);
  if (*text >= '0' && *text <= '9' && errno == 0 && end != NULL && *end == '\0' &&
      number < (unsigned long)(gid_t)-1) {
    *out = (gid_t)number;
    return 0;
  }
  const struct group* entry = getgrnam(text);
  if (entry == NULL) return -1;
  *out = entry->gr_gid;
  return 0;
}

/* fd 3 when the service manager handed it to this very process. */
static int activated_socket(void) {
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  if (pid == NULL || fds == NULL || strcmp(fds, "1") != 0) return -1;
  char* end = NULL;
  errno = 0;
  const long value = strtol(pid, &end, 10);
  if (errno != 0 || end == pid || *end != '\0' || value != (long)getpid()) return -1;
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(LISTEN_FD, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
    return -1;
  if (fcntl(LISTEN_FD, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return LISTEN_FD;
}

int main(int argc, char** argv) {
  if (geteuid() != 0) return 1;
  const char* listen_path = NULL;
  const char* group_text = DEFAULT_GROUP;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc)
      listen_path = argv[++i];
    else if (strcmp(argv[i], "--group") == 0 && i + 1 < argc)
      group_text = argv[++i];
    else
      return 1;
  }
  gid_t group = 0;
  if (resolve_group(group_text, &group) != 0) return 1;

  if (listen_path != NULL) {
    const int listener = open_listener(listen_path, group);
    if (listener < 0) return 1;
    return serve_listener(listener, group);
  }
  const int fd = activated_socket();
  if (fd < 0) return 1;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  int listening = 0;
  socklen_t length = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) return 1;
  if (listening) return serve_listener(fd, group);
  serve_connection(fd, group);
  return 0;
}

/* The PTP socket service's message layout and its client. The client trusts a service socket
 * only when root alone can have put it there (the socket file root's and not writable by
 * others, its directory root's and writable by root alone) and root is listening on it; every
 * descriptor a reply brings is either handed to the caller or closed, whatever the reply. */
#define _GNU_SOURCE
#include "ptp_socket_service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static void put_u64_be(uint8_t* out, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = (uint8_t)(value & 0xffu);
    value >>= 8;
  }
}

static uint64_t get_u64_be(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

void ptp_socket_encode_request(const struct ptp_socket_request* request,
                               uint8_t out[PTP_SOCKET_MESSAGE_BYTES]) {
  memcpy(out, request->magic, PTP_SOCKET_MAGIC_BYTES);
  put_u64_be(out + PTP_SOCKET_MAGIC_BYTES, request->version);
}

void ptp_socket_encode_reply(const struct ptp_socket_reply* reply,
                             uint8_t out[PTP_SOCKET_MESSAGE_BYTES]) {
  memcpy(out, reply->magic, PTP_SOCKET_MAGIC_BYTES);
  put_u64_be(out + PTP_SOCKET_MAGIC_BYTES, (uint64_t)reply->status);
}

int ptp_socket_decode_request(const uint8_t* bytes, size_t length, struct ptp_socket_request* out) {
  if (length != PTP_SOCKET_MESSAGE_BYTES ||
      memcmp(bytes, PTP_SOCKET_REQUEST_MAGIC, PTP_SOCKET_MAGIC_BYTES) != 0)
    return EPROTO;
  memcpy(out->magic, bytes, PTP_SOCKET_MAGIC_BYTES);
  out->version = get_u64_be(bytes + PTP_SOCKET_MAGIC_BYTES);
  return 0;
}

int ptp_socket_decode_reply(const uint8_t* bytes, size_t length, struct ptp_socket_reply* out) {
  if (length != PTP_SOCKET_MESSAGE_BYTES ||
      memcmp(bytes, PTP_SOCKET_REPLY_MAGIC, PTP_SOCKET_MAGIC_BYTES) != 0)
    return EPROTO;
  memcpy(out->magic, bytes, PTP_SOCKET_MAGIC_BYTES);
  out->status = (int64_t)get_u64_be(bytes + PTP_SOCKET_MAGIC_BYTES);
  return 0;
}

void close_ptp_descriptors(int32_t descriptors[PTP_SOCKET_COUNT]) {
  for (int i = 0; i < PTP_SOCKET_COUNT; ++i) {
    if (descriptors[i] >= 0) close(descriptors[i]);
    descriptors[i] = -1;
  }
}

/* Room for one SCM_RIGHTS message of four descriptors: a fifth one is cut off by the kernel
 * (which closes it) and shows as MSG_CTRUNC. */
#define PTP_REPLY_CONTROL_BYTES CMSG_SPACE(PTP_SOCKET_COUNT * sizeof(int))

/* The most descriptors a reply read here can carry: a control buffer of this file's size
 * holds fewer. Buffers crafted by a caller may hold more; those are closed as they are met. */
int32_t read_ptp_socket_reply(const struct msghdr* reply, size_t length,
                              int32_t descriptors[PTP_SOCKET_COUNT]) {
  int32_t arrived[PTP_SOCKET_COUNT] = {-1, -1, -1, -1};
  size_t count = 0;
  size_t rights_messages = 0;
  int malformed = 0;
  for (int i = 0; i < PTP_SOCKET_COUNT; ++i) descriptors[i] = -1;

  /* Collect what arrived first, so that every refusal below can close it. */
  const unsigned char* control = (const unsigned char*)reply->msg_control;
  const size_t control_length = control != NULL ? reply->msg_controllen : 0;
  size_t offset = 0;
  while (control_length - offset >= sizeof(struct cmsghdr)) {
    struct cmsghdr header;
    memcpy(&header, control + offset, sizeof header);
    if (header.cmsg_len < CMSG_LEN(0) || header.cmsg_len > control_length - offset) {
      malformed = 1;
      break;
    }
    if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS) {
      ++rights_messages;
      const size_t fds = (header.cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < fds; ++k) {
        int fd;
        memcpy(&fd, control + offset + CMSG_LEN(0) + k * sizeof(int), sizeof fd);
        if (count < PTP_SOCKET_COUNT)
          arrived[count] = fd;
        else if (fd >= 0)
          close(fd);
        ++count;
      }
    } else {
      malformed = 1;
    }
    offset += CMSG_ALIGN(header.cmsg_len);
    if (offset >= control_length) break;
  }

  int32_t status = 0;
  struct ptp_socket_reply decoded;
  const uint8_t* bytes = reply->msg_iovlen > 0 && reply->msg_iov != NULL
                             ? (const uint8_t*)reply->msg_iov[0].iov_base
                             : NULL;
  if ((reply->msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || bytes == NULL ||
      ptp_socket_decode_reply(bytes, length, &decoded) != 0) {
    status = EPROTO;
  } else if (decoded.status != 0) {
    status = decoded.status > 0 && decoded.status <= INT32_MAX ? (int32_t)decoded.status : EPROTO;
  } else if (malformed || rights_messages != 1 || count != PTP_SOCKET_COUNT) {
    status = EPROTO;
  } else {
    for (int i = 0; i < PTP_SOCKET_COUNT; ++i) {
      if (arrived[i] < 0 || fcntl(arrived[i], F_SETFD, FD_CLOEXEC) != 0) {
        status = EPROTO;
        break;
      }
    }
  }
  if (status != 0) {
    close_ptp_descriptors(arrived);
    return status;
  }
  for (int i = 0; i < PTP_SOCKET_COUNT; ++i) descriptors[i] = arrived[i];
  return 0;
}

/* The service socket is trusted only when root alone could have made it: ENOTCONN when there
 * is nothing at the path, EACCES when anyone but root could have put it there. */
static int32_t check_service_socket(const char* path) {
  struct stat file;
  if (lstat(path, &file) != 0) return errno == EACCES ? EACCES : ENOTCONN;
  if (!S_ISSOCK(file.st_mode) || file.st_uid != 0 || (file.st_mode & S_IWOTH) != 0) return EACCES;

  char directory[sizeof(((struct sockaddr_un*)0)->sun_path)];
  const char* slash = strrchr(path, '/');
  if (slash == NULL) {
    strcpy(directory, ".");
  } else if (slash == path) {
    strcpy(directory, "/");
  } else {
    const size_t length = (size_t)(slash - path);
    if (length >= sizeof directory) return ENOTCONN;
    memcpy(directory, path, length);
    directory[length] = '\0';
  }
  struct stat folder;
  if (stat(directory, &folder) != 0) return errno == EACCES ? EACCES : ENOTCONN;
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return EACCES;
  return 0;
}

static int64_t monotonic_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Connects, checks the listener and sends the request; the connected socket or -status. */
static int connect_and_ask(const char* path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) return -ENOTCONN;
  strcpy(address.sun_path, path);

  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -ENOTCONN;
  if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
    const int error = errno;
    close(fd);
    return error == EACCES ? -EACCES : -ENOTCONN;
  }
  /* The credentials of whoever called listen() on the other end. */
  struct ucred listener;
  socklen_t length = sizeof listener;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &length) != 0 ||
      length != sizeof listener || listener.uid != 0) {
    close(fd);
    return -EACCES;
  }
  const struct ptp_socket_request request = {PTP_SOCKET_REQUEST_MAGIC, PTP_SOCKET_PROTOCOL_VERSION};
  uint8_t bytes[PTP_SOCKET_MESSAGE_BYTES];
  ptp_socket_encode_request(&request, bytes);
  if (send(fd, bytes, sizeof bytes, MSG_NOSIGNAL) != (ssize_t)sizeof bytes) {
    close(fd);
    return -ENOTCONN;
  }
  return fd;
}

int32_t request_ptp_sockets_at(const char* path, int32_t descriptors[PTP_SOCKET_COUNT]) {
  for (int i = 0; i < PTP_SOCKET_COUNT; ++i) descriptors[i] = -1;
  if (path == NULL) return ENOTCONN;
  const int32_t checked = check_service_socket(path);
  if (checked != 0) return checked;
  const int fd = connect_and_ask(path);
  if (fd < 0) return -fd;

  const int64_t deadline = monotonic_ms() + PTP_SOCKET_REPLY_WAIT_MS;
  int32_t status = ETIMEDOUT;
  for (;;) {
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) break;
    struct pollfd wait = {fd, POLLIN, 0};
    const int ready = poll(&wait, 1, (int)left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      status = ENOTCONN;
      break;
    }
    if (ready == 0) break;

    /* One byte more than a reply, so that a longer one shows as MSG_TRUNC. */
    uint8_t bytes[PTP_SOCKET_MESSAGE_BYTES + 1];
    union {
      struct cmsghdr align;
      unsigned char bytes[PTP_REPLY_CONTROL_BYTES];
    } control;
    memset(&control, 0, sizeof control);
    struct iovec data = {bytes, sizeof bytes};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    const ssize_t received = recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (received < 0) {
      status = ENOTCONN;
      break;
    }
    if (received == 0 && message.msg_controllen == 0) {
      status = ENOTCONN; /* the daemon closed without answering */
      break;
    }
    status = read_ptp_socket_reply(&message, (size_t)received, descriptors);
    break;
  }
  close(fd);
  return status;
}

int32_t request_ptp_sockets(int32_t descriptors[PTP_SOCKET_COUNT]) {
  return request_ptp_sockets_at(PTP_SOCKET_SERVICE_PATH, descriptors);
}

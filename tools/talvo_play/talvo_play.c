/* talvo_play: an app as a user would write it. It reaches the library only
 * through libtalvop2p.so and its public header, starts the service for one
 * device, waits until the library is ready, reads the device's FLV stream from
 * the library's local proxy with a plain HTTP GET (or, with --service, through
 * the library's own stream service) and writes it to a file. Stdout is a
 * line-per-fact record (EVENT, REPORT, HTTP, BYTES, END, TIMING, MODE) that
 * scripts read; the library's log goes to stderr, each line led by the
 * milliseconds since the start ("+1234 "), so that its steps line up with the
 * record's t= values. While the stream is read it can also send a command
 * every few seconds (--command-every, COMMAND lines) and upload voice
 * (--voice, a VOICE line at the end).
 *
 * Exit codes: 0 the stream was read (to its end or for --seconds), 1 bad
 * arguments or a refused start, 2 the library reported failure (1005),
 * 3 no ready message in time, 4 the stream could not be read. */
#define _POSIX_C_SOURCE 200809L

#include <app_p2p.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { EXIT_OK = 0, EXIT_USAGE = 1, EXIT_FAILED = 2, EXIT_TIMEOUT = 3, EXIT_STREAM = 4 };

enum {
  MSG_LOG = 1001,
  MSG_READY = 1004,
  MSG_FAILED = 1005,
  MSG_DOWNLOAD_FINISH = 1009,
  MSG_RECORD_ASK = 8000,
  MSG_RECORD_PATH = 8001
};

static volatile sig_atomic_t g_interrupted;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static int g_ready;  /* 1004 seen */
static int g_failed; /* 1005 seen */
static int g_events;
static int g_reports;
static int g_streamDone; /* the library's stream service finished (1009) */

/* What the library's own stream service delivers (--service). Written on the
 * service's thread; read by main only after the service was stopped. */
static FILE* g_serviceOut;
static unsigned long long g_serviceBytes;
static long g_serviceFirstMs = -1;
static int g_serviceBad;
static struct timespec g_t0;

static long elapsed_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long)((now.tv_sec - g_t0.tv_sec) * 1000 + (now.tv_nsec - g_t0.tv_nsec) / 1000000);
}

/* Library threads and the main thread print whole lines; the lock keeps them
 * from interleaving. */
static void out_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pthread_mutex_lock(&g_lock);
  vfprintf(stdout, fmt, ap);
  fputc('\n', stdout);
  fflush(stdout);
  pthread_mutex_unlock(&g_lock);
  va_end(ap);
}

/* ---- commands and voice beside the stream ------------------------------ */

/* The reply of postCommandRequestSync comes from C++ new[]; a C app reaches
 * the matching operator delete[] by its mangled name, from the C++ runtime
 * the library brings along (or the sanitizer's, which replaces it). */
extern void _ZdaPv(void*) __attribute__((weak));

static void release_reply(uint8_t* reply) {
  if (reply && _ZdaPv) _ZdaPv(reply);
}

typedef struct {
  const char* id;
  int commandEvery;  /* seconds; 0: no commands */
  int commandTimeout;
  unsigned voiceRate; /* bytes per second; 0: no voice */
  int stop;
  /* results, read by main after the join */
  unsigned commands, commandsOk;
  long commandMaxMs;
  unsigned long long voiceSent;
  unsigned voiceRefused;
  int voiceStartRc;
} workers_t;

/* Waits on g_lock's condition for up to ms or until w->stop; 1 when stopped. */
static int pause_ms(workers_t* w, long ms) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&g_lock);
  while (!w->stop && !g_interrupted)
    if (pthread_cond_timedwait(&g_cond, &g_lock, &until) == ETIMEDOUT) break;
  int stopped = w->stop || g_interrupted;
  pthread_mutex_unlock(&g_lock);
  return stopped;
}

/* Each command carries its sequence number; the device echoes the command in
 * its reply, so a reply to another command (or a garbled one) shows. */
static void* command_loop(void* arg) {
  workers_t* w = (workers_t*)arg;
  for (unsigned seq = 1; !pause_ms(w, (long)w->commandEvery * 1000); ++seq) {
    char command[128], expect[160];
    snprintf(command, sizeof(command), "{\"cmd\":\"soak\",\"seq\":%u}", seq);
    snprintf(expect, sizeof(expect), "\"command\":%s", command);
    uint8_t* reply = NULL;
    size_t replyLen = 0;
    long t0 = elapsed_ms();
    int rc = postCommandRequestSync(w->id, (const uint8_t*)command, strlen(command), &reply, &replyLen,
                                    (uint64_t)w->commandTimeout * 1000000ULL);
    long took = elapsed_ms() - t0;
    int ok = rc == 0 && reply && strstr((const char*)reply, expect) != NULL;
    out_line("COMMAND seq=%u rc=%d ok=%d ms=%ld reply=%.200s", seq, rc, ok, took,
             (rc == 0 || rc == -1 || rc == -2) && reply ? (const char*)reply : "-");
    if (rc == 0 || rc == -1 || rc == -2) release_reply(reply);
    pthread_mutex_lock(&g_lock);
    ++w->commands;
    if (ok) ++w->commandsOk;
    if (took > w->commandMaxMs) w->commandMaxMs = took;
    pthread_mutex_unlock(&g_lock);
  }
  return NULL;
}

/* Byte i of the voice upload; the soak script computes the same. */
static uint8_t voice_byte(unsigned long long i) { return (uint8_t)(i * 7u + (i >> 11)); }

static void* voice_loop(void* arg) {
  workers_t* w = (workers_t*)arg;
  w->voiceStartRc = runSendService(w->id, NULL, true);
  enum { TICK_MS = 50 };
  size_t piece = w->voiceRate * TICK_MS / 1000;
  if (piece == 0) piece = 1;
  uint8_t* buf = malloc(piece);
  if (!buf) return NULL;
  unsigned long long sent = 0;
  while (!pause_ms(w, TICK_MS)) {
    /* A backlog beyond two seconds waits: the app would drop or pause too. */
    if (getStreamBufSize(w->id) > (int64_t)w->voiceRate * 2) continue;
    /* dataSend enciphers in place: the piece is written anew each time. */
    for (size_t k = 0; k < piece; ++k) buf[k] = voice_byte(sent + k);
    int rc = dataSend(w->id, buf, piece);
    pthread_mutex_lock(&g_lock);
    if (rc == 0)
      sent += piece;
    else
      ++w->voiceRefused;
    w->voiceSent = sent;
    pthread_mutex_unlock(&g_lock);
  }
  free(buf);
  return NULL;
}

static pthread_t g_commandThread, g_voiceThread;

static void workers_start(workers_t* w) {
  if (w->commandEvery > 0) pthread_create(&g_commandThread, NULL, command_loop, w);
  if (w->voiceRate > 0) pthread_create(&g_voiceThread, NULL, voice_loop, w);
}

static void workers_stop(workers_t* w) {
  pthread_mutex_lock(&g_lock);
  w->stop = 1;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_lock);
  if (w->commandEvery > 0) {
    pthread_join(g_commandThread, NULL);
    out_line("COMMANDS sent=%u ok=%u max_ms=%ld", w->commands, w->commandsOk, w->commandMaxMs);
  }
  if (w->voiceRate > 0) {
    pthread_join(g_voiceThread, NULL);
    /* What is still queued goes out before the upload ends, and what left
     * the queue gets two seconds to reach the device: a stop ends the
     * upload at once. */
    for (int i = 0; i < 100 && getStreamBufSize(w->id) > 0; ++i) {
      struct timespec ts = {0, 100 * 1000000L};
      nanosleep(&ts, NULL);
    }
    long long backlog = (long long)getStreamBufSize(w->id);
    struct timespec linger = {2, 0};
    nanosleep(&linger, NULL);
    int stopRc = stopSendService(w->id, NULL);
    out_line("VOICE sent=%llu refused=%u backlog=%lld start_rc=%d stop_rc=%d", w->voiceSent, w->voiceRefused,
             backlog, w->voiceStartRc, stopRc);
  }
}

static const char* text_or(const char* s, const char* dflt) { return s && s[0] ? s : dflt; }

static const char* on_message(const char* id, int type, const char* text) {
  (void)id;
  switch (type) {
    case MSG_LOG: {
      /* The library's own log: stderr, so stdout stays the app's record. */
      size_t n = text ? strlen(text) : 0;
      if (n) fprintf(stderr, "+%ld %s%s", elapsed_ms(), text, text[n - 1] == '\n' ? "" : "\n");
      return NULL;
    }
    case MSG_RECORD_ASK:
      return "0"; /* the app records nothing itself */
    case MSG_RECORD_PATH:
      return NULL;
    default:
      break;
  }
  pthread_mutex_lock(&g_lock);
  ++g_events;
  if (type == MSG_READY) g_ready = 1;
  if (type == MSG_FAILED) g_failed = 1;
  if (type == MSG_DOWNLOAD_FINISH) g_streamDone = 1;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_lock);
  out_line("EVENT %d %s t=%ld", type, text_or(text, "-"), elapsed_ms());
  return NULL;
}

static void on_report(const char* id, data_report_t* r) {
  (void)id;
  if (!r) return;
  pthread_mutex_lock(&g_lock);
  ++g_reports;
  pthread_mutex_unlock(&g_lock);
  out_line("REPORT type=%s status=%s unique_id=%s data_size=%llu recv_bytes=%llu sent_bytes=%llu "
           "app_connect_ip=%s err_code=%d app_peername=%s t=%ld",
           text_or(r->report_type, "-"), text_or(r->status, "-"), text_or(r->unique_id, "-"),
           (unsigned long long)r->data_size, (unsigned long long)r->recv_bytes, (unsigned long long)r->sent_bytes,
           text_or(r->app_connect_ip, "-"), (int)r->err_code, text_or(r->app_peername, "-"), elapsed_ms());
}

static void on_stream_data(const char* id, uint8_t* data, size_t len) {
  (void)id;
  if (!len) return;
  pthread_mutex_lock(&g_lock);
  if (g_serviceFirstMs < 0) g_serviceFirstMs = elapsed_ms();
  if (g_serviceOut && fwrite(data, 1, len, g_serviceOut) != len) g_serviceBad = 1;
  g_serviceBytes += len;
  pthread_mutex_unlock(&g_lock);
}

static void on_signal(int sig) {
  (void)sig;
  g_interrupted = 1;
}

/* Waits for 1004 or 1005 (streamDone: for 1009 instead); 1 ready (or
 * done), 2 failed, 3 time-out or interrupt. */
static int wait_message(int seconds, int streamDone) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += seconds;
  int rc = 3;
  pthread_mutex_lock(&g_lock);
  while (!g_interrupted) {
    if (!streamDone && g_failed) {
      rc = 2;
      break;
    }
    if (streamDone ? g_streamDone : g_ready) {
      rc = 1;
      break;
    }
    /* Short slices so that a signal ends the wait soon. */
    struct timespec slice;
    clock_gettime(CLOCK_REALTIME, &slice);
    slice.tv_nsec += 200 * 1000000L;
    if (slice.tv_nsec >= 1000000000L) {
      slice.tv_sec += 1;
      slice.tv_nsec -= 1000000000L;
    }
    if (slice.tv_sec > until.tv_sec || (slice.tv_sec == until.tv_sec && slice.tv_nsec > until.tv_nsec))
      slice = until;
    if (pthread_cond_timedwait(&g_cond, &g_lock, &slice) == ETIMEDOUT) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) break;
    }
  }
  pthread_mutex_unlock(&g_lock);
  return rc;
}

/* ---- the stream's path -------------------------------------------------- */

/* The link mode as the library reports it (0 none yet, 62 punched, 63
 * relayed), printed as LINK lines whenever it moves, so that a script sees
 * when the punched path took over from the relay. */
static pthread_t g_linkThread;
static int g_linkRunning;
static atomic_int g_linkStop;
static const char* g_linkId;

static void* watch_link(void* arg) {
  (void)arg;
  int last = 0;
  while (!atomic_load(&g_linkStop) && !g_interrupted) {
    int mode = getStreamLinkMode(g_linkId);
    if (mode != last) {
      out_line("LINK %d t=%ld", mode, elapsed_ms());
      last = mode;
    }
    struct timespec slice = {0, 10 * 1000000L};
    nanosleep(&slice, NULL);
  }
  return NULL;
}

static void link_watch_start(const char* id) {
  g_linkId = id;
  atomic_store(&g_linkStop, 0);
  g_linkRunning = pthread_create(&g_linkThread, NULL, watch_link, NULL) == 0;
}

static void link_watch_stop(void) {
  if (!g_linkRunning) return;
  atomic_store(&g_linkStop, 1);
  pthread_join(g_linkThread, NULL);
  g_linkRunning = 0;
}

/* ---- a small HTTP/1.1 GET ---------------------------------------------- */

typedef struct {
  char host[64];
  unsigned port;
  char path[512];
} url_t;

static int parse_url(const char* text, url_t* u) {
  const char* p = text;
  if (strncmp(p, "http://", 7) != 0) return -1;
  p += 7;
  const char* slash = strchr(p, '/');
  const char* colon = strchr(p, ':');
  if (!slash) slash = p + strlen(p);
  size_t hostLen = (colon && colon < slash) ? (size_t)(colon - p) : (size_t)(slash - p);
  if (hostLen == 0 || hostLen >= sizeof(u->host)) return -1;
  memcpy(u->host, p, hostLen);
  u->host[hostLen] = '\0';
  u->port = 80;
  if (colon && colon < slash) {
    char* end = NULL;
    unsigned long v = strtoul(colon + 1, &end, 10);
    if (end != slash || v == 0 || v > 65535) return -1;
    u->port = (unsigned)v;
  }
  if (snprintf(u->path, sizeof(u->path), "%s", *slash ? slash : "/") >= (int)sizeof(u->path)) return -1;
  return 0;
}

static long remaining_ms(long deadline) {
  long left = deadline - elapsed_ms();
  return left < 0 ? 0 : left;
}

static int connect_to(const url_t* u, long deadline) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)u->port);
  if (inet_pton(AF_INET, u->host, &sa.sin_addr) != 1) return -1; /* the proxy's URL names an IP */
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&sa, sizeof(sa)) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  struct pollfd pfd = {fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof(err);
  if (poll(&pfd, 1, (int)remaining_ms(deadline)) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int send_all(int fd, const char* data, size_t len, long deadline) {
  while (len) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      len -= (size_t)n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    struct pollfd pfd = {fd, POLLOUT, 0};
    if (poll(&pfd, 1, (int)remaining_ms(deadline)) <= 0) return -1;
  }
  return 0;
}

typedef enum { BODY_LENGTH, BODY_CHUNKED, BODY_UNTIL_CLOSE } body_kind_t;
typedef enum { CH_SIZE, CH_DATA, CH_DATA_END, CH_TRAILER, CH_DONE } chunk_state_t;

typedef struct {
  body_kind_t kind;
  unsigned long long left; /* BODY_LENGTH: bytes to come; CH_DATA: bytes of the chunk */
  chunk_state_t cs;
  char line[256];
  size_t lineLen;
  int done;
  int bad;
  FILE* out;
  unsigned long long bytes;
  long firstByteMs;
} body_t;

static void body_emit(body_t* b, const char* data, size_t n) {
  if (!n) return;
  if (b->firstByteMs < 0) b->firstByteMs = elapsed_ms();
  if (b->out && fwrite(data, 1, n, b->out) != n) b->bad = 1;
  b->bytes += n;
}

/* Feeds received bytes to the body decoder. */
static void body_feed(body_t* b, const char* p, size_t n) {
  if (b->kind == BODY_UNTIL_CLOSE) {
    body_emit(b, p, n);
    return;
  }
  if (b->kind == BODY_LENGTH) {
    size_t take = n < b->left ? n : (size_t)b->left;
    body_emit(b, p, take);
    b->left -= take;
    if (b->left == 0) b->done = 1;
    return;
  }
  while (n && !b->done && !b->bad) {
    if (b->cs == CH_DATA) {
      size_t take = n < b->left ? n : (size_t)b->left;
      body_emit(b, p, take);
      b->left -= take;
      p += take;
      n -= take;
      if (b->left == 0) b->cs = CH_DATA_END;
      continue;
    }
    /* Size line, the CRLF after a chunk, or a trailer line: line-wise. */
    char c = *p++;
    --n;
    if (c != '\n') {
      if (b->lineLen + 1 >= sizeof(b->line)) {
        b->bad = 1;
        return;
      }
      b->line[b->lineLen++] = c;
      continue;
    }
    if (b->lineLen && b->line[b->lineLen - 1] == '\r') --b->lineLen;
    b->line[b->lineLen] = '\0';
    size_t lineLen = b->lineLen;
    b->lineLen = 0;
    if (b->cs == CH_DATA_END) {
      if (lineLen != 0) b->bad = 1;
      b->cs = CH_SIZE;
    } else if (b->cs == CH_SIZE) {
      char* end = NULL;
      unsigned long long size = strtoull(b->line, &end, 16);
      if (end == b->line || (*end && *end != ';' && *end != ' ' && *end != '\t')) {
        b->bad = 1;
        return;
      }
      if (size == 0) {
        b->cs = CH_TRAILER;
      } else {
        b->left = size;
        b->cs = CH_DATA;
      }
    } else if (b->cs == CH_TRAILER) {
      if (lineLen == 0) {
        b->cs = CH_DONE;
        b->done = 1;
      }
    }
  }
}

static const char* header_value(const char* head, const char* name) {
  size_t nl = strlen(name);
  for (const char* line = strstr(head, "\r\n"); line && line[2]; line = strstr(line + 2, "\r\n")) {
    const char* h = line + 2;
    if (strncasecmp(h, name, nl) == 0 && h[nl] == ':') {
      h += nl + 1;
      while (*h == ' ' || *h == '\t') ++h;
      return h;
    }
  }
  return NULL;
}

/* GETs url and writes its body to out (may be null) for at most seconds.
 * Returns the HTTP status (0: none), fills *endReason and the body record. */
static int fetch(const char* urlText, FILE* out, int seconds, body_t* b, const char** endReason) {
  url_t u;
  memset(b, 0, sizeof(*b));
  b->out = out;
  b->firstByteMs = -1;
  *endReason = "error";
  if (parse_url(urlText, &u) != 0) {
    fprintf(stderr, "talvo_play: cannot read the URL %s\n", urlText);
    return 0;
  }
  long deadline = elapsed_ms() + (long)seconds * 1000;
  int fd = connect_to(&u, deadline);
  if (fd < 0) {
    fprintf(stderr, "talvo_play: cannot connect to %s:%u: %s\n", u.host, u.port, strerror(errno));
    return 0;
  }
  char req[1024];
  int reqLen = snprintf(req, sizeof(req),
                        "GET %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: talvo_play\r\nAccept: */*\r\n"
                        "Connection: close\r\n\r\n",
                        u.path, u.host, u.port);
  if (reqLen <= 0 || reqLen >= (int)sizeof(req) || send_all(fd, req, (size_t)reqLen, deadline) != 0) {
    fprintf(stderr, "talvo_play: cannot send the request\n");
    close(fd);
    return 0;
  }

  char head[16384];
  size_t headLen = 0;
  int status = 0;
  int inBody = 0;
  char buf[65536];
  *endReason = "time";
  while (!g_interrupted) {
    long left = remaining_ms(deadline);
    if (left == 0) break;
    struct pollfd pfd = {fd, POLLIN, 0};
    int pr = poll(&pfd, 1, left > 200 ? 200 : (int)left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      *endReason = "error";
      break;
    }
    if (n == 0) {
      if (!inBody) {
        *endReason = "closed-before-head";
      } else if (b->kind == BODY_UNTIL_CLOSE) {
        *endReason = "complete";
        b->done = 1;
      } else {
        *endReason = "closed-early";
      }
      break;
    }
    const char* p = buf;
    size_t len = (size_t)n;
    if (!inBody) {
      size_t room = sizeof(head) - 1 - headLen;
      size_t take = len < room ? len : room;
      memcpy(head + headLen, p, take);
      headLen += take;
      head[headLen] = '\0';
      char* endOfHead = strstr(head, "\r\n\r\n");
      if (!endOfHead) {
        if (headLen == sizeof(head) - 1) {
          *endReason = "head-too-long";
          break;
        }
        continue;
      }
      size_t headBytes = (size_t)(endOfHead - head) + 4;
      /* What came after the head in this read is body. */
      size_t bodyInHead = headLen - headBytes;
      p = buf + (take - bodyInHead);
      len = bodyInHead + (len - take);
      endOfHead[2] = '\0';
      if (sscanf(head, "HTTP/%*d.%*d %d", &status) != 1) {
        *endReason = "bad-head";
        break;
      }
      const char* te = header_value(head, "Transfer-Encoding");
      const char* cl = header_value(head, "Content-Length");
      if (te && strncasecmp(te, "chunked", 7) == 0) {
        b->kind = BODY_CHUNKED;
        b->cs = CH_SIZE;
      } else if (cl) {
        b->kind = BODY_LENGTH;
        b->left = strtoull(cl, NULL, 10);
        if (b->left == 0) b->done = 1;
      } else {
        b->kind = BODY_UNTIL_CLOSE;
      }
      inBody = 1;
      out_line("HTTP %d t=%ld", status, elapsed_ms());
    }
    body_feed(b, p, len);
    if (b->bad) {
      *endReason = "bad-body";
      break;
    }
    if (b->done) {
      *endReason = "complete";
      break;
    }
  }
  if (!inBody && !strcmp(*endReason, "time")) *endReason = "no-answer";
  if (g_interrupted) *endReason = "interrupted";
  close(fd);
  return status;
}

/* ---- the two ways to play ------------------------------------------------ */

/* The player's way: a GET of the proxy's URL, or on the local network of the
 * device's own URL. */
static int play_via_get(const char* id, const char* outPath, int seconds, int lan) {
  const char* prefix = lan ? getLanUrl(id) : delegateHttpFlv(id);
  if (!prefix) {
    out_line("URL none");
    return EXIT_STREAM;
  }
  char url[256];
  snprintf(url, sizeof(url), "%sipc.flv", prefix);
  out_line("URL %s", url);
  FILE* out = NULL;
  if (outPath && !(out = fopen(outPath, "wb"))) {
    fprintf(stderr, "talvo_play: cannot open %s: %s\n", outPath, strerror(errno));
    return EXIT_USAGE;
  }
  body_t body;
  const char* endReason = "error";
  long sentMs = elapsed_ms();
  int status = fetch(url, out, seconds, &body, &endReason);
  if (out && fclose(out) != 0) body.bad = 1;
  out_line("BYTES %llu", body.bytes);
  out_line("END %s", endReason);
  out_line("TIMING request_ms=%ld first_byte_ms=%ld done_ms=%ld first_byte_at_ms=%ld", sentMs,
           body.firstByteMs < 0 ? -1L : body.firstByteMs - sentMs, elapsed_ms() - sentMs, body.firstByteMs);
  int played = status >= 200 && status < 300 && !body.bad &&
               (!strcmp(endReason, "complete") || !strcmp(endReason, "time"));
  return played ? EXIT_OK : EXIT_STREAM;
}

/* The library's own stream service; its bytes come through the received-data
 * callback. A LAN client's service asks the device directly, where nobody
 * deciphers, so the cipher is switched off there. */
static int play_via_service(const char* id, const char* outPath, int seconds, int lan) {
  FILE* out = NULL;
  if (outPath && !(out = fopen(outPath, "wb"))) {
    fprintf(stderr, "talvo_play: cannot open %s: %s\n", outPath, strerror(errno));
    return EXIT_USAGE;
  }
  pthread_mutex_lock(&g_lock);
  g_serviceOut = out;
  pthread_mutex_unlock(&g_lock);
  long sentMs = elapsed_ms();
  startAvRecvService(id, "", !lan);
  out_line("SERVICE started crypto=%s", lan ? "off" : "on");
  int done = wait_message(seconds, 1) == 1;
  /* Joins the service's thread: no callback writes to the file after it. */
  int stopped = stopAvRecvService(id, NULL);
  pthread_mutex_lock(&g_lock);
  g_serviceOut = NULL;
  unsigned long long bytes = g_serviceBytes;
  long firstMs = g_serviceFirstMs;
  int bad = g_serviceBad;
  pthread_mutex_unlock(&g_lock);
  if (out && fclose(out) != 0) bad = 1;
  out_line("BYTES %llu", bytes);
  out_line("END %s", g_interrupted ? "interrupted" : done ? "complete" : bytes ? "time" : "no-answer");
  out_line("TIMING request_ms=%ld first_byte_ms=%ld done_ms=%ld stop_rc=%d first_byte_at_ms=%ld", sentMs,
           firstMs < 0 ? -1L : firstMs - sentMs, elapsed_ms() - sentMs, stopped, firstMs);
  return bytes > 0 && !bad ? EXIT_OK : EXIT_STREAM;
}

/* ---- command line ----------------------------------------------------- */

static void usage(void) {
  fprintf(stderr,
          "usage: talvo_play --server IP:PORT --product ID --device NAME --info TEXT\n"
          "                  [--out FILE] [--seconds N] [--lan IP:PORT] [--wait N] [--service]\n"
          "                  [--command-every N] [--command-timeout N] [--voice BYTES_PER_S]\n"
          "  --server   the STUN/relay server (not needed with --lan)\n"
          "  --info     the device's peer-to-peer information\n"
          "  --out      where the stream's body goes (default: counted only)\n"
          "  --seconds  how long the stream is read at most (default 5)\n"
          "  --lan      reach the device on the local network at IP:PORT\n"
          "  --wait     seconds to wait for the library's ready message (default 20)\n"
          "  --service  read the stream through the library's own stream service instead of a GET\n"
          "             of the proxy URL (a LAN start's proxy has no own name to relay with)\n"
          "  --command-every    while the stream is read, a synchronous command every N seconds\n"
          "  --command-timeout  its time-out in seconds (default 8)\n"
          "  --voice    while the stream is read, upload voice at this many bytes per second\n"
          "exit: 0 played, 1 usage or start refused, 2 library failed (1005), 3 not ready in time,\n"
          "      4 stream not read\n");
}

static int split_host_port(const char* text, char* ip, size_t ipSize, char* port, size_t portSize) {
  const char* colon = strrchr(text, ':');
  if (!colon || colon == text || !colon[1]) return -1;
  size_t n = (size_t)(colon - text);
  if (n >= ipSize || strlen(colon + 1) >= portSize) return -1;
  memcpy(ip, text, n);
  ip[n] = '\0';
  strcpy(port, colon + 1);
  struct in_addr a;
  char* end = NULL;
  unsigned long v = strtoul(port, &end, 10);
  if (inet_pton(AF_INET, ip, &a) != 1 || *end || v == 0 || v > 65535) return -1;
  return 0;
}

/* A whole decimal number within [min, max], or -1 with the flag and value named. */
static int number_arg(const char* flag, const char* text, long min, long max, long* out) {
  char* end = NULL;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || end == text || *end || v < min || v > max) {
    fprintf(stderr, "talvo_play: %s wants a whole number from %ld to %ld, got \"%s\"\n", flag, min, max, text);
    return -1;
  }
  *out = v;
  return 0;
}

int main(int argc, char** argv) {
  const char *server = NULL, *product = NULL, *device = NULL, *info = NULL, *outPath = NULL, *lan = NULL;
  int seconds = 5, waitSeconds = 20, viaService = 0, commandEvery = 0, commandTimeout = 8;
  long voiceRate = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
      usage();
      return EXIT_OK;
    }
    if (!strcmp(a, "--service")) {
      viaService = 1;
      continue;
    }
    if (!v) {
      fprintf(stderr, "talvo_play: %s needs a value\n", a);
      usage();
      return EXIT_USAGE;
    }
    ++i;
    if (!strcmp(a, "--server"))
      server = v;
    else if (!strcmp(a, "--product"))
      product = v;
    else if (!strcmp(a, "--device"))
      device = v;
    else if (!strcmp(a, "--info"))
      info = v;
    else if (!strcmp(a, "--out"))
      outPath = v;
    else if (!strcmp(a, "--lan"))
      lan = v;
    else if (!strcmp(a, "--seconds") || !strcmp(a, "--wait") || !strcmp(a, "--command-every") ||
             !strcmp(a, "--command-timeout") || !strcmp(a, "--voice")) {
      long n = 0;
      int isVoice = !strcmp(a, "--voice"), zeroOk = isVoice || !strcmp(a, "--command-every");
      if (number_arg(a, v, zeroOk ? 0 : 1, isVoice ? 10000000L : 86400L, &n) != 0) return EXIT_USAGE;
      if (!strcmp(a, "--seconds"))
        seconds = (int)n;
      else if (!strcmp(a, "--wait"))
        waitSeconds = (int)n;
      else if (!strcmp(a, "--command-every"))
        commandEvery = (int)n;
      else if (!strcmp(a, "--command-timeout"))
        commandTimeout = (int)n;
      else
        voiceRate = n;
    } else {
      fprintf(stderr, "talvo_play: unknown option %s\n", a);
      usage();
      return EXIT_USAGE;
    }
  }
  char serverIp[64] = "", serverPort[8] = "", lanIp[64] = "", lanPort[8] = "";
  const char* missing = !product ? "--product" : !device ? "--device" : (!lan && !server) ? "--server"
                        : (!lan && !info) ? "--info" : NULL;
  if (missing) {
    fprintf(stderr, "talvo_play: %s is needed\n", missing);
    usage();
    return EXIT_USAGE;
  }
  if (server && split_host_port(server, serverIp, sizeof(serverIp), serverPort, sizeof(serverPort)) != 0) {
    fprintf(stderr, "talvo_play: --server wants IPv4:PORT, got %s\n", server);
    return EXIT_USAGE;
  }
  if (lan && split_host_port(lan, lanIp, sizeof(lanIp), lanPort, sizeof(lanPort)) != 0) {
    fprintf(stderr, "talvo_play: --lan wants IPv4:PORT, got %s\n", lan);
    return EXIT_USAGE;
  }

  clock_gettime(CLOCK_MONOTONIC, &g_t0); /* set again just before the start call */
  setvbuf(stdout, NULL, _IOLBF, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  setUserCallbackToPlom(on_stream_data, on_message, NULL);
  setContentDetail(NULL, NULL, on_report);
  setLogEnable(true, false);

  /* The id is the app's own; the library's GUID serves as one. The buffer is
   * overwritten by the next call, so it is copied. */
  char id[64];
  snprintf(id, sizeof(id), "%s", getUserID());

  /* Every t= counts from the start call. */
  clock_gettime(CLOCK_MONOTONIC, &g_t0);
  int rc;
  if (lan) {
    rc = startLanService(id, product, device, lanIp, lanPort);
  } else {
    /* The server given as a numeric host as well keeps the first start from
     * resolving the built-in host names. */
    app_config_t config;
    memset(&config, 0, sizeof(config));
    config.server = serverIp;
    config.ip = serverIp;
    config.port = atoi(serverPort);
    config.type = 0;
    rc = startService(id, product, device, config);
  }
  out_line("START %s rc=%d t=%ld", lan ? "lan" : "p2p", rc, elapsed_ms());
  if (rc != 0) return EXIT_USAGE;

  int exitCode = EXIT_OK;
  if (info) {
    int irc = setDevicePlomInfo(id, info);
    out_line("INFO rc=%d", irc);
    if (irc != 0) exitCode = EXIT_USAGE;
  }

  int ready = exitCode == EXIT_OK ? wait_message(waitSeconds, 0) : 0;
  if (ready == 2) {
    out_line("FAILED t=%ld", elapsed_ms());
    exitCode = EXIT_FAILED;
  } else if (ready == 3) {
    out_line("TIMEOUT waiting %d s for the ready message", waitSeconds);
    exitCode = EXIT_TIMEOUT;
  } else if (ready == 1) {
    out_line("READY t=%ld", elapsed_ms());
    workers_t workers;
    memset(&workers, 0, sizeof(workers));
    workers.id = id;
    workers.commandEvery = commandEvery;
    workers.commandTimeout = commandTimeout;
    workers.voiceRate = (unsigned)voiceRate;
    link_watch_start(id);
    workers_start(&workers);
    exitCode = viaService ? play_via_service(id, outPath, seconds, lan != NULL)
                          : play_via_get(id, outPath, seconds, lan != NULL);
    workers_stop(&workers);
    link_watch_stop();
    out_line("MODE %d", getStreamLinkMode(id));
  }

  stopService(id);
  pthread_mutex_lock(&g_lock);
  int events = g_events, reports = g_reports;
  pthread_mutex_unlock(&g_lock);
  out_line("STOPPED events=%d reports=%d exit=%d t=%ld", events, reports, exitCode, elapsed_ms());
  return exitCode;
}

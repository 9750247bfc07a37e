/* restart_cycles: an app that starts one id, plays its stream for a moment
 * and stops it again, many times in one process, on the public interface of
 * libtalvop2p.so alone. After the warm-up cycle and after the last it counts
 * its threads (/proc/self/task), its descriptors (/proc/self/fd) and its
 * resident memory (VmRSS): a stop must give back what the start took.
 *
 *   restart_cycles --server IP:PORT --product ID --device NAME --info TEXT
 *                  [--cycles 200] [--warmup 20] [--stream-ms 1000] [--rss-growth-kb 8192]
 *                  [--busy 1]
 *
 * --busy 1: each cycle also runs the voice upload and the library's own
 * stream service and sends one command, and stops the id with all of them
 * still running.
 *
 * --stop-inside ready|end: the id is stopped from inside the message
 * callback on the proxy thread, on 1004 (ready) or on 1008 (the device ended
 * the stream the player read to its end; give the device a short stream).
 * The cycle then checks that the id is released at once and that the proxy
 * thread, its helper and every descriptor are gone soon after.
 * --info-thread 1: another thread sets the device information all along.
 *
 * Prints "CYCLE n ..." lines and a closing "RESULT ..." line; exit 0 when
 * every cycle played and nothing grew, 1 otherwise (2: bad arguments). */
#define _POSIX_C_SOURCE 200809L

#include <app_p2p.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static unsigned g_ready, g_failed;

static unsigned long long g_serviceBytes;

/* --stop-inside: the message that stops the id from inside its callback. */
static int g_stopOn;
static const char* g_id = "restart";
static unsigned g_stoppedInside;

static void on_stream(const char* id, uint8_t* data, size_t len) {
  (void)id;
  (void)data;
  pthread_mutex_lock(&g_lock);
  g_serviceBytes += len;
  pthread_mutex_unlock(&g_lock);
}

extern void _ZdaPv(void*) __attribute__((weak)); /* the reply's operator delete[] */

/* Starts voice and the stream service, sends some voice and one command; 0
 * when the command got its own answer. */
static int busy_start(const char* id, int cycle) {
  runSendService(id, NULL, true);
  startAvRecvService(id, "", true);
  uint8_t voice[2048];
  for (int k = 0; k < 4; ++k) {
    memset(voice, cycle + k, sizeof(voice));
    dataSend(id, voice, sizeof(voice));
  }
  char command[64];
  snprintf(command, sizeof(command), "{\"cmd\":\"restart\",\"seq\":%d}", cycle);
  uint8_t* reply = NULL;
  size_t replyLen = 0;
  int rc = postCommandRequestSync(id, (const uint8_t*)command, strlen(command), &reply, &replyLen, 5000000);
  int ok = rc == 0 && reply && strstr((const char*)reply, command) != NULL;
  if (!ok) printf("COMMAND cycle %d rc=%d reply=%.120s\n", cycle, rc, reply ? (const char*)reply : "-");
  if ((rc == 0 || rc == -1 || rc == -2) && reply && _ZdaPv) _ZdaPv(reply);
  return ok ? 0 : -1;
}

static const char* on_message(const char* id, int type, const char* text) {
  (void)text;
  if (type == TALVO_MSG_RECORD_ASK) return "0";
  if (g_stopOn && type == g_stopOn && id && !strcmp(id, g_id)) {
    stopService(id);
    pthread_mutex_lock(&g_lock);
    ++g_stoppedInside;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
  }
  if (type != TALVO_MSG_READY && type != TALVO_MSG_FAILED) return NULL;
  pthread_mutex_lock(&g_lock);
  if (type == TALVO_MSG_READY) ++g_ready;
  else ++g_failed;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_lock);
  return NULL;
}

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* 1 once READY was counted past `seen`, 0 on failure or time-out. */
static int wait_ready(unsigned seen, int seconds) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += seconds;
  unsigned failed = g_failed;
  int ok = 0;
  pthread_mutex_lock(&g_lock);
  while (1) {
    if (g_ready > seen) {
      ok = 1;
      break;
    }
    if (g_failed > failed) break;
    if (pthread_cond_timedwait(&g_cond, &g_lock, &until) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&g_lock);
  return ok;
}

/* 1 once a stop from inside a callback was counted past `seen`. */
static int wait_stopped_inside(unsigned seen, int seconds) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += seconds;
  int ok = 0;
  pthread_mutex_lock(&g_lock);
  while (!(ok = g_stoppedInside > seen))
    if (pthread_cond_timedwait(&g_cond, &g_lock, &until) == ETIMEDOUT) break;
  pthread_mutex_unlock(&g_lock);
  return ok;
}

static int count_entries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

/* True when the task is gone or has begun its exit (PF_EXITING, the ninth
 * field of its stat line): a thread that pthread_join saw end may stay listed
 * for a moment while the kernel finishes with it. */
static int task_exiting(const char* tid) {
  char path[300], stat[1024];
  snprintf(path, sizeof(path), "/proc/self/task/%s/stat", tid);
  FILE* f = fopen(path, "r");
  if (!f) return 1;
  size_t n = fread(stat, 1, sizeof(stat) - 1, f);
  fclose(f);
  stat[n] = '\0';
  const char* p = strrchr(stat, ')'); /* the name may hold spaces and parentheses */
  unsigned long flags = 0;
  if (!p || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1) return 1;
  return (flags & 0x4) != 0;
}

/* This process's live threads; the names of those other than the first go
 * to `names` (for a failure message). */
static int count_threads(char* names, size_t size) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  char self[32];
  snprintf(self, sizeof(self), "%d", (int)getpid());
  names[0] = '\0';
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d))) {
    if (e->d_name[0] == '.' || task_exiting(e->d_name)) continue;
    ++n;
    if (!strcmp(e->d_name, self)) continue;
    char path[300], comm[64] = "?";
    snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
    FILE* f = fopen(path, "r");
    if (f) {
      if (fgets(comm, sizeof(comm), f)) comm[strcspn(comm, "\n")] = '\0';
      fclose(f);
    }
    size_t used = strlen(names);
    snprintf(names + used, size - used, " %s:\"%s\"", e->d_name, comm);
  }
  closedir(d);
  return n;
}

/* Live threads carrying the library's thread name. */
static int library_threads(void) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d))) {
    if (e->d_name[0] == '.' || task_exiting(e->d_name)) continue;
    char path[300], comm[64] = "";
    snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
    FILE* f = fopen(path, "r");
    if (f) {
      if (fgets(comm, sizeof(comm), f)) comm[strcspn(comm, "\n")] = '\0';
      fclose(f);
    }
    if (!strcmp(comm, "TalvoP2PModule")) ++n;
  }
  closedir(d);
  return n;
}

/* --info-thread: sets the device information until told to stop. */
static atomic_int g_infoRun;
static const char* g_info;
static atomic_ulong g_infoCalls;
static void* info_thread(void* arg) {
  (void)arg;
  while (atomic_load(&g_infoRun)) {
    setDevicePlomInfo(g_id, g_info);
    ++g_infoCalls;
    struct timespec t = {0, 200000};
    nanosleep(&t, NULL);
  }
  return NULL;
}

static long rss_kb(void) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof(line), f))
    if (sscanf(line, "VmRSS: %ld", &kb) == 1) break;
  fclose(f);
  return kb;
}

/* GETs the proxy's stream for ms milliseconds; the body bytes read, -1 when
 * nothing answered. The proxy URL is "http://127.0.0.1:PORT/<path>/". */
static long play_for(const char* prefix, int ms) {
  unsigned port = 0;
  char path[256];
  if (sscanf(prefix, "http://127.0.0.1:%u%255s", &port, path) != 2) return -1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&sa, sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  char req[512];
  int n = snprintf(req, sizeof(req), "GET %sipc.flv HTTP/1.1\r\nHost: 127.0.0.1:%u\r\nConnection: close\r\n\r\n",
                   path, port);
  if (send(fd, req, (size_t)n, MSG_NOSIGNAL) != n) {
    close(fd);
    return -1;
  }
  long body = -1, headSeen = 0;
  char buf[16384];
  const char* crlf2 = "\r\n\r\n";
  long end = now_ms() + ms;
  while (now_ms() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    int left = (int)(end - now_ms());
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
    ssize_t got = recv(fd, buf, sizeof(buf), 0);
    if (got <= 0) break;
    ssize_t i = 0;
    /* The head's end may straddle reads: match it byte by byte. */
    for (; body < 0 && i < got; ++i) {
      headSeen = buf[i] == crlf2[headSeen] ? headSeen + 1 : (buf[i] == '\r' ? 1 : 0);
      if (headSeen == 4) body = 0;
    }
    if (body >= 0) body += (long)(got - i);
  }
  close(fd);
  return body;
}

static int split_host_port(const char* text, char* ip, size_t ipSize, int* port) {
  const char* colon = strrchr(text, ':');
  if (!colon || (size_t)(colon - text) >= ipSize) return -1;
  memcpy(ip, text, (size_t)(colon - text));
  ip[colon - text] = '\0';
  *port = atoi(colon + 1);
  return *port > 0 && *port < 65536 ? 0 : -1;
}

int main(int argc, char** argv) {
  const char *server = NULL, *product = NULL, *device = NULL, *info = NULL;
  int cycles = 200, warmup = 20, streamMs = 1000;
  long rssGrowthKb = 8192;
  int busy = 0, infoThread = 0;
  long wantBytes = 0;
  const char* stopInside = NULL;
  for (int i = 1; i + 1 < argc; i += 2) {
    const char *a = argv[i], *v = argv[i + 1];
    if (!strcmp(a, "--server")) server = v;
    else if (!strcmp(a, "--product")) product = v;
    else if (!strcmp(a, "--device")) device = v;
    else if (!strcmp(a, "--info")) info = v;
    else if (!strcmp(a, "--cycles")) cycles = atoi(v);
    else if (!strcmp(a, "--warmup")) warmup = atoi(v);
    else if (!strcmp(a, "--stream-ms")) streamMs = atoi(v);
    else if (!strcmp(a, "--rss-growth-kb")) rssGrowthKb = atol(v);
    else if (!strcmp(a, "--busy")) busy = atoi(v);
    else if (!strcmp(a, "--stop-inside")) stopInside = v;
    else if (!strcmp(a, "--info-thread")) infoThread = atoi(v);
    else if (!strcmp(a, "--want-bytes")) wantBytes = atol(v);
    else {
      fprintf(stderr, "restart_cycles: unknown option %s\n", a);
      return 2;
    }
  }
  char ip[64];
  int port = 0;
  if (!server || !product || !device || !info || cycles < 2 || warmup < 1 || warmup >= cycles || streamMs < 1 ||
      split_host_port(server, ip, sizeof(ip), &port) != 0 ||
      (stopInside && strcmp(stopInside, "ready") && strcmp(stopInside, "end"))) {
    fprintf(stderr, "usage: restart_cycles --server IP:PORT --product ID --device NAME --info TEXT "
                    "[--cycles N] [--warmup N] [--stream-ms MS] [--rss-growth-kb KB] [--busy 1] "
                    "[--stop-inside ready|end] [--info-thread 1] [--want-bytes N]\n");
    return 2;
  }
  if (stopInside) g_stopOn = !strcmp(stopInside, "ready") ? TALVO_MSG_READY : TALVO_MSG_END_STREAM;
  setvbuf(stdout, NULL, _IOLBF, 0);
  setUserCallbackToPlom(on_stream, on_message, NULL);
  setLogEnable(false, false);

  const char* id = g_id;
  char names[512];
  pthread_t infoTid;
  g_info = info;
  atomic_store(&g_infoRun, infoThread);
  if (infoThread && pthread_create(&infoTid, NULL, info_thread, NULL) != 0) return 2;
  const int initialThreads = count_threads(names, sizeof(names));
  int baseThreads = -1, baseFds = -1, failures = 0;
  long baseRss = -1, worstMs = 0;
  for (int c = 1; c <= cycles; ++c) {
    long t0 = now_ms();
    app_config_t config;
    memset(&config, 0, sizeof(config));
    config.server = ip;
    config.ip = ip;
    config.port = port;
    pthread_mutex_lock(&g_lock);
    unsigned seen = g_ready;
    pthread_mutex_unlock(&g_lock);
    pthread_mutex_lock(&g_lock);
    unsigned stops = g_stoppedInside;
    pthread_mutex_unlock(&g_lock);
    int rc = startService(id, product, device, config);
    int irc = rc == 0 ? setDevicePlomInfo(id, info) : -1;
    /* With the stop on 1004 the information may come after it: refused as not running. */
    int ready = rc == 0 && (irc == 0 || g_stopOn == TALVO_MSG_READY) && wait_ready(seen, 30);
    long bytes = -1;
    int busyRc = 0, inside = 1;
    if (ready && busy) busyRc = busy_start(id, c);
    if (ready && g_stopOn != TALVO_MSG_READY) {
      const char* prefix = delegateHttpFlv(id);
      char url[256];
      snprintf(url, sizeof(url), "%s", prefix ? prefix : "");
      bytes = prefix ? play_for(url, streamMs) : -1;
    }
    if (g_stopOn) {
      /* Done inside the callback; the id is released once stopService returned there. */
      inside = wait_stopped_inside(stops, 15);
      if (inside && (getLanProxyPort(id) != 0 || delegateHttpFlv(id) != NULL)) {
        printf("CYCLE %d the id still runs after the stop inside its callback\n", c);
        inside = 0;
      }
      if (g_stopOn == TALVO_MSG_READY) bytes = 1;
      /* The proxy thread ends once its callback has returned, its helper after it. */
      long until = now_ms() + 10000;
      while (library_threads() > 0 && now_ms() < until) {
        struct timespec t = {0, 5000000};
        nanosleep(&t, NULL);
      }
    }
    if (!g_stopOn || !inside) stopService(id);
    long took = now_ms() - t0;
    if (took > worstMs) worstMs = took;
    int threads = count_threads(names, sizeof(names));
    int fds = count_entries("/proc/self/fd") - 1; /* the directory's own */
    long rss = rss_kb();
    /* --want-bytes: the player must get the whole stream, the stop notwithstanding. */
    if (!ready || bytes <= 0 || (wantBytes && bytes != wantBytes) || busyRc != 0 || !inside) {
      ++failures;
      printf("CYCLE %d FAILED start=%d info=%d ready=%d bytes=%ld command=%d stopped_inside=%d\n", c, rc, irc, ready,
             bytes, busyRc, inside);
    }
    if (baseThreads > 0 && threads != baseThreads) printf("THREADS after cycle %d:%s\n", c, names);
    if (c == warmup) {
      baseThreads = threads;
      baseFds = fds;
      baseRss = rss;
    }
    if (c % 10 == 0 || c == 1 || c == warmup)
      printf("CYCLE %d threads=%d fds=%d rss_kb=%ld bytes=%ld service_bytes=%llu ms=%ld\n", c, threads, fds, rss,
             bytes, g_serviceBytes, took);
    if (c == cycles) {
      long growth = rss - baseRss;
      int ok = failures == 0 && threads == baseThreads && fds == baseFds && growth <= rssGrowthKb;
      if (infoThread) {
        atomic_store(&g_infoRun, 0);
        pthread_join(infoTid, NULL);
        /* Its calls are the point of it: a thread that never ran shows nothing. */
        if (atomic_load(&g_infoCalls) < (unsigned long)cycles) ok = 0;
      }
      printf("RESULT cycles=%d failed=%d initial_threads=%d threads=%d/%d fds=%d/%d rss_kb=%ld/%ld growth_kb=%ld "
             "bound_kb=%ld worst_cycle_ms=%ld info_calls=%lu %s\n",
             cycles, failures, initialThreads, baseThreads, threads, baseFds, fds, baseRss, rss, growth, rssGrowthKb,
             worstMs, (unsigned long)atomic_load(&g_infoCalls), ok ? "PASS" : "FAIL");
      return ok ? 0 : 1;
    }
  }
  return 1;
}

/* log_reentry: an app whose log callback (message 1001) calls back into the
 * library, on the public interface of libtalvop2p.so alone. The call it makes
 * (getStreamLinkMode, getStreamBufSize and delegateHttpFlv for an id that
 * does not run) logs a line of its own; that line must not come back into the
 * callback on the same thread (it goes to standard output), while lines of
 * other threads keep reaching the callback, also while one thread is inside
 * it.
 *
 * Exit 0 when all holds, 1 otherwise; prints what it saw. */
#define _POSIX_C_SOURCE 200809L

#include <app_p2p.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static unsigned g_lines;      /* log lines that reached the callback */
static unsigned g_otherLines; /* of them, lines of the other thread */
static __thread int t_depth;  /* how deep this thread is inside the callback */
static __thread int t_isOther;
static int g_maxDepth;
static int g_holdFirst; /* the first callback waits for the other thread's line */

static void deadline_in(struct timespec* ts, int ms) {
  clock_gettime(CLOCK_REALTIME, ts);
  ts->tv_sec += ms / 1000;
  ts->tv_nsec += (long)(ms % 1000) * 1000000L;
  if (ts->tv_nsec >= 1000000000L) {
    ts->tv_sec += 1;
    ts->tv_nsec -= 1000000000L;
  }
}

static const char* on_message(const char* id, int type, const char* text) {
  (void)id;
  (void)text;
  if (type != TALVO_MSG_LOG) return NULL;
  ++t_depth;
  pthread_mutex_lock(&g_lock);
  ++g_lines;
  if (t_isOther) ++g_otherLines;
  if (t_depth > g_maxDepth) g_maxDepth = t_depth;
  int hold = g_holdFirst && !t_isOther;
  if (hold) g_holdFirst = 0;
  pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_lock);
  /* What an app does with its log: asks the library about the id. */
  (void)getStreamLinkMode("absent");
  (void)getStreamBufSize("absent");
  (void)delegateHttpFlv("absent");
  if (hold) {
    /* Still inside the callback: the other thread's line must get in. */
    struct timespec until;
    deadline_in(&until, 5000);
    pthread_mutex_lock(&g_lock);
    while (g_otherLines == 0)
      if (pthread_cond_timedwait(&g_cond, &g_lock, &until) != 0) break;
    pthread_mutex_unlock(&g_lock);
  }
  --t_depth;
  return NULL;
}

static void* other_thread(void* arg) {
  (void)arg;
  t_isOther = 1;
  /* Waits until the main thread is inside its callback, then logs. */
  pthread_mutex_lock(&g_lock);
  while (g_lines == 0) pthread_cond_wait(&g_cond, &g_lock);
  pthread_mutex_unlock(&g_lock);
  (void)getStreamLinkMode("absent-too"); /* logs "... is not running ..." */
  return NULL;
}

static int contains_count(const char* text, const char* word) {
  int n = 0;
  for (const char* p = text; (p = strstr(p, word)) != NULL; p += strlen(word)) ++n;
  return n;
}

int main(void) {
  /* Standard output, where the lines of a callback's own calls go, into a file. */
  char outPath[64];
  snprintf(outPath, sizeof(outPath), "/tmp/log_reentry.%d.out", (int)getpid());
  fflush(stdout);
  FILE* saved = fdopen(dup(1), "w");
  if (!saved || !freopen(outPath, "w", stdout)) return 1;

  setUserCallbackToPlom(NULL, on_message, NULL);
  g_holdFirst = 1;
  pthread_t other;
  pthread_create(&other, NULL, other_thread, NULL);
  int mode = getStreamLinkMode("absent"); /* logs "p2p service is not running ..." */
  pthread_join(other, NULL);

  fflush(stdout);
  FILE* in = fopen(outPath, "r");
  static char out[1 << 16];
  size_t n = in ? fread(out, 1, sizeof(out) - 1, in) : 0;
  out[n] = '\0';
  if (in) fclose(in);
  unlink(outPath);

  int ok = 1;
  /* One line each from the main thread and the other thread; the three
   * calls of each callback logged three more lines each, to standard output. */
  if (mode != 0 || g_lines != 2 || g_otherLines != 1 || g_maxDepth != 1) ok = 0;
  int fallback = contains_count(out, "建议配置setUserCallbackToPlom--");
  if (fallback != 6 || contains_count(out, "please run it first") != 6) ok = 0;
  fprintf(saved, "lines %u (other thread %u), deepest %d, standard output %d lines:\n%s%s\n", g_lines,
          g_otherLines, g_maxDepth, fallback, out, ok ? "PASS" : "FAIL");
  fclose(saved);
  return ok ? 0 : 1;
}

/* floor-relay LISTEN_PORT TARGET_PORT: the simplest relay with the service's
 * read size, as the floor to measure it against. Blocking sockets, one thread
 * per direction, read 2048 bytes then write them all; no framing. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct pair {
  int viewer, vnc;
  atomic_int left; /* directions still running; the last one closes both */
};

struct pump {
  struct pair* p;
  int from, to;
};

static void* run_pump(void* arg) {
  struct pump* d = arg;
  char buf[2048];
  for (;;) {
    ssize_t n = read(d->from, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(d->to, buf + off, (size_t)(n - off));
      if (w <= 0) goto done;
      off += w;
    }
  }
done:
  /* wake the other direction, which may be blocked in read */
  shutdown(d->from, SHUT_RDWR);
  shutdown(d->to, SHUT_RDWR);
  struct pair* p = d->p;
  free(d);
  if (atomic_fetch_sub(&p->left, 1) == 1) {
    close(p->viewer);
    close(p->vnc);
    free(p);
  }
  return NULL;
}

static int start_pump(struct pair* p, int from, int to) {
  struct pump* d = malloc(sizeof *d);
  d->p = p;
  d->from = from;
  d->to = to;
  pthread_t t;
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t, &a, run_pump, d);
  pthread_attr_destroy(&a);
  return rc;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor-relay LISTEN_PORT TARGET_PORT\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  struct sockaddr_in la = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
  struct sockaddr_in ta = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[2]))};
  inet_pton(AF_INET, "127.0.0.1", &la.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &ta.sin_addr);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, (struct sockaddr*)&la, sizeof la) != 0 || listen(ls, 4096) != 0) {
    perror("floor-relay: listen");
    return 1;
  }
  for (;;) {
    int v = accept(ls, NULL, NULL);
    if (v < 0) {
      /* out of descriptors or a passing error: pause and go on */
      struct timespec ts = {0, 5000000};
      nanosleep(&ts, NULL);
      continue;
    }
    int t = socket(AF_INET, SOCK_STREAM, 0);
    if (t < 0 || connect(t, (struct sockaddr*)&ta, sizeof ta) != 0) {
      if (t >= 0) close(t);
      close(v);
      continue;
    }
    setsockopt(v, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct pair* p = malloc(sizeof *p);
    p->viewer = v;
    p->vnc = t;
    atomic_init(&p->left, 2);
    if (start_pump(p, v, t) != 0) {
      close(v);
      close(t);
      free(p);
      continue;
    }
    if (start_pump(p, t, v) != 0) {
      /* the running pump sees the shutdown and finishes the teardown */
      atomic_fetch_sub(&p->left, 1);
      shutdown(v, SHUT_RDWR);
    }
  }
}

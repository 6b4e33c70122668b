// Threads and counting semaphores on POSIX.
#include "core/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <sched.h>

#include "core/easy.h"

namespace {

constexpr int THREAD_LOW_NICE = 10; // the map compression thread's niceness

struct thread_start_struct {
    thread_function start;
    void *argument;
    bool low; // lowered below the main loop
};

// Lowers the new thread's priority (where the system allows it), then runs the real start.
void *thread_trampoline(void *raw) {
    thread_start_struct launch = *static_cast<thread_start_struct *>(raw);
    free(raw);
    // Below the main thread, but still in the normal class: an idle-class thread would get no
    // time at all on a busy machine, and a map transfer would stall.
    if (launch.low)
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), THREAD_LOW_NICE);
    return launch.start(launch.argument);
}

pthread_t thread_start(thread_function start, void *argument, bool low) {
    auto *launch = static_cast<thread_start_struct *>(malloc(sizeof(thread_start_struct)));
    if (!launch)
        easy_die("Failed to create thread.", 1);
    launch->start = start;
    launch->argument = argument;
    launch->low = low;

    pthread_attr_t attributes;
    pthread_t thread{};
    int ok = pthread_attr_init(&attributes) == 0;
    if (ok) {
        ok = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
             pthread_create(&thread, &attributes, thread_trampoline, launch) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!ok) {
        free(launch);
        easy_die("Failed to create thread.", 1);
    }
    return thread;
}

} // namespace

pthread_t thread_create(thread_function start, void *argument) {
    return thread_start(start, argument, true);
}

pthread_t thread_create_normal(thread_function start, void *argument) {
    return thread_start(start, argument, false);
}

int semaphore_create(semaphore_struct *s, unsigned int initial) {
    if (!s)
        return 0;
    if (sem_init(&s->handle, 0, initial) != 0) {
        s->created = 0;
        return 0;
    }
    s->created = 1;
    return 1;
}

void semaphore_wait(semaphore_struct *s) {
    if (!s || !s->created)
        return;
    while (sem_wait(&s->handle) != 0 && errno == EINTR) {
    }
}

void semaphore_release(semaphore_struct *s) {
    if (!s || !s->created)
        return;
    sem_post(&s->handle);
}

void semaphore_destroy(semaphore_struct *s) {
    if (!s || !s->created)
        return;
    sem_destroy(&s->handle);
    s->created = 0;
}

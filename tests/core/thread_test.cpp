/*
 * Exercises the threading layer: detached thread creation signalled through a semaphore, the nice
 * value of low-priority and normal threads, semaphore counting, and allocating and logging from
 * two threads at once. Each worker writes its result into a struct on the test's stack and then
 * releases that struct's semaphore. The test waits on the semaphore before reading the result or
 * destroying the semaphore.
 */
#include <atomic>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/easy.h"
#include "core/log.h"
#include "core/thread.h"

namespace {

struct CoreThreadJob {
    semaphore_struct done;
    std::atomic<int> value{0};
};

void *core_thread_worker(void *argument) {
    auto *job = static_cast<CoreThreadJob *>(argument);
    // The worker allocates and frees like the map compression thread does.
    void *p = EASY_MALLOC(1000);
    if (p) {
        memset(p, 3, 1000);
        _free(p);
    }
    // The value is stored before the release, so once semaphore_wait returns the test reads 42.
    job->value.store(42);
    semaphore_release(&job->done);
    return nullptr;
}

TEST(CoreThread, DetachedThreadRunsAndSignals) {
    CoreThreadJob job;
    ASSERT_EQ(semaphore_create(&job.done, 0), 1);
    // The thread is not joined; the semaphore wait below is the only point where the test learns
    // the worker ran.
    thread_create(core_thread_worker, &job);
    semaphore_wait(&job.done);
    EXPECT_EQ(job.value.load(), 42);
    semaphore_destroy(&job.done);
    // semaphore_destroy clears the created flag.
    EXPECT_EQ(job.done.created, 0);
}

struct CoreThreadNice {
    semaphore_struct done;
    // -100 lies outside the valid nice range of -20 to 19, so a worker that never wrote it cannot
    // match the caller's value.
    int nice = -100;
};

void *core_thread_nice(void *argument) {
    auto *job = static_cast<CoreThreadNice *>(argument);
    // getpriority may legitimately return -1, so errno is cleared first to tell a result apart
    // from an error.
    errno = 0;
    // With PRIO_PROCESS and a Linux thread id, getpriority reads that single thread's nice value.
    job->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    semaphore_release(&job->done);
    return nullptr;
}

// Background work runs below the caller; work a player waits for runs at the caller's priority.
TEST(CoreThread, LowAndNormalPriorityThreads) {
    errno = 0;
    int own = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    CoreThreadNice low, normal;
    ASSERT_EQ(semaphore_create(&low.done, 0), 1);
    ASSERT_EQ(semaphore_create(&normal.done, 0), 1);
    thread_create(core_thread_nice, &low);
    thread_create_normal(core_thread_nice, &normal);
    semaphore_wait(&low.done);
    semaphore_wait(&normal.done);
    // The normal-priority thread must inherit exactly the caller's nice value.
    EXPECT_EQ(normal.nice, own);
    if (own < 19) { // nothing is lower than the lowest
        EXPECT_GT(low.nice, own);
    }
    semaphore_destroy(&low.done);
    semaphore_destroy(&normal.done);
}

TEST(CoreThread, SemaphoreCountsReleases) {
    semaphore_struct s{};
    ASSERT_EQ(semaphore_create(&s, 1), 1);
    // Count trace: it starts at 1, this wait takes it to 0, two releases raise it to 2, and two
    // waits bring it back to 0. The non-blocking try below must therefore fail.
    semaphore_wait(&s); // the initial count
    semaphore_release(&s);
    semaphore_release(&s);
    semaphore_wait(&s);
    semaphore_wait(&s);
    EXPECT_EQ(sem_trywait(&s.handle), -1);
    semaphore_destroy(&s);
}

TEST(CoreThread, AllocatorAndLoggerFromTwoThreads) {
    int saved = g_print_to_stdout;
    // Stdout printing is turned off while 400 log lines are written, and it is restored at the
    // end.
    g_print_to_stdout = 0;
    int before = alloc_count();
    auto work = [] {
        std::vector<void *> blocks;
        for (int i = 0; i < 200; i++) {
            blocks.push_back(EASY_MALLOC(32));
            log_printf(nullptr, LOG_NOTE, "block %i", i);
        }
        for (void *p : blocks)
            _free(p);
    };
    // Both threads run the same loop at once. If every EASY_MALLOC is matched by a _free, the
    // allocation count returns to its starting value.
    std::thread other(work);
    work();
    other.join();
    EXPECT_EQ(alloc_count(), before);
    g_print_to_stdout = saved;
}

} // namespace

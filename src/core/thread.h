// Threads and the counting semaphores that guard session output buffers.
#pragma once

#include <semaphore.h>
#include <pthread.h>

using thread_function = void *(*)(void *);

// Starts a detached thread at a low priority; stops the server with "Failed to create thread."
// when the system refuses.
pthread_t thread_create(thread_function start, void *argument);
// The same at the priority of the main loop: for work a player is waiting for (the map a
// joining player is loading), which a busy machine must not starve.
pthread_t thread_create_normal(thread_function start, void *argument);

// A counting semaphore (initial count 1 for the write guards).
struct semaphore_struct {
    sem_t handle;
    int created;
};
int semaphore_create(semaphore_struct *s, unsigned int initial);
void semaphore_wait(semaphore_struct *s);
void semaphore_release(semaphore_struct *s);
void semaphore_destroy(semaphore_struct *s);

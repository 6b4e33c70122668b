// The user file writer: users/user.txt lines, iplist.dat records and connection_history.bin
// written at logins and departures are queued here and put on disk by a thread of their own,
// in batches, so the main loop never waits for a disk sync.
//
// What a crash can lose: the changes queued in the last USER_WRITER_BATCH_SECONDS (plus the
// time the batch takes to write), never a whole file: every file is written whole under a
// temporary name, synced and only then put in place. While a change is queued, every reader of
// these files (user_record_load, the name lookups, the ban test, iplist lookups) sees it as
// if it were already written. A write that fails is logged and tried again with the next batch.
//
// Readers take the queue first and open the file second, and the writer puts a file in place
// (atomically, file_replace) before it takes the written changes off the queue, so a reader
// always sees each change either in the file or in the queue.
//
// Without the thread (in-process tests, tools) every change is written at once by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr double USER_WRITER_BATCH_SECONDS = 0.25; // changes are gathered this long before a write
constexpr double USER_WRITER_RETRY_SECONDS = 1.0;  // a failed write is tried again this much later

// One queued users/user.txt line (CR LF included).
struct user_writer_record {
    int uid;
    std::string line;
};
using iplist_bytes = std::array<uint8_t, 89>;

// Starts the writer thread. Main thread, at start-up.
void user_writer_start();
// Writes everything still queued and stops the thread. Main thread, at exit.
void user_writer_stop();
// Has everything queued so far written at once and waits until it is on disk (or its write
// failed). Any thread but the writer.
void user_writer_flush();
// 1 while the thread runs.
int user_writer_running();

// Queues the line of `uid`, replacing a line of that uid still queued. Only while running.
void user_writer_record_queue(int uid, const std::string &line);
// 1 while a line of `uid` is queued (not yet written).
int user_writer_record_queued(int uid);
// Queued lines, oldest first (readers lay them over the file).
std::vector<user_writer_record> user_writer_records_pending();
// Queues an iplist.dat record. Only while running.
void user_writer_iplist_queue(const iplist_bytes &record);
// Queued iplist.dat records, oldest first.
std::vector<iplist_bytes> user_writer_iplist_pending();
// Queues the whole connection_history.bin (a newer one replaces it). Only while running.
void user_writer_history_queue(const std::array<uint8_t, 640> &bytes);

// ---- The writes themselves (users subsystem; called by the writer thread, or at once) -----

// Rewrites users/user.txt with these lines in place of the lines of their uids (appended when
// the uid has none). 1 on success, 0 when nothing was written (ERROR logged).
int user_record_write_lines(const std::vector<user_writer_record> &lines);
// Rewrites iplist.dat with these records after the ones it holds. 1 on success, 0 (WARNING
// logged) when it could not be written.
int user_iptable_write(const std::vector<iplist_bytes> &appended);
// Writes connection_history.bin. 1 on success, 0 (ERROR logged) otherwise.
int user_connection_history_write(const std::array<uint8_t, 640> &bytes);

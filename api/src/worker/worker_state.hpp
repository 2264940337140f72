#pragma once
// What one worker keeps for all of its connections: spare memory and descriptors that spare a
// request its set-up, and the counts behind the limits that hold per worker rather than per
// connection. Owned by the worker (Worker::state()) and reached through it, so two workers that
// share a thread (as in tests) keep theirs apart. Touched only on the worker's thread.
//
// It outlives the worker's event loop: coroutine frames destroyed with the loop still give
// back what they borrowed from here.
#include "app/task_faults.hpp"
#include "metrics/counters.hpp"
#include "net/pipe.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace tarvex::server {

class ConnectionBase;

// State a connection layer keeps per worker, of a type the worker does not know (its spare
// per-request parts, say). Destroyed on the worker's thread before its event loop, after the
// connections have wound down.
class WorkerLocal {
  public:
    virtual ~WorkerLocal() = default;
};

// A task of the worker that no connection owns (an HTTP/2 stream's, which outlives its
// connection): spawned under this signal's slot and listed in the worker's state while it
// runs, so that the worker can cancel it when it winds down, before the application the task
// runs in goes.
struct DetachedTask {
    boost::asio::cancellation_signal cancel;
    DetachedTask* prev = nullptr;
    DetachedTask* next = nullptr;
    bool listed = false;
};

struct WorkerState {
    WorkerState() = default;
    WorkerState(const WorkerState&) = delete;
    WorkerState& operator=(const WorkerState&) = delete;

    // ---- TLS ----------------------------------------------------------------------------
    // Handshakes holding one of the worker's places, and connections queued for a place (in
    // arrival order); the number of places is the TLS stage's max_handshakes.
    struct Handshakes {
        std::size_t in_progress = 0;
        std::deque<std::shared_ptr<ConnectionBase>> waiting;
    };
    Handshakes handshakes;

    // ---- HTTP/1.x -----------------------------------------------------------------------
    // Active parts taken by the worker's connections so far (see Http1Connection::activate).
    std::uint64_t http1_active_takings = 0;

    // ---- HTTP/2 -------------------------------------------------------------------------
    // Request header bytes held by the live streams of all HTTP/2 connections of the worker;
    // bounded by the worker's header budget.
    std::size_t http2_header_bytes = 0;
    struct StreamCensus {
        std::size_t live = 0; // streams of this worker
        std::size_t peak = 0; // most live at once since the last trim
        std::chrono::steady_clock::time_point last_trim{};
        std::size_t idle_releases = 0; // connections that went idle since the last trim
    };
    StreamCensus http2_streams;
    // The bytes of one read live only until the session has taken them, with no wait in
    // between: one buffer serves all connections, and an idle connection holds none.
    struct ReadBuffer {
        std::unique_ptr<std::uint8_t[]> bytes;
        bool lent = false;
    };
    ReadBuffer http2_read_buffer;

    // ---- bodies -------------------------------------------------------------------------
    SparePipes pipes;

    // ---- faults -------------------------------------------------------------------------
    // Exceptions that ended one of the worker's spawned tasks (see task_faults.hpp); the
    // application's tasks count here too (WorkerServices::faults).
    TaskFaults task_faults;

    // ---- metrics --------------------------------------------------------------------------
    // Where the worker's connections count; null when METRICS_PORT is unset.
    metrics::WorkerCounters* metrics = nullptr;

    // ---- tasks no connection owns ---------------------------------------------------------
    DetachedTask* detached_tasks = nullptr;
    void enlist(DetachedTask& t) noexcept {
        t.prev = nullptr;
        t.next = detached_tasks;
        if (detached_tasks != nullptr) {
            detached_tasks->prev = &t;
        }
        detached_tasks = &t;
        t.listed = true;
    }
    void delist(DetachedTask& t) noexcept {
        if (!t.listed) {
            return;
        }
        if (t.prev != nullptr) {
            t.prev->next = t.next;
        } else {
            detached_tasks = t.next;
        }
        if (t.next != nullptr) {
            t.next->prev = t.prev;
        }
        t.prev = t.next = nullptr;
        t.listed = false;
    }

    // ---- the connection layer's own -----------------------------------------------------
    // Made on first use (Worker::local); gone, and not made again, once the worker winds down.
    std::unique_ptr<WorkerLocal> local;
    const char* local_tag = nullptr;
    bool local_open = false;
};

} // namespace tarvex::server

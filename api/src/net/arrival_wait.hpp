#pragma once
// Waiting for bytes on a plain TCP socket that the caller has just read dry, without a
// system call.
//
// The event loop keeps every socket registered for edge-triggered readiness from the moment
// it opens. A plain readiness wait still re-arms that registration each time (one epoll_ctl),
// because the loop cannot know whether bytes came in since the last event. The caller can:
// when its last read left the socket dry (found nothing, or was told nothing is left behind
// it, see `read_now`), any later arrival raises a fresh edge. So this wait only queues itself
// behind the registration, and the event loop's own "an edge came with nobody waiting" mark
// makes it finish at once when bytes did come in between.
//
// Each finished wait clears that mark, so the caller must read after every wait and keep
// reading until the socket is dry before it waits again; if it stops earlier (no room,
// paused), it must read without waiting first. A wait that finds its socket closed
// or cancelled ends with `operation_aborted`, like any socket operation.
//
// Queuing behind the registration reaches into the event loop's own types, which Asio keeps
// to itself and may change in any release; this is the only file that does, and only when the
// build enables TARVEX_ASIO_INTERNALS (on by default for the Boost releases it was checked
// against). Otherwise the wait is the socket's public readiness wait, which re-arms the
// registration (one epoll_ctl per wait) and keeps the same contract: it finishes once bytes
// are there, whenever they came.
#include "mem/frame_pool.hpp"
#include "time/event_clock.hpp"

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#if TARVEX_ASIO_INTERNALS
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error                                                                                             \
    "the arrival wait's use of Asio internals needs the epoll reactor: build with -DTARVEX_ASIO_INTERNALS=OFF"
#endif

namespace tarvex {

namespace arrival_detail {

namespace asio = boost::asio;
using Reactor = asio::detail::reactor;
using ReactorOp = asio::detail::reactor_op;

// The socket's registration with its event loop, which the public socket interface keeps to
// itself.
template <class Socket> struct SocketAccess : Socket {
    static auto& implementation(Socket& socket) {
        return (socket.*(&SocketAccess::impl_)).get_implementation();
    }
};

// The event loop of the socket's context. (Not cached: a context can be destroyed and another
// made at the same address.)
template <class Socket> Reactor& reactor_of(Socket& socket) {
    return asio::use_service<Reactor>(asio::query(socket.get_executor(), asio::execution::context));
}

class Cancellation {
  public:
    Cancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int fd)
        : reactor_(reactor), data_(data), fd_(fd) {}
    void operator()(asio::cancellation_type_t type) {
        using asio::cancellation_type;
        if (!!(type & (cancellation_type::terminal | cancellation_type::partial |
                       cancellation_type::total))) {
            reactor_->cancel_ops_by_key(fd_, *data_, Reactor::read_op, this);
        }
    }

  private:
    Reactor* reactor_;
    Reactor::per_descriptor_data* data_;
    int fd_;
};

// Its block comes from the frame pool unless the handler names an allocator of its own: waits
// start and end in the same batches as the exchanges around them.
template <class Handler> class ArrivalOp final : public ReactorOp {
  public:
    using Allocator = typename std::allocator_traits<asio::associated_allocator_t<
        Handler, frame_pool::Allocator<void>>>::template rebind_alloc<ArrivalOp>;

    explicit ArrivalOp(Handler&& handler)
        : ReactorOp(boost::system::error_code{}, &perform, &complete),
          handler_(std::move(handler)) {}

    static ArrivalOp* make(Handler&& handler) {
        Allocator alloc(asio::get_associated_allocator(handler, frame_pool::Allocator<void>{}));
        ArrivalOp* mem = std::allocator_traits<Allocator>::allocate(alloc, 1);
        return ::new (static_cast<void*>(mem)) ArrivalOp(std::move(handler));
    }

  private:
    // Whenever the loop runs this wait, bytes have arrived (or the socket failed): it is done,
    // and the edge is spent until the next one.
    static status perform(ReactorOp*) { return done_and_exhausted; }

    // `owner` is null when the loop is torn down with the wait pending: the handler is then
    // only destroyed.
    static void complete(void* owner, asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
        auto* op = static_cast<ArrivalOp*>(base);
        Handler handler(std::move(op->handler_));
        const boost::system::error_code ec = op->ec_;
        Allocator alloc(asio::get_associated_allocator(handler, frame_pool::Allocator<void>{}));
        op->~ArrivalOp();
        std::allocator_traits<Allocator>::deallocate(alloc, op, 1);
        if (owner != nullptr) {
            // What the waiter does now, up to its next wait, is one event on the clock.
            event_clock::Event event;
            std::move(handler)(ec);
        }
    }

    Handler handler_;
};

struct Initiate {
    template <class Handler, class Socket>
    void operator()(Handler&& handler, Socket* socket, Reactor* loop) const {
        using Decayed = std::decay_t<Handler>;
        auto& impl = SocketAccess<Socket>::implementation(*socket);
        Reactor& reactor = *loop;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto* op = ArrivalOp<Decayed>::make(Decayed(std::forward<Handler>(handler)));
        if (slot.is_connected()) {
            op->cancellation_key_ =
                &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);
        }
        // Speculative start: the loop runs the wait at once only if an edge came in since the
        // last one was spent; otherwise it queues it without touching the registration.
        reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, op,
                         /*is_continuation=*/false, /*allow_speculative=*/true);
    }
};

} // namespace arrival_detail

// The event loop a socket's arrival waits go through. Looking it up takes a lock, so a
// connection that waits often looks it up once; it lives as long as the socket's context.
using ArrivalLoop = arrival_detail::Reactor;
template <class Socket> ArrivalLoop& arrival_loop(Socket& socket) {
    return arrival_detail::reactor_of(socket);
}

// Completes with an error code once bytes (or the peer's close, or an error) arrive on
// `socket` after the caller read it dry. See the file comment for the caller's duties.
// `loop` is `arrival_loop(socket)`.
template <class Socket, class Token>
auto async_wait_arrival(Socket& socket, ArrivalLoop& loop, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        arrival_detail::Initiate{}, token, &socket, &loop);
}

} // namespace tarvex
#else // the public readiness wait

#include <boost/asio/associator.hpp>
#include <boost/asio/socket_base.hpp>

namespace tarvex {

namespace arrival_detail {

namespace asio = boost::asio;

// Hands the wait's outcome on as one event on the clock, like every other readiness event.
// Asio sees the waiter's own executor, cancellation slot and allocator through it (the frame
// pool's when the waiter names none, as for the internal wait).
template <class Handler> struct EventHandler {
    Handler handler;
    void operator()(const boost::system::error_code& ec) {
        event_clock::Event event;
        std::move(handler)(ec);
    }
};

struct Initiate {
    template <class Handler, class Socket>
    void operator()(Handler&& handler, Socket* socket) const {
        socket->async_wait(asio::socket_base::wait_read,
                           EventHandler<std::decay_t<Handler>>{std::forward<Handler>(handler)});
    }
};

} // namespace arrival_detail

// The public wait needs nothing from the event loop; the type only keeps the callers' shape.
struct ArrivalLoop {};
template <class Socket> ArrivalLoop& arrival_loop(Socket&) {
    static constinit ArrivalLoop none{};
    return none;
}

// Completes with an error code once bytes (or the peer's close, or an error) arrive on
// `socket` after the caller read it dry. See the file comment for the caller's duties.
// `loop` is `arrival_loop(socket)`.
template <class Socket, class Token>
auto async_wait_arrival(Socket& socket, ArrivalLoop&, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        arrival_detail::Initiate{}, token, &socket);
}

} // namespace tarvex

namespace boost::asio {

template <template <typename, typename> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, tarvex::arrival_detail::EventHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type
    get(const tarvex::arrival_detail::EventHandler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const tarvex::arrival_detail::EventHandler<Handler>& h,
                    const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};

template <class Handler, class Allocator>
struct associated_allocator<tarvex::arrival_detail::EventHandler<Handler>, Allocator> {
    using type = associated_allocator_t<Handler, tarvex::frame_pool::Allocator<void>>;
    static type get(const tarvex::arrival_detail::EventHandler<Handler>& h,
                    const Allocator& = Allocator()) noexcept {
        return get_associated_allocator(h.handler, tarvex::frame_pool::Allocator<void>{});
    }
};

} // namespace boost::asio
#endif

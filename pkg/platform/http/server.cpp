// Threading: each network thread runs an io_context of its own, and every
// connection lives on one of them, so a connection's handlers never overlap
// and need no strand; one acceptor hands new connections out in turn, a
// few to each. A complete request whose stage list never blocks is served
// right there on the network thread. Any other request runs as a coroutine
// on that same thread: where it waits (the database, a bcrypt hash on the
// compute threads) it suspends and the thread serves other connections, so
// no thread is held by a wait. At most `workers` such requests run at once;
// the rest queue for a place. The coroutine writes the answer with a send
// that never waits and starts reading the next request; what such a send
// cannot finish (a slow reader, a closing answer, a fault) goes on from the
// event loop. A connection reads its next request only after the answer to
// the previous one is written, so it has at most one request in flight, and
// while that is served nothing else touches the connection.
//
// A streamed answer (Context::beginStream) is written from the request's
// coroutine as it is produced: each write sends what the socket takes at
// once and keeps at most a small bound; beyond it the coroutine suspends
// until the socket is writable again, at most the body timeout, so memory
// stays flat however slowly the client reads. The connection stays busy
// (never closed as idle, counted in flight by a stop) until the answer is
// complete.
//
// Limits against slow and greedy clients: each connection has one deadline
// for what it waits for (the next request, the rest of a header, the next
// part of a body, a slow reader of a streamed answer), a stored time that
// one periodic timer per network thread looks at (deadlines.hpp), so that
// serving a request sets no timer; the bodies of all requests in progress
// share one byte budget; the number of open connections is capped, and at
// the cap the oldest idle connection makes room; a request that waited too
// long for a place, or whose client left meanwhile, is not run. Only an
// idle connection may be closed by another thread, which is what its atomic
// state is for.
//
// The model as handlers see it (suspension points, what never to do, the
// words): docs/execution.md.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <signal.h>

#include "pkg/platform/http/admission.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/http/listener.hpp"
#include "pkg/platform/http/shared.hpp"

namespace platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using detail::Admission;
using detail::Contexts;
using detail::Listener;
using detail::Shared;

}  // namespace

std::string serve(const Engine& engine, const ServerOptions& opts) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // No request holds a network thread while it waits, so one per
    // processor keeps them all busy under load.
    unsigned ioThreads = opts.ioThreads ? opts.ioThreads : cores;
    Admission admission(opts.workers ? opts.workers : 64 * cores);

    Contexts contexts;
    for (unsigned i = 0; i < ioThreads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    Shared shared(engine, opts, admission);
    std::string failure;
    {
        Listener listener(contexts, shared);
        failure = listener.open(opts.port);
        if (failure.empty()) {
            std::optional<asio::signal_set> signals;
            // Each stop signal asks again (a second one ends the drain delay).
            std::function<void()> awaitSignal = [&] {
                signals->async_wait([&](beast::error_code ec, int) {
                    if (ec) return;
                    listener.stopAsked();
                    awaitSignal();
                });
            };
            if (opts.stopOnSignals) {
                signals.emplace(*contexts[0], SIGTERM, SIGINT);
                awaitSignal();
            }
            if (opts.onListening) opts.onListening(listener.address());
            listener.accept();
            std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
            for (auto& c : contexts) busy.push_back(asio::make_work_guard(*c));
            std::stop_callback onStop(
                opts.stop, [&contexts, &listener] { asio::post(*contexts[0], [&listener] { listener.stopAsked(); }); });
            std::vector<std::thread> threads;
            threads.reserve(ioThreads - 1);
            for (unsigned i = 1; i < ioThreads; ++i) threads.emplace_back([&c = *contexts[i]] { c.run(); });
            contexts[0]->run();
            for (auto& t : threads) t.join();
            failure = listener.failure();
        }
        // Requests still running or queued finish: their coroutines wait on
        // sockets and timers of the network threads, which run for them
        // until the last one has ended.
        if (admission.live() > 0) {
            std::vector<std::thread> threads;
            for (auto& c : contexts) {
                c->restart();
                threads.emplace_back([&c = *c, &admission] {
                    while (admission.live() > 0) c.run_for(std::chrono::milliseconds(10));
                });
            }
            for (auto& t : threads) t.join();
        }
    }
    // Connections still open close here, while `shared` is alive; the
    // acceptor's context goes first, as it may still hold a connection
    // meant for another.
    for (auto& c : contexts) c.reset();
    return failure;
}

}  // namespace platform::http

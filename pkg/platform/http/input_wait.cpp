#include "pkg/platform/http/input_wait.hpp"

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/io_context.hpp>

#include <utility>

namespace platform::http::detail {

namespace {

namespace ad = boost::asio::detail;

// One wait, queued in the event loop as its own socket operations are.
// The loop runs `perform` when input may be there and `complete` once it
// is finished (or, with no owner, when the loop is destroyed with it still
// queued).
class InputOp final : public ad::reactor_op {
public:
    explicit InputOp(std::shared_ptr<InputReader> reader)
        : ad::reactor_op(boost::system::error_code(), &InputOp::perform, &InputOp::complete),
          reader_(std::move(reader)) {}

private:
    static status perform(ad::reactor_op* base) {
        auto* op = static_cast<InputOp*>(base);
        switch (op->reader_->attempt(op->ec_, op->bytes_transferred_)) {
            case InputReader::Attempt::later: return not_done;
            case InputReader::Attempt::done: return done;
            case InputReader::Attempt::drained: return done_and_exhausted;
        }
        return done;
    }

    static void complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
        auto* op = static_cast<InputOp*>(base);
        auto reader = std::move(op->reader_);
        const auto ec = op->ec_;
        const auto n = op->bytes_transferred_;
        delete op;
        if (owner) reader->done(ec, n);
    }

    std::shared_ptr<InputReader> reader_;
};

}  // namespace

void InputSocket::awaitInput(std::shared_ptr<InputReader> reader) {
    auto& io =
        static_cast<boost::asio::io_context&>(boost::asio::query(get_executor(), boost::asio::execution::context));
    auto& reactor = boost::asio::use_service<ad::reactor>(io);
    auto& impl = impl_.get_implementation();
    // Speculative: the reader is tried at once unless the loop knows the
    // socket is drained, and queueing a read then needs no new registration.
    reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, new InputOp(std::move(reader)), false,
                     true);
}

}  // namespace platform::http::detail

/*
 * Bridges callbacks from the TCP stack to coroutines that read and write one connection. Each
 * callback changes the shared LinkState and cancels a timer, which wakes the coroutine sleeping on
 * it; the coroutine then checks the state again. The link's operations first enter the stack's
 * strand, because the state has no lock of its own. Once `gone` is set, the link makes no more
 * stack calls with the connection's id.
 */
#include "tunnel/tunnel_link.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vtr::tunnel {

namespace asio = boost::asio;

netstack::ConnectionEvents LinkState::events(const std::shared_ptr<LinkState>& self) {
    // The state owns a reference to the stack, so callbacks holding the state strongly could form
    // an ownership cycle. With a weak reference, an event that comes after the state's release
    // does nothing.
    std::weak_ptr<LinkState> weak = self;
    netstack::ConnectionEvents e;
    e.on_connect = [weak](netstack::ConnectOutcome outcome) {
        if (auto s = weak.lock()) {
            s->outcome = outcome;
            if (outcome != netstack::ConnectOutcome::connected) s->gone = true;
            s->connected.cancel();
        }
    };
    e.on_receive = [weak](std::span<const std::uint8_t> bytes) {
        if (auto s = weak.lock()) {
            s->received.insert(s->received.end(), bytes.begin(), bytes.end());
            s->readable.cancel();
        }
    };
    e.on_peer_finished = [weak] {
        if (auto s = weak.lock()) {
            s->peer_finished = true;
            s->readable.cancel();
        }
    };
    e.on_writable = [weak] {
        if (auto s = weak.lock()) s->writable.cancel();
    };
    e.on_end = [weak](netstack::ConnectionEnd) {
        if (auto s = weak.lock()) s->end();
    };
    return e;
}

// Leaves `outcome` untouched: a connect still waiting finds it empty with `gone` set, and so can
// tell an ended tunnel from a timeout.
void LinkState::end() {
    gone = true;
    readable.cancel();
    writable.cancel();
    connected.cancel();
}

// Sleeps until an event cancels the timer; resumes on the strand.
asio::awaitable<void> wait_for_event(asio::steady_timer& t, const netstack::NetStack::Strand& strand) {
    // Setting the expiry also cancels a wait already pending on this timer, so each timer serves
    // one waiter at a time. The tuple form returns the cancellation as a value instead of throwing
    // it.
    t.expires_at(asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::bind_executor(strand, asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<void> enter(const netstack::NetStack::Strand& strand) {
    co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
}

namespace {

class TunnelLink : public link::DeviceLink {
public:
    explicit TunnelLink(std::shared_ptr<LinkState> s) : s_(std::move(s)) {}

    ~TunnelLink() override {
        // The destructor may run outside the strand, so the close is posted; the captured pointer
        // keeps the state alive until then.
        asio::post(s_->stack->strand(), [s = s_] {
            if (!s->gone) s->stack->close(s->id);
            s->gone = true;
        });
    }

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        co_await enter(s_->stack->strand());
        for (;;) {
            std::size_t available = s_->received.size() - s_->read_offset;
            if (available > 0) {
                std::size_t n = std::min(available, buf.size());
                std::memcpy(buf.data(), s_->received.data() + s_->read_offset, n);
                // Advancing an offset avoids shifting the remaining bytes: 10 bytes read through a
                // 4-byte buffer give 4, 4 and 2, and the last read clears the vector.
                s_->read_offset += n;
                if (s_->read_offset == s_->received.size()) {
                    s_->received.clear();
                    s_->read_offset = 0;
                }
                if (!s_->gone) s_->stack->consume(s_->id, n);
                co_return n;
            }
            // Tested only after the buffered bytes are used up, so data received before the end is
            // still delivered.
            if (s_->peer_finished || s_->gone || buf.empty()) co_return std::size_t{0};
            co_await wait_for_event(s_->readable, s_->stack->strand());
        }
    }

    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        co_await enter(s_->stack->strand());
        while (!data.empty()) {
            if (s_->gone) co_return ErrorChain("Die Verbindung durch den Tunnel ist beendet");
            // The stack may take only part: if 6 of 10 bytes fit, the other 4 wait for
            // on_writable.
            std::size_t n = s_->stack->send(s_->id, data);
            data = data.subspan(n);
            if (!data.empty()) co_await wait_for_event(s_->writable, s_->stack->strand());
        }
        co_return success();
    }

    asio::awaitable<void> shutdown_write() override {
        co_await enter(s_->stack->strand());
        if (!s_->gone) s_->stack->shutdown_write(s_->id);
    }

private:
    std::shared_ptr<LinkState> s_;
};

}  // namespace

std::unique_ptr<link::DeviceLink> make_tunnel_link(std::shared_ptr<LinkState> state) {
    return std::make_unique<TunnelLink>(std::move(state));
}

}  // namespace vtr::tunnel

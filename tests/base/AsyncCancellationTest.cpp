/*
 * Checks how waits on timers and GIO calls end: at their deadline, with data, with an error or by
 * cancellation. Each coroutine test drives its tasks through a MainLoopPump, whose clock moves
 * when the test advances it, so hour-long sleeps cost no real time. A task is started, the loop is
 * run until the task is suspended, and then the test advances time, cancels or destroys it.
 * Cancelled waits surface as CancelledError from the task's value, and the tests also look for
 * what a wait might leave behind, such as armed timers or a pending stream operation.
 */
#include "base/async/Async.h"
#include "support/MainLoopPump.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace pellomar {
namespace {

using namespace std::chrono_literals;

TEST(AsyncCancellation, TokensCallbacksAndLinkedSources)
{
    // A token without a source can never be cancelled. GIO functions take its null cancellable to
    // mean a call that cannot be cancelled.
    const CancellationToken never;
    EXPECT_FALSE(never.isCancelled());
    EXPECT_EQ(never.cancellable(), nullptr);
    EXPECT_NO_THROW(never.throwIfCancelled());

    CancellationSource parent;
    CancellationSource child(parent.token());
    const auto token = parent.token();
    int calls = 0;
    auto registration = token.onCancel([&] { ++calls; });
    int droppedCalls = 0;
    auto dropped = token.onCancel([&] { ++droppedCalls; });
    // Dropping the registration before the cancel withdraws the callback, which is why
    // droppedCalls stays 0. The other registration is kept in a variable so that its callback
    // remains in place.
    dropped.reset();

    child.cancel(); // a child does not cancel its parent
    EXPECT_FALSE(token.isCancelled());
    EXPECT_EQ(calls, 0);

    CancellationSource sibling(parent.token());
    parent.cancel();
    // The second cancel has no effect: calls is 1 below, not 2.
    parent.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_TRUE(sibling.isCancelled());
    EXPECT_TRUE(g_cancellable_is_cancelled(token.cancellable()));
    EXPECT_THROW(token.throwIfCancelled(), CancelledError);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(droppedCalls, 0);

    int late = 0;
    auto lateRegistration = token.onCancel([&] { ++late; }); // already cancelled: runs at once
    EXPECT_EQ(late, 1);

    CancellationSource orphan(parent.token()); // created under a cancelled parent
    EXPECT_TRUE(orphan.isCancelled());
}

Task<std::string> napper(std::string name, std::chrono::nanoseconds duration, CancellationToken token,
                         std::vector<std::string>& order)
{
    // A cancelled sleep throws here, so the name is recorded only after a sleep that ran its full
    // time. The order vector is held by reference and must outlive the task.
    co_await sleepFor(duration, token);
    order.push_back(name);
    co_return name;
}

TEST(AsyncCancellation, SleepsEndAtTheirDeadlinesInOrder)
{
    MainLoopPump pump;
    std::vector<std::string> order;
    // The longest sleep is started first, so the expected order can only come from the deadlines
    // and not from the order of starting.
    auto thirty = pump.start(napper("30", 30s, {}, order));
    auto ten = pump.start(napper("10", 10s, {}, order));
    // The lambda is named because a coroutine reaches its captures through the closure object,
    // which must live until the coroutine ends.
    auto chained = [&]() -> Task<void> {
        co_await sleepFor(20s);
        order.push_back("20");
        co_await sleepFor(5s); // armed at 20 s, due at 25 s: inside the same step
        order.push_back("25");
    };
    auto twentyFive = pump.start(chained());

    pump.advance(10s - 1ns);
    EXPECT_TRUE(order.empty());
    pump.advance(1ns);
    EXPECT_EQ(order, (std::vector<std::string>{"10"}));
    // Moves the clock from 10 s to 60 s in one step. The second sleep of the chain must count from
    // 20 s, not from 60 s, to end at 25 s and so come before "30".
    pump.advance(50s);
    EXPECT_EQ(order, (std::vector<std::string>{"10", "20", "25", "30"}));
    EXPECT_TRUE(thirty.done() && ten.done() && twentyFive.done());
    EXPECT_EQ(pump.clock().armedTimers(), 0u);
}

TEST(AsyncCancellation, CancellingASleepWakesItAtOnce)
{
    MainLoopPump pump;
    std::vector<std::string> order;
    CancellationSource source;
    auto sleeping = pump.start(napper("slept", 60s, source.token(), order));
    pump.runUntilIdle();
    // The armed timer shows that the task has reached its sleep; otherwise the cancel would test
    // the path where no wait begins.
    EXPECT_EQ(pump.clock().armedTimers(), 1u);

    source.cancel();
    EXPECT_FALSE(sleeping.done()); // resumed from the loop, not inside cancel()
    pump.runUntilIdle();           // no time passes
    ASSERT_TRUE(sleeping.done());
    EXPECT_THROW(sleeping.value(), CancelledError);
    EXPECT_EQ(pump.clock().armedTimers(), 0u);
    EXPECT_TRUE(order.empty());

    // Already cancelled: no wait at all; a zero duration does not wait either.
    EXPECT_THROW(pump.run(napper("late", 60s, source.token(), order)), CancelledError);
    EXPECT_EQ(pump.run(napper("zero", 0s, {}, order)), "zero");
}

TEST(AsyncCancellation, CancellingFromAnotherThreadWakesTheSleeperOnItsOwnThread)
{
    MainLoopPump pump;
    SerialQueue queue("test.canceller");
    CancellationSource source;
    std::thread::id resumedOn;
    auto sleeper = [&]() -> Task<void> {
        try {
            // The clock is not advanced in this test, so nothing but the cancel can end this
            // sleep.
            co_await sleepFor(3600s, source.token());
        } catch (const CancelledError&) {
            resumedOn = std::this_thread::get_id();
            // Rethrown so that the task itself ends with CancelledError, which the test reads from
            // started.value().
            throw;
        }
    };
    auto started = pump.start(sleeper());
    pump.runUntilIdle();
    // The posted work holds its own copy of the source, and cancelling the copy cancels the tokens
    // of the original.
    queue.post([source] { source.cancel(); });
    // Running until idle would not do here: the loop may have nothing to do before the other
    // thread has cancelled.
    ASSERT_TRUE(pump.runUntil([&] { return started.done(); }));
    EXPECT_THROW(started.value(), CancelledError);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// Both ends of a pipe as GIO streams; nothing is written unless a test does.
struct Pipe {
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        // TRUE hands the descriptor to the stream, which closes it when it is disposed of, so the
        // destructor only has to drop the references.
        input = g_unix_input_stream_new(fds[0], TRUE);
        output = g_unix_output_stream_new(fds[1], TRUE);
    }
    ~Pipe()
    {
        g_object_unref(input);
        g_object_unref(output);
    }
    GInputStream* input;
    GOutputStream* output;
};

Task<gssize> readSome(GInputStream* stream, std::array<char, 16>& buffer, CancellationToken token, int& starts)
{
    // The first function starts the call with the cancellable, callback and data it is given, and
    // the finish function turns the result into the awaited value. The buffer is filled while the
    // coroutine is suspended, so it belongs to the caller and must outlive the read.
    co_return co_await awaitAsync(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            ++starts;
            g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, cancellable, done, data);
        },
        g_input_stream_read_finish, token);
}

TEST(AsyncCancellation, AwaitAsyncReadsAndIsCancelledWhileWaitingForData)
{
    MainLoopPump pump;
    Pipe pipe;
    std::array<char, 16> buffer{};
    int starts = 0;

    // Five bytes fit in the pipe's buffer, so this blocking write returns although nobody is
    // reading yet.
    ASSERT_TRUE(g_output_stream_write_all(pipe.output, "hello", 5, nullptr, nullptr, nullptr));
    // A read ends with what is available, here 5 bytes, without waiting to fill all 16.
    EXPECT_EQ(pump.run(readSome(pipe.input, buffer, {}, starts)), 5);
    EXPECT_EQ(std::string(buffer.data(), 5), "hello");

    CancellationSource source;
    auto reading = pump.start(readSome(pipe.input, buffer, source.token(), starts));
    pump.runUntilIdle();
    EXPECT_FALSE(reading.done()); // no data comes
    source.cancel();
    ASSERT_TRUE(pump.runUntil([&] { return reading.done(); }));
    EXPECT_THROW(reading.value(), CancelledError);
    // A stream allows one operation at a time, so a flag left set would make later reads fail as
    // pending.
    EXPECT_FALSE(g_input_stream_has_pending(pipe.input));

    EXPECT_THROW(pump.run(readSome(pipe.input, buffer, source.token(), starts)), CancelledError);
    EXPECT_EQ(starts, 2); // a cancelled token never starts the call
}

// A loopback port that nobody listens on (bound once, then released).
guint16 closedPort()
{
    GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the kernel choose a free port, so the number has to be read back from the bound
    // socket before it is closed.
    GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
    EXPECT_TRUE(g_socket_bind(socket, any, FALSE, nullptr));
    GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
    const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(loopback);
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    return port;
}

TEST(AsyncCancellation, AwaitAsyncThrowsTypedGErrors)
{
    MainLoopPump pump;
    // A connection refused on loopback: an asynchronous GIO call that fails, on this context alone.
    auto connect = [](guint16 port) -> Task<void> {
        GSocketClient* client = g_socket_client_new();
        // Makes the client connect directly, whatever proxy the system has configured.
        g_socket_client_set_enable_proxy(client, FALSE);
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, port);
        // Runs on both the normal and the failing path. The references are held across the await
        // because the connection attempt still uses these objects while the coroutine is
        // suspended.
        auto release = [&] {
            g_object_unref(address);
            g_object_unref(loopback);
            g_object_unref(client);
        };
        try {
            GSocketConnection* connection = co_await awaitAsync(
                [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
                    g_socket_client_connect_async(client, G_SOCKET_CONNECTABLE(address), cancellable, done, data);
                },
                g_socket_client_connect_finish);
            g_object_unref(connection);
        } catch (...) {
            release();
            throw;
        }
        release();
    };
    try {
        pump.run(connect(closedPort()));
        ADD_FAILURE() << "connected to a closed port";
    } catch (const GLibError& error) {
        EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) << error.what();
        EXPECT_EQ(error.domain(), G_IO_ERROR);
        EXPECT_NE(std::string(error.what()), "");
    }
}

TEST(AsyncCancellation, DestroyingATaskWaitingOnIoCancelsTheCall)
{
    MainLoopPump pump;
    Pipe pipe;
    std::array<char, 16> buffer{};
    int starts = 0;
    {
        // Leaving the block destroys the run, and the suspended coroutine with it. The pipe and
        // buffer are declared outside because the read can still be pending at that point.
        OwnedRun run(readSome(pipe.input, buffer, {}, starts));
        // The read must have been started before the run is dropped, which the pending flag
        // confirms.
        pump.runUntilIdle();
        EXPECT_TRUE(g_input_stream_has_pending(pipe.input));
    }
    // The read ends (cancelled) without resuming the freed coroutine.
    EXPECT_TRUE(pump.runUntil([&] { return !g_input_stream_has_pending(pipe.input); }));
}

} // namespace
} // namespace pellomar

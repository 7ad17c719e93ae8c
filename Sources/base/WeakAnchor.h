#pragma once

// "Is the object still there after the wait?" for an object with one owner: a callback or a coroutine that may
// outlive it holds a WeakRef, and asks it for the object after each wait.
//
// The object keeps a WeakAnchor as its LAST member and calls invalidate() first thing in its destructor, so that no
// callback reaches it while its other members are going. A WeakRef is read on the thread that made the anchor (the
// main thread, for everything in the shell): there the answer cannot change between the check and the use. A read
// on another thread would race the owner's destructor, so it ends the process instead of answering.
//
// An object that work on other threads must keep alive (the recorder) or whose own coroutines run on it across
// waits (the bridges) is shared, and holds itself with enable_shared_from_this instead.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace pellomar {

template <class T>
class WeakAnchor;

template <class T>
class WeakRef {
public:
    WeakRef() = default;

    // The object, or null once its anchor has been invalidated (or for a WeakRef made empty).
    T* get() const
    {
        const auto cell = cell_.lock();
        if (!cell)
            return nullptr;
        if (cell->thread != std::this_thread::get_id()) {
            std::fputs("A weak anchor was read off its owner's thread\n", stderr);
            std::abort();
        }
        return cell->object;
    }
    explicit operator bool() const { return get() != nullptr; }

private:
    friend class WeakAnchor<T>;
    struct Cell {
        T* object;
        std::thread::id thread;
    };
    explicit WeakRef(std::weak_ptr<const Cell> cell) : cell_(std::move(cell)) {}

    std::weak_ptr<const Cell> cell_;
};

template <class T>
class WeakAnchor {
public:
    explicit WeakAnchor(T* object)
        : cell_(std::make_shared<const Cell>(Cell{object, std::this_thread::get_id()}))
    {
    }
    ~WeakAnchor() { invalidate(); }
    // The owner's address is in it: it neither copies nor moves.
    WeakAnchor(const WeakAnchor&) = delete;
    WeakAnchor& operator=(const WeakAnchor&) = delete;

    WeakRef<T> weak() const { return WeakRef<T>(cell_); }
    // Every WeakRef answers null from now on.
    void invalidate() { cell_.reset(); }

private:
    using Cell = typename WeakRef<T>::Cell;
    std::shared_ptr<const Cell> cell_;
};

} // namespace pellomar

#pragma once
// A cloud read awaited for at most a while: no value when the cloud has not answered by
// then (the read runs on and its answer is dropped).
#include <QElapsedTimer>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>
#include <optional>

namespace lancloud {

namespace detail {
template <class T>
QCoro::Task<> keep(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> into)
{
    T value = co_await std::move(task);
    *into = std::move(value);
}
} // namespace detail

// ms < 0: waits for the answer however long it takes.
template <class T>
QCoro::Task<std::optional<T>> answerWithin(QCoro::Task<T> task, int ms)
{
    if (ms < 0) {
        T value = co_await std::move(task);
        co_return std::optional<T>(std::move(value));
    }
    auto answer = std::make_shared<std::optional<T>>();
    detail::keep(std::move(task), answer);
    QElapsedTimer waited;
    waited.start();
    while (!*answer && waited.elapsed() < ms)
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    co_return std::move(*answer);
}

} // namespace lancloud

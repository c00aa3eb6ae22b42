// Tasks 0 .. count - 1 shared out among worker threads as each becomes free. What a task
// computes must not depend on which worker runs it: callers give each task its own
// destination and combine the destinations in task order afterwards.
#ifndef FIT_WORKERS_H
#define FIT_WORKERS_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

// Runs task(index, worker) for every index, on up to `threads` workers (worker 0 is the
// calling thread). A worker that cannot be started leaves its share to the others; the
// first exception a task throws is thrown again here once every worker has stopped.
template <class Task> void runTasks(int32_t threads, int32_t count, Task task) {
    const int32_t workers = std::max(1, std::min(threads, count));
    std::atomic<int32_t> next(0);
    std::atomic<bool> failed(false);
    std::exception_ptr error;
    std::vector<std::exception_ptr> errors(static_cast<size_t>(workers));
    auto work = [&](int32_t worker) {
        try {
            for (int32_t index = next++; index < count && !failed; index = next++)
                task(index, worker);
        } catch (...) {
            errors[size_t(worker)] = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> started;
    try {
        started.reserve(size_t(workers - 1));
        for (int32_t w = 1; w < workers; ++w)
            started.emplace_back(work, w);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    work(0);
    for (std::thread& t : started)
        t.join();
    for (const std::exception_ptr& e : errors)
        if (e && !error)
            error = e;
    if (error)
        std::rethrow_exception(error);
}

#endif

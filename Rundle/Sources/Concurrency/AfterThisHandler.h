#pragma once

// Work that a handler leaves to be done as soon as it has returned, gathered per thread.

#include <functional>

#include "Concurrency/Executor.h"

namespace Concurrency {

/// Runs `work` on `executor` once the handler now running on this thread has returned. Work added
/// on one thread before then is gathered into one handler deferred to this thread's own queue: a
/// turn of an actor that leaves many things due costs one hand-off. A short batch (up to three
/// pieces) runs there in the order it was added, and no other thread is woken for it. From four
/// pieces on, the later half is posted when the batch starts, so that another thread of the
/// context (woken if idle) runs it while this thread runs the first half: meant for pieces that do
/// not depend on each other and each take a while, such as a write to each of many sockets, the
/// last of which is then done in about half the time. There is no order between the halves.
/// The work runs outside any strand the adding handler was on. On a thread that took a strand's
/// turn inside a RunHere scope, the batch runs on that thread when the scope ends, all of it, in
/// order, unless the scope hands it over to the context first. From any other thread that is not
/// running a handler of `executor`'s context, the work is posted and may run at once on another
/// thread.
/// What `work` throws is dropped. Throws std::bad_alloc when the work cannot be queued (it is then
/// not queued).
void afterThisHandler(const Executor& executor, std::function<void()> work);

}  // namespace Concurrency

#pragma once

// The executor types every module uses to run coroutines on the shared runtime.

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

namespace Concurrency {

/// Any executor of an io_context (the shared runtime's, a strand's, a test's own context).
using Executor = asio::any_io_executor;

/// A strand: handlers and coroutines on it never run concurrently. An actor's state lives on one.
using Strand = asio::strand<Executor>;

}  // namespace Concurrency

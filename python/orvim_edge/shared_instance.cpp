// Shared-instance election, heartbeat and lease release (see
// shared_instance.hpp).
#include "python/orvim_edge/shared_instance.hpp"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "python/orvim_edge/run_async.hpp"

namespace orvim::py::edge_mod {
namespace {

constexpr std::string_view kTarget = "orvim_edge::python";
using persist::federation::SharedInstanceLease;

// Runs on its own thread and calls the directory directly, not through run_async. Its arguments
// are taken by value, so the thread shares ownership of the stop signal and the directory and
// keeps its own lease. However the loop ends, the outcome is only logged.
void heartbeat_loop(std::shared_ptr<HeartbeatStop> stop,
                    std::shared_ptr<persist::federation::FederationDirectory> directory, SharedInstanceLease lease,
                    std::chrono::milliseconds interval) {
  const std::string name = lease.instance_name;
  int errors = 0;
  for (;;) {
    {
      std::unique_lock l(stop->mu);
      // The predicate is checked before sleeping and after each wakeup, so a stop sent earlier is
      // not missed and a spurious wakeup does not cut the interval short. False means the interval
      // passed. The lock ends with this block and is not held during the directory call.
      if (stop->cv.wait_for(l, interval, [&] { return stop->stopped; })) {
        ORVIM_LOG(Info, kTarget, "shared-instance heartbeat: shutdown signal received; exiting loop",
                  log::field("instance_name", name));
        return;
      }
    }
    // Two layers to tell apart: a failed result is a backend error, a result holding an empty
    // optional means the lease is lost, and a result holding a lease means it was renewed.
    auto beat = directory->heartbeat_shared_instance(lease);
    if (beat && *beat) {
      // The next heartbeat must present the lease as the directory last returned it, not the one
      // first acquired.
      lease = **beat;
      errors = 0;
      continue;
    }
    if (beat) {
      ORVIM_LOG(Error, kTarget,
                "Reticulum shared-instance lease was stolen (sibling promoted; this process is demoted to a stale "
                "server). Restart this worker to re-elect.",
                log::field("instance_name", name));
      return;
    }
    ++errors;
    ORVIM_LOG(Warn, kTarget, "shared-instance heartbeat backend error", log::field("instance_name", name),
              log::field("error", beat.error().message), log::field("consecutive_errors", static_cast<std::uint64_t>(errors)));
    // Errors one to five go back to the wait, so retries come at the normal interval. At the
    // default 10 s the sixth falls at least 60 s after the last success; a success after the fifth
    // starts again from 0.
    if (errors >= kHeartbeatMaxErrors) {
      ORVIM_LOG(Error, kTarget,
                "shared-instance heartbeat: 6 consecutive backend errors — abandoning heartbeat task. Lease will "
                "expire after the staleness window.",
                log::field("instance_name", name));
      return;
    }
  }
}

}  // namespace

std::string lease_hostname() {
  for (const char* var : {"HOSTNAME", "COMPUTERNAME"}) {
    const char* v = std::getenv(var);
    // A value that is not valid UTF-8 is passed over like an unset one, and the next variable is
    // tried.
    if (v != nullptr && is_valid_utf8(v)) return v;
  }
  return "unknown";
}

std::optional<SharedInstanceLease> elect_shared_instance(
    const SharedSpawner& spawner, const std::shared_ptr<persist::federation::FederationDirectory>& directory,
    const std::string& instance_name) {
  const long pid = static_cast<long>(::getpid());
  const auto owner_pid = static_cast<std::int32_t>(pid > INT32_MAX ? INT32_MAX : pid);
  const std::string host = lease_hostname();
  // The lease is a database round trip (a Postgres pool may first have to
  // connect); nothing on the runtime needs the interpreter, so the host's
  // other threads keep running while this one waits.
  auto won = without_gil([&] {
    // The task captures copies, so it owns all it uses on the engine's worker. The result has two
    // layers: an error becomes the RuntimeError below, while an empty optional is a normal
    // outcome, the client role.
    return run_async<persist::federation::DirResult<std::optional<SharedInstanceLease>>>(
        *spawner, [directory, instance_name, owner_pid, host] {
          return directory->try_acquire_shared_instance(instance_name, owner_pid, host, std::nullopt);
        });
  });
  if (!won) {
    throw_py({ExcClass::RuntimeError,
              "try_acquire_shared_instance(" + instance_name + "): " + won.error().message});
  }
  ORVIM_LOG(Info, kTarget, "Reticulum shared-instance election complete", log::field("instance_name", instance_name),
            log::field("elected_role", *won ? "server" : "client"));
  return *won;
}

// Call it only when cleanup holds no running heartbeat: assigning to a std::thread that is still
// joinable terminates the process. The stop signal is created first because the new thread takes a
// share of it.
void start_heartbeat(LeaseCleanup& cleanup, std::chrono::milliseconds interval) {
  cleanup.heartbeat_stop = std::make_shared<HeartbeatStop>();
  cleanup.heartbeat = std::thread(heartbeat_loop, cleanup.heartbeat_stop, cleanup.directory, cleanup.lease, interval);
  // Linux limits a thread name to 15 characters plus the terminator, and this one uses all 15; a
  // longer name would be rejected and not set.
  pthread_setname_np(cleanup.heartbeat.native_handle(), "orvim-edge-beat");
}

// Both tests let it run on a cleanup whose heartbeat never started or was already joined. The loop
// sees the signal only in its wait, so the join can last as long as a renewal in progress.
void stop_heartbeat(LeaseCleanup& cleanup) {
  if (cleanup.heartbeat_stop) cleanup.heartbeat_stop->send();
  if (cleanup.heartbeat.joinable()) cleanup.heartbeat.join();
}

void release_lease(LeaseCleanup cleanup, const SharedSpawner& spawner, bool on_drop) {
  // Joined before the release is spawned, so no renewal from this process can overlap or follow
  // it.
  stop_heartbeat(cleanup);
  auto directory = cleanup.directory;
  auto lease = cleanup.lease;
  const std::string& name = cleanup.instance_name;
  std::optional<std::string> failure;
  // A directory error and a lost runtime both end up as text in failure, so the logging below
  // needs only one test for either.
  try {
    auto released = run_async<persist::federation::DirResult<void>>(
        *spawner, [directory, lease] { return directory->release_shared_instance_lease(lease); });
    if (!released) failure = released.error().message;
  } catch (const RunAsyncFault& f) {
    // The runtime is gone (the engine shut it down): the lease ages out.
    failure = f.what();
  }
  if (!failure) {
    if (on_drop) {
      ORVIM_LOG(Info, kTarget, "PyEdge::drop: shared-instance lease released (no explicit close() called)",
                log::field("instance_name", name));
    } else {
      ORVIM_LOG(Info, kTarget, "Reticulum shared-instance lease released on close",
                log::field("instance_name", name));
    }
    return;
  }
  if (on_drop) {
    ORVIM_LOG(Warn, kTarget,
              "PyEdge::drop: shared-instance lease release failed; lease will age out via staleness window",
              log::field("instance_name", name), log::field("error", *failure));
  } else {
    ORVIM_LOG(Warn, kTarget,
              "Reticulum shared-instance lease release failed; lease will age out via staleness window "
              "(ownership-checked release is a no-op when a sibling already stole the lease)",
              log::field("instance_name", name), log::field("error", *failure));
  }
}

}  // namespace orvim::py::edge_mod

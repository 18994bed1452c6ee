// ctest-label: threads
#include "rpc/task_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "json/json_text.h"
#include "lifecycle/lifecycle.h"

namespace brimvale {
namespace {

// Turns a failed call into "error:" and its code, so that a broken lock shows up as a readable
// mismatch in the comparisons.
std::string snapshot_text(TaskRegistry& tasks, std::string_view id) {
  auto snap = tasks.task_snapshot(id);
  if (!snap) return "error:" + snap.error().code;
  return to_json_text(*snap);
}

// The text of a record that nobody has touched. An unset error and an empty result both print as
// null, and the cancel flag does not appear at all.
constexpr std::string_view kFreshSnapshot =
    R"({"bytesDone":0,"bytesTotal":0,"error":null,"result":null,"state":"running"})";

TEST(TaskRegistry, NewTaskSnapshotAndRealIds) {
  TaskRegistry tasks;
  auto a = tasks.create_task();
  auto b = tasks.create_task();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  // 12 random bytes at two hex digits each give 24 characters.
  for (const std::string& id : {a->id, b->id}) {
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_EQ(snapshot_text(tasks, a->id), kFreshSnapshot);
}

TEST(TaskRegistry, UnknownAndEmptyIdsAreMissingNotErrors) {
  TaskRegistry tasks;
  ASSERT_TRUE(tasks.create_task());
  // The polled id may be empty, no hex, or hex of the wrong length; the lookup does not check its
  // form, it just finds no entry. Cancelling or forgetting such an id succeeds, so a caller may
  // repeat either one.
  for (std::string_view id : {"", "nope", "0000"}) {
    EXPECT_EQ(snapshot_text(tasks, id), R"({"state":"missing"})") << id;
    EXPECT_TRUE(tasks.request_cancel(id)) << id;
    EXPECT_TRUE(tasks.forget_task(id)) << id;
  }
}

TEST(TaskRegistry, RecordOperationsShowInTheSnapshot) {
  // Each row applies its body to a fresh record and compares the whole snapshot, so a field
  // changed by mistake shows too. The last row uses 2^53 = 9007199254740992, the end of the range
  // in which a double holds every whole number, because the snapshot converts its counters to
  // double.
  struct Case {
    const char* name;
    void (*body)(TaskRecord&);
    std::string_view snapshot;
  } cases[] = {
      {"progress",
       [](TaskRecord& r) {
         r.set_bytes_total(1000);
         // 1500 of 1000 must come back unchanged: the count is not clamped to the total.
         r.set_bytes_done(1500);
       },
       R"({"bytesDone":1500,"bytesTotal":1000,"error":null,"result":null,"state":"running"})"},
      {"finish", [](TaskRecord& r) { r.finish(object_from_pairs({{"path", "/w/out.bin"}})); },
       R"({"bytesDone":0,"bytesTotal":0,"error":null,"result":{"path":"/w/out.bin"},"state":"done"})"},
      {"fail", [](TaskRecord& r) { r.fail("ffmpeg_failed"); },
       R"({"bytesDone":0,"bytesTotal":0,"error":"ffmpeg_failed","result":null,"state":"error"})"},
      {"fail_if_running while running", [](TaskRecord& r) { r.fail_if_running("network"); },
       R"({"bytesDone":0,"bytesTotal":0,"error":"network","result":null,"state":"error"})"},
      {"fail_if_running after finish",
       [](TaskRecord& r) {
         r.finish(JsonValue(true));
         // Comes too late: the state is already "done", so neither the state nor the error may
         // change.
         r.fail_if_running("network");
       },
       R"({"bytesDone":0,"bytesTotal":0,"error":null,"result":true,"state":"done"})"},
      {"fail_if_running after cancel",
       [](TaskRecord& r) {
         r.mark_cancelled();
         r.fail_if_running("network");
       },
       R"({"bytesDone":0,"bytesTotal":0,"error":null,"result":null,"state":"cancelled"})"},
      {"large counts", [](TaskRecord& r) { r.set_bytes_done(std::uint64_t{1} << 53); },
       R"({"bytesDone":9007199254740992,"bytesTotal":0,"error":null,"result":null,"state":"running"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRegistry tasks;
    auto task = tasks.create_task();
    ASSERT_TRUE(task);
    c.body(*task->record);
    EXPECT_EQ(snapshot_text(tasks, task->id), c.snapshot);
  }
}

TEST(TaskRegistry, CancelSetsTheFlagButNeverTheState) {
  TaskRegistry tasks;
  auto running = tasks.create_task();
  auto done = tasks.create_task();
  ASSERT_TRUE(running && done);
  // Finished before the cancel below, to show that a late request is accepted but leaves the
  // outcome alone.
  done->record->finish(JsonValue(1));

  EXPECT_FALSE(running->record->cancel_requested());
  ASSERT_TRUE(tasks.request_cancel(running->id));
  EXPECT_TRUE(running->record->cancel_requested());
  // Still equal to the fresh text although the flag is set, because only the worker may turn a
  // request into "cancelled".
  EXPECT_EQ(snapshot_text(tasks, running->id), kFreshSnapshot);

  ASSERT_TRUE(tasks.request_cancel(done->id));
  EXPECT_EQ(snapshot_text(tasks, done->id),
            R"({"bytesDone":0,"bytesTotal":0,"error":null,"result":1,"state":"done"})");
}

TEST(TaskRegistry, CancelAllReachesEveryLiveRecordForgottenOrNot) {
  TaskRegistry tasks;
  auto held = tasks.create_task();
  auto forgotten = tasks.create_task();
  auto released = tasks.create_task();
  ASSERT_TRUE(held && forgotten && released);
  ASSERT_TRUE(tasks.forget_task(forgotten->id));  // its worker still holds it
  ASSERT_TRUE(tasks.forget_task(released->id));
  // Watches the record without keeping it alive. Once the registry and this test have both let go,
  // only an expired entry remains in created_; no new task sweeps it out before the cancel, so
  // request_cancel_all() has to step over it.
  std::weak_ptr<TaskRecord> gone = released->record;
  released->record.reset();
  ASSERT_TRUE(gone.expired());

  ASSERT_TRUE(tasks.request_cancel_all());
  EXPECT_TRUE(held->record->cancel_requested());
  EXPECT_TRUE(forgotten->record->cancel_requested());
  EXPECT_EQ(snapshot_text(tasks, held->id), kFreshSnapshot) << "the state is the worker's";

  // A task created afterwards is not asked.
  auto later = tasks.create_task();
  // The request is a flag on each record and not a mode of the registry, so new tasks start
  // without it.
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->record->cancel_requested());
}

TEST(TaskRegistry, ForgottenRunningTaskLivesOnForItsWorker) {
  Lifecycle lifecycle;
  TaskRegistry tasks;
  auto unit = OperationUnit::begin(lifecycle, false);
  auto task = tasks.create_task();
  ASSERT_TRUE(unit && task);
  std::weak_ptr<TaskRecord> watch = task->record;

  // Holds the worker back until the task is forgotten, so that its writes surely reach a record
  // the registry no longer holds.
  std::atomic<bool> forgotten{false};
  // The move leaves task->record empty, so the worker and the registry are the only owners;
  // task->id stays usable below.
  std::thread worker([record = std::move(task->record), u = std::move(*unit), &forgotten]() mutable {
    while (!forgotten.load()) std::this_thread::yield();
    record->set_bytes_done(10);
    record->finish(JsonValue("late"));
    record.reset();
    u.reset();
  });
  ASSERT_TRUE(tasks.forget_task(task->id));
  EXPECT_EQ(snapshot_text(tasks, task->id), R"({"state":"missing"})");
  forgotten.store(true);
  // The join comes before the checks, as the worker drops its record and its unit last; it also
  // keeps the flag captured by reference alive long enough.
  worker.join();

  EXPECT_TRUE(watch.expired()) << "the record is released once both holders let go";
  EXPECT_EQ(lifecycle.state()->active, 0u);
  EXPECT_EQ(snapshot_text(tasks, task->id), R"({"state":"missing"})");
}

TEST(TaskRegistry, SameIdReplacesTheOldEntry) {
  TaskRegistry tasks([] { return std::string("same"); });
  auto first = tasks.create_task();
  auto second = tasks.create_task();
  ASSERT_TRUE(first && second);
  // The one reference left is the test's own; the weak entry in created_ does not count.
  EXPECT_EQ(first->record.use_count(), 1) << "the registry let go of the old record";
  second->record->finish(JsonValue(2));
  // The old record finishes last, yet the snapshot must show 2 and not 1: a replaced worker cannot
  // write into the new entry.
  first->record->finish(JsonValue(1));
  EXPECT_EQ(snapshot_text(tasks, "same"),
            R"({"bytesDone":0,"bytesTotal":0,"error":null,"result":2,"state":"done"})");
}

TEST(TaskRegistry, AnyTaskRunning) {
  TaskRegistry tasks;
  EXPECT_EQ(tasks.any_task_running(), false);
  auto a = tasks.create_task();
  auto b = tasks.create_task();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tasks.any_task_running(), true);
  // An empty result still counts as finished. The answer stays true because b is running, and
  // turns false only when b has ended as well.
  a->record->finish(JsonValue());
  EXPECT_EQ(tasks.any_task_running(), true);
  b->record->mark_cancelled();
  EXPECT_EQ(tasks.any_task_running(), false);
  auto c = tasks.create_task();
  ASSERT_TRUE(c);
  ASSERT_TRUE(tasks.forget_task(c->id));
  EXPECT_EQ(tasks.any_task_running(), false) << "a forgotten task no longer counts";
}

TEST(TaskRegistry, BrokenLocksEndRequestsAndStopWorkers) {
  TaskRegistry tasks;
  auto task = tasks.create_task();
  ASSERT_TRUE(task);
  // Only the record's lock breaks here. Calls that reach this record fail, while the unknown id
  // "other" is still answered, since its lookup touches no record.
  task->record->break_lock_for_test();
  EXPECT_TRUE(task->record->cancel_requested()) << "a worker on a broken record stops";
  task->record->finish(JsonValue(1));  // does nothing, must not hang
  EXPECT_EQ(tasks.task_snapshot(task->id).error(), Error::broken_lock());
  EXPECT_EQ(tasks.request_cancel(task->id).error(), Error::broken_lock());
  EXPECT_EQ(tasks.any_task_running().error(), Error::broken_lock());
  EXPECT_EQ(snapshot_text(tasks, "other"), R"({"state":"missing"})");

  // From here the calls fail before any lookup, so "other", which was "missing" a moment ago, now
  // gives an error.
  tasks.break_lock_for_test();
  EXPECT_EQ(tasks.create_task().error(), Error::broken_lock());
  EXPECT_EQ(tasks.task_snapshot("other").error(), Error::broken_lock());
  EXPECT_EQ(tasks.forget_task(task->id).error(), Error::broken_lock());
  EXPECT_EQ(tasks.request_cancel_all().error(), Error::broken_lock());
  EXPECT_EQ(tasks.task_snapshot("x").error().kind, ErrorKind::BrokenLock);
}

// Many pollers, cancellers, forgetters and workers at once, together with
// the operation gate. Run under ThreadSanitizer this shows the lock order
// holds (registry before record, Lifecycle alone) and the data is guarded.
TEST(TaskRegistry, ConcurrentUseKeepsTheLockOrder) {
  constexpr int kStarters = 4, kPollers = 6, kTasksPerStarter = 40;
  constexpr int kTasks = kStarters * kTasksPerStarter;
  // Atomic because create_task() calls the id source without holding the registry lock, and four
  // starters call it at once.
  std::atomic<int> nextId{0};
  Lifecycle lifecycle;
  // Predictable ids, so pollers can name tasks that exist, will exist or
  // were forgotten.
  TaskRegistry tasks([&] { return "t" + std::to_string(nextId.fetch_add(1)); });
  std::vector<std::thread> threads;

  for (int s = 0; s < kStarters; ++s) {
    threads.emplace_back([&] {
      std::vector<std::thread> workers;
      for (int i = 0; i < kTasksPerStarter; ++i) {
        auto unit = OperationUnit::begin(lifecycle, false);
        auto task = tasks.create_task();
        if (!unit || !task) continue;
        workers.emplace_back([record = std::move(task->record), u = std::move(*unit), i]() mutable {
          record->set_bytes_total(100);
          // Reports 0, 5, up to 95, and asks for a cancel before each step.
          for (int step = 0; step < 20 && !record->cancel_requested(); ++step) record->set_bytes_done(step * 5);
          // Asked again, so a request that arrives after the last step still counts. Each branch
          // sets a final state, which the check for running tasks at the end relies on.
          if (record->cancel_requested()) {
            record->mark_cancelled();
          } else if (i % 3 == 0) {
            record->fail_if_running("network");
          } else {
            record->finish(object_from_pairs({{"n", i}}));
          }
        });
      }
      // Once a starter has been joined, its workers have ended too, so the final checks see no
      // unit or task still in use.
      for (auto& w : workers) w.join();
    });
  }
  for (int p = 0; p < kPollers; ++p) {
    threads.emplace_back([&, p] {
      for (int round = 0; round < 400; ++round) {
        // Round 3 of poller 2 asks for (21 + 2) % 160 = 23, so "t23". As 7 and 160 share no
        // factor, 400 rounds visit every id at least twice.
        const std::string id = "t" + std::to_string((round * 7 + p) % kTasks);
        (void)tasks.task_snapshot(id);
        if (round % 5 == 0) (void)tasks.request_cancel(id);
        if (round % 11 == 0) (void)tasks.any_task_running();
        // Poller 0 alone forgets, in 11 of its rounds (0, 37, up to 370), so most tasks stay in
        // the table for the other calls.
        if (round % 37 == 0 && p == 0) (void)tasks.forget_task(id);
        if (auto unit = OperationUnit::begin(lifecycle, true)) (void)lifecycle.resolve_absent();
      }
    });
  }
  for (auto& t : threads) t.join();

  // Every thread has been joined, so a count above zero would mean a unit that was not given back.
  EXPECT_EQ(lifecycle.state()->active, 0u);
  EXPECT_EQ(tasks.any_task_running(), false);
}

}  // namespace
}  // namespace brimvale

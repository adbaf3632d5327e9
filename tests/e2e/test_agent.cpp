// The agent with one more handler, for end-to-end tests of the command
// engine: op 17 records each job it runs as a row (seq, full_sync) in
// e2e_rows, inside the job's transaction, so a test can tell whether every
// command was applied exactly once. An op 17 whose "host" is "fail" fails
// after writing its row; one whose "host" is "hang" never returns, so the
// receive loop stops making progress (the supervisor's watchdog test).

#include <chrono>
#include <thread>

#include "agent/startup.h"
#include "engine/engine.h"
#include "util/log.h"

namespace {

qv::Status RecordJob(qv::Job& job, const qv::msg::AddNodeIps& command) {
  while (command.host == "hang") std::this_thread::sleep_for(std::chrono::hours(1));
  qv::Result<qv::Db*> db = job.GetDb();
  if (!db.ok()) return db.status();
  auto created = (*db)->Exec("create table if not exists e2e_rows(seq integer, full_sync integer)");
  if (!created.ok()) return created.status();
  auto inserted = (*db)->Exec("insert into e2e_rows(seq, full_sync) values(?, ?)",
                              {job.seq, job.IsFullSync() ? 1 : 0});
  if (!inserted.ok()) return inserted.status();
  if (command.host == "fail") return qv::Status::Error("e2e failure");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  qv::ExitProcess(qv::RunAgent(argc, argv, [](qv::Registry& registry) {
    qv::Status status = registry.On<qv::msg::AddNodeIps>(RecordJob);
    if (!status.ok()) qv::ExitProcess(2, status.message());  // op 17 got a real handler
  }));
}

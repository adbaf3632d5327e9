// The agent with one more handler, for end-to-end tests of the command
// engine: op 17 records each job it runs as a row (seq, full_sync) in
// e2e_rows, inside the job's transaction, so a test can tell whether every
// command was applied exactly once.

#include "engine/startup.h"
#include "util/log.h"

namespace {

qv::Status RecordJob(qv::Job& job) {
  qv::Result<qv::Db*> db = job.GetDb();
  if (!db.ok()) return db.status();
  auto created = (*db)->Exec("create table if not exists e2e_rows(seq integer, full_sync integer)");
  if (!created.ok()) return created.status();
  auto inserted = (*db)->Exec("insert into e2e_rows(seq, full_sync) values(?, ?)",
                              {job.seq, job.IsFullSync() ? 1 : 0});
  return inserted.ok() ? qv::Status{} : inserted.status();
}

}  // namespace

int main(int argc, char** argv) {
  qv::ExitProcess(qv::RunAgent(argc, argv, [](qv::Engine& engine) {
    qv::Status status = engine.Register(17, RecordJob);
    if (!status.ok()) qv::ExitProcess(2, status.message());  // op 17 got a real handler
  }));
}

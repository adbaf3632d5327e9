// Admin XML replies: the input is decoded as a reply into each kind of
// result record, with its root's name and version.

#include "webadmin/xml_reply.h"

#include "fuzz_support.h"
#include "webadmin/records.h"

namespace {

template <class... R>
void DecodeEach(std::string_view body) {
  qv::ReplyHead head;
  (
      (void)[&] {
        R result;
        (void)qv::DecodeReply(body, "op", result, &head);
      }(),
      ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::QuietLog();
  DecodeEach<qv::StatusResult, qv::CacheInfoResult, qv::CheckSslResult, qv::CountResult,
             qv::UrlCountResult, qv::ConnectionResult, qv::FlowResult, qv::LoadResult,
             qv::NodeResult, qv::ModuleListResult, qv::QueryDomainResult, qv::InfoResult,
             qv::VhInfoResult>(qv::fuzz::AsText(data, size));
  return 0;
}
